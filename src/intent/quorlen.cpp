/*
 * Turns an intent and its policy decision into an execution request, and answers such a request
 * with a fixed "waiting for a harness" response. The builder gathers everything into one value and
 * sends nothing; the client copies back the parts a caller needs to match the answer to its
 * request. Neither step looks at whether the policy allowed the intent or wants approval, so that
 * must be settled before the builder is called.
 */
#include "intent/quorlen.hpp"

#include "intent/fallback.hpp"
#include "platform/ids.hpp"

namespace tavrin::intent {

std::string QuorlenError::message() const {
    switch (kind) {
        case Kind::Unreachable:
            return "quorlen unreachable: " + detail;
        case Kind::Rejected:
            return "quorlen rejected request: " + detail;
        case Kind::InvalidRequest:
            return "invalid execution request";
        case Kind::HarnessSelectionRemoved:
            return "harness selection removed from Tavrin core: " + detail;
    }
    return {};
}

UniversalExecutionRequest build_universal_execution_request(const ActionIntent& intent, const std::string& workspace,
                                                            const PolicyDecision& policy,
                                                            const std::optional<std::string>& harness,
                                                            const std::optional<std::string>& correlation_id,
                                                            bool require_resume, bool local_only, bool allow_fallback) {
    UniversalExecutionRequest r;
    r.objective = compile_execution_instruction(intent);
    // Only an absent id is replaced. One that is present but empty is kept as given.
    r.correlation_id = correlation_id ? *correlation_id : platform::uuid_v4();
    r.options = intent.options;
    r.target = intent.target;
    r.requested_version = intent.requested_version;
    r.confidence = intent.confidence;
    r.clarification_required = intent.clarification_required;
    r.clarification_code = intent.clarification_code;
    r.action = intent.action;
    // Copies the objective, so it must come after the objective has been compiled.
    r.inputs = {{"objective", r.objective}};
    r.workspace = workspace;
    r.network_allowed = policy.network_allowed;
    r.privilege_allowed = policy.privilege_allowed;
    // The environment starts from the restrictive default whatever the policy grants; network and
    // privilege travel in the separate flags above.
    r.environment = protocol::EnvironmentPolicy::restrictive_default();
    r.harness = harness;
    r.local_only = local_only;
    r.allow_fallback = allow_fallback;

    // A reference, so the assignments below fill the request itself. Four capabilities are
    // demanded of every harness, while network follows the policy and resume follows the caller.
    HarnessCapability& caps = r.required_capabilities;
    caps.file_read = true;
    caps.file_write = true;
    caps.shell = true;
    caps.event_streaming = true;
    caps.network = policy.network_allowed;
    caps.resume = require_resume;
    return r;
}

// Returns a value, not an error, although no work has begun, so callers must read the status to
// tell waiting from started. The selected harness, session id and error category stay unset, and
// the rejection list stays empty.
Expected<UniversalExecutionResponse, QuorlenError> InProcessQuorlen::start_universal(
    const UniversalExecutionRequest& request) const {
    UniversalExecutionResponse response;
    response.correlation_id = request.correlation_id;
    response.selection_reasons = {"harness_selection_removed_from_tavrin_core",
                                  "external_ai_harness_must_connect_via_protocol",
                                  "in_process_quorlen_not_a_live_mesh"};
    response.message = std::string(kMessage);
    response.protocol = "tavrin.execution.v1";
    response.objective = request.objective;
    response.required_capabilities = request.required_capabilities;
    response.status = UniversalExecutionStatus::WaitingForHarness;
    return response;
}

}  // namespace tavrin::intent
