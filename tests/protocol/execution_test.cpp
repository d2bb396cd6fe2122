/*
 * Pins the JSON forms of the execution messages: start requests, interrupt and terminate requests
 * with their results, and execution handles. Request texts go through decode_ok or decode_error,
 * while handles also use their own to_json_value and from_json_value. Outputs and error messages
 * are mostly compared as whole strings, so a change in member order, omitted members or wording
 * shows up here. Two output orders occur: json::to_compact on a struct writes declaration order,
 * while a dumped json value is sorted by key. kMinimal with with(), and sample_handle(), supply
 * inputs that the tests vary.
 */
#include "protocol/execution.hpp"

#include "protocol/decode_support.hpp"

namespace json = tavrin::json;
namespace platform = tavrin::platform;
using namespace tavrin::protocol;

using namespace tavrin::protocol::decode_support;

namespace {

// The closing brace is absent because with() appends further members and then adds it, so this
// string is not valid JSON by itself.
const std::string kMinimal =
    R"({"protocol_version":"tavrin.execution.v1","client_id":"c1","correlation_id":"k1","workspace":"/w","program":"ls")";

// The extra text must be empty or begin with a comma, because it lands directly after the last
// member. For example, an extra of ,"detach":null gives a text ending in
// "program":"ls","detach":null}.
std::string with(std::string_view extra) { return kMinimal + std::string(extra) + "}"; }

TEST(ExecuteRequestJson, MinimalRequestTakesEveryDefault) {
    auto r = decode_ok<ExecuteRequest>(with(""));
    EXPECT_EQ(r.protocol_version, "tavrin.execution.v1");
    EXPECT_EQ(r.workspace, "/w");
    EXPECT_FALSE(r.session_id || r.lane_id || r.cwd || r.timeout_ms || r.idempotency_key);
    EXPECT_TRUE(r.args.empty() && r.expected_outputs.empty() && r.metadata.empty());
    EXPECT_EQ(r.environment, EnvironmentSpec{});
    EXPECT_EQ(r.stdin_mode, StdinMode::Pipe);
    EXPECT_EQ(r.terminal_mode, TerminalMode::Pipe);
    EXPECT_FALSE(r.detach);
    EXPECT_EQ(r.checkpoint_policy, CheckpointPolicy::OnComplete);
    EXPECT_FALSE(r.approval_context.harness_approved);
    // The two approval flags default to opposite values, so zero-initialising the whole context
    // would not satisfy this test.
    EXPECT_TRUE(r.approval_context.tavrin_approval_required);
    EXPECT_EQ(r.policy_context, PolicyContext{});

    // The version is required but not compared; nulls of optional members read as none.
    EXPECT_EQ(decode_ok<ExecuteRequest>(
                  R"({"protocol_version":"x","client_id":"c","correlation_id":"k","workspace":"/w","program":"p"})")
                  .protocol_version,
              "x");
    // Comparing the whole struct with r shows that an explicit null and an absent member give the
    // same request. This holds for these five optional members only; args, environment, metadata
    // and others refuse null in FailureTexts.
    auto nulls = decode_ok<ExecuteRequest>(
        with(R"(,"session_id":null,"lane_id":null,"cwd":null,"timeout_ms":null,"idempotency_key":null)"));
    EXPECT_EQ(nulls, r);
}

TEST(ExecuteRequestJson, FullRequestRoundTripsAndPipesIsWrittenAsPipe) {
    // The text names all 20 members in declaration order, which lets the output be compared with
    // it byte for byte. Empty lists and the null notes inside approval_context are expected back
    // too, so they must be written rather than dropped.
    const std::string text =
        R"({"protocol_version":"tavrin.execution.v1","client_id":"c1","correlation_id":"k1","session_id":"sess_1",)"
        R"("lane_id":"lane_1","workspace":"/w","program":"ls","args":["-l","a b"],"cwd":"/w/sub",)"
        R"("environment":{"inherit":"none","set":{"A":"1"},"unset":[],"allowlist":[],"secret_references":[]},)"
        R"("stdin":"none","terminal_mode":"pty","timeout_ms":5000,"detach":true,"checkpoint_policy":"periodic",)"
        R"("approval_context":{"harness_approved":true,"tavrin_approval_required":false,"notes":null},)"
        R"("policy_context":{"allowed_workspace_roots":["/w"],"network_required":false,"elevated":false,"metadata":{}},)"
        R"("expected_outputs":[{"name":"report","path_glob":"*.txt"}],"metadata":{"k":[1]},"idempotency_key":"i1"})";
    auto r = json::read_text<ExecuteRequest>(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(json::to_compact(*r), text);
    EXPECT_EQ(decode_ok<ExecuteRequest>(text), *r);

    // "pipes" is a second spelling accepted on input. It maps to the same enumerator as "pipe", so
    // the original spelling is lost and output uses "pipe".
    auto pipes = decode_ok<ExecuteRequest>(with(R"(,"terminal_mode":"pipes")"));
    EXPECT_EQ(pipes.terminal_mode, TerminalMode::Pipe);
    EXPECT_NE(json::to_compact(pipes).find(R"("terminal_mode":"pipe",)"), std::string::npos);
}

TEST(ExecuteRequestJson, FailureTexts) {
    // Each row pairs an input with its exact message. The first row lacks both client_id and
    // program, and only client_id is named. In the last row the array has three elements but the
    // message says length 5: positions 3 and 4 are the optional session_id and lane_id, which may
    // be absent, so decoding first stops at position 5, the required workspace.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"protocol_version":"v","correlation_id":"k","workspace":"/w"})", "missing field `client_id`"},
        {with(R"(,"terminal":{})"),
         "unknown field `terminal`, expected one of `protocol_version`, `client_id`, `correlation_id`, `session_id`, "
         "`lane_id`, `workspace`, `program`, `args`, `cwd`, `environment`, `stdin`, `terminal_mode`, `timeout_ms`, "
         "`detach`, `checkpoint_policy`, `approval_context`, `policy_context`, `expected_outputs`, `metadata`, "
         "`idempotency_key`"},
        // Members are examined in key order, so "args" is reported before "terminal".
        {with(R"(,"terminal":1,"args":5)"), "invalid type: integer `5`, expected a sequence"},
        {with(R"(,"terminal_mode":null)"), "invalid type: null, expected string or map"},
        {with(R"(,"args":null)"), "invalid type: null, expected a sequence"},
        {with(R"(,"environment":null)"), "invalid type: null, expected struct EnvironmentSpec"},
        {with(R"(,"approval_context":null)"), "invalid type: null, expected struct ApprovalContext"},
        {with(R"(,"policy_context":null)"), "invalid type: null, expected struct PolicyContext"},
        {with(R"(,"metadata":null)"), "invalid type: null, expected a map"},
        {with(R"(,"detach":null)"), "invalid type: null, expected a boolean"},
        {with(R"(,"timeout_ms":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"(,"timeout_ms":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {with(R"(,"expected_outputs":[{"path_glob":"*"}])"), "missing field `name`"},
        {with(R"(,"expected_outputs":[["report"]])"),
         "invalid length 1, expected struct ExpectedOutput with 2 elements"},
        {R"({"protocol_version":"v","client_id":"c","correlation_id":"k","workspace":5,"program":"p"})",
         "invalid type: integer `5`, expected path string"},
        {R"("ls")", "invalid type: string \"ls\", expected struct ExecuteRequest"},
        {R"(["v","c","k"])", "invalid length 5, expected struct ExecuteRequest with 20 elements"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(decode_error<ExecuteRequest>(text), message) << text;
    // An unknown member is ignored inside an expected output, although the request itself refuses
    // one. The object form may also omit path_glob, whereas the array form ["report"] fails above
    // with length 1.
    EXPECT_EQ(decode_ok<ExecuteRequest>(with(R"(,"expected_outputs":[{"name":"report","note":1}])")).expected_outputs,
              (std::vector<ExpectedOutput>{{"report", std::nullopt}}));
}

TEST(ExecuteRequestJson, ArrayFormMayStopAfterProgram) {
    // Positions follow declaration order: null is session_id, "lane" is lane_id, then workspace
    // and program. Program is the last required member, so everything after it may be left off and
    // takes its default.
    auto r = decode_ok<ExecuteRequest>(R"(["v","c","k",null,"lane","/w","ls"])");
    EXPECT_EQ(r.lane_id, "lane");
    EXPECT_EQ(r.program, "ls");
    EXPECT_EQ(r.terminal_mode, TerminalMode::Pipe);
    // Positions 7 and 8 fill args and cwd. The array ends before timeout_ms, at position 12, which
    // therefore stays unset.
    auto longer = decode_ok<ExecuteRequest>(R"(["v","c","k",null,null,"/w","ls",["a"],"/w/x"])");
    EXPECT_EQ(longer.args, std::vector<std::string>{"a"});
    EXPECT_EQ(longer.cwd, std::filesystem::path("/w/x"));
    EXPECT_FALSE(longer.timeout_ms.has_value());
}

TEST(InterruptAndTerminateJson, DefaultsAndUnknownKeys) {
    // The unknown "terminal" member is ignored here, while ExecuteRequest rejects the same key.
    auto i = decode_ok<InterruptExecutionRequest>(R"({"client_id":"c","execution_id":"e","terminal":{}})");
    EXPECT_EQ(i, (InterruptExecutionRequest{"c", "e", InterruptSignal::PlatformDefault}));
    EXPECT_EQ(decode_ok<InterruptExecutionRequest>(R"(["c","e","sig_term"])").signal, InterruptSignal::SigTerm);
    auto t = decode_ok<TerminateExecutionRequest>(R"({"client_id":"c","execution_id":"e","terminal":1})");
    // These are the defaults for a terminate request: a grace period of 2000 ms and a final flag
    // of true. The two-element array below must produce the same ones.
    EXPECT_EQ(t, (TerminateExecutionRequest{"c", "e", 2000, true}));
    EXPECT_EQ(decode_ok<TerminateExecutionRequest>(R"(["c","e"])"), t);

    // The default covers an absent grace_period_ms only; an explicit null is decoded as a number
    // and fails.
    EXPECT_EQ(decode_error<TerminateExecutionRequest>(R"({"client_id":"c","execution_id":"e","grace_period_ms":null})"),
              "invalid type: null, expected u64");
    EXPECT_EQ(decode_error<InterruptExecutionRequest>(R"({"client_id":"c"})"), "missing field `execution_id`");
    // The reported length is the position of the first required element that is absent: 1 when
    // execution_id is missing, and 0 for the empty array below.
    EXPECT_EQ(decode_error<InterruptExecutionRequest>(R"(["c"])"),
              "invalid length 1, expected struct InterruptExecutionRequest with 3 elements");
    EXPECT_EQ(decode_error<TerminateExecutionRequest>(R"([])"),
              "invalid length 0, expected struct TerminateExecutionRequest with 4 elements");
}

TEST(InterruptAndTerminateJson, ResultsAreWrittenInKeyOrder) {
    // The optional message is set here, so it appears in the output; the next result leaves it
    // unset and the key disappears instead of being written as null.
    InterruptResult stale{"exec_1", false, std::string(targeted::kStalePidRejected), InterruptSignal::SigInt,
                          std::string(kStalePidMessage)};
    EXPECT_EQ(
        json::to_value(stale).dump(),
        R"({"delivered":false,"execution_id":"exec_1","message":"process identity verification failed; refusing to signal","signal":"sig_int","targeted":"stale_pid_rejected"})");
    InterruptResult plain{"exec_1", true, std::string(targeted::kProcessGroup), InterruptSignal::CtrlC, std::nullopt};
    // Decoding the value without a message key has to restore nullopt for the comparison with
    // plain to hold.
    auto back = json::decode<InterruptResult>(json::to_value(plain));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
    EXPECT_EQ(json::to_value(plain).dump(),
              R"({"delivered":true,"execution_id":"exec_1","signal":"ctrl_c","targeted":"process_group"})");

    TerminateResult t{"exec_1", true, std::string(targeted::kRootProcess), std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_value(t).dump(), R"({"execution_id":"exec_1","targeted":"root_process","terminated":true})");
    // A negative code must survive as a signed number. Once set, exit_code takes its sorted place
    // between execution_id and targeted.
    t.exit_code = -9;
    EXPECT_EQ(json::to_value(t).dump(),
              R"({"execution_id":"exec_1","exit_code":-9,"targeted":"root_process","terminated":true})");
}

// Builds a handle without a process. The 250000000 nanoseconds make the written time end in .250Z,
// and the state is one whose JSON name has several words.
ExecutionHandle sample_handle() {
    ExecutionHandle h;
    h.execution_id = "exec_1";
    h.session_id = "sess_1";
    h.lane_id = "lane_1";
    h.state = ExecutionState::WaitingForInput;
    h.event_cursor = 7;
    h.started_at = platform::Timestamp{1700000000, 250000000};
    return h;
}

TEST(ExecutionHandleJson, ValueFormAndRoundTrip) {
    ExecutionHandle h = sample_handle();
    // The conversion returns a result that can hold an error, so it is checked before use;
    // FailureTexts shows a path that makes it fail.
    auto v = h.to_json_value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->dump(), R"({"event_cursor":7,"execution_id":"exec_1","lane_id":"lane_1","session_id":"sess_1",)"
                         R"("started_at":"2023-11-14T22:13:20.250Z","state":"waiting_for_input"})");
    auto back = ExecutionHandle::from_json_value(*v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, h);

    // The two middle members are unset and must be left out, so the process object holds just
    // executable and pid.
    h.process = ProcessIdentity{42, std::nullopt, std::nullopt, "/bin/sh"};
    // With zero nanoseconds the fraction is dropped entirely: the time ends in 20Z, not 20.000Z.
    h.started_at.nanos = 0;
    v = h.to_json_value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(
        v->dump(),
        R"({"event_cursor":7,"execution_id":"exec_1","lane_id":"lane_1","process":{"executable":"/bin/sh","pid":42},)"
        R"("session_id":"sess_1","started_at":"2023-11-14T22:13:20Z","state":"waiting_for_input"})");
    EXPECT_EQ(*ExecutionHandle::from_json_value(*v), h);

    // The text form (the detached-handles file) keeps declaration order.
    const std::string text = json::to_compact(h);
    // Compare with the value form above: here execution_id comes first and pid precedes
    // executable, because keys are not sorted.
    EXPECT_EQ(text,
              R"({"execution_id":"exec_1","session_id":"sess_1","lane_id":"lane_1","state":"waiting_for_input",)"
              R"("process":{"pid":42,"executable":"/bin/sh"},"event_cursor":7,"started_at":"2023-11-14T22:13:20Z"})");
    auto from_text = json::read_text<ExecutionHandle>(text);
    ASSERT_TRUE(from_text.has_value());
    EXPECT_EQ(*from_text, h);

    // Offsets are read as the UTC instant; null process and extra members are accepted.
    auto shifted = decode_ok<ExecutionHandle>(
        R"({"execution_id":"e","session_id":"s","lane_id":"l","state":"running","process":null,"event_cursor":0,)"
        R"("started_at":"2025-03-01T14:00:00+02:00","note":"x"})");
    EXPECT_FALSE(shifted.process.has_value());
    // 14:00 at offset +02:00 is 12:00 UTC. The offset itself is not kept, so the time is written
    // back with Z.
    EXPECT_EQ(json::to_value(shifted)["started_at"], "2025-03-01T12:00:00Z");
}

TEST(ExecutionHandleJson, FailureTexts) {
    // Holds the first three members without braces, so every row that uses it supplies its own
    // braces and a comma before the next member.
    const std::string base = R"("execution_id":"e","session_id":"s","lane_id":"l")";
    // The first row lacks both event_cursor and started_at, and only event_cursor is reported.
    // State names are case-sensitive, and 2.0 is refused for an integer although it has no
    // fractional part. The array form needs all seven elements, even though process may be null,
    // and an eighth is an error.
    const std::pair<std::string, std::string_view> cases[] = {
        {"{" + base + R"(,"state":"running"})", "missing field `event_cursor`"},
        {"{" + base + R"(,"state":"Running","event_cursor":0,"started_at":"2025-01-01T00:00:00Z"})",
         "unknown variant `Running`, expected one of `accepted`, `session_preparing`, `starting`, `running`, "
         "`waiting_for_input`, `exiting`, `completed`, `approval_pending`, `detached`, `interrupted`, `terminated`, "
         "`timed_out`, `failed`, `canceled`, `orphaned`, `resume_required`"},
        {"{" + base + R"(,"state":"running","event_cursor":-1,"started_at":"2025-01-01T00:00:00Z"})",
         "invalid value: integer `-1`, expected u64"},
        {"{" + base + R"(,"state":"running","event_cursor":2.0,"started_at":"2025-01-01T00:00:00Z"})",
         "invalid type: floating point `2.0`, expected u64"},
        {"{" + base + R"(,"state":"running","event_cursor":0,"started_at":"yesterday"})",
         "input contains invalid characters"},
        {"{" + base + R"(,"state":"running","process":{"pid":1},"event_cursor":0,"started_at":"2025-01-01T00:00:00Z"})",
         "missing field `executable`"},
        {R"(["e","s","l","running",null,0])", "invalid length 6, expected struct ExecutionHandle with 7 elements"},
        {R"(["e","s","l","running",null,0,"2025-01-01T00:00:00Z",1])",
         "invalid length 8, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct ExecutionHandle"},
    };
    for (const auto& [text, message] : cases) {
        // Every row is well-formed JSON, so parsing succeeds and the failure comes from
        // from_json_value.
        auto r = ExecutionHandle::from_json_value(nlohmann::json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }

    ExecutionHandle h = sample_handle();
    // The byte 0xff cannot occur in valid UTF-8, so this path has no JSON string form and
    // to_json_value must return an error instead of altered text.
    h.process = ProcessIdentity{1, std::nullopt, std::nullopt, std::string("/bin/\xff")};
    auto v = h.to_json_value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
