// The decision engine every execution start and session creation passes through. It checks,
// in a fixed order, the workspace and working directory, the environment, the command line,
// scoped approvals, and the policy's structured-execution, network and enforcement settings.
// It keeps no state: the policy file is read afresh for each evaluation.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "protocol/environment.hpp"
#include "protocol/execution.hpp"
#include "security/decision.hpp"
#include "security/policy.hpp"

namespace tavrin::security {

/// What a decision is taken on. The program and arguments are read from the request itself.
struct SecurityContext {
    std::string client_id;
    std::optional<std::string> session_id;
    std::filesystem::path workspace;
    protocol::PolicyContext policy_context;
    protocol::EnvironmentSpec environment;
    SecurityPolicyConfig policy;
    std::optional<std::string> approval_notes;
    bool harness_approved = false;
    bool tavrin_approval_required = true;
    std::optional<std::filesystem::path> data_dir;  // approvals are consulted only with one

    static SecurityContext from_execute(const protocol::ExecuteRequest& request, protocol::PolicyContext policy_context,
                                        SecurityPolicyConfig policy, std::optional<std::filesystem::path> data_dir);
};

class ExecutionSecurityPolicy {
public:
    virtual ~ExecutionSecurityPolicy() = default;
    /// Never fails: every problem found is a decision. May consume one single-use approval.
    virtual SecurityDecision evaluate(const SecurityContext& context,
                                      const protocol::ExecuteRequest& request) const = 0;
};

/// Evaluates against one policy; made for one evaluation and dropped after it.
class DefaultExecutionSecurityPolicy final : public ExecutionSecurityPolicy {
public:
    explicit DefaultExecutionSecurityPolicy(SecurityPolicyConfig config) : config_(std::move(config)) {}

    /// The data directory's policy file; the default policy without a directory or file,
    /// the fail-closed policy when the file cannot be accepted.
    static DefaultExecutionSecurityPolicy from_data_dir(const std::optional<std::filesystem::path>& data_dir);

    const SecurityPolicyConfig& config() const { return config_; }
    SecurityDecision evaluate(const SecurityContext& context, const protocol::ExecuteRequest& request) const override;

private:
    SecurityPolicyConfig config_;
};

/// RequireExplicitApproval for a request that needs unrestricted network.
SecurityDecision unrestricted_network_approval(SecurityReasonCode reason);

/// Execution start and `security check`: evaluates the request against the data
/// directory's policy, records it in the audit log (one line, two when refused) and returns
/// the allowing decision or the denial. Without a data directory: default policy, no
/// approvals, no audit.
Expected<SecurityDecision, PolicyDenial> evaluate_execute_request(const protocol::ExecuteRequest& request,
                                                                  const std::optional<std::filesystem::path>& data_dir);

/// Session creation: the workspace, program and arguments under the built-in default policy
/// with the operator's allowed roots (the policy file's when it lists any, else the policy
/// context's; the fail-closed policy when the file cannot be accepted). Reads the policy
/// file and nothing else; consults no approvals and writes no audit line.
Expected<void, PolicyDenial> evaluate_execute_policy(const std::filesystem::path& workspace, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const protocol::PolicyContext& policy_context,
                                                     const std::optional<std::filesystem::path>& data_dir);

}  // namespace tavrin::security
