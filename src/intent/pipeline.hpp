// One natural-language request from text to a decision: understood into an intent, checked by
// the policy, stopped to wait for clarification or approval, or handed to the orchestration
// bridge; every stage recorded in the request's continuation checkpoint so that a request
// waiting for approval can be resumed, in another process, by its id.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intent/backend.hpp"
#include "intent/checkpoint.hpp"
#include "intent/policy.hpp"
#include "intent/quorlen.hpp"

namespace tavrin::intent {

struct PipelineRequest {
    std::string text;  // empty when a checkpoint is resumed without new text
    std::string workspace;
    InferenceContext context;
    std::optional<std::string> harness;
    std::optional<std::string> request_id;  // resume this request's checkpoint
    bool approve = false;
    bool require_resume = false;
    bool local_only = false;
    bool allow_fallback = false;
};

enum class WaitReason : std::uint8_t { Clarification, Approval, Harness, Permission };
constexpr std::array<json::EnumName<WaitReason>, 4> json_enum_names(WaitReason) {
    using E = WaitReason;
    return {{{"clarification", E::Clarification},
             {"approval", E::Approval},
             {"harness", E::Harness},
             {"permission", E::Permission}}};
}

enum class DecisionState : std::uint8_t {
    ActionUnderstood,
    ExecutionWaitingForHarness,
    ExecutionStarted,
    ExecutionCompleted,
    ExecutionFailed,
    ExecutionRejected,
};
constexpr std::array<json::EnumName<DecisionState>, 6> json_enum_names(DecisionState) {
    using E = DecisionState;
    return {{{"action_understood", E::ActionUnderstood},
             {"execution_waiting_for_harness", E::ExecutionWaitingForHarness},
             {"execution_started", E::ExecutionStarted},
             {"execution_completed", E::ExecutionCompleted},
             {"execution_failed", E::ExecutionFailed},
             {"execution_rejected", E::ExecutionRejected}}};
}

/// Written with all thirteen members in declaration order, absent values as null.
struct PipelineDecision {
    std::string request_id;
    ActionIntent intent;
    ContinuationCheckpoint checkpoint;
    std::optional<PolicyDecision> policy;
    std::optional<std::string> selected_harness;
    std::optional<std::string> session_id;
    std::optional<std::string> run_id;
    std::optional<std::vector<std::string>> selection_reasons;
    std::optional<std::string> user_message;
    std::optional<std::string> summary;
    std::optional<HarnessCapability> required_capabilities;
    std::optional<WaitReason> waiting;
    DecisionState state = DecisionState::ActionUnderstood;

    static constexpr std::string_view json_name = "PipelineDecision";
    template <class = void>
    static const auto& json_fields() {
        using T = PipelineDecision;
        static const auto f =
            json::fields(json::field("request_id", &T::request_id), json::field("intent", &T::intent),
                         json::field("checkpoint", &T::checkpoint), json::field("policy", &T::policy).null_when_none(),
                         json::field("selected_harness", &T::selected_harness).null_when_none(),
                         json::field("session_id", &T::session_id).null_when_none(),
                         json::field("run_id", &T::run_id).null_when_none(),
                         json::field("selection_reasons", &T::selection_reasons).null_when_none(),
                         json::field("user_message", &T::user_message).null_when_none(),
                         json::field("summary", &T::summary).null_when_none(),
                         json::field("required_capabilities", &T::required_capabilities).null_when_none(),
                         json::field("waiting", &T::waiting).null_when_none(), json::field("state", &T::state));
        return f;
    }
};

/// What the backend summarises once execution has started.
struct ProgressFacts {
    std::string phase;
    std::vector<std::string> completed_steps;
    std::vector<std::string> pending_steps;
    std::optional<std::string> required_action;
    std::optional<std::uint32_t> pid;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> child_process_count;
    std::optional<std::string> harness_state;
    std::optional<std::uint64_t> token_usage;
    bool model_authoritative = false;

    static constexpr std::string_view json_name = "ProgressFacts";
    template <class = void>
    static const auto& json_fields() {
        using T = ProgressFacts;
        static const auto f = json::fields(
            json::field("phase", &T::phase), json::field("completed_steps", &T::completed_steps),
            json::field("pending_steps", &T::pending_steps), json::field("required_action", &T::required_action),
            json::field("pid", &T::pid), json::field("exit_code", &T::exit_code),
            json::field("rss_bytes", &T::rss_bytes), json::field("cpu_percent", &T::cpu_percent),
            json::field("elapsed_ms", &T::elapsed_ms), json::field("child_process_count", &T::child_process_count),
            json::field("harness_state", &T::harness_state).null_when_none(),
            json::field("token_usage", &T::token_usage).null_when_none(),
            json::field("model_authoritative", &T::model_authoritative));
        return f;
    }
};

struct PipelineError {
    enum class Kind : std::uint8_t { Inference, Policy, Quorlen, Checkpoint, Clarification };
    Kind kind = Kind::Inference;
    std::string text;       // Inference, Quorlen, Checkpoint
    PolicyError policy{};   // Policy
    ActionIntent intent{};  // Clarification

    std::string message() const;
};

/// The backend names that keep request text on this machine: "embedded", "local" and
/// "in_process" ("fake" counts as "embedded").
bool assert_local_inference(std::string_view backend);

/// Built by the caller and only read by `run`.
struct RequestPipeline {
    std::shared_ptr<const IntentInferenceBackend> inference;
    std::shared_ptr<const PolicyEngine> policy;
    std::shared_ptr<const QuorlenClient> quorlen;
    std::shared_ptr<const CheckpointStore> checkpoints;
    std::filesystem::path data_dir;  // where the backend's readiness looks for managed models

    /// Runs on the calling thread, blocking while the backend works and files are written;
    /// hands the request to the bridge at most once. A non-local backend is refused as an
    /// Inference error before anything else happens.
    Expected<PipelineDecision, PipelineError> run(const PipelineRequest& request) const;
};

/// The question a request waiting for clarification asks, by its clarification code.
std::string_view clarification_question(std::optional<ClarificationCode> code);

}  // namespace tavrin::intent
