/*
 * Pins the JSON forms of session requests, views, activity rows and operation requests by
 * comparing exact text and exact error messages. Most cases go through decode_ok or decode_error,
 * whose messages carry no position, while the cases that call json::read_text see a line and
 * column appended. Writing is checked twice, as compact text with members in a fixed order and as
 * a value tree whose keys come out sorted. The token figure and row ordering rules are tested
 * directly on structs built in memory. The tests share only constants and small builders, so they
 * can run in any order.
 */
#include "protocol/session.hpp"

#include <cmath>

#include "protocol/decode_support.hpp"
#include "protocol/session_ops.hpp"

namespace json = tavrin::json;
namespace platform = tavrin::platform;
using namespace tavrin::protocol;

using namespace tavrin::protocol::decode_support;

namespace {

// The object is left open on purpose: there is no closing brace, so this string is not valid JSON
// until create_with finishes it.
const std::string kCreate = R"({"client_id":"c1","correlation_id":"corr_1","workspace":"/w")";
// Extra text must be empty or start with a comma, because it is pasted straight after the
// workspace value and before the closing brace. For example, `,"metadata":[]` yields a fourth key.
std::string create_with(std::string_view extra) { return kCreate + std::string(extra) + "}"; }

// Leaving the terminal key out altogether gives the full default terminal, including a term value.
// That differs from a terminal object that merely omits term, which a later test covers.
TEST(CreateSessionRequestJson, ThreeKeysTakeEveryDefault) {
    auto r = decode_ok<CreateSessionRequestV1>(create_with(""));
    EXPECT_EQ(r.terminal, TerminalConfig::default_settings());
    EXPECT_EQ(r.terminal.mode, TerminalMode::Auto);
    EXPECT_EQ(r.terminal.cols, 120);
    EXPECT_EQ(r.terminal.rows, 40);
    EXPECT_EQ(r.terminal.term, "xterm-256color");
    EXPECT_EQ(r.terminal.encoding, "utf-8");
    EXPECT_FALSE(r.terminal.shell.has_value());
    EXPECT_EQ(r.environment, EnvironmentSpec{});
    EXPECT_EQ(r.persistence, Persistence::Persistent);
    EXPECT_EQ(r.policy_context, PolicyContext{});
    EXPECT_TRUE(r.metadata.empty());
    // Both members must be empty: the || makes the check fail as soon as either one holds a value.
    EXPECT_FALSE(r.lane_id || r.idempotency_key);
    // Absent lane_id, shell and idempotency_key leave no key in the output, yet empty maps and
    // lists are still written as {} and []. The comparison is on text, so reordering the written
    // members breaks it even when the values stay the same.
    EXPECT_EQ(
        json::to_compact(r),
        R"({"client_id":"c1","correlation_id":"corr_1","workspace":"/w",)"
        R"("terminal":{"mode":"auto","cols":120,"rows":40,"term":"xterm-256color","encoding":"utf-8"},)"
        R"("environment":{"inherit":"safe_defaults","set":{},"unset":[],"allowlist":[],"secret_references":[]},)"
        R"("persistence":"persistent",)"
        R"("policy_context":{"allowed_workspace_roots":[],"network_required":false,"elevated":false,"metadata":{}},)"
        R"("metadata":{}})");
}

TEST(CreateSessionRequestJson, CanonicalTextRoundTrips) {
    // The input is already in the writer's own form, with no spaces, members in written order and
    // pipe modes by their main name, so output can be compared with it byte for byte. The sizes 0
    // and 65535 are the two ends of the u16 range.
    const std::string text =
        R"({"client_id":"c1","correlation_id":"corr_1","workspace":"/w","lane_id":"lane_x",)"
        R"("terminal":{"mode":"pty","shell":"/bin/zsh","cols":0,"rows":65535,"term":"vt100","encoding":"latin1"},)"
        R"("environment":{"inherit":"none","set":{},"unset":["A"],"allowlist":[],"secret_references":[]},)"
        R"("persistence":"ephemeral",)"
        R"("policy_context":{"allowed_workspace_roots":["/w"],"network_required":true,"elevated":false,"metadata":{"x":1}},)"
        R"("metadata":{"branch":"main","display_name":7},"idempotency_key":"k"})";
    auto from_text = json::read_text<CreateSessionRequestV1>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
    EXPECT_EQ(json::to_compact(*from_text), text);
    // Reading straight from text and decoding through decode_ok must build equal requests; a rule
    // added to one route alone would show up here.
    EXPECT_EQ(decode_ok<CreateSessionRequestV1>(text), *from_text);
    EXPECT_EQ(metadata_string(from_text->metadata, "branch"), "main");
    // The number 7 stays in the metadata map and is written back unchanged; only the string lookup
    // declines it, giving the same empty result as a missing key.
    EXPECT_FALSE(metadata_string(from_text->metadata, "display_name").has_value());  // not a string
    EXPECT_FALSE(metadata_string(from_text->metadata, "missing").has_value());
}

// Once a terminal object is given, its gaps are filled member by member: encoding still falls back
// to utf-8, but term stays empty instead of becoming xterm-256color. The spelling `pipes` is
// accepted on input and written back as `pipe`, and the unknown key x is ignored.
TEST(CreateSessionRequestJson, GivenTerminalGetsNoTermButDefaultEncoding) {
    auto r =
        decode_ok<CreateSessionRequestV1>(create_with(R"(,"terminal":{"mode":"pipes","cols":80,"rows":24,"x":1})"));
    EXPECT_EQ(r.terminal.mode, TerminalMode::Pipe);
    EXPECT_FALSE(r.terminal.term.has_value());
    EXPECT_EQ(r.terminal.encoding, "utf-8");
    EXPECT_EQ(json::to_compact(r.terminal), R"({"mode":"pipe","cols":80,"rows":24,"encoding":"utf-8"})");
    // Null counts as absent for shell and term, so neither key is written again. The encoding
    // member does not share this rule; null there is an error in the failure cases below.
    auto nulls = decode_ok<TerminalConfig>(R"({"mode":"auto","shell":null,"cols":1,"rows":2,"term":null})");
    EXPECT_EQ(json::to_compact(nulls), R"({"mode":"auto","cols":1,"rows":2,"encoding":"utf-8"})");
}

TEST(CreateSessionRequestJson, FailureTexts) {
    // Each text holds one fault, so the expected message does not depend on which check runs
    // first. A default applies only to a missing key: null for terminal, metadata or persistence
    // is refused. Sizes must be written as integers from 0 to 65535, so 80.0 fails on its type
    // although it is whole, while -1 and 65536 fail on their value. Environment refuses unknown
    // keys, unlike terminal.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"correlation_id":"k","workspace":"/w"})", "missing field `client_id`"},
        {R"({"client_id":"c","workspace":"/w"})", "missing field `correlation_id`"},
        {R"({"client_id":null,"correlation_id":"k","workspace":"/w"})", "invalid type: null, expected a string"},
        {R"({"client_id":"c","correlation_id":"k","workspace":5})", "invalid type: integer `5`, expected path string"},
        {create_with(R"(,"terminal":null)"), "invalid type: null, expected struct TerminalConfig"},
        {create_with(R"(,"terminal":{"cols":80,"rows":24})"), "missing field `mode`"},
        {create_with(R"(,"terminal":{"mode":"pty","rows":24})"), "missing field `cols`"},
        {create_with(R"(,"terminal":{"mode":"tty","cols":1,"rows":1})"),
         "unknown variant `tty`, expected one of `pty`, `pipe`, `pipes`, `auto`"},
        {create_with(R"(,"terminal":{"mode":"pty","cols":80.0,"rows":24})"),
         "invalid type: floating point `80.0`, expected u16"},
        {create_with(R"(,"terminal":{"mode":"pty","cols":-1,"rows":24})"), "invalid value: integer `-1`, expected u16"},
        {create_with(R"(,"terminal":{"mode":"pty","cols":65536,"rows":24})"),
         "invalid value: integer `65536`, expected u16"},
        {create_with(R"(,"terminal":{"mode":"pty","cols":1,"rows":1,"encoding":null})"),
         "invalid type: null, expected a string"},
        {create_with(R"(,"metadata":null)"), "invalid type: null, expected a map"},
        {create_with(R"(,"metadata":[])"), "invalid type: sequence, expected a map"},
        {create_with(R"(,"persistence":null)"), "invalid type: null, expected string or map"},
        {create_with(R"(,"environment":{"inherit":"none","extra":1})"),
         "unknown field `extra`, expected one of `inherit`, `set`, `unset`, `allowlist`, `secret_references`"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(decode_error<CreateSessionRequestV1>(text), message) << text;

    // The repeat is reported as soon as the second key has been read, before the missing
    // correlation_id and workspace are noticed. Column 28 is the closing quote of that second key:
    // the first pair and its comma end at column 17, and the quoted key takes 11 more.
    auto dup = json::read_text<CreateSessionRequestV1>(R"({"client_id":"a","client_id":"b"})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, "duplicate field `client_id` at line 1 column 28");
    EXPECT_EQ(decode_ok<TerminalSize>(R"({"cols":0,"rows":65535,"z":1})"), (TerminalSize{0, 65535}));
}

// The percentage is held as a 32-bit float and widened to a double for writing. So 12 comes out as
// 12.0, and 0.1 shows the float's true value, 0.10000000149011612. An empty report writes no keys
// at all.
TEST(ObservedResourceReportJson, FloatWideningAndEmptyReport) {
    auto empty = decode_ok<ObservedResourceReport>("{}");
    EXPECT_EQ(json::to_compact(empty), "{}");
    EXPECT_EQ(json::to_value(empty), nlohmann::json::object());
    EXPECT_EQ(json::to_compact(decode_ok<ObservedResourceReport>(R"({"cpu_percent":12})")), R"({"cpu_percent":12.0})");
    EXPECT_EQ(json::to_compact(decode_ok<ObservedResourceReport>(R"({"cpu_percent":0.1})")),
              R"({"cpu_percent":0.10000000149011612})");
    // JSON has no NaN, so a present but unordered value becomes null on both writing routes. The
    // key is still written, which sets it apart from an absent percentage.
    ObservedResourceReport nan;
    nan.cpu_percent = std::nanf("");
    EXPECT_EQ(json::to_compact(nan), R"({"cpu_percent":null})");
    EXPECT_EQ(json::to_value(nan).dump(), R"({"cpu_percent":null})");

    // The first number is the largest 64-bit unsigned value, which a signed integer or a double
    // could not carry exactly. 50.5 has an exact float form, so widening does not change its text
    // and the round trip can be compared as a string.
    const std::string text =
        R"({"rss_bytes":18446744073709551615,"cpu_percent":50.5,"elapsed_ms":3,"child_process_count":2,"source":"s","project":"p"})";
    auto full = json::read_text<ObservedResourceReport>(text);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(json::to_compact(*full), text);
    // Numbers are not coerced: a negative is refused by value, a fraction by type rather than
    // being cut to 1, and a quoted number stays a string.
    EXPECT_EQ(decode_error<ObservedResourceReport>(R"({"rss_bytes":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_error<ObservedResourceReport>(R"({"elapsed_ms":1.5})"),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(decode_error<ObservedResourceReport>(R"({"cpu_percent":"1"})"),
              "invalid type: string \"1\", expected f32");
}

// Sets just the seven members that the minimal JSON in the next test carries and leaves the rest
// at their defaults. Setting another member here would break that test's comparison of the decoded
// minimal text with this view.
SessionV1 sample_view() {
    SessionV1 v;
    v.session_id = "sess_1";
    v.client_id = "c1";
    v.lane_id = "lane_1";
    v.workspace = "/w";
    v.state = SessionState::Ready;
    // The second number is nanoseconds: 120000000 is 0.12 s, written as .120 after
    // 2023-11-14T22:13:20.
    v.created_at = platform::Timestamp{1700000000, 120000000};
    v.event_cursor = 1;
    return v;
}

TEST(SessionViewJson, DefaultsLiveFlagAndRoundTrip) {
    SessionV1 v = sample_view();
    const std::string plain = json::to_compact(v);
    EXPECT_EQ(
        plain,
        R"({"session_id":"sess_1","client_id":"c1","lane_id":"lane_1","workspace":"/w","state":"ready",)"
        R"("created_at":"2023-11-14T22:13:20.120Z","event_cursor":1,"visibility":"private",)"
        R"("token_meter":{"source":"none","method":"none","coverage":"none",)"
        R"("reported":{"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,"total_tokens":0},)"
        R"("estimated":{"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,"total_tokens":0},)"
        R"("estimated_input_bytes":0,"estimated_output_bytes":0}})");
    // A false live flag is left out of the value tree as well as the compact text, whereas
    // visibility and the token meter are written even at their defaults.
    EXPECT_FALSE(json::to_value(v).contains("live"));

    // Absent live, visibility and meter read as their defaults.
    auto minimal = decode_ok<SessionV1>(
        R"({"session_id":"sess_1","client_id":"c1","lane_id":"lane_1","workspace":"/w","state":"ready",)"
        R"("created_at":"2023-11-14T22:13:20.120Z","event_cursor":1,"extra":true})");
    // The unknown key `extra` has no effect, so the decoded view equals the one built in memory.
    EXPECT_EQ(minimal, v);

    v.live = true;
    v.visibility = SessionVisibility::Shared;
    v.recovery_status = RecoveryStatus::ProcessMissing;
    v.resume_mode = ResumeMode::EventReplayOnly;
    v.owner_instance_id = "inst";
    v.model_id = "claude";
    v.token_total = 5;
    v.token_source = TokenSource::Reported;
    v.display_name = "d";
    v.branch = "b";
    // Positional initialisation depends on the member order of the report: 1 goes to rss_bytes and
    // 0.5f to cpu_percent. A fraction such as 0.5 is exact in binary, so the view still compares
    // equal after the trip through text.
    v.observed_resource_usage = ObservedResourceReport{1, 0.5f, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    v.last_seen_at = platform::Timestamp{1700000001, 0};
    const std::string full = json::to_compact(v);
    auto back = json::read_text<SessionV1>(full);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(json::to_compact(*back), full);
    // The second trip goes through the value tree, where keys are sorted, so decoding must not
    // depend on the order of members.
    auto value = json::to_value(v);
    EXPECT_EQ(value["live"], true);
    EXPECT_EQ(decode_ok<SessionV1>(value.dump()), v);
}

TEST(SessionViewJson, FailureTexts) {
    // Open object holding the seven basic members; each user appends a comma, the member under
    // test and the closing brace. The first case cannot use it because it has to leave lane_id
    // out.
    const std::string head =
        R"({"session_id":"s","client_id":"c","lane_id":"l","workspace":"/w","state":"ready","created_at":"2025-01-01T00:00:00Z","event_cursor":0)";
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"session_id":"s","client_id":"c","workspace":"/w","state":"ready","created_at":"2025-01-01T00:00:00Z","event_cursor":0})",
         "missing field `lane_id`"},
        {head + R"(,"visibility":null})", "invalid type: null, expected string or map"},
        {head + R"(,"visibility":"public"})", "unknown variant `public`, expected `private` or `shared`"},
        {head + R"(,"live":null})", "invalid type: null, expected a boolean"},
        {head + R"(,"token_meter":null})", "invalid type: null, expected struct TokenMeter"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(decode_error<SessionV1>(text), message) << text;
    // Null is fine for these optional members and reads as empty. Visibility, live and token_meter
    // fall back to a default only when their key is missing, which is why null fails for them
    // above.
    auto nulls = decode_ok<SessionV1>(head + R"(,"recovery_status":null,"model_id":null,"last_seen_at":null})");
    EXPECT_FALSE(nulls.recovery_status || nulls.model_id || nulls.last_seen_at);
}

// The session functions return an empty optional for a meter with nothing in it, while the
// activity functions turn the same meter into 0 and TokenSource::None, so a row can always hold
// plain values.
TEST(SessionTokenFigures, EmptyReportedEstimatedAndUnlabelled) {
    TokenMeter empty;
    EXPECT_FALSE(session_token_total(empty).has_value());
    EXPECT_FALSE(session_token_source(empty).has_value());
    EXPECT_EQ(activity_token_total(empty), 0u);
    EXPECT_EQ(activity_token_source(empty), TokenSource::None);

    // Reported counts win over estimates and the two are not added: with 3 reported and 100
    // estimated the total is 3, not 103.
    TokenMeter mixed;
    mixed.source = TokenSource::Mixed;
    mixed.reported.input_tokens = 3;
    mixed.reported.total_tokens = 3;
    mixed.estimated.total_tokens = 100;
    EXPECT_EQ(session_token_total(mixed), 3u);
    EXPECT_EQ(session_token_source(mixed), TokenSource::Mixed);

    // The source label is still None here, so the answer has to come from the counters themselves:
    // only the estimated side is non-zero, giving Estimated and its total of 7.
    TokenMeter estimated_unlabelled;
    estimated_unlabelled.estimated.output_tokens = 7;
    estimated_unlabelled.estimated.total_tokens = 7;
    EXPECT_EQ(session_token_total(estimated_unlabelled), 7u);
    EXPECT_EQ(session_token_source(estimated_unlabelled), TokenSource::Estimated);

    // One non-zero reported counter is enough to select the reported side. Its total was never
    // filled in, so the result is a present 0, not an empty optional and not a sum of 2.
    TokenMeter reported_unlabelled;
    reported_unlabelled.reported.cache_read_tokens = 2;
    EXPECT_EQ(session_token_total(reported_unlabelled), 0u);  // the total as stored
    EXPECT_EQ(session_token_source(reported_unlabelled), TokenSource::Reported);
    EXPECT_EQ(activity_token_source(reported_unlabelled), TokenSource::Reported);
}

// The state defaults to Ready so that a row survives the dropping of final sessions unless a test
// asks otherwise.
AgentActivityRow row(std::string id, bool live, bool connected, std::uint64_t tokens,
                     SessionState state = SessionState::Ready) {
    AgentActivityRow r;
    r.session_id = std::move(id);
    r.live = live;
    r.connected = connected;
    r.token_total = tokens;
    r.state = state;
    return r;
}

// Live rows come first, then connected ones, then higher token totals. So a with 10 tokens and c
// with 1 both precede b with 1000. Rows d and e tie at 5 and keep id order, which is also their
// input order. Closed and Failed rows are removed whatever their flags: f is live and connected
// and still goes.
TEST(AgentActivityRows, OrderAndFinalSessionsDropped) {
    std::vector<AgentActivityRow> rows{row("d", false, false, 5),
                                       row("b", false, false, 1000),
                                       row("a", true, false, 10),
                                       row("c", false, true, 1),
                                       row("e", false, false, 5),
                                       row("f", true, true, 1, SessionState::Closed),
                                       row("g", false, false, 9, SessionState::Failed)};
    order_activity_rows(rows);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.session_id);
    EXPECT_THAT(ids, ::testing::ElementsAre("a", "c", "b", "d", "e"));
}

TEST(AgentActivityRows, PresenceAndRowValueForms) {
    AgentActivityRow r = row("s", true, true, 0);
    r.client_id = "c";
    r.workspace = "/w";
    // The value tree keeps object keys sorted, so the expected list is alphabetical rather than in
    // member order. Optional members that are empty add no key.
    auto v = json::to_value(r);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("client_id", "connected", "has_pty", "live", "session_id", "state",
                                             "token_meter", "token_source", "token_total", "workspace"));
    EXPECT_EQ(v["token_source"], "none");

    // Filled by position, so the order of members matters. The two empty optionals must leave no
    // trace in the key list checked below.
    SessionPresence p{
        "s", std::nullopt, TokenMeter{}, std::string("d"), std::nullopt, true, platform::Timestamp{1700000000, 0}};
    auto pv = json::to_value(p);
    // The list is reused, so the row's keys have to go before the presence keys are collected.
    keys.clear();
    for (auto it = pv.begin(); it != pv.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("connected", "display_name", "last_seen_at", "session_id", "token_meter"));
    EXPECT_EQ(pv["last_seen_at"], "2023-11-14T22:13:20Z");

    // The byte 0xFE cannot occur in UTF-8, so the path has no JSON string form. try_to_value hands
    // this back as an error result instead of a value.
    r.workspace = std::string("/w\xfe");
    auto bad = json::try_to_value(r);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

// ---------------------------------------------------------------------------------------
// Session operation requests

TEST(SessionOperationRequests, WriteDecodesStrictBase64) {
    // In base64, `aGk=` stands for the two bytes of "hi". Decoding happens while the member is
    // read, so the request holds raw bytes, and writing encodes them again. Empty data is valid
    // and means zero bytes.
    auto w = decode_ok<WriteInputRequest>(R"({"client_id":"c","session_id":"s","execution_id":null,"data":"aGk="})");
    EXPECT_EQ(w.data.bytes, "hi");
    EXPECT_FALSE(w.execution_id.has_value());
    EXPECT_EQ(decode_ok<WriteInputRequest>(R"({"client_id":"c","session_id":"s","data":""})").data.bytes, "");
    EXPECT_EQ(json::to_compact(w), R"({"client_id":"c","session_id":"s","data":"aGk="})");

    // Symbols are given as byte values and offsets count from 0 within the encoded text: the JSON
    // escape \n becomes byte 10 at offset 2. In `aGl=` the letter l (108) carries the bits 100101,
    // whose last two belong to no output byte; they must be zero, as in k (100100).
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"client_id":"c","session_id":"s","data":"aGk"})", "Invalid padding"},
        {R"({"client_id":"c","session_id":"s","data":"aG\nk"})", "Invalid symbol 10, offset 2."},
        {R"({"client_id":"c","session_id":"s","data":"aGl="})", "Invalid last symbol 108, offset 2."},
        {R"({"client_id":"c","session_id":"s","data":null})", "invalid type: null, expected a string"},
        {R"({"client_id":"c","session_id":"s"})", "missing field `data`"},
        {R"({"client_id":"c","data":""})", "missing field `session_id`"},
        {R"({"client_id":5,"session_id":"s","data":""})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(decode_error<WriteInputRequest>(text), message) << text;

    // Reading from text adds the position after the decoder's own full stop. Column 47 is the
    // closing quote of the data string, since the whole string is read before its base64 is
    // checked; the space, byte 32, sits at offset 1.
    auto from_text = json::read_text<WriteInputRequest>(R"({"client_id":"c","session_id":"s","data":"a b="})");
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().message, "Invalid symbol 32, offset 1. at line 1 column 47");
}

TEST(SessionOperationRequests, AttachDetachResize) {
    EXPECT_FALSE(
        decode_ok<AttachSessionRequest>(R"({"client_id":"c","session_id":"s","since":null})").since.has_value());
    // The cursor covers the whole unsigned 64-bit range, so its top value must arrive exactly.
    // Null, checked just above, means no cursor rather than 0.
    EXPECT_EQ(
        decode_ok<AttachSessionRequest>(R"({"client_id":"c","session_id":"s","since":18446744073709551615})").since,
        18446744073709551615ull);
    EXPECT_EQ(decode_error<AttachSessionRequest>(R"({"client_id":"c","session_id":"s","since":-1})"),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(decode_error<AttachSessionRequest>(R"({"client_id":"c","session_id":"s","since":1.5})"),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(decode_error<DetachSessionRequest>(R"({"client_id":"c"})"), "missing field `session_id`");
    EXPECT_EQ(decode_ok<DetachSessionRequest>(R"({"client_id":"c","session_id":"s","x":[]})"),
              (DetachSessionRequest{"c", "s"}));

    // The extra mode key is ignored, and both ends of the u16 range pass; one more, 65536, is
    // refused below instead of wrapping to 0.
    EXPECT_EQ(
        decode_ok<ResizeSessionRequest>(R"({"client_id":"c","session_id":"s","cols":0,"rows":65535,"mode":"pty"})"),
        (ResizeSessionRequest{"c", "s", 0, 65535}));
    EXPECT_EQ(decode_error<ResizeSessionRequest>(R"({"client_id":"c","session_id":"s","cols":1})"),
              "missing field `rows`");
    EXPECT_EQ(decode_error<ResizeSessionRequest>(R"({"client_id":"c","session_id":"s","cols":65536,"rows":1})"),
              "invalid value: integer `65536`, expected u16");

    // The answers are value trees, so dump writes the keys sorted, with bytes_accepted ahead of
    // ok.
    EXPECT_EQ(write_input_answer(780000).dump(), R"({"bytes_accepted":780000,"ok":true})");
    EXPECT_EQ(ok_answer().dump(), R"({"ok":true})");
}

}  // namespace
