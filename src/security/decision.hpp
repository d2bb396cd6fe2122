// The outcome of every security check, and the form in which a refusal reaches the runtime.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/codec.hpp"

namespace tavrin::security {

/// Only Allow and AllowWithWarning let a request proceed; needing approval refuses it.
enum class SecurityVerdict { Allow, AllowWithWarning, RequireExplicitApproval, Deny };
constexpr std::array<json::EnumName<SecurityVerdict>, 4> json_enum_names(SecurityVerdict) {
    using E = SecurityVerdict;
    return {{{"Allow", E::Allow},
             {"AllowWithWarning", E::AllowWithWarning},
             {"RequireExplicitApproval", E::RequireExplicitApproval},
             {"Deny", E::Deny}}};
}

enum class SecurityReason {
    Allowed,
    WorkspaceOutsideRoot,
    WorkspaceSymlinkEscape,
    WorkspaceTraversal,
    DestructiveCommand,
    ShellHighRisk,
    UnsafeEnvironment,
    SecretInEnvironment,
    NetworkDenied,
    ResourceThreshold,
    ApprovalRequired,
    CheckpointIntegrityFailed,
    IdentityMismatch,
    GrantViolation,
    ConfigUnknownVersion,
    FreeText,
};

/// A named reason, or free text (the policy reader's "config_read_failed" and the like).
struct SecurityReasonCode {
    SecurityReason code = SecurityReason::Allowed;
    std::string free_text;  // only for FreeText

    SecurityReasonCode() = default;
    SecurityReasonCode(SecurityReason c) : code(c) {}  // NOLINT: a named code stands for itself
    static SecurityReasonCode free(std::string text);

    /// The snake_case name, or the free text.
    std::string_view text() const;
    bool operator==(const SecurityReasonCode&) const = default;
};

struct SecurityEvidence {
    std::string kind;
    std::string detail;

    bool operator==(const SecurityEvidence&) const = default;
    static constexpr std::string_view json_name = "SecurityEvidence";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityEvidence;
        static const auto f = json::fields(json::field("kind", &T::kind), json::field("detail", &T::detail));
        return f;
    }
};

/// What approval would satisfy a RequireExplicitApproval decision.
struct ApprovalRequirement {
    std::string scope;  // an ApprovalScope wire name
    std::string detail;

    bool operator==(const ApprovalRequirement&) const = default;
};

/// How a refused request reaches the runtime: its error text is "{code}: {message}".
struct PolicyDenial {
    std::string code = "policy_denied";
    std::string message;

    bool operator==(const PolicyDenial&) const = default;
};

struct SecurityDecision {
    std::string decision_id;  // "sec_" + UUID v4, new for every decision made
    bool allowed = false;
    SecurityVerdict verdict = SecurityVerdict::Deny;
    SecurityReasonCode reason_code;
    std::vector<std::string> rule_ids;
    std::vector<SecurityEvidence> evidence;
    std::optional<ApprovalRequirement> approval;

    /// Allow, reason "allowed", the given rule ids, no evidence.
    static SecurityDecision allow(std::vector<std::string> rule_ids);
    /// Deny with one rule id and one "denial" evidence item holding the message.
    static SecurityDecision deny(SecurityReasonCode reason, std::string rule_id, std::string message);

    PolicyDenial to_policy_denial() const;
};

/// "sec_" followed by a fresh UUID v4.
std::string new_decision_id();

/// True for the verdicts that let a request proceed.
constexpr bool verdict_allows(SecurityVerdict v) {
    return v == SecurityVerdict::Allow || v == SecurityVerdict::AllowWithWarning;
}

}  // namespace tavrin::security
