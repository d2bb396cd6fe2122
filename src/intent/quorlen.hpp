// The seam between the request pipeline and the agent-orchestration tool `quorlen`: the request
// an approved intent becomes, the client interface, and the only client this program has,
// which starts nothing and explains that harnesses connect through Tavrin's own protocols.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intent/checkpoint.hpp"
#include "intent/policy.hpp"
#include "intent/types.hpp"
#include "platform/expected.hpp"
#include "protocol/environment.hpp"

namespace tavrin::intent {

/// Handed over in memory only; it has no serialised form.
struct UniversalExecutionRequest {
    std::string correlation_id;
    std::vector<std::string> options;
    std::optional<std::string> target;
    std::optional<std::string> requested_version;
    double confidence = 0.0;
    bool clarification_required = false;
    std::optional<ClarificationCode> clarification_code;
    ActionType action = ActionType::Inspect;
    std::string objective;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::string workspace;
    bool network_allowed = false;
    bool privilege_allowed = false;
    protocol::EnvironmentPolicy environment;
    std::optional<std::string> harness;
    bool local_only = false;
    HarnessCapability required_capabilities;
    bool allow_fallback = false;
};

/// Eight codes read in five groups: 0-1 started, 2-3 waiting for a harness, 4 completed,
/// 5-6 failed, 7 rejected.
enum class UniversalExecutionStatus : std::uint8_t {
    Accepted = 0,
    Running = 1,
    NoHarnessAvailable = 2,
    WaitingForHarness = 3,
    Completed = 4,
    Failed = 5,
    TimedOut = 6,
    Rejected = 7,
};

struct UniversalExecutionResponse {
    std::string correlation_id;
    std::vector<std::string> selection_reasons;
    std::vector<std::string> rejection_reasons;
    std::string message;
    std::optional<std::string> selected_harness;
    std::optional<std::string> session_id;
    std::string protocol;
    std::optional<std::string> safe_error_category;
    std::string objective;
    HarnessCapability required_capabilities;
    UniversalExecutionStatus status = UniversalExecutionStatus::WaitingForHarness;
};

struct QuorlenError {
    enum class Kind : std::uint8_t { Unreachable, Rejected, InvalidRequest, HarnessSelectionRemoved };
    Kind kind = Kind::Unreachable;
    std::string detail;

    std::string message() const;
};

class QuorlenClient {
public:
    virtual ~QuorlenClient() = default;
    virtual Expected<UniversalExecutionResponse, QuorlenError> start_universal(
        const UniversalExecutionRequest& request) const = 0;
};

/// Answers every request with "waiting for a harness" and a fixed explanation; never fails.
class InProcessQuorlen final : public QuorlenClient {
public:
    static constexpr std::string_view kMessage =
        "Policy approved. Tavrin did not start execution and does not select AI harnesses. Connect a harness via "
        "MCP, JSON-RPC, Unix socket, or HTTP, or run work with `tavrin exec`. InProcessQuorlen is not reachable "
        "as a live mesh.";

    Expected<UniversalExecutionResponse, QuorlenError> start_universal(
        const UniversalExecutionRequest& request) const override;
};

/// The request for an approved intent; a fresh lower-case UUID when no correlation id is given.
UniversalExecutionRequest build_universal_execution_request(const ActionIntent& intent, const std::string& workspace,
                                                            const PolicyDecision& policy,
                                                            const std::optional<std::string>& harness,
                                                            const std::optional<std::string>& correlation_id,
                                                            bool require_resume, bool local_only, bool allow_fallback);

}  // namespace tavrin::intent
