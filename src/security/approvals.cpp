/*
 * Grants approvals by appending a line, and looks them up or uses them up by scanning the whole
 * file. Look-ups share one path: open_locked takes the lock and reads the text, scan tests each
 * record with approval_usable and, when consuming, builds the new text, and rewrite puts that in
 * place. The lock travels with the text, so it covers everything from the read to the write.
 * Granting creates the directories it needs, while a look-up takes a missing file as no approval.
 */
#include "security/approvals.hpp"

#include <sys/stat.h>

#include <atomic>
#include <limits>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "security/files.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApprovalsFile = "approvals.jsonl";
constexpr std::string_view kLockFile = "approvals.lock";

Result<void> atomic_rewrite(const fs::path& target, std::string_view text) {
    return platform::write_file_atomic(target, text, 0600);
}

std::atomic<ApprovalRewriter> g_rewriter{nullptr};

Result<void> rewrite(const fs::path& target, std::string_view text) {
    // Loaded once, so that the null test and the call see the same pointer even if it is swapped
    // in between.
    ApprovalRewriter r = g_rewriter.load();
    return r ? r(target, text) : atomic_rewrite(target, text);
}

/// The approvals file's directory, locked, with the file's text; none when there is no
/// readable approvals file. Never creates the directories.
struct LockedApprovals {
    // Kept beside the text so that the lock lasts as long as the text is in use. If it were
    // released before the rewrite, a line granted in between would be overwritten.
    platform::FileLock lock;
    fs::path file;
    std::string text;
};

// Every failure gives the same empty answer, which callers treat as no approval. The text is
// judged as a whole: one invalid UTF-8 sequence makes all its approvals unusable.
std::optional<LockedApprovals> open_locked(const fs::path& data_dir) {
    auto dir = existing_security_dir(data_dir, "approvals");
    if (!dir) return std::nullopt;
    fs::path file = *dir / std::string(kApprovalsFile);
    struct stat st {};
    // Tested before locking, so a look-up with no approvals file returns without waiting on the
    // lock.
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    auto lock = platform::FileLock::lock_exclusive(*dir / std::string(kLockFile));
    if (!lock) return std::nullopt;
    // Read again under the lock: the file may have been rewritten while we waited.
    auto text = platform::read_file(file);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return LockedApprovals{std::move(*lock), std::move(file), std::move(*text)};
}

// Passes on trimmed, non-empty lines as views into `text`, which must outlive the call. The last
// line needs no line feed: "a\n\nb" gives "a", skips the empty line, then gives "b" with j set to
// the size 4, and i = 5 ends the loop.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = platform::trim_unicode_space(text.substr(i, j - i));
        i = j + 1;
        if (!line.empty()) fn(line);
    }
}

struct Scan {
    bool any_usable = false;
    bool consumed = false;
    std::string rewritten;  // only when consumed
};

// Reads to the end even after a match, since a rewrite needs the remaining lines too. At most one
// record is marked: of two usable one_execution records, the first gets `consumed_at` and the
// second stays for a later request.
Scan scan(std::string_view text, const std::string& client_id, const std::optional<std::string>& rule_id,
          platform::Timestamp now, bool consume) {
    Scan s;
    const std::string consumed_at = platform::format_rfc3339(now, platform::UtcSuffix::PlusZero);
    for_each_line(text, [&](std::string_view line) {
        auto rec = json::read_text<SecurityApprovalRecord>(line);
        if (!rec) {
            if (consume) {
                s.rewritten.append(line);
                s.rewritten += '\n';
            }
            return;
        }
        if (approval_usable(*rec, client_id, rule_id, now)) {
            s.any_usable = true;
            // Does not depend on what matched before: a single-use approval is consumed even if a
            // reusable one came earlier in the file.
            if (consume && !s.consumed && is_single_use(rec->scope)) {
                rec->consumed_at = consumed_at;
                s.consumed = true;
            }
        }
        if (consume) {
            s.rewritten += json::to_compact(*rec);
            s.rewritten += '\n';
        }
    });
    if (!s.consumed) s.rewritten.clear();
    return s;
}

}  // namespace

void set_approval_rewriter_for_testing(ApprovalRewriter rewriter) { g_rewriter.store(rewriter); }

fs::path approvals_path(const fs::path& data_dir) {
    return data_dir / "security" / "approvals" / std::string(kApprovalsFile);
}

bool approval_usable(const SecurityApprovalRecord& record, std::string_view client_id,
                     const std::optional<std::string>& rule_id, platform::Timestamp now) {
    if (record.client_id != client_id) return false;
    if (rule_id) {
        if (!record.rule_id || *record.rule_id != *rule_id) return false;
    } else if (record.scope != ApprovalScope::OneSession && record.scope != ApprovalScope::OneWorkspace) {
        return false;
    }
    if (record.consumed_at) return false;
    auto expires = platform::parse_rfc3339(record.expires_at);
    // An approval expiring exactly at `now` is already over.
    return expires && *expires > now;
}

Result<SecurityApprovalRecord> grant_scoped_approval(const fs::path& data_dir, ApprovalScope scope,
                                                     const std::string& client_id,
                                                     const std::optional<std::string>& session_id,
                                                     const std::optional<std::string>& rule_id,
                                                     std::int64_t ttl_seconds) {
    const platform::Timestamp now = platform::now_utc();
    platform::Timestamp expires = now;
    // A TTL of 0 or -5 is raised to 1. On overflow the builtin stores the wrapped sum, so that is
    // replaced with the largest value; otherwise a huge TTL could end up in the past.
    if (__builtin_add_overflow(now.seconds, std::max<std::int64_t>(ttl_seconds, 1), &expires.seconds)) {
        expires.seconds = std::numeric_limits<std::int64_t>::max();
    }

    SecurityApprovalRecord rec;
    rec.approval_id = platform::new_id("apr_");
    rec.scope = scope;
    rec.client_id = client_id;
    rec.session_id = session_id;
    rec.rule_id = rule_id;
    rec.created_at = platform::format_rfc3339(now, platform::UtcSuffix::PlusZero);
    rec.expires_at = platform::format_rfc3339(expires, platform::UtcSuffix::PlusZero);
    rec.evidence = {"operator_granted"};

    auto dir = ensure_security_dir(data_dir, "approvals");
    if (!dir) return unexpected(std::move(dir).error());
    // Locked before the file is opened, because a rewrite replaces the file by rename. A
    // descriptor opened earlier could still point at the replaced file, and the grant would vanish
    // with it.
    auto lock = platform::FileLock::lock_exclusive(*dir / std::string(kLockFile));
    if (!lock) return unexpected(std::move(lock).error());
    auto fd = open_private_append(*dir / std::string(kApprovalsFile));
    if (!fd) return unexpected(std::move(fd).error());
    std::string line = json::to_compact(rec);
    line += '\n';
    if (auto w = append_line(fd->get(), std::move(line)); !w) return unexpected(std::move(w).error());
    return rec;
}

// The answer holds only while the lock is held; another caller may use the approval up right
// afterwards. use_scoped_approval checks and consumes without that gap.
bool has_valid_approval(const fs::path& data_dir, const std::string& client_id,
                        const std::optional<std::string>& rule_id) {
    auto locked = open_locked(data_dir);
    if (!locked) return false;
    return scan(locked->text, client_id, rule_id, platform::now_utc(), false).any_usable;
}

Result<bool> consume_one_shot_approval(const fs::path& data_dir, const std::string& client_id,
                                       const std::optional<std::string>& rule_id) {
    auto locked = open_locked(data_dir);
    if (!locked) return false;
    Scan s = scan(locked->text, client_id, rule_id, platform::now_utc(), true);
    // False covers both no file and nothing to mark; only a failed rewrite is an error.
    if (!s.consumed) return false;
    if (auto w = rewrite(locked->file, s.rewritten); !w) return unexpected(std::move(w).error());
    return true;
}

bool use_scoped_approval(const fs::path& data_dir, const std::string& client_id,
                         const std::optional<std::string>& rule_id) {
    auto locked = open_locked(data_dir);
    if (!locked) return false;
    Scan s = scan(locked->text, client_id, rule_id, platform::now_utc(), true);
    if (!s.any_usable) return false;
    if (!s.consumed) return true;  // only reusable approvals matched
    // Unlike consume_one_shot_approval, a failed write is folded into false here, so the caller
    // sees a refusal and not its cause.
    return rewrite(locked->file, s.rewritten).has_value();
}

}  // namespace tavrin::security
