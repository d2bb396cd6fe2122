/*
 * Decides whether a request may run. evaluate() takes it through the workspace, environment,
 * command, approval and policy checks, returning early on some refusals and otherwise settling the
 * command's verdict at the end. Two entry points wrap it: one for a full request, with stored
 * approvals and audit lines, and one that builds a request from a workspace and command and uses
 * neither. Both load the policy first and hand the same one to the engine and to the context, then
 * reduce a refusal to a policy denial.
 */
#include "security/engine.hpp"

#include "security/approvals.hpp"
#include "security/audit.hpp"
#include "security/classify.hpp"
#include "security/workspace_roots.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnrestrictedNetwork =
    "unrestricted network requires explicit Tavrin approval (not kernel-enforced)";

// A relative working directory belongs to the workspace, not to the daemon's own
// current directory.
fs::path working_directory(const protocol::ExecuteRequest& request) {
    // Workspace "/w" gives "/w" without a working directory and "/w/src" for "src". The join does
    // not resolve "..", so "../x" becomes "/w/../x" and is left to the root check in evaluate().
    if (!request.cwd) return request.workspace;
    if (request.cwd->is_absolute()) return *request.cwd;
    return request.workspace / *request.cwd;
}

// Turns the rating into a decision. An approval-gated command passes only if the harness approved
// it and a stored approval was used; either alone still yields a refusal. Even then the verdict is
// AllowWithWarning, so the outcome stays distinguishable from a plain Allow.
SecurityDecision command_decision(const CommandClassification& c, bool harness_approved, bool approved) {
    auto make = [&](SecurityVerdict v, SecurityReasonCode reason, std::string kind) {
        SecurityDecision d;
        d.decision_id = new_decision_id();
        // Derived from the verdict so that the two fields cannot disagree.
        d.allowed = verdict_allows(v);
        d.verdict = v;
        d.reason_code = std::move(reason);
        d.rule_ids = {c.rule_id};
        d.evidence.push_back(SecurityEvidence{std::move(kind), c.message});
        return d;
    };
    switch (c.verdict) {
        case SecurityVerdict::Allow:
            return make(SecurityVerdict::Allow, SecurityReason::Allowed, "command");
        case SecurityVerdict::AllowWithWarning:
            return make(SecurityVerdict::AllowWithWarning, SecurityReason::Allowed, "command_warning");
        case SecurityVerdict::RequireExplicitApproval: {
            if (harness_approved && approved)
                return make(SecurityVerdict::AllowWithWarning, SecurityReason::Allowed, "command_approved");
            auto d =
                make(SecurityVerdict::RequireExplicitApproval, SecurityReason::ApprovalRequired, "approval_required");
            d.approval = ApprovalRequirement{"one_exact_request", c.message};
            return d;
        }
        case SecurityVerdict::Deny:
            break;
    }
    // Every Deny rating gets this reason, a ".." in the program path included; the rule id tells
    // the cases apart.
    return SecurityDecision::deny(SecurityReason::DestructiveCommand, c.rule_id, c.message);
}

}  // namespace

// The policy context and policy are parameters of their own because callers may fill in or replace
// parts of them before the evaluation. Passing no data directory switches off the approval
// look-up.
SecurityContext SecurityContext::from_execute(const protocol::ExecuteRequest& request,
                                              protocol::PolicyContext policy_context, SecurityPolicyConfig policy,
                                              std::optional<fs::path> data_dir) {
    SecurityContext c;
    c.client_id = request.client_id;
    c.session_id = request.session_id;
    c.workspace = request.workspace;
    c.policy_context = std::move(policy_context);
    c.environment = request.environment;
    c.policy = std::move(policy);
    c.approval_notes = request.approval_context.notes;
    c.harness_approved = request.approval_context.harness_approved;
    c.tavrin_approval_required = request.approval_context.tavrin_approval_required;
    c.data_dir = std::move(data_dir);
    return c;
}

// Carries only its own rule id, so the rules matched before it do not appear in the refusal.
SecurityDecision unrestricted_network_approval(SecurityReasonCode reason) {
    SecurityDecision d;
    d.decision_id = new_decision_id();
    d.allowed = false;
    d.verdict = SecurityVerdict::RequireExplicitApproval;
    d.reason_code = std::move(reason);
    d.rule_ids = {"network.unrestricted_approval"};
    d.evidence.push_back(SecurityEvidence{"approval_required", kUnrestrictedNetwork});
    d.approval = ApprovalRequirement{"one_exact_request", kUnrestrictedNetwork};
    return d;
}

DefaultExecutionSecurityPolicy DefaultExecutionSecurityPolicy::from_data_dir(const std::optional<fs::path>& data_dir) {
    auto loaded =
        load_security_policy(data_dir ? std::optional<fs::path>(security_policy_path(*data_dir)) : std::nullopt);
    // Falling back to the default here would silently drop whatever limits the operator had put in
    // the file.
    if (!loaded) return DefaultExecutionSecurityPolicy(SecurityPolicyConfig::fail_closed_policy());
    return DefaultExecutionSecurityPolicy(std::move(*loaded));
}

// The list of matched rules grows as checks pass. Refusals returned early carry their own rule ids
// instead, while those that reach the end get the full list.
SecurityDecision DefaultExecutionSecurityPolicy::evaluate(const SecurityContext& context,
                                                          const protocol::ExecuteRequest& request) const {
    std::vector<std::string> matched;
    // The policy's roots replace the request's and are not merged with them: with "/a" in the
    // policy and "/b" in the request, only "/a" counts.
    const auto& roots = !config_.allowed_workspace_roots.empty() ? config_.allowed_workspace_roots
                                                                 : context.policy_context.allowed_workspace_roots;

    // The error is already a complete decision and is returned as it stands. On success only the
    // fact that the check passed is used, not the resulting path.
    if (auto ws = canonicalize_workspace(request.workspace.native(), roots); !ws) return std::move(ws).error();
    matched.emplace_back("workspace.ok");
    if (auto cwd = canonicalize_workspace(working_directory(request).native(), roots); !cwd)
        return std::move(cwd).error();
    matched.emplace_back("cwd.ok");
    if (auto env = evaluate_environment(request.environment)) return std::move(*env);
    matched.emplace_back("env.ok");

    const CommandClassification c = classify_command(request.program, request.args);

    // The look-up and the consumption are one locked step, so a single-use approval
    // releases exactly one request and an unwritten consumption releases none.
    bool approved = false;
    // With the flag set or no data directory, approved stays false, and a command that needs
    // approval cannot pass.
    if (!context.tavrin_approval_required && context.data_dir) {
        approved = use_scoped_approval(*context.data_dir, context.client_id, c.rule_id);
    }

    SecurityDecision d = command_decision(c, context.harness_approved, approved);
    // Added whatever the rating, so the presence of a command rule in the list does not mean that
    // the command was allowed.
    matched.push_back(c.rule_id);

    // Overrides the command decision, approved or not. With this setting, "sh" with "-c" and
    // "mkfs" is reported as cmd.structured_required rather than cmd.mkfs.
    if (config_.require_structured_execution && c.shell) {
        return SecurityDecision::deny(SecurityReason::ShellHighRisk, "cmd.structured_required",
                                      "shell execution disabled by security policy");
    }

    std::optional<SecurityEvidence> network_item;
    if (context.policy_context.network_required) {
        matched.emplace_back("network.declared_required");
        switch (config_.network) {
            case NetworkPolicy::Denied:
                return SecurityDecision::deny(
                    SecurityReason::NetworkDenied, "network.denied",
                    "network required but policy is denied (policy declared; not kernel-enforced)");
            case NetworkPolicy::UnrestrictedWithApproval:
                // This is the approval looked up under the command's rule id. A plain program with
                // no risky pattern therefore needs one for cmd.structured_ok, together with the
                // harness approval.
                if (!(context.harness_approved && approved))
                    return unrestricted_network_approval(SecurityReason::ApprovalRequired);
                break;
            case NetworkPolicy::LoopbackOnly:
            case NetworkPolicy::AllowlistedHosts:
                break;
        }
        // Reached only when the network check did not refuse. The item is added to allowing
        // decisions alone, so the record shows that the policy was declared and not enforced.
        network_item = SecurityEvidence{"network_policy", "policy declared but not kernel-enforced"};
    }

    switch (d.verdict) {
        case SecurityVerdict::AllowWithWarning: {
            // allow() makes a new decision with its own id, so the id in d is dropped. The verdict
            // must be set again, and the evidence moved over, or the warning would be lost.
            auto out = SecurityDecision::allow(std::move(matched));
            out.verdict = SecurityVerdict::AllowWithWarning;
            out.evidence = std::move(d.evidence);
            if (network_item) out.evidence.push_back(std::move(*network_item));
            return out;
        }
        case SecurityVerdict::Allow: {
            auto out = SecurityDecision::allow(std::move(matched));
            if (network_item) out.evidence.push_back(std::move(*network_item));
            return out;
        }
        case SecurityVerdict::RequireExplicitApproval:
            // An approved command already has the verdict AllowWithWarning by now, so strict mode
            // turns away only those still lacking approval.
            if (config_.mode == EnforcementMode::StrictDeny) {
                return SecurityDecision::deny(SecurityReason::DestructiveCommand, "cmd.strict_deny",
                                              "strict deny mode rejects approval-gated commands");
            }
            break;
        case SecurityVerdict::Deny:
            break;
    }
    // The refusal keeps its id, evidence and approval requirement but gets the whole trail: an
    // unapproved sudo without network need lists workspace.ok, cwd.ok, env.ok and cmd.sudo.
    d.rule_ids = std::move(matched);
    return d;
}

Expected<SecurityDecision, PolicyDenial> evaluate_execute_request(const protocol::ExecuteRequest& request,
                                                                  const std::optional<fs::path>& data_dir) {
    auto policy = DefaultExecutionSecurityPolicy::from_data_dir(data_dir);
    protocol::PolicyContext policy_context = request.policy_context;
    if (policy_context.allowed_workspace_roots.empty())
        policy_context.allowed_workspace_roots = policy.config().allowed_workspace_roots;
    const auto context = SecurityContext::from_execute(request, std::move(policy_context), policy.config(), data_dir);
    SecurityDecision decision = policy.evaluate(context, request);

    if (data_dir) {
        // A failed append never changes the outcome it records.
        (void)append_security_audit(*data_dir, SecurityAuditEvent::SecurityPolicyEvaluated, decision, request.client_id,
                                    request.session_id, request.correlation_id);
        // The second line is written from the same decision, so both share one decision id and can
        // be paired in the log.
        if (!decision.allowed) {
            auto event = decision.verdict == SecurityVerdict::RequireExplicitApproval
                             ? SecurityAuditEvent::SecurityApprovalRequired
                             : SecurityAuditEvent::SecurityRequestDenied;
            (void)append_security_audit(*data_dir, event, decision, request.client_id, request.session_id,
                                        request.correlation_id);
        }
    }
    // Comes after the audit because the denial keeps only the reason text; the rule ids and
    // evidence do not reach the caller.
    if (!decision.allowed) return unexpected(decision.to_policy_denial());
    return decision;
}

Expected<void, PolicyDenial> evaluate_execute_policy(const fs::path& workspace, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const protocol::PolicyContext& policy_context,
                                                     const std::optional<fs::path>& data_dir) {
    SecurityPolicyConfig policy = SecurityPolicyConfig::default_policy();
    auto loaded =
        load_security_policy(data_dir ? std::optional<fs::path>(security_policy_path(*data_dir)) : std::nullopt);
    if (!loaded) {
        policy = SecurityPolicyConfig::fail_closed_policy();
    } else {
        // Only the roots are taken from the file; its mode, network and structured-execution
        // settings have no effect here. An empty list makes evaluate() fall back to the roots of
        // the policy context.
        policy.allowed_workspace_roots = std::move(loaded->allowed_workspace_roots);
    }

    protocol::ExecuteRequest request;
    request.protocol_version = "tavrin.execution.v1";
    // A fixed label, as there is no real client at this point. It matches no stored approval
    // because none are consulted without a data directory.
    request.client_id = "policy-eval";
    request.correlation_id = "policy-eval";
    request.workspace = workspace;
    request.program = program;
    request.args = args;
    request.policy_context = policy_context;

    // The engine takes a copy, so this must stay before the next statement, which moves the policy
    // away.
    DefaultExecutionSecurityPolicy engine(policy);
    const auto context = SecurityContext::from_execute(request, policy_context, std::move(policy), std::nullopt);
    SecurityDecision decision = engine.evaluate(context, request);
    // Without approvals, a command such as "sudo ls" is refused here even if a stored approval
    // would release it at execution start.
    if (!decision.allowed) return unexpected(decision.to_policy_denial());
    return {};
}

}  // namespace tavrin::security
