/*
 * Covers the older session and event records: the state machine for session status, the decoders,
 * and the printed JSON. Records are decoded either from a parsed value, where failures carry no
 * position, or straight from text, where they end with line and column. Most cases start from one
 * minimal session and change a single member. Printed output is compared exactly, and the
 * environment must be readable but never appear in it.
 */
#include "protocol/legacy.hpp"

#include <cmath>

using namespace tavrin::protocol;
namespace json = tavrin::json;

namespace {

// Holds just the members a session cannot be read without. resource_limits must be present but may
// be empty, while each member of observed_resource_usage is given. Adding an optional member here
// would weaken the defaults checked below.
const char* const kRequiredOnly =
    R"({"schema":"tavrin.session.v1","session_id":"s1","adapter_type":"pty","command":"sh","arguments":["-c","ls"],)"
    R"("cwd":"/w","created_at":"2025-03-01T12:00:00Z","status":"running","resource_limits":{},)"
    R"("observed_resource_usage":{"rss_bytes":1,"cpu_percent":50,"elapsed_ms":2,"child_process_count":0},)"
    R"("last_event_sequence":9})";

// Parses afresh on each call, so a test can change its copy without affecting the others.
nlohmann::json required_only() { return nlohmann::json::parse(kRequiredOnly); }

TEST(SessionStatusRules, NamesAndTransitions) {
    using S = SessionStatus;
    // Rows follow the enum's numeric order, which the loop below relies on: row 3 must be
    // WaitingForInput with value 3. Each row gives the wire name and then the variant name used in
    // messages.
    const std::tuple<S, const char*, const char*> names[] = {
        {S::Created, "created", "Created"},          {S::Starting, "starting", "Starting"},
        {S::Running, "running", "Running"},          {S::WaitingForInput, "waiting_for_input", "WaitingForInput"},
        {S::Cancelling, "cancelling", "Cancelling"}, {S::Cancelled, "cancelled", "Cancelled"},
        {S::TimedOut, "timed_out", "TimedOut"},      {S::Failed, "failed", "Failed"},
        {S::Completed, "completed", "Completed"},
    };
    for (std::size_t i = 0; i < 9; ++i) {
        const auto& [status, wire, variant] = names[i];
        EXPECT_EQ(static_cast<std::size_t>(status), i);
        EXPECT_EQ(json::enum_name(status), wire);
        EXPECT_EQ(variant_name(status), variant);
    }

    // The complete set of 19 allowed moves. The loops below try all 81 pairs, so a pair absent
    // here must be refused, including a move from a state to itself. Final states have no row as a
    // source, and Starting cannot go straight to Completed.
    const std::set<std::pair<S, S>> allowed = {
        {S::Created, S::Starting},           {S::Created, S::Cancelled},
        {S::Starting, S::Running},           {S::Starting, S::Cancelling},
        {S::Starting, S::TimedOut},          {S::Starting, S::Failed},
        {S::Running, S::WaitingForInput},    {S::Running, S::Cancelling},
        {S::Running, S::TimedOut},           {S::Running, S::Failed},
        {S::Running, S::Completed},          {S::WaitingForInput, S::Running},
        {S::WaitingForInput, S::Cancelling}, {S::WaitingForInput, S::TimedOut},
        {S::WaitingForInput, S::Failed},     {S::WaitingForInput, S::Completed},
        {S::Cancelling, S::Cancelled},       {S::Cancelling, S::Failed},
        {S::Cancelling, S::Completed},
    };
    for (const auto& [from, w1, v1] : names) {
        for (const auto& [to, w2, v2] : names) {
            EXPECT_EQ(can_transition(from, to), allowed.count({from, to}) == 1) << v1 << " -> " << v2;
        }
        EXPECT_EQ(is_final(from),
                  from == S::Cancelled || from == S::TimedOut || from == S::Failed || from == S::Completed);
    }

    SessionStatus status = S::Running;
    // transition returns an error when it refuses and nothing when it succeeds, so a true result
    // here means failure. A refused move must leave the status as it was; only a successful one
    // changes it.
    auto refused = transition(status, S::Created);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "invalid session state transition: Running -> Created");
    EXPECT_EQ(status, S::Running);
    EXPECT_EQ(transition(status, S::Running)->message(), "invalid session state transition: Running -> Running");
    EXPECT_FALSE(transition(status, S::WaitingForInput));
    EXPECT_EQ(status, S::WaitingForInput);
}

TEST(ExecutionEventRecord, ReadsLenientlyAndWritesInOrder) {
    // The sequence is the largest 64-bit unsigned value, which would lose digits if it passed
    // through a double. The event type is not limited to a known list.
    const std::string text =
        R"({"schema":"tavrin.execution_event.v1","sequence":18446744073709551615,"session_id":"s1",)"
        R"("timestamp":"2025-03-01T12:00:00.005Z","type":"vendor.custom","payload":null})";
    auto e = json::read_text<ExecutionEvent>(text);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->sequence, UINT64_MAX);
    EXPECT_TRUE(e->payload.is_null());
    EXPECT_FALSE(e->extension_schema);
    // The unset extension_schema is omitted rather than written as null; otherwise the output
    // would not match the input.
    EXPECT_EQ(execution_event_text(*e), text);

    // The unknown key extensions is dropped on reading, while extension_schema is kept and written
    // last, straight after payload.
    nlohmann::json v = nlohmann::json::parse(text);
    v["extensions"] = {{"a", 1}};
    v["extension_schema"] = "ext.v1";
    auto with_ext = decode_execution_event(v);
    ASSERT_TRUE(with_ext) << with_ext.error().message;
    EXPECT_EQ(with_ext->extension_schema, "ext.v1");
    EXPECT_THAT(execution_event_text(*with_ext), ::testing::EndsWith(R"("payload":null,"extension_schema":"ext.v1"})"));

    // Six elements are enough because the seventh, extension_schema, is optional. Five are refused
    // below, since payload is then missing.
    auto six = decode_execution_event(nlohmann::json::array(
        {"tavrin.execution_event.v1", 1, "s1", "2025-03-01T12:00:00Z", "process.exit", {{"exit_code", 0}}}));
    ASSERT_TRUE(six) << six.error().message;
    EXPECT_FALSE(six->extension_schema);
}

TEST(ExecutionEventRecord, FailureTexts) {
    // Builds a valid event with one member changed. The value is JSON text, so a string needs its
    // own quotes, and an empty value removes the key.
    auto with = [](const char* key, const char* value) {
        nlohmann::json v = nlohmann::json::parse(
            R"({"schema":"x","sequence":1,"session_id":"s1","timestamp":"2025-03-01T12:00:00Z","type":"t","payload":{}})");
        if (*value == '\0')
            v.erase(key);
        else
            v[key] = nlohmann::json::parse(value);
        return v;
    };
    // These messages have no line or column because the input is an already parsed value. Too
    // short and too long arrays give differently worded errors.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {with("payload", ""), "missing field `payload`"},
        {with("sequence", "-1"), "invalid value: integer `-1`, expected u64"},
        {with("type", "3"), "invalid type: integer `3`, expected a string"},
        {with("extension_schema", "[]"), "invalid type: sequence, expected a string"},
        {nlohmann::json::array({"x", 1, "s1", "2025-03-01T12:00:00Z", "t"}),
         "invalid length 5, expected struct ExecutionEvent with 7 elements"},
        {nlohmann::json::array({"x", 1, "s1", "2025-03-01T12:00:00Z", "t", nullptr, nullptr, 1}),
         "invalid length 8, expected fewer elements in array"},
        {nlohmann::json("event"), "invalid type: string \"event\", expected struct ExecutionEvent"},
    };
    for (const auto& [value, error] : cases) {
        auto r = decode_execution_event(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, error) << value.dump();
    }
    auto stream = json::decode<OutputStream>(nlohmann::json("stdin"));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "unknown variant `stdin`, expected one of `stdout`, `stderr`, `pty`");
    // A variant may also be written as an object with one key and a null value, so {"pty":null}
    // means the same as "pty".
    auto pty = json::decode<OutputStream>(nlohmann::json::parse(R"({"pty":null})"));
    ASSERT_TRUE(pty);
    EXPECT_EQ(*pty, OutputStream::Pty);
}

TEST(LegacySessionRecord, RequiredMembersOnlyAndPrintedForm) {
    // Optional members that are absent read as unset or empty, and limits read from an empty
    // object are not enforced.
    auto s = decode_legacy_session(required_only());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE(s->started_at);
    EXPECT_FALSE(s->pid);
    EXPECT_TRUE(s->environment.empty());
    EXPECT_TRUE(s->metadata.empty());
    EXPECT_FALSE(s->resource_limits.enforced);
    EXPECT_EQ(s->observed_resource_usage.cpu_percent, 50.0f);
    // Unset members print as null here, unlike the event's extension_schema. The integer 50 was
    // read into a float, so it prints as 50.0. Members follow declaration order with an indent of
    // two spaces, and environment has no line at all.
    EXPECT_EQ(legacy_session_print_text(*s), R"({
  "schema": "tavrin.session.v1",
  "session_id": "s1",
  "adapter_type": "pty",
  "command": "sh",
  "arguments": [
    "-c",
    "ls"
  ],
  "cwd": "/w",
  "created_at": "2025-03-01T12:00:00Z",
  "started_at": null,
  "completed_at": null,
  "status": "running",
  "pid": null,
  "process_group_id": null,
  "exit_code": null,
  "termination_signal": null,
  "timeout_seconds": null,
  "metadata": {},
  "resource_limits": {
    "memory_bytes": null,
    "cpu_percent": null,
    "process_count": null,
    "enforced": false
  },
  "observed_resource_usage": {
    "rss_bytes": 1,
    "cpu_percent": 50.0,
    "elapsed_ms": 2,
    "child_process_count": 0
  },
  "last_event_sequence": 9
})");
}

TEST(LegacySessionRecord, RoundTripNeverWritesTheEnvironment) {
    nlohmann::json v = required_only();
    v["environment"] = {{"SECRET", "x"}};
    v["metadata"] = {{"b", 1}, {"a", {1, 2}}};
    v["pid"] = 42;
    // The process group id is signed and may be negative. The pid is unsigned, and the failure
    // cases below refuse -1 for it.
    v["process_group_id"] = -42;
    v["exit_code"] = 0;
    // Times with an offset are converted to UTC when printed: 14:00:01+02:00 becomes 12:00:01Z.
    v["started_at"] = "2025-03-01T14:00:01+02:00";
    v["resource_limits"] = {{"cpu_percent", 0.1}, {"memory_bytes", 1024}, {"enforced", true}};
    v["observed_resource_usage"]["cpu_percent"] = 12.3;
    // Uses the object spelling of a variant; it must decode to WaitingForInput, whose numeric
    // value is 3.
    v["status"] = {{"waiting_for_input", nullptr}};
    v["unknown"] = "ignored";
    auto s = decode_legacy_session(v);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->environment.at("SECRET"), "x");
    EXPECT_EQ(static_cast<int>(s->status), 3);

    // The decoded record does hold the environment, as checked just above, so its absence here
    // comes from the writer. Neither the key nor its contents may appear, and the compact form is
    // held to the same rule.
    const std::string printed = legacy_session_print_text(*s);
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("environment")));
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("SECRET")));
    EXPECT_THAT(printed, ::testing::HasSubstr(R"("started_at": "2025-03-01T12:00:01Z")"));
    // Neither 0.1 nor 12.3 is exact in 32 bits. The writer must print the shortest decimal that
    // identifies the float, not the digits of its widened value.
    EXPECT_THAT(printed, ::testing::HasSubstr(R"("cpu_percent": 0.1,)"));
    EXPECT_THAT(printed, ::testing::HasSubstr(R"("cpu_percent": 12.3,)"));
    EXPECT_EQ(json::to_compact(*s).find("environment"), std::string::npos);

    // Written text reads back to the same record, and writes the same bytes again.
    auto back = json::read_text<LegacySession>(printed);
    ASSERT_TRUE(back) << back.error().message;
    // The printed text has no environment, so it is copied back before comparing. Without this the
    // records would differ even though every printed member survived.
    back->environment = s->environment;
    EXPECT_EQ(*back, *s);
    EXPECT_EQ(legacy_session_print_text(*back), printed);

    // In a value the 32-bit float is widened.
    EXPECT_EQ(json::to_compact(json::to_value(s->resource_limits)),
              R"({"cpu_percent":0.10000000149011612,"enforced":true,"memory_bytes":1024,"process_count":null})");

    // An empty list prints as a bare pair of brackets, with no line break inside. In a filled list
    // each record sits one level deeper.
    EXPECT_EQ(legacy_sessions_print_text({}), "[]");
    const std::string two = legacy_sessions_print_text({*s, *s});
    EXPECT_THAT(two, ::testing::StartsWith("[\n  {\n    \"schema\": "));
}

TEST(LegacySessionRecord, NonFiniteCpuPrintsNull) {
    auto s = *decode_legacy_session(required_only());
    // NaN and infinity both print as null. The two cpu_percent members share a name, so the checks
    // below tell them apart by the key that follows: process_count in the limits, elapsed_ms in
    // the usage.
    s.observed_resource_usage.cpu_percent = std::nanf("");
    s.resource_limits.cpu_percent = INFINITY;
    const std::string printed = legacy_session_print_text(s);
    EXPECT_THAT(printed, ::testing::HasSubstr("\"cpu_percent\": null,\n    \"process_count\""));
    EXPECT_THAT(printed, ::testing::HasSubstr("\"cpu_percent\": null,\n    \"elapsed_ms\""));
    // Plain widening of 0.1f gives 0.10000000149011612, which does not equal the double 0.1. The
    // helper goes by the float's shortest decimal instead. 16777216 is 2 to the power 24, exact in
    // both types, so it must come through unchanged.
    EXPECT_EQ(f32_shortest_as_f64(0.1f), 0.1);
    EXPECT_EQ(f32_shortest_as_f64(16777216.0f), 16777216.0);
}

TEST(LegacySessionRecord, FailureTexts) {
    // Works like the event helper above: the value is JSON text, and an empty value erases the key
    // from the minimal session.
    auto with = [](const char* key, const char* value) {
        nlohmann::json v = required_only();
        if (*value == '\0')
            v.erase(key);
        else
            v[key] = nlohmann::json::parse(value);
        return v;
    };
    // Three members are missing at once, and command is the one reported because it is declared
    // first, not because of the order of removal.
    nlohmann::json several = with("cwd", "");
    several.erase("command");
    several.erase("last_event_sequence");
    // Numbers are never bent to fit: 1.5 is refused as an exit code, and "50" in quotes is refused
    // as a float. Nested failures surface with the inner message alone, without the name of the
    // outer member. Array lengths in the messages count optional elements too, so a session
    // expects 20.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {with("cwd", ""), "missing field `cwd`"},
        {with("resource_limits", ""), "missing field `resource_limits`"},
        {several, "missing field `command`"},
        {with("status", R"("finished")"),
         "unknown variant `finished`, expected one of `created`, `starting`, `running`, `waiting_for_input`, "
         "`cancelling`, `cancelled`, `timed_out`, `failed`, `completed`"},
        {with("status", "1"), "invalid type: integer `1`, expected string or map"},
        {with("adapter_type", R"("pipes")"), "unknown variant `pipes`, expected `subprocess` or `pty`"},
        {with("observed_resource_usage", "{}"), "missing field `rss_bytes`"},
        {with("pid", "-1"), "invalid value: integer `-1`, expected u32"},
        {with("exit_code", "1.5"), "invalid type: floating point `1.5`, expected i32"},
        {with("resource_limits", R"({"cpu_percent":"50"})"), "invalid type: string \"50\", expected f32"},
        {with("created_at", R"("yesterday")"), "input contains invalid characters"},
        {with("resource_limits", "[1, null]"), "invalid length 2, expected struct ResourceLimits with 4 elements"},
        {with("observed_resource_usage", "[1, 2.5]"),
         "invalid length 2, expected struct ResourceUsage with 4 elements"},
        {nlohmann::json::array({"x", "s1", "pty", "sh", nlohmann::json::array(), "/w"}),
         "invalid length 6, expected struct Session with 20 elements"},
        {nlohmann::json(true), "invalid type: boolean `true`, expected struct Session"},
    };
    for (const auto& [value, error] : cases) {
        auto r = decode_legacy_session(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, error) << value.dump();
    }

    // Three elements suffice for the limits, in the order memory, cpu, process count. The fourth,
    // enforced, falls back to false, whereas two elements are refused above.
    auto limits = json::decode<ResourceLimits>(nlohmann::json::parse("[null, 50, null]"));
    ASSERT_TRUE(limits) << limits.error().message;
    EXPECT_FALSE(limits->enforced);
    EXPECT_EQ(limits->cpu_percent, 50.0f);
    // The repeated key is reported as soon as it is read, at column 22, before the many missing
    // members are noticed.
    auto dup = json::read_text<LegacySession>(R"({"schema":"a","schema":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `schema` at line 1 column 22");
}

TEST(LegacySessionRecord, ArrayFormWithEveryField) {
    const auto s = *decode_legacy_session(required_only());
    // Positions follow declaration order, and environment takes the seventh place although it is
    // never printed. Nulls stand for the unset members. Nested records may use either form: the
    // limits are an object here and the usage is an array.
    nlohmann::json arr = nlohmann::json::array({"tavrin.session.v1",
                                                "s1",
                                                "pty",
                                                "sh",
                                                {"-c", "ls"},
                                                "/w",
                                                nlohmann::json::object(),
                                                "2025-03-01T12:00:00Z",
                                                nullptr,
                                                nullptr,
                                                "running",
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nlohmann::json::object(),
                                                nlohmann::json::object(),
                                                {1, 50, 2, 0},
                                                9});
    // The positional and keyed forms must give equal records, so a member moved in the declaration
    // shows up here.
    auto from_array = decode_legacy_session(arr);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(*from_array, s);
}

}  // namespace
