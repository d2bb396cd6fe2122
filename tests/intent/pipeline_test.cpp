// Continuation checkpoints on disk, and the request pipeline with an in-test backend and bridge
// (the in-process bridge only ever answers "waiting for a harness").
#include "intent/pipeline.hpp"

#include <nlohmann/json.hpp>

#include "support/scratch.hpp"

namespace tavrin::intent {
namespace {

namespace fs = std::filesystem;
using testkit::names_in;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;

// Builds an intent with no requested version and no clarification asked for, so a test that needs
// those sets them on the result.
ActionIntent intent_of(ActionType action, std::optional<std::string> target, double confidence,
                       std::vector<std::string> options = {}) {
    return ActionIntent{action, std::move(target), std::nullopt, std::move(options), false, std::nullopt, confidence};
}

// Has the form of a request id: 36 characters, lower-case hex with hyphens. The store tests use it
// for files written by hand, and the approval test uses it as a well-formed id that was not saved.
const std::string kId = "0b8a3f2e-6c1d-4e5f-9a7b-1c2d3e4f5a6b";

// Leaves out updated_at, which the reader requires, so a caller adds it through `extra` or gets
// the missing-field error. `extra` is pasted just before the closing brace and must start with its
// own comma; `phase` goes in unescaped.
std::string checkpoint_text(const std::string& phase, const std::string& extra = "") {
    return R"({"request_id":")" + kId +
           R"(","intent":{"action":"install","options":[],"clarification_required":false,"confidence":0.9},)"
           R"("execution_phase":")" +
           phase +
           R"(","completed_steps":["parse_intent"],"pending_steps":[],"approval_state":"required",)"
           R"("verification_state":"not_started")" +
           extra + "}";
}

// A round trip through the file. The nested directory is not made by the test, so save has to
// create it, and the second save of the same id must replace the file: the listing allows exactly
// one name and no leftover temporary file.
TEST(CheckpointStore, SaveAndLoad) {
    ScratchDir dir;
    const CheckpointStore store(dir / "a/checkpoints");
    ContinuationCheckpoint c = ContinuationCheckpoint::create(intent_of(ActionType::Install, "nodejs", 0.9));
    EXPECT_TRUE(is_request_id(c.request_id));
    EXPECT_EQ(c.approval_state, "pending");
    EXPECT_EQ(c.verification_state, "not_started");
    c.updated_at.nanos = 5000;  // whole microseconds: six digits

    ASSERT_TRUE(store.save(c));
    c.completed_steps.push_back("parse_intent");
    ASSERT_TRUE(store.save(c));
    EXPECT_EQ(names_in(dir / "a/checkpoints"), std::set<std::string>{c.request_id + ".json"});

    const std::string text = read_text(dir / ("a/checkpoints/" + c.request_id + ".json"));
    // Key order and the two-space indent are checked on the raw text, because load would accept
    // another layout without complaint.
    EXPECT_TRUE(text.starts_with("{\n  \"request_id\": \"" + c.request_id + "\",\n  \"intent\": {\n"));
    EXPECT_NE(text.find("\n  \"selected_harness\": null,\n  \"execution_phase\": \"action_understood\",\n"),
              std::string::npos);
    // 5000 ns are 5 microseconds, hence .000005. The match also includes the closing brace, so
    // updated_at has to be the last member.
    EXPECT_NE(text.find(".000005Z\"\n}"), std::string::npos) << text;

    auto loaded = store.load(c.request_id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Compares every field, including the step added between the two saves, so it also proves that
    // the second save is the one on disk.
    EXPECT_EQ(*loaded, c);
}

// Each row overwrites the same file and loads it by the same id, so only the content decides the
// outcome.
TEST(CheckpointStore, ReadingRulesAndErrors) {
    ScratchDir dir;
    const CheckpointStore store(dir.path());
    const fs::path file = dir / (kId + ".json");
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: loads
    };
    // What loads: a phase name the pipeline does not use itself, nulls for the two optional
    // members, an unknown key "x", and an array that gives the members by position. What fails: a
    // missing or repeated member, text after the closing brace, and bytes that are not UTF-8,
    // which count as an io error and not as a corrupt checkpoint.
    const std::vector<Case> cases = {
        {"phase outside the pipeline's own",
         checkpoint_text("waiting_for_permission", R"(,"updated_at":"2026-01-01T00:00:00Z")"), ""},
        {"optional members null",
         checkpoint_text(
             "running",
             R"(,"selected_harness":null,"safe_error_category":null,"x":1,"updated_at":"2026-01-01T00:00:00Z")"),
         ""},
        {"missing updated_at", checkpoint_text("running"),
         "corrupt checkpoint: missing field `updated_at` at line 1 column "},
        {"duplicate key", checkpoint_text("running", R"(,"updated_at":"2026-01-01T00:00:00Z","approval_state":"x")"),
         "corrupt checkpoint: duplicate field `approval_state` at line 1 column "},
        {"not JSON", "nope", "corrupt checkpoint: expected ident at line 1 column 2"},
        {"trailing text", checkpoint_text("running", R"(,"updated_at":"2026-01-01T00:00:00Z")") + " x",
         "corrupt checkpoint: trailing characters at line 1 column "},
        {"array form",
         R"([")" + kId +
             R"(",{"action":"stop","options":[],"clarification_required":false,"confidence":1},null,)"
             R"("completed",[],[],"granted",null,"not_started","2026-01-01T00:00:00.5Z"])",
         ""},
        {"not UTF-8", "\xff", "io error: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file, c.text);
        auto loaded = store.load(kId);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().message();
        } else {
            ASSERT_FALSE(loaded);
            // Only the start is compared, since the column at the end of some messages depends on
            // the length of the text.
            EXPECT_TRUE(loaded.error().message().starts_with(c.error)) << loaded.error().message();
        }
    }

    // This id is well formed and merely has no file. The malformed ids in the next test get the
    // same message, so a caller cannot tell the two cases apart.
    EXPECT_EQ(store.load("0b8a3f2e-6c1d-4e5f-9a7b-000000000000").error().message(),
              "checkpoint not found: 0b8a3f2e-6c1d-4e5f-9a7b-000000000000");
}

// Ids that are not of the request form never name a file, whatever lies where they point.
TEST(CheckpointStore, OnlyRequestIdsNameFiles) {
    ScratchDir dir;
    fs::create_directories(dir / "checkpoints");
    // A complete, loadable checkpoint one level above the store's directory. If load simply joined
    // the id to the directory, "../evil" would succeed here.
    write_text(dir / "evil.json", checkpoint_text("waiting_for_approval", R"(,"updated_at":"2026-01-01T00:00:00Z")"));
    const CheckpointStore store(dir / "checkpoints");
    // Besides the path that climbs out, the list has an id with a separator, kId in upper case,
    // the empty id and kId with one character too many. None of them may reach the file system as
    // a name.
    for (const std::string& id :
         std::vector<std::string>{"../evil", "a/b", "0B8A3F2E-6C1D-4E5F-9A7B-1C2D3E4F5A6B", "", kId + "x"}) {
        auto loaded = store.load(id);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "checkpoint not found: " + id);
    }
    // Everything but the id is valid, so the refused save can only be due to the id. The two
    // listings then show that no file was added in either directory.
    ContinuationCheckpoint c = ContinuationCheckpoint::create(intent_of(ActionType::Install, "x", 0.9));
    c.request_id = "../evil";
    EXPECT_FALSE(store.save(c));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"checkpoints", "evil.json"}));
    EXPECT_TRUE(names_in(dir / "checkpoints").empty());
}

// ---- The pipeline ------------------------------------------------------------------------------

class TestBackend final : public IntentInferenceBackend {
public:
    std::optional<ActionIntent> answer;  // none: the call fails
    // Reported through readiness. The failures test shows that the pipeline refuses "remote" and
    // accepts "fake" as well as this default.
    std::string backend_name = "embedded";
    // Mutable because the interface method that fills it is const. It keeps the facts of each call
    // so that a test can check what was handed over.
    mutable std::vector<nlohmann::json> summarized;

    bool is_development_backend() const override { return true; }
    // Ignores the text and the context, so a decision that matches the request text instead of
    // `answer` must have come from somewhere else; the fallback test relies on this.
    InferenceResult<ActionIntent> infer(std::string_view, const InferenceContext&) const override {
        if (!answer) return unexpected(UnavailableModelError{UnavailableModelError::Kind::Runtime, "no model"});
        return *answer;
    }
    // Goes through infer, so a test gets the same answer whichever of the two the pipeline calls.
    InferenceResult<ActionIntent> infer_request(const InferenceRequest& r) const override {
        return infer(r.text, r.context);
    }
    InferenceResult<std::string> summarize_monitor_facts(const nlohmann::json& facts) const override {
        summarized.push_back(facts);
        return std::string("summary");
    }
    // Sets the backend name alone and leaves the other readiness fields at their defaults.
    InferenceReadiness readiness(const fs::path&) const override {
        InferenceReadiness r;
        r.backend = backend_name;
        return r;
    }
};

// Answers with every field filled in, whatever the status. A harness, session or category that is
// missing from a decision was therefore dropped by the pipeline and not left out by the bridge.
class TestBridge final : public QuorlenClient {
public:
    UniversalExecutionStatus status = UniversalExecutionStatus::Running;
    bool fails = false;
    mutable int calls = 0;

    Expected<UniversalExecutionResponse, QuorlenError> start_universal(
        const UniversalExecutionRequest& request) const override {
        // Counted before the failure check, so a failing call counts too. A count of 0 thus means
        // that the bridge was not reached at all.
        ++calls;
        if (fails) return unexpected(QuorlenError{QuorlenError::Kind::Unreachable, "down"});
        UniversalExecutionResponse r;
        r.correlation_id = request.correlation_id;
        // Both reason lists are filled with different words, so a test can tell which of the two
        // the pipeline passed on.
        r.selection_reasons = {"picked"};
        r.rejection_reasons = {"refused"};
        r.message = "bridge says";
        r.selected_harness = "h1";
        r.session_id = "s1";
        r.safe_error_category = "cat";
        r.required_capabilities = request.required_capabilities;
        r.status = status;
        return r;
    }
};

// Wires a pipeline to the two doubles and a directory of its own. The doubles are also held under
// their concrete types, so a test can change their behaviour after wiring. `dir` is declared first
// and so destroyed last, after the pipeline that writes into it.
struct Fixture {
    ScratchDir dir;
    std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
    std::shared_ptr<TestBridge> bridge = std::make_shared<TestBridge>();
    RequestPipeline pipeline;

    // Does not create the checkpoints directory. The failure tests depend on that: if the
    // directory is absent after a run, nothing was saved.
    Fixture() {
        pipeline.inference = backend;
        pipeline.policy = std::make_shared<PolicyEngine>(PolicyConfig::default_config());
        pipeline.quorlen = bridge;
        pipeline.checkpoints = std::make_shared<CheckpointStore>(dir / "checkpoints");
        pipeline.data_dir = dir.path();
    }
    // The backend ignores the text, so a fixed one will do. The intent becomes the backend's
    // answer and stays there for later runs on the same fixture.
    Expected<PipelineDecision, PipelineError> ask(ActionIntent intent, bool approve = false) {
        backend->answer = std::move(intent);
        PipelineRequest r;
        r.text = "request";
        r.approve = approve;
        return pipeline.run(r);
    }
    // Sends an id and no text, which is how a waiting request is taken up again. Approval is given
    // by default; the refusal test passes false.
    Expected<PipelineDecision, PipelineError> resume(const std::string& id, bool approve = true) {
        PipelineRequest r;
        r.request_id = id;
        r.approve = approve;
        return pipeline.run(r);
    }
    // Reads through the store and not from the decision, so a test sees what a later run would
    // load. The id must belong to a saved checkpoint, as the result is dereferenced directly.
    ContinuationCheckpoint on_disk(const std::string& id) { return *pipeline.checkpoints->load(id); }
    std::set<std::string> files() { return names_in(dir / "checkpoints"); }
};

// Runs one intent against five bridge statuses. Inspect at confidence 0.9 needs neither
// clarification nor approval, so each run goes straight through to the bridge.
TEST(RequestPipeline, AnswerStatuses) {
    using S = UniversalExecutionStatus;
    using D = DecisionState;
    struct Case {
        S status;
        D state;
        PipelinePhase phase;
        std::vector<std::string> completed, pending;
        std::optional<WaitReason> waiting;
        std::optional<std::string> harness, session, category;
        std::vector<std::string> reasons;
        std::string message;
        // These two only say whether the decision has the value. `summary` also marks the rows in
        // which execution started, and the checks at the end of the loop use it that way.
        bool capabilities, summary;
    };
    const std::vector<std::string> accepted = {"parse_intent", "policy_validated", "quorlen_accepted"};
    const std::vector<std::string> validated = {"parse_intent", "policy_validated"};
    // Accepted and Completed differ in the decision state alone; the phase stays Running and
    // verification stays pending for both. Without a harness the decision drops the harness but
    // keeps the session, a timeout keeps both but drops the capabilities, and a rejection drops
    // the session and switches to the rejection reasons. The bridge's own message and error
    // category appear only in the rows where nothing started.
    const std::vector<Case> cases = {
        {S::Accepted,
         D::ExecutionStarted,
         PipelinePhase::Running,
         accepted,
         {"execution_monitor", "verify"},
         std::nullopt,
         "h1",
         "s1",
         std::nullopt,
         {"picked"},
         "Execution started via Quorlen.",
         true,
         true},
        {S::Completed,
         D::ExecutionCompleted,
         PipelinePhase::Running,
         accepted,
         {"execution_monitor", "verify"},
         std::nullopt,
         "h1",
         "s1",
         std::nullopt,
         {"picked"},
         "Execution started via Quorlen.",
         true,
         true},
        {S::NoHarnessAvailable,
         D::ExecutionWaitingForHarness,
         PipelinePhase::WaitingForHarness,
         validated,
         {"external_harness_connect"},
         WaitReason::Harness,
         std::nullopt,
         "s1",
         "cat",
         {"picked"},
         "bridge says",
         true,
         false},
        {S::TimedOut,
         D::ExecutionFailed,
         PipelinePhase::Failed,
         validated,
         {},
         std::nullopt,
         "h1",
         "s1",
         "cat",
         {"picked"},
         "bridge says",
         false,
         false},
        {S::Rejected,
         D::ExecutionRejected,
         PipelinePhase::Failed,
         validated,
         {},
         std::nullopt,
         "h1",
         std::nullopt,
         "cat",
         {"refused"},
         "bridge says",
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // A new fixture per row gives an empty record of summaries, which the count of 1 below
        // needs, and a new directory.
        Fixture f;
        f.bridge->status = c.status;
        auto d = f.ask(intent_of(ActionType::Inspect, "nodejs", 0.9));
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->state, c.state);
        EXPECT_EQ(d->waiting, c.waiting);
        EXPECT_EQ(d->selected_harness, c.harness);
        EXPECT_EQ(d->session_id, c.session);
        EXPECT_EQ(d->selection_reasons, c.reasons);
        EXPECT_EQ(d->user_message, c.message);
        EXPECT_EQ(d->run_id, d->request_id);
        EXPECT_EQ(d->required_capabilities.has_value(), c.capabilities);
        EXPECT_EQ(d->summary.has_value(), c.summary);
        ASSERT_TRUE(d->policy);
        EXPECT_FALSE(d->policy->approval_required);

        const ContinuationCheckpoint saved = f.on_disk(d->request_id);
        // The decision carries the very checkpoint that was last written, so nothing may change it
        // after the final save.
        EXPECT_EQ(saved, d->checkpoint);
        EXPECT_EQ(saved.execution_phase, c.phase);
        EXPECT_EQ(saved.completed_steps, c.completed);
        EXPECT_EQ(saved.pending_steps, c.pending);
        EXPECT_EQ(saved.approval_state, "not_required");
        EXPECT_EQ(saved.safe_error_category, c.category);
        // The checkpoint names a harness only once execution started. After a timeout the decision
        // still says "h1" while the saved file has none.
        EXPECT_EQ(saved.selected_harness, c.summary ? std::optional<std::string>("h1") : std::nullopt);
        if (c.summary) {
            ASSERT_EQ(f.backend->summarized.size(), 1u);
            // The library writes object keys in sorted order, so the text is stable. The facts
            // carry empty step lists even though the saved checkpoint holds three completed steps,
            // and the harness id stands under harness_state.
            EXPECT_EQ(f.backend->summarized[0].dump(),
                      R"({"completed_steps":[],"harness_state":"h1","model_authoritative":false,)"
                      R"("pending_steps":[],"phase":"running","token_usage":null})");
        }
    }
}

// Covers two ways into the same wait: a confidence that is too low, and a backend that asks for
// clarification itself.
TEST(RequestPipeline, ClarificationWaits) {
    struct Case {
        ActionIntent intent;
        std::string question;
        ClarificationCode code;
    };
    // Its confidence of 0.3 is below the 0.4 that already triggers LowConfidence in the other row,
    // so this row also shows that a code set by the backend is kept.
    ActionIntent missing = intent_of(ActionType::Install, std::nullopt, 0.3);
    missing.clarification_required = true;
    missing.clarification_code = ClarificationCode::MissingTarget;
    const std::vector<Case> cases = {
        {intent_of(ActionType::Install, "nodejs", 0.4), "Could you clarify the request in one short sentence?",
         ClarificationCode::LowConfidence},
        {missing, "Which application would you like to install?", ClarificationCode::MissingTarget},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto d = f.ask(c.intent);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->user_message, c.question);
        EXPECT_EQ(d->waiting, WaitReason::Clarification);
        EXPECT_EQ(d->state, DecisionState::ActionUnderstood);
        // In the first row the backend left the flag and the code unset, so the pipeline must have
        // filled them in.
        EXPECT_TRUE(d->intent.clarification_required);
        EXPECT_EQ(d->intent.clarification_code, c.code);
        // The wait comes before the policy check and before the bridge, so there is no policy
        // result and no call.
        EXPECT_FALSE(d->policy);
        EXPECT_EQ(f.bridge->calls, 0);
        const ContinuationCheckpoint saved = f.on_disk(d->request_id);
        EXPECT_EQ(saved.execution_phase, PipelinePhase::WaitingForClarification);
        EXPECT_EQ(saved.approval_state, "clarification_required");
        EXPECT_EQ(saved.completed_steps, std::vector<std::string>{"parse_intent"});
        EXPECT_EQ(saved.pending_steps, std::vector<std::string>{"await_clarification"});

        // Approval does not get a request past clarification: resuming is open only to the
        // WaitingForApproval phase.
        auto resumed = f.resume(d->request_id);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error().message(), "checkpoint error: checkpoint " + d->request_id +
                                                 " is not waiting for approval (phase=WaitingForClarification)");
    }
}

// Follows one request id through the whole wait: stopped for approval, refused without the flag,
// resumed with it, then refused because it has moved on.
TEST(RequestPipeline, ApprovalWaitAndResume) {
    Fixture f;
    // Takes effect only after the resume, since the first run stops before it reaches the bridge.
    f.bridge->status = UniversalExecutionStatus::WaitingForHarness;
    auto d = f.ask(intent_of(ActionType::Install, "nodejs", 0.9));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->waiting, WaitReason::Approval);
    EXPECT_EQ(d->user_message, "I understood the request. Please approve before any system changes.");
    ASSERT_TRUE(d->policy);
    EXPECT_TRUE(d->policy->approval_required);
    EXPECT_EQ(f.bridge->calls, 0);
    const std::string id = d->request_id;
    const ContinuationCheckpoint waiting = f.on_disk(id);
    EXPECT_EQ(waiting.execution_phase, PipelinePhase::WaitingForApproval);
    EXPECT_EQ(waiting.approval_state, "required");
    EXPECT_EQ(waiting.pending_steps, std::vector<std::string>{"await_approval"});

    auto refused = f.resume(id, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "checkpoint error: resuming a waiting checkpoint requires --approve");
    // A refused resume must leave the file as it was, or the approved resume that follows would no
    // longer find a waiting checkpoint.
    EXPECT_EQ(f.on_disk(id), waiting);

    auto resumed = f.resume(id);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->request_id, id);
    EXPECT_EQ(resumed->state, DecisionState::ExecutionWaitingForHarness);
    EXPECT_EQ(resumed->run_id, id);
    const ContinuationCheckpoint done = f.on_disk(id);
    EXPECT_EQ(done.approval_state, "granted");
    // Each step is listed once, so a resume neither parses the intent again nor repeats entries
    // from the first run.
    EXPECT_EQ(done.completed_steps, (std::vector<std::string>{"parse_intent", "policy_validated"}));
    EXPECT_EQ(done.pending_steps, std::vector<std::string>{"external_harness_connect"});
    // Saving during a resume keeps the timestamp of the waiting checkpoint. Code that reads
    // updated_at cannot take it for the time of the last write.
    EXPECT_EQ(done.updated_at, waiting.updated_at);
    EXPECT_EQ(f.files(), std::set<std::string>{id + ".json"});

    // An approval works once. The phase is now WaitingForHarness, so a second resume is turned
    // away although it carries approval.
    auto again = f.resume(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "checkpoint error: checkpoint " + id + " is not waiting for approval (phase=WaitingForHarness)");
    auto unknown = f.resume(kId);
    EXPECT_EQ(unknown.error().message(), "checkpoint error: checkpoint not found: " + kId);
}

// Each block stops the run at a different stage and checks what is left on disk. The first save
// comes after inference and before the policy check.
TEST(RequestPipeline, FailuresLeaveTheLastSavedCheckpoint) {
    {
        Fixture f;
        auto d = f.ask(intent_of(ActionType::Configure, "nginx", 0.9, {"sudo"}));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind, PipelineError::Kind::Policy);
        EXPECT_EQ(d.error().message(), "privilege escalation not allowed");
        const auto files = f.files();
        ASSERT_EQ(files.size(), 1u);
        // The file name is the request id plus ".json". The id has 32 hex digits and 4 hyphens, so
        // the first 36 characters are the id.
        const ContinuationCheckpoint saved = f.on_disk(files.begin()->substr(0, 36));
        EXPECT_EQ(saved.execution_phase, PipelinePhase::ActionUnderstood);
        EXPECT_EQ(saved.completed_steps, std::vector<std::string>{"parse_intent"});
        EXPECT_EQ(saved.approval_state, "pending");
    }
    {
        Fixture f;
        f.backend->answer.reset();
        // Calls run directly, because ask would give the backend an answer and the failure would
        // not happen.
        PipelineRequest r;
        r.text = "install nodejs";
        auto d = f.pipeline.run(r);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "inference error: inference runtime unavailable: no model");
        EXPECT_FALSE(fs::exists(f.dir / "checkpoints"));
    }
    {
        Fixture f;
        f.bridge->fails = true;
        auto d = f.ask(intent_of(ActionType::Inspect, "nodejs", 0.9));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "quorlen error: quorlen unreachable: down");
        const auto files = f.files();
        ASSERT_EQ(files.size(), 1u);
        // The policy check passed here, but policy_validated is not on disk: that step is saved
        // only after the bridge has answered.
        EXPECT_EQ(f.on_disk(files.begin()->substr(0, 36)).completed_steps, std::vector<std::string>{"parse_intent"});
    }
    {
        Fixture f;
        // The name alone makes the run fail, as an inference error and before anything is saved,
        // although the backend has an answer ready. With an accepted name the same fixture then
        // succeeds.
        f.backend->backend_name = "remote";
        auto d = f.ask(intent_of(ActionType::Inspect, "nodejs", 0.9));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind, PipelineError::Kind::Inference);
        EXPECT_FALSE(fs::exists(f.dir / "checkpoints"));
        f.backend->backend_name = "fake";
        EXPECT_TRUE(f.ask(intent_of(ActionType::Inspect, "nodejs", 0.9)));
    }
}

// An inferred intent that fails validation is replaced by the rule-based reading of the text.
TEST(RequestPipeline, InvalidIntentFallsBackToRules) {
    Fixture f;
    // The backend's action and target both differ from what the text says, so Start and "nginx"
    // below can only come from reading the text. The request is built by hand because ask sends a
    // fixed text.
    f.backend->answer = intent_of(ActionType::Inspect, "see https://x", 0.9);
    PipelineRequest r;
    r.text = "start nginx";
    auto d = f.pipeline.run(r);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->intent.action, ActionType::Start);
    EXPECT_EQ(d->intent.target, "nginx");
}

TEST(PipelineError, Texts) {
    PipelineError e;
    e.kind = PipelineError::Kind::Clarification;
    e.intent = intent_of(ActionType::Install, "x", 0.5);
    // Only the start is compared, which leaves the layout of the remaining intent fields open.
    EXPECT_TRUE(e.message().starts_with("clarification required: ActionIntent { action: Install"));
}

}  // namespace
}  // namespace tavrin::intent
