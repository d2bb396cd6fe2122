/*
 * Takes a user request from text to a decision: infer an intent, ask for clarification or approval
 * where needed, then hand the work to the execution service. A request with an id skips inference
 * and continues from a stored checkpoint that waits for approval. The checkpoint is saved before
 * each decision is returned, so the stored phase matches what the caller is told. Policy runs on
 * both paths, and execution starts only after it has accepted the intent and any approval it
 * requires has been given.
 */
#include "intent/pipeline.hpp"

#include <nlohmann/json.hpp>

#include "intent/fallback.hpp"
#include "intent/validate.hpp"

namespace tavrin::intent {

namespace {

using Kind = PipelineError::Kind;
using Status = UniversalExecutionStatus;

// The comparison is strict: 0.55 goes on, 0.54 leads to a question.
constexpr double kClarifyBelow = 0.55;
constexpr std::string_view kApprovalWait = "I understood the request. Please approve before any system changes.";
constexpr std::string_view kExecutionAccepted = "Execution started via Quorlen.";
constexpr std::string_view kResumeNeedsApproval = "resuming a waiting checkpoint requires --approve";

// Fills only kind and text. A policy refusal carries its own error object and is built by hand in
// run instead.
Unexpected<PipelineError> fail(Kind kind, std::string text) {
    PipelineError e;
    e.kind = kind;
    e.text = std::move(text);
    return unexpected(std::move(e));
}

Unexpected<PipelineError> checkpoint_failure(const CheckpointError& error) {
    return fail(Kind::Checkpoint, error.message());
}

// The decision receives a copy of the checkpoint, so call this after the last change to it; later
// changes would not show in the decision.
PipelineDecision base_decision(const ContinuationCheckpoint& checkpoint, const ActionIntent& intent) {
    PipelineDecision d;
    d.request_id = checkpoint.request_id;
    d.intent = intent;
    d.checkpoint = checkpoint;
    return d;
}

}  // namespace

std::string PipelineError::message() const {
    switch (kind) {
        case Kind::Inference:
            return "inference error: " + text;
        case Kind::Policy:
            // The policy error brings its own full wording, so it gets no prefix here.
            return policy.message();
        case Kind::Quorlen:
            return "quorlen error: " + text;
        case Kind::Checkpoint:
            return "checkpoint error: " + text;
        case Kind::Clarification:
            return "clarification required: " + diagnostic(intent);
    }
    return {};
}

bool assert_local_inference(std::string_view backend) {
    // "fake" is treated as another name for "embedded". Names must match exactly, so "Local" or an
    // empty name is refused.
    if (backend == "fake") backend = "embedded";
    return backend == "embedded" || backend == "local" || backend == "in_process";
}

std::string_view clarification_question(std::optional<ClarificationCode> code) {
    // Comparing an empty optional with a code gives false, so no code, like LowConfidence, ends at
    // the general question.
    if (code == ClarificationCode::AmbiguousTarget) return "I need a clearer software name.";
    if (code == ClarificationCode::AmbiguousAction)
        return "What would you like me to do? For example: install, update, or start.";
    if (code == ClarificationCode::MissingTarget) return "Which application would you like to install?";
    return "Could you clarify the request in one short sentence?";
}

Expected<PipelineDecision, PipelineError> RequestPipeline::run(const PipelineRequest& request) const {
    // Checked before anything else, so that the user's text is not handed to a backend that does
    // not report itself as local. A resumed request must pass this as well, though it needs no
    // inference.
    const InferenceReadiness readiness = inference->readiness(data_dir);
    if (!assert_local_inference(readiness.backend))
        return fail(Kind::Inference, "inference backend is not local: " + readiness.backend);

    ContinuationCheckpoint checkpoint;
    ActionIntent intent;
    if (request.request_id) {
        auto loaded = checkpoints->load(*request.request_id);
        if (!loaded) return checkpoint_failure(loaded.error());
        checkpoint = std::move(loaded).value();
        // Only a checkpoint waiting for approval can be resumed. One that is running, failed, or
        // waiting for clarification or a harness is refused with its phase in the message.
        if (checkpoint.execution_phase != PipelinePhase::WaitingForApproval)
            return fail(Kind::Checkpoint, "checkpoint " + checkpoint.request_id +
                                              " is not waiting for approval (phase=" +
                                              std::string(phase_display_name(checkpoint.execution_phase)) + ")");
        // Because approve is required here, a resumed request cannot end up in the approval wait
        // further down a second time.
        if (!request.approve) return fail(Kind::Checkpoint, std::string(kResumeNeedsApproval));
        // Changed in memory only. If policy or the hand-over fails later, the stored checkpoint
        // still waits for approval and can be resumed again.
        checkpoint.pending_steps.clear();
        intent = checkpoint.intent;
    } else {
        auto inferred = inference->infer(request.text, request.context);
        // A failed inference ends the request; the rule-based fallback below only replaces an
        // answer that arrived but did not validate.
        if (!inferred) return fail(Kind::Inference, inferred.error().message());
        intent = std::move(inferred).value();
        if (!validate_action_intent(intent)) {
            intent = deterministic_fallback(request.text);
            // The fallback's intent must pass the same validation; there is no third source, so a
            // second failure is reported.
            if (auto valid = validate_action_intent(intent); !valid)
                return fail(Kind::Inference, valid.error().message());
        }
        const bool low_confidence = intent.confidence < kClarifyBelow;
        if (low_confidence) {
            intent.clarification_required = true;
            // A code already given is kept, since it leads to a more precise question: confidence
            // 0.5 with AmbiguousTarget asks for a clearer software name, while 0.5 without a code
            // gets the general question.
            if (!intent.clarification_code) intent.clarification_code = ClarificationCode::LowConfidence;
        }

        // Created after the clarification fields are set, so that it is built from the final
        // intent.
        checkpoint = ContinuationCheckpoint::create(intent);
        checkpoint.completed_steps.push_back("parse_intent");
        // This first save leaves a stored trace of the request even if policy or the hand-over
        // fails afterwards.
        if (auto saved = checkpoints->save(checkpoint); !saved) return checkpoint_failure(saved.error());

        if (intent.clarification_required || low_confidence) {
            // This phase cannot be resumed by id, so the user's answer has to come in as a new
            // request that goes through inference again.
            checkpoint.execution_phase = PipelinePhase::WaitingForClarification;
            checkpoint.approval_state = "clarification_required";
            checkpoint.pending_steps = {"await_clarification"};
            if (auto saved = checkpoints->save(checkpoint); !saved) return checkpoint_failure(saved.error());
            PipelineDecision d = base_decision(checkpoint, intent);
            d.user_message = std::string(clarification_question(intent.clarification_code));
            d.waiting = WaitReason::Clarification;
            d.state = DecisionState::ActionUnderstood;
            return d;
        }
    }

    // Also runs for a resumed request, so an approval given for a stored intent does not override
    // a policy that now refuses it.
    auto decided = policy->validate(intent);
    if (!decided) {
        PipelineError e;
        e.kind = Kind::Policy;
        e.policy = std::move(decided.error());
        return unexpected(std::move(e));
    }
    const PolicyDecision& policy_decision = *decided;

    // A request that already carries approve does not stop here. Otherwise nothing has been handed
    // over yet, and the saved checkpoint is what a later call with the request id and approve
    // picks up.
    if (policy_decision.approval_required && !request.approve) {
        checkpoint.execution_phase = PipelinePhase::WaitingForApproval;
        checkpoint.approval_state = "required";
        checkpoint.pending_steps = {"await_approval"};
        if (auto saved = checkpoints->save(checkpoint); !saved) return checkpoint_failure(saved.error());
        PipelineDecision d = base_decision(checkpoint, intent);
        d.policy = policy_decision;
        d.user_message = std::string(kApprovalWait);
        d.waiting = WaitReason::Approval;
        d.state = DecisionState::ActionUnderstood;
        return d;
    }

    // "granted" is recorded only when approval was needed; an approve flag sent without need still
    // gives "not_required".
    checkpoint.approval_state = policy_decision.approval_required ? "granted" : "not_required";
    checkpoint.completed_steps.push_back("policy_validated");

    const UniversalExecutionRequest handed = build_universal_execution_request(
        intent, request.workspace, policy_decision, request.harness, checkpoint.request_id, request.require_resume,
        request.local_only, request.allow_fallback);
    auto answered = quorlen->start_universal(handed);
    // No answer at all is an error and leaves the checkpoint as last saved. An answer with status
    // Failed is different: it is recorded below and returned as a decision.
    if (!answered) return fail(Kind::Quorlen, answered.error().message());
    const UniversalExecutionResponse& answer = *answered;

    // These start from the answer's own values, and each case below changes only what differs for
    // its status.
    DecisionState state = DecisionState::ExecutionWaitingForHarness;
    std::optional<WaitReason> waiting;
    std::optional<std::string> selected_harness;
    std::optional<std::string> session_id = answer.session_id;
    std::vector<std::string> reasons = answer.selection_reasons;
    std::string user_message = answer.message;
    std::optional<HarnessCapability> capabilities = answer.required_capabilities;
    bool started = false;

    switch (answer.status) {
        case Status::Accepted:
        case Status::Running:
        case Status::Completed:
            started = true;
            // A completed run differs from a started one only in the decision's state; the
            // checkpoint is marked Running with monitoring and verification pending in both cases.
            state = answer.status == Status::Completed ? DecisionState::ExecutionCompleted
                                                       : DecisionState::ExecutionStarted;
            checkpoint.execution_phase = PipelinePhase::Running;
            checkpoint.selected_harness = answer.selected_harness;
            checkpoint.completed_steps.push_back("quorlen_accepted");
            checkpoint.pending_steps = {"execution_monitor", "verify"};
            selected_harness = answer.selected_harness;
            user_message = std::string(kExecutionAccepted);
            break;
        case Status::NoHarnessAvailable:
        case Status::WaitingForHarness:
            // No harness was chosen, so selected_harness stays empty; the service's message and
            // required capabilities are passed on to the caller.
            state = DecisionState::ExecutionWaitingForHarness;
            checkpoint.execution_phase = PipelinePhase::WaitingForHarness;
            checkpoint.pending_steps = {"external_harness_connect"};
            checkpoint.safe_error_category = answer.safe_error_category;
            waiting = WaitReason::Harness;
            break;
        case Status::Failed:
        case Status::TimedOut:
            state = DecisionState::ExecutionFailed;
            checkpoint.execution_phase = PipelinePhase::Failed;
            checkpoint.safe_error_category = answer.safe_error_category;
            selected_harness = answer.selected_harness;
            // Required capabilities are cleared because a run that failed or timed out is not
            // waiting for a harness that offers them.
            capabilities.reset();
            break;
        case Status::Rejected:
            state = DecisionState::ExecutionRejected;
            // The checkpoint uses the same phase as for a failed run; the decision's state is what
            // tells a rejection apart. The session id is dropped, and the rejection reasons take
            // the place of the selection reasons.
            checkpoint.execution_phase = PipelinePhase::Failed;
            checkpoint.safe_error_category = answer.safe_error_category;
            selected_harness = answer.selected_harness;
            session_id.reset();
            reasons = answer.rejection_reasons;
            break;
    }
    // One save serves all the cases above, and it comes before the decision copies the checkpoint.
    if (auto saved = checkpoints->save(checkpoint); !saved) return checkpoint_failure(saved.error());

    PipelineDecision d = base_decision(checkpoint, intent);
    d.policy = policy_decision;
    d.selected_harness = std::move(selected_harness);
    d.session_id = std::move(session_id);
    d.run_id = answer.correlation_id;
    d.selection_reasons = std::move(reasons);
    d.user_message = std::move(user_message);
    d.required_capabilities = capabilities;
    d.waiting = waiting;
    d.state = state;

    // Summarized only for accepted, running or completed work; the other outcomes already carry
    // the service's own message.
    if (started) {
        ProgressFacts facts;
        facts.phase = "running";
        facts.harness_state = answer.selected_harness;
        facts.model_authoritative = false;
        nlohmann::json value = nullptr;
        // If the facts cannot be converted, value stays null and the summary is still requested
        // with it.
        if (auto converted = json::try_to_value(facts)) value = std::move(converted).value();
        // A summary is a courtesy: without one the decision stands as it is.
        if (auto summary = inference->summarize_monitor_facts(value)) d.summary = std::move(summary).value();
    }
    return d;
}

}  // namespace tavrin::intent
