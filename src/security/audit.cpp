/*
 * Flattens a security decision into one record and appends it to the audit log as a JSON line.
 * append_security_audit supplies the current time, has make_audit_record fill in the record, and
 * returns the first failure of the directory, open or append step to its caller. make_audit_record
 * reads no clock and touches no file, so its result depends on its arguments alone.
 */
#include "security/audit.hpp"

#include "platform/time.hpp"
#include "security/files.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;

fs::path audit_log_path(const fs::path& data_dir) { return data_dir / "security" / "audit" / "security-audit.jsonl"; }

SecurityAuditRecord make_audit_record(SecurityAuditEvent event, const SecurityDecision& decision, std::string timestamp,
                                      std::optional<std::string> actor_client_id, std::optional<std::string> session_id,
                                      std::optional<std::string> correlation_id) {
    SecurityAuditRecord r;
    r.timestamp = std::move(timestamp);
    r.event = event;
    r.decision_id = decision.decision_id;
    r.correlation_id = std::move(correlation_id);
    r.actor_client_id = std::move(actor_client_id);
    r.session_id = std::move(session_id);
    r.rule_ids = decision.rule_ids;
    r.result = decision.verdict;
    r.evidence.reserve(decision.evidence.size());
    // Each piece of evidence becomes one string: kind "path" with detail "/a:b" gives "path:/a:b".
    // Colons are not escaped, so a reader has to split at the first one.
    for (const auto& e : decision.evidence) r.evidence.push_back(e.kind + ":" + e.detail);
    return r;
}

Result<void> append_security_audit(const fs::path& data_dir, SecurityAuditEvent event, const SecurityDecision& decision,
                                   const std::optional<std::string>& actor_client_id,
                                   const std::optional<std::string>& session_id,
                                   const std::optional<std::string>& correlation_id) {
    auto dir = ensure_security_dir(data_dir, "audit");
    if (!dir) return unexpected(std::move(dir).error());
    auto record =
        make_audit_record(event, decision, platform::format_rfc3339(platform::now_utc(), platform::UtcSuffix::PlusZero),
                          actor_client_id, session_id, correlation_id);
    auto fd = open_private_append(*dir / "security-audit.jsonl");
    if (!fd) return unexpected(std::move(fd).error());
    std::string line = json::to_compact(record);
    // The line feed joins the record before the append, so both are handed over as one string.
    line += '\n';
    return append_line(fd->get(), std::move(line));
}

}  // namespace tavrin::security
