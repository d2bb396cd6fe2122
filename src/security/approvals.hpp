// Scoped approvals: an operator's advance permission for one client to run what the policy
// would otherwise hold for explicit approval, kept as JSON lines in
// `<data dir>/security/approvals/approvals.jsonl`.
//
// Every operation holds an exclusive flock on the sibling `approvals.lock` (a stable file,
// never replaced), each through its own descriptor, so a grant appended during a rewrite is
// never lost and one single-use approval releases one request. Rewrites go through a
// temporary file and a rename.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::security {

inline constexpr std::string_view kApprovalSchema = "tavrin.security.approval.v1";

enum class ApprovalScope { OneExactRequest, OneExecution, OneSession, OneWorkspace, OneRule };
constexpr std::array<json::EnumName<ApprovalScope>, 5> json_enum_names(ApprovalScope) {
    using E = ApprovalScope;
    return {{{"one_exact_request", E::OneExactRequest},
             {"one_execution", E::OneExecution},
             {"one_session", E::OneSession},
             {"one_workspace", E::OneWorkspace},
             {"one_rule", E::OneRule}}};
}
/// one_exact_request and one_execution are consumed on use.
constexpr bool is_single_use(ApprovalScope s) {
    return s == ApprovalScope::OneExactRequest || s == ApprovalScope::OneExecution;
}

/// One line. Only `client_id` and `rule_id` are compared; the other fields are carried.
/// Times are kept as the text read, so a line with an unreadable expiry still reads (and is
/// never usable).
struct SecurityApprovalRecord {
    std::string schema{kApprovalSchema};
    std::string approval_id;  // "apr_" + UUID v4
    ApprovalScope scope = ApprovalScope::OneExactRequest;
    std::string client_id;
    std::optional<std::string> session_id;
    std::optional<std::string> execution_id;
    std::optional<std::string> workspace;
    std::optional<std::string> rule_id;
    std::string created_at;
    std::string expires_at;
    std::optional<std::string> consumed_at;
    std::vector<std::string> evidence;

    bool operator==(const SecurityApprovalRecord&) const = default;

    static constexpr std::string_view json_name = "SecurityApprovalRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityApprovalRecord;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("approval_id", &T::approval_id),
                         json::field("scope", &T::scope), json::field("client_id", &T::client_id),
                         json::field("session_id", &T::session_id), json::field("execution_id", &T::execution_id),
                         json::field("workspace", &T::workspace), json::field("rule_id", &T::rule_id),
                         json::field("created_at", &T::created_at), json::field("expires_at", &T::expires_at),
                         json::field("consumed_at", &T::consumed_at), json::field("evidence", &T::evidence));
        return f;
    }
};

/// `<data dir>/security/approvals/approvals.jsonl`.
std::filesystem::path approvals_path(const std::filesystem::path& data_dir);

/// Whether `record` may be used by client `client_id` for `rule_id` at `now`: same client;
/// same rule when one is named (any scope), else a one_session or one_workspace scope; not
/// consumed; expiry readable and strictly later than `now`.
bool approval_usable(const SecurityApprovalRecord& record, std::string_view client_id,
                     const std::optional<std::string>& rule_id, platform::Timestamp now);

/// Appends a new approval (evidence "operator_granted"); a TTL below 1 counts as 1 second.
Result<SecurityApprovalRecord> grant_scoped_approval(const std::filesystem::path& data_dir, ApprovalScope scope,
                                                     const std::string& client_id,
                                                     const std::optional<std::string>& session_id,
                                                     const std::optional<std::string>& rule_id,
                                                     std::int64_t ttl_seconds);

/// Whether a usable approval exists. Never fails and never writes the approvals file.
bool has_valid_approval(const std::filesystem::path& data_dir, const std::string& client_id,
                        const std::optional<std::string>& rule_id);

/// Marks the first usable single-use approval as consumed; true when one was marked.
/// Unreadable lines are kept as they stand (trimmed); readable ones are rewritten in key order.
Result<bool> consume_one_shot_approval(const std::filesystem::path& data_dir, const std::string& client_id,
                                       const std::optional<std::string>& rule_id);

/// The engine's look-up and consumption as one step under one lock: true when a usable
/// approval exists and, where a single-use one is usable, it has been durably marked as
/// consumed. A consumption that cannot be written approves nothing.
bool use_scoped_approval(const std::filesystem::path& data_dir, const std::string& client_id,
                         const std::optional<std::string>& rule_id);

/// Replaces the approvals file's content during a consumption; tests swap it to inject a
/// failed rewrite. nullptr restores the atomic replacement.
using ApprovalRewriter = Result<void> (*)(const std::filesystem::path& target, std::string_view text);
void set_approval_rewriter_for_testing(ApprovalRewriter rewriter);

}  // namespace tavrin::security
