/*
 * Pins the stored JSON form of session and execution records, down to member order, whitespace and
 * failure text. Text goes through the reader into a record, and the record through the pretty
 * writer back to text, which is compared with the expected bytes or read again and compared as a
 * record. Members fall into three kinds that the tests keep apart: required ones, optional ones
 * that may be null, and defaulted ones that may be left out but not null.
 */
#include "protocol/durable_records.hpp"

namespace json = tavrin::json;
namespace platform = tavrin::platform;
using namespace tavrin::protocol;

namespace {

// A failed read marks the test as failed but does not stop it; the caller goes on with a default
// record, so later checks may fail as a consequence.
template <class T>
T read_ok(std::string_view text) {
    auto r = json::read_text<T>(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : T{};
}

template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read_text<T>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

template <class T>
std::string pretty(const T& v) {
    // The writer reports failure through its result and not through the text, so the sink may hold
    // partial output when the check below fails.
    json::StringSink sink;
    auto r = json::write_pretty(sink, v);
    EXPECT_TRUE(r.has_value());
    return sink.out;
}

// Left without its closing brace so that a test can append members before ending the object. It
// spans 16 lines and its last line is 42 columns long, which fixes the positions in the failure
// texts below; editing it moves them.
const std::string kSessionRequired = R"({
  "schema_version": 1,
  "session_id": "sess_1",
  "client_id": "c1",
  "lane_id": "lane_1",
  "workspace": "/w",
  "terminal_mode": "pty",
  "terminal_size": {
    "cols": 120,
    "rows": 40
  },
  "persistence": "persistent",
  "session_state": "ready",
  "last_event_cursor": 1,
  "created_at": "2025-01-01T00:00:00Z",
  "updated_at": "2025-01-01T00:00:01.500Z")";

TEST(DurableSessionRecordJson, RequiredKeysOnlyReadsDefaultsAndWritesFourteenMembers) {
    auto rec = read_ok<DurableSessionRecord>(kSessionRequired + "\n}\n");
    EXPECT_EQ(rec.visibility, SessionVisibility::Private);
    EXPECT_EQ(rec.grant_revision, 0u);
    // The cast views the member as a plain TokenMeter, so that two values of the same type are
    // compared.
    EXPECT_EQ(static_cast<const TokenMeter&>(rec.token_meter), TokenMeter{});
    EXPECT_FALSE(rec.process_identity || rec.active_execution_id || rec.checkpoint_id || rec.recovery_status ||
                 rec.resume_mode || rec.owner_instance_id || rec.model_id || rec.display_name || rec.branch ||
                 rec.last_seen_at || rec.worker_generation);
    // The second number is nanoseconds: .500 in the text becomes 500000000.
    EXPECT_EQ(rec.updated_at, (platform::Timestamp{1735689601, 500000000}));
    // Two defaulted members are written although the input lacked them, making the twelve given
    // keys fourteen. The empty optionals and the empty meter are left out.
    EXPECT_EQ(pretty(rec), kSessionRequired + ",\n  \"visibility\": \"private\",\n  \"grant_revision\": 0\n}\n");
}

TEST(DurableSessionRecordJson, FullRecordRoundTripsByteForByte) {
    DurableSessionRecord rec;
    rec.session_id = "sess_1";
    rec.client_id = "c1";
    rec.lane_id = "lane_1";
    rec.workspace = "/w/é";
    rec.terminal_mode = TerminalMode::Pipe;
    rec.terminal_size = {80, 24};
    rec.persistence = Persistence::Persistent;
    rec.session_state = SessionState::Running;
    rec.process_identity = ProcessIdentity{42, 42, 1700000000, "/bin/sh"};
    rec.active_execution_id = "exec_1";
    rec.last_event_cursor = 9;
    rec.checkpoint_id = "ckpt_1";
    rec.recovery_status = RecoveryStatus::ProcessAlivePtyUnavailable;
    rec.resume_mode = ResumeMode::ProcessReattach;
    rec.created_at = {1700000000, 0};
    rec.updated_at = {1700000001, 250000};
    rec.visibility = SessionVisibility::Shared;
    rec.owner_instance_id = "inst_1";
    rec.grant_revision = 3;
    rec.model_id = "gpt";
    TokenMeter meter;
    // One nonzero counter is enough for the meter to be written.
    meter.estimated_input_bytes = 1;
    rec.token_meter = meter;
    rec.display_name = "name";
    rec.branch = "main";
    rec.last_seen_at = platform::Timestamp{1700000002, 0};
    rec.worker_generation = "gen_1";

    const std::string text = pretty(rec);
    auto back = read_ok<DurableSessionRecord>(text);
    EXPECT_EQ(back, rec);
    EXPECT_EQ(pretty(back), text);
    // A non-empty meter stands between model_id and display_name.
    const auto model = text.find("\"model_id\"");
    const auto meter_at = text.find("\"token_meter\"");
    const auto name = text.find("\"display_name\"");
    EXPECT_LT(model, meter_at);
    EXPECT_LT(meter_at, name);
    EXPECT_NE(text.find("\"process_identity\": {\n    \"pid\": 42,\n    \"process_group_id\": 42,\n    \"start_time\": "
                        "1700000000,\n    \"executable\": \"/bin/sh\"\n  },"),
              std::string::npos);
    // The fraction grows in groups of three digits: 250000 nanoseconds is written as .000250, and
    // whole seconds get no fraction.
    EXPECT_NE(text.find("\"updated_at\": \"2023-11-14T22:13:21.000250Z\""), std::string::npos);

    // The array form is read too; optional members must stand in it, defaulted ones may not.
    const std::string head =
        R"([1,"sess_1","c1","lane_1","/w","pipe",[80,24],"ephemeral","closed",null,null,4,null,null,null,)"
        R"("2025-01-01T00:00:00Z","2025-01-01T00:00:00Z")";
    auto arr = read_ok<DurableSessionRecord>(head + R"(,"shared",null,0,null,{},null,null,null,null])");
    EXPECT_EQ(arr.terminal_size, (TerminalSize{80, 24}));
    EXPECT_EQ(arr.session_state, SessionState::Closed);
    EXPECT_EQ(arr.visibility, SessionVisibility::Shared);
    // The head holds 17 elements, indexes 0 to 16. Index 17, visibility, takes its default, but
    // index 18, owner_instance_id, is optional and must be there at least as null, so the failure
    // reports length 18.
    EXPECT_EQ(read_error<DurableSessionRecord>(head + "]"),
              "invalid length 18, expected struct DurableSessionRecord with 26 elements at line 1 column 140");
}

// A model and a time do not make a meter non-empty. Both are therefore lost on a write and read,
// and the record that comes back holds a default meter.
TEST(DurableSessionRecordJson, EmptyMeterIsLeftOutWithItsModelAndTime) {
    auto rec = read_ok<DurableSessionRecord>(kSessionRequired + "\n}");
    TokenMeter meter;
    meter.model_id = "claude";
    meter.updated_at = platform::Timestamp{1700000000, 0};
    rec.token_meter = meter;
    const std::string text = pretty(rec);
    EXPECT_EQ(text.find("token_meter"), std::string::npos);
    // Building a JSON value must leave the member out just as writing text does.
    EXPECT_FALSE(json::to_value(rec).contains("token_meter"));
    EXPECT_EQ(static_cast<const TokenMeter&>(read_ok<DurableSessionRecord>(text).token_meter), TokenMeter{});
}

TEST(DurableSessionRecordJson, NullsExtrasAndFailures) {
    // A null optional reads as absent, and an unknown member is skipped and not kept, so writing
    // the record again yields the same text as if neither had been given.
    auto with_nulls = read_ok<DurableSessionRecord>(
        kSessionRequired + R"(, "model_id": null, "process_identity": null, "newer": {"x": 1}})");
    EXPECT_FALSE(with_nulls.model_id.has_value());
    EXPECT_EQ(pretty(with_nulls), pretty(read_ok<DurableSessionRecord>(kSessionRequired + "}")));

    // Defaults apply to absent keys only, so null fails for visibility, grant_revision and
    // token_meter. Columns point at the end of the offending token: a second session_id starts
    // after column 42 with a comma and a space, and its 12 characters end at column 56.
    const std::pair<std::string, std::string_view> cases[] = {
        {kSessionRequired + R"(, "visibility": null})",
         "invalid type: null, expected string or map at line 16 column 62"},
        {kSessionRequired + R"(, "grant_revision": null})", "invalid type: null, expected u64 at line 16 column 66"},
        {kSessionRequired + R"(, "token_meter": null})",
         "invalid type: null, expected struct TokenMeter at line 16 column 63"},
        {kSessionRequired + R"(, "session_id": "x"})", "duplicate field `session_id` at line 16 column 56"},
        {kSessionRequired + R"(, "recovery_status": "fine"})",
         "unknown variant `fine`, expected one of `native_attach_available`, `process_alive_pty_unavailable`, "
         "`process_exited`, `process_identity_reused`, `process_missing`, `event_replay_only`, `restart_required`, "
         "`corrupt_record`, `unsupported_record_version` at line 16 column 69"},
        {R"({"schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {R"({"schema_version":1,"session_id":"s","client_id":"c","lane_id":"l","workspace":"/w","terminal_mode":"pty",)"
         R"("persistence":"persistent","session_state":"ready","last_event_cursor":0,"created_at":"2025-01-01T00:00:00Z",)"
         R"("updated_at":"2025-01-01T00:00:00Z"})",
         "missing field `terminal_size` at line 1 column 251"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {kSessionRequired + "} x", "trailing characters at line 16 column 45"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error<DurableSessionRecord>(text), message) << text;

    auto rec = read_ok<DurableSessionRecord>(kSessionRequired + "}");
    // The byte ff cannot occur in UTF-8. Writing must fail here and not replace the byte, since a
    // changed path would name another directory.
    rec.workspace = std::string("/w\xff");
    json::StringSink sink;
    auto written = json::write_pretty(sink, rec);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

// The version check is a function of its own, called on a number and not on a record; the reader
// tests above and below do not call it.
TEST(DurableRecordSchemaVersion, ZeroAndOneAreSupported) {
    EXPECT_TRUE(check_durable_schema_version(0).has_value());
    EXPECT_TRUE(check_durable_schema_version(1).has_value());
    auto two = check_durable_schema_version(2);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message, "unsupported durable schema version 2 (max supported 1)");
    EXPECT_EQ(unsupported_execution_schema_reason(2), "unsupported schema 2");
}

// Unlike the session text, this object is complete and can be read as it stands.
const std::string kExecutionRequired = R"({
  "schema_version": 1,
  "execution_id": "exec_1",
  "session_id": "sess_1",
  "state": "running",
  "program": "ls",
  "last_event_cursor": 3
})";

TEST(DurableExecutionRecordJson, RequiredKeysOnlyWritesSevenMembers) {
    auto rec = read_ok<DurableExecutionRecord>(kExecutionRequired);
    EXPECT_TRUE(rec.args.empty());
    EXPECT_FALSE(rec.process_identity || rec.started_at || rec.finished_at || rec.exit_status);
    // The args list is written even when empty, which makes seven members out of the six given. It
    // takes its place after program, not at the end.
    EXPECT_EQ(pretty(rec), R"({
  "schema_version": 1,
  "execution_id": "exec_1",
  "session_id": "sess_1",
  "state": "running",
  "program": "ls",
  "args": [],
  "last_event_cursor": 3
}
)");
}

TEST(DurableExecutionRecordJson, NestedMembersAndRoundTrip) {
    // The input is deliberately not in the written form: the time has an offset, so 14:00+02:00
    // comes out as 12:00Z, and the null finished_at disappears. An exit code of 0 is a value and
    // stays.
    auto rec = read_ok<DurableExecutionRecord>(
        R"({"schema_version":0,"execution_id":"e","session_id":"s","state":"completed",)"
        R"("process_identity":{"pid":7,"executable":"/bin/ls"},"program":"ls","args":["-a"],)"
        R"("started_at":"2025-03-01T14:00:00+02:00","finished_at":null,"exit_status":{"code":0},"last_event_cursor":5})");
    const std::string expected = R"({
  "schema_version": 0,
  "execution_id": "e",
  "session_id": "s",
  "state": "completed",
  "process_identity": {
    "pid": 7,
    "executable": "/bin/ls"
  },
  "program": "ls",
  "args": [
    "-a"
  ],
  "started_at": "2025-03-01T12:00:00Z",
  "exit_status": {
    "code": 0
  },
  "last_event_cursor": 5
}
)";
    EXPECT_EQ(pretty(rec), expected);
    EXPECT_EQ(read_ok<DurableExecutionRecord>(expected), rec);

    // An exit status with nothing in it is still present. It is written as {} and must read back
    // as an empty record, not as a missing one.
    rec.exit_status = ExitStatusRecord{};
    // One nanosecond forces the full nine digits, so the round trip shows that no precision is
    // lost.
    rec.finished_at = platform::Timestamp{1740830400, 1};
    const std::string text = pretty(rec);
    EXPECT_NE(text.find("\"finished_at\": \"2025-03-01T12:00:00.000000001Z\",\n  \"exit_status\": {},"),
              std::string::npos);
    EXPECT_EQ(read_ok<DurableExecutionRecord>(text), rec);
}

TEST(DurableExecutionRecordJson, StartingClientIsLastAndOptional) {
    // Files written before the starting client was kept still read, in both forms.
    EXPECT_FALSE(read_ok<DurableExecutionRecord>(kExecutionRequired).client_id.has_value());
    // Eleven elements end at last_event_cursor, index 10. The client that would follow may be
    // missing altogether, while the optional members before the cursor need at least a null to
    // hold their places.
    auto old_array = read_ok<DurableExecutionRecord>(R"([1,"e","s","running",null,"p",[],null,null,null,4])");
    EXPECT_EQ(old_array.last_event_cursor, 4u);
    EXPECT_FALSE(old_array.client_id.has_value());

    auto rec = read_ok<DurableExecutionRecord>(kExecutionRequired);
    rec.client_id = "cli_guest";
    const std::string text = pretty(rec);
    // The closing brace is part of the searched text, which proves that no member is written after
    // client_id.
    EXPECT_NE(text.find("\"last_event_cursor\": 3,\n  \"client_id\": \"cli_guest\"\n}"), std::string::npos) << text;
    EXPECT_EQ(read_ok<DurableExecutionRecord>(text), rec);
    EXPECT_EQ(
        read_ok<DurableExecutionRecord>(R"([1,"e","s","running",null,"p",[],null,null,null,4,"cli_x"])").client_id,
        "cli_x");
}

TEST(DurableExecutionRecordJson, FailureTexts) {
    // The six-element array lacks args at index 6, which has a default, and started_at at index 7,
    // which has none, so the length reported is 7. As in an object, args may be left out but not
    // be null.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"schema_version":1,"execution_id":"e","session_id":"s","state":"running"})",
         "missing field `program` at line 1 column 74"},
        {R"({"schema_version":1,"execution_id":"e","session_id":"s","state":"running","program":"p","args":null,"last_event_cursor":0})",
         "invalid type: null, expected a sequence at line 1 column 99"},
        {R"({"schema_version":1,"args":[],"args":[]})", "duplicate field `args` at line 1 column 36"},
        {R"([1,"e","s","running",null,"p"])",
         "invalid length 7, expected struct DurableExecutionRecord with 14 elements at line 1 column 30"},
        {R"("record")", "invalid type: string \"record\", expected struct DurableExecutionRecord at line 1 column 8"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error<DurableExecutionRecord>(text), message) << text;
    auto extra = read_ok<DurableExecutionRecord>(
        R"({"schema_version":1,"execution_id":"e","session_id":"s","state":"running","program":"p","last_event_cursor":0,"new":1})");
    // The unknown member is dropped and args is added. The compact form has no spaces and no final
    // newline, unlike the pretty one.
    EXPECT_EQ(
        json::to_compact(extra),
        R"({"schema_version":1,"execution_id":"e","session_id":"s","state":"running","program":"p","args":[],"last_event_cursor":0})");
}

}  // namespace
