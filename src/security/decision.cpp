/*
 * Builds the decisions that the checks return and turns a refusal into the short form the runtime
 * sees. The allow and deny factories set the flag, verdict, reason and a new id together, so these
 * agree from the start. A refusal then passes through to_policy_denial(), which keeps only the
 * text of its reason.
 */
#include "security/decision.hpp"

#include "platform/ids.hpp"

namespace tavrin::security {

SecurityReasonCode SecurityReasonCode::free(std::string text) {
    SecurityReasonCode c(SecurityReason::FreeText);
    c.free_text = std::move(text);
    return c;
}

// For FreeText the view points into this object's own string, so it must not outlive the object or
// a change to that string. The named reasons return literals, which have no such limit.
std::string_view SecurityReasonCode::text() const {
    switch (code) {
        case SecurityReason::Allowed:
            return "allowed";
        case SecurityReason::WorkspaceOutsideRoot:
            return "workspace_outside_root";
        case SecurityReason::WorkspaceSymlinkEscape:
            return "workspace_symlink_escape";
        case SecurityReason::WorkspaceTraversal:
            return "workspace_traversal";
        case SecurityReason::DestructiveCommand:
            return "destructive_command";
        case SecurityReason::ShellHighRisk:
            return "shell_high_risk";
        case SecurityReason::UnsafeEnvironment:
            return "unsafe_environment";
        case SecurityReason::SecretInEnvironment:
            return "secret_in_environment";
        case SecurityReason::NetworkDenied:
            return "network_denied";
        case SecurityReason::ResourceThreshold:
            return "resource_threshold";
        case SecurityReason::ApprovalRequired:
            return "approval_required";
        case SecurityReason::CheckpointIntegrityFailed:
            return "checkpoint_integrity_failed";
        case SecurityReason::IdentityMismatch:
            return "identity_mismatch";
        case SecurityReason::GrantViolation:
            return "grant_violation";
        case SecurityReason::ConfigUnknownVersion:
            return "config_unknown_version";
        case SecurityReason::FreeText:
            return free_text;
    }
    // Reached only when code holds a value without a case above, such as an enumerator added
    // without its name; the result is then whatever free_text holds, normally nothing.
    return free_text;
}

std::string new_decision_id() { return platform::new_id("sec_"); }

// A caller that wants AllowWithWarning changes the verdict afterwards; the allowed flag stays
// right, as both verdicts let the request proceed.
SecurityDecision SecurityDecision::allow(std::vector<std::string> rule_ids) {
    SecurityDecision d;
    d.decision_id = new_decision_id();
    d.allowed = true;
    d.verdict = SecurityVerdict::Allow;
    d.reason_code = SecurityReason::Allowed;
    d.rule_ids = std::move(rule_ids);
    return d;
}

// The message is stored only as evidence, so a caller that sees just the policy denial does not
// get it.
SecurityDecision SecurityDecision::deny(SecurityReasonCode reason, std::string rule_id, std::string message) {
    SecurityDecision d;
    d.decision_id = new_decision_id();
    d.allowed = false;
    d.verdict = SecurityVerdict::Deny;
    d.reason_code = std::move(reason);
    d.rule_ids.push_back(std::move(rule_id));
    d.evidence.push_back(SecurityEvidence{"denial", std::move(message)});
    return d;
}

// A destructive command gives code "policy_denied" and message "destructive_command". The reason
// text is copied into a new string, so the denial may outlive the decision.
PolicyDenial SecurityDecision::to_policy_denial() const {
    return PolicyDenial{"policy_denied", std::string(reason_code.text())};
}

}  // namespace tavrin::security
