/*
 * Appends security decisions to an audit log of JSON lines and reads the file back to check it.
 * Each append names an event, a decision and optional client, session and correlation ids, and
 * creates the owner-only directories and file if needed. The appends in a test share only the
 * file, so each must leave or restore a clean line boundary for itself. Where a file or a link
 * stands in place of a directory, the append fails and nothing is written through it.
 */
#include "security/audit.hpp"

#include "platform/time.hpp"
#include "security/scratch.hpp"

namespace tavrin::security {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_lines;
using testing::ScratchDir;

TEST(AuditLog, FirstAppendCreatesOwnerOnlyFilesAndWritesKeysInOrder) {
    ScratchDir dir;
    // Existing looser modes are tightened too.
    fs::create_directories(dir / "security");
    // Opens the existing directory to everyone, so the 0700 expected below can only come from the
    // append tightening it.
    fs::permissions(dir / "security", fs::perms::all);

    auto d = SecurityDecision::deny(SecurityReason::IdentityMismatch, "checkpoint.cross_client",
                                    "checkpoint client binding mismatch: a:b");
    ASSERT_TRUE(append_security_audit(dir.path(), SecurityAuditEvent::CheckpointIntegrityFailed, d, "client-b",
                                      "sess_1", "corr_1"));

    const fs::path log = audit_log_path(dir.path());
    EXPECT_EQ(log, dir / "security/audit/security-audit.jsonl");
    EXPECT_EQ(mode_of(dir / "security"), 0700u);
    EXPECT_EQ(mode_of(dir / "security/audit"), 0700u);
    EXPECT_EQ(mode_of(log), 0600u);

    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const std::string prefix = R"({"schema":"tavrin.security.audit.v1","timestamp":")";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // The timestamp differs on each run, so it is cut out between the prefix and the next quote
    // and checked by itself. The rest of the line is then compared exactly, with the decision id
    // taken from d.
    const std::string ts = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    EXPECT_TRUE(platform::parse_rfc3339(ts).has_value());
    EXPECT_EQ(line.substr(prefix.size() + ts.size()),
              R"(","event":"checkpoint_integrity_failed","decision_id":")" + d.decision_id +
                  R"(","correlation_id":"corr_1","actor_client_id":"client-b","session_id":"sess_1",)"
                  R"("rule_ids":["checkpoint.cross_client"],"result":"Deny",)"
                  R"("evidence":["denial:checkpoint client binding mismatch: a:b"]})");
}

// Missing ids drop their keys altogether, while the empty rule and evidence lists are still
// written as [].
TEST(AuditLog, AbsentValuesAreLeftOutAndEmptyListsKept) {
    ScratchDir dir;
    auto d = SecurityDecision::allow({});
    ASSERT_TRUE(append_security_audit(dir.path(), SecurityAuditEvent::SecurityPolicyEvaluated, d, std::nullopt,
                                      std::nullopt, std::nullopt));
    auto lines = read_lines(audit_log_path(dir.path()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("session_id"), std::string::npos);
    EXPECT_EQ(lines[0].find("null"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("rule_ids":[],"result":"Allow","evidence":[]})"), std::string::npos);
}

TEST(AuditLog, EndsAPartialLineLeftByAnEarlierFailure) {
    ScratchDir dir;
    auto d = SecurityDecision::allow({"x"});
    ASSERT_TRUE(append_security_audit(dir.path(), SecurityAuditEvent::SecurityPolicyEvaluated, d, "c", {}, {}));
    {
        // The inner block closes the stream, so the fragment is in the file before the next append
        // looks at it. It has no newline, as if a write had stopped halfway.
        std::ofstream out(audit_log_path(dir.path()), std::ios::app);
        out << R"({"schema":"tavrin.sec)";
    }
    ASSERT_TRUE(append_security_audit(dir.path(), SecurityAuditEvent::SecurityRequestDenied, d, "c", {}, {}));
    auto lines = read_lines(audit_log_path(dir.path()));
    // One full line, the fragment and the new line. The append has to end the fragment first,
    // otherwise the new record would be glued to it and neither could be parsed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"schema":"tavrin.sec)");
    EXPECT_TRUE(lines[2].starts_with(R"({"schema":"tavrin.security.audit.v1")"));
    EXPECT_NE(lines[2].find("security_request_denied"), std::string::npos);
}

TEST(AuditLog, RefusesAFileOrLinkInPlaceOfItsDirectories) {
    ScratchDir dir;
    // A plain file takes the name of the inner directory, so the log has nowhere to go and the
    // append must return failure.
    testing::write_text(dir / "security/audit", "not a directory");
    EXPECT_FALSE(append_security_audit(dir.path(), SecurityAuditEvent::SecurityPolicyEvaluated,
                                       SecurityDecision::allow({}), {}, {}, {}));

    ScratchDir other;
    ScratchDir target;
    // Here the outer directory is the link. The empty target shows that no inner directory was
    // created through it before the refusal.
    fs::create_directory_symlink(target.path(), other / "security");
    EXPECT_FALSE(append_security_audit(other.path(), SecurityAuditEvent::SecurityPolicyEvaluated,
                                       SecurityDecision::allow({}), {}, {}, {}));
    EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace tavrin::security
