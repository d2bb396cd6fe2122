// The append-only security audit log `<data dir>/security/audit/security-audit.jsonl`: one
// compact JSON line per evaluated request, required approval, denial or refused resume.
// Appends take no lock; each line goes out in one append-mode write.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "protocol/json/codec.hpp"
#include "security/decision.hpp"

namespace tavrin::security {

inline constexpr std::string_view kAuditSchema = "tavrin.security.audit.v1";

enum class SecurityAuditEvent {
    SecurityPolicyEvaluated,
    SecurityApprovalRequired,
    SecurityRequestDenied,
    SecretRedacted,
    WorkspaceEscapeRejected,
    IdentityMismatchDetected,
    GrantViolationDetected,
    ResourceThresholdExceeded,
    CheckpointIntegrityFailed,
    DurableRecordQuarantined,
    BackupIntegrityFailed,
    RestoreRejected,
    UpgradeArtifactRejected,
};
constexpr std::array<json::EnumName<SecurityAuditEvent>, 13> json_enum_names(SecurityAuditEvent) {
    using E = SecurityAuditEvent;
    return {{{"security_policy_evaluated", E::SecurityPolicyEvaluated},
             {"security_approval_required", E::SecurityApprovalRequired},
             {"security_request_denied", E::SecurityRequestDenied},
             {"secret_redacted", E::SecretRedacted},
             {"workspace_escape_rejected", E::WorkspaceEscapeRejected},
             {"identity_mismatch_detected", E::IdentityMismatchDetected},
             {"grant_violation_detected", E::GrantViolationDetected},
             {"resource_threshold_exceeded", E::ResourceThresholdExceeded},
             {"checkpoint_integrity_failed", E::CheckpointIntegrityFailed},
             {"durable_record_quarantined", E::DurableRecordQuarantined},
             {"backup_integrity_failed", E::BackupIntegrityFailed},
             {"restore_rejected", E::RestoreRejected},
             {"upgrade_artifact_rejected", E::UpgradeArtifactRejected}}};
}

/// One line of the log; absent optional members are left out, never written as null.
struct SecurityAuditRecord {
    std::string schema{kAuditSchema};
    std::string timestamp;  // RFC 3339 UTC ending "+00:00"
    SecurityAuditEvent event = SecurityAuditEvent::SecurityPolicyEvaluated;
    std::string decision_id;
    std::optional<std::string> correlation_id;
    std::optional<std::string> actor_client_id;
    std::optional<std::string> session_id;
    std::vector<std::string> rule_ids;
    SecurityVerdict result = SecurityVerdict::Deny;
    std::vector<std::string> evidence;  // "kind:detail"

    bool operator==(const SecurityAuditRecord&) const = default;

    static constexpr std::string_view json_name = "SecurityAuditRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityAuditRecord;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("timestamp", &T::timestamp), json::field("event", &T::event),
            json::field("decision_id", &T::decision_id), json::field("correlation_id", &T::correlation_id),
            json::field("actor_client_id", &T::actor_client_id), json::field("session_id", &T::session_id),
            json::field("rule_ids", &T::rule_ids), json::field("result", &T::result),
            json::field("evidence", &T::evidence));
        return f;
    }
};

/// `<data dir>/security/audit/security-audit.jsonl`.
std::filesystem::path audit_log_path(const std::filesystem::path& data_dir);

/// The record an append would write for `decision` at `timestamp`.
SecurityAuditRecord make_audit_record(SecurityAuditEvent event, const SecurityDecision& decision, std::string timestamp,
                                      std::optional<std::string> actor_client_id, std::optional<std::string> session_id,
                                      std::optional<std::string> correlation_id);

/// Appends one line. The security and audit directories are made owner-only and the file
/// 0600; symbolic links in their place are refused. Callers drop the error: a failed append
/// never changes the outcome of what it records.
Result<void> append_security_audit(const std::filesystem::path& data_dir, SecurityAuditEvent event,
                                   const SecurityDecision& decision, const std::optional<std::string>& actor_client_id,
                                   const std::optional<std::string>& session_id,
                                   const std::optional<std::string>& correlation_id);

}  // namespace tavrin::security
