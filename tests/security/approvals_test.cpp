/*
 * Grants, looks up and consumes security approvals stored as JSON lines in one file under a
 * scratch directory. A grant adds a line, a lookup only reads, and consuming a single-use approval
 * rewrites the file with that line marked. Using an approval combines these: it accepts a reusable
 * one as often as asked and consumes a single-use one. The file is the only state shared between
 * callers, so the racing tests check that threads and processes together get one approval from one
 * grant. The last tests check that a failed rewrite or a linked directory approves nothing.
 */
#include "security/approvals.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "security/scratch.hpp"

namespace tavrin::security {
namespace {

namespace fs = std::filesystem;
using platform::parse_rfc3339;
using platform::Timestamp;
using testing::mode_of;
using testing::read_lines;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// An optional, like the rule parameter it is passed to, where an empty value means that no rule is
// asked for.
const std::optional<std::string> kSudo = std::string("cmd.sudo");

// Checks the returned record first and then the file, whose text is built from that record, so the
// two must agree.
TEST(ApprovalGrant, WritesOneOwnerOnlyLine) {
    ScratchDir dir;
    auto rec = grant_scoped_approval(dir.path(), ApprovalScope::OneExactRequest, "client-a", std::nullopt, kSudo, 600);
    ASSERT_TRUE(rec.has_value()) << rec.error().message;
    EXPECT_TRUE(rec->approval_id.starts_with("apr_"));
    // The prefix "apr_" takes 4 characters and the generated part 36, 40 in all.
    EXPECT_EQ(rec->approval_id.size(), 4u + 36u);
    EXPECT_EQ(rec->evidence, std::vector<std::string>{"operator_granted"});
    EXPECT_TRUE(rec->created_at.ends_with("+00:00"));

    auto created = parse_rfc3339(rec->created_at);
    auto expires = parse_rfc3339(rec->expires_at);
    ASSERT_TRUE(created && expires);
    // Exactly 600 seconds with equal nanoseconds shows that the expiry is computed from the
    // creation time, not from a second reading of the clock.
    EXPECT_EQ(expires->seconds - created->seconds, 600);
    EXPECT_EQ(expires->nanos, created->nanos);

    const fs::path file = approvals_path(dir.path());
    EXPECT_EQ(file, dir / "security/approvals/approvals.jsonl");
    EXPECT_EQ(mode_of(dir / "security"), 0700u);
    EXPECT_EQ(mode_of(dir / "security/approvals"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    // Compares the whole line, so key order and spacing are fixed. The absent session id and the
    // unset consumed_at must leave no key behind, not a null.
    EXPECT_EQ(read_text(file), R"({"schema":"tavrin.security.approval.v1","approval_id":")" + rec->approval_id +
                                   R"(","scope":"one_exact_request","client_id":"client-a","rule_id":"cmd.sudo",)"
                                   R"("created_at":")" +
                                   rec->created_at + R"(","expires_at":")" + rec->expires_at +
                                   R"(","evidence":["operator_granted"]})" + "\n");

    // A lifetime of zero or less is raised to one second, so 0 and -5 both give a difference of 1.
    for (std::int64_t ttl : {0, -5}) {
        auto short_lived = grant_scoped_approval(dir.path(), ApprovalScope::OneRule, "c", "sess", std::nullopt, ttl);
        ASSERT_TRUE(short_lived.has_value());
        EXPECT_EQ(parse_rfc3339(short_lived->expires_at)->seconds - parse_rfc3339(short_lived->created_at)->seconds, 1);
        EXPECT_EQ(short_lived->session_id, "sess");
    }
}

TEST(ApprovalUsable, MatchesClientRuleScopeConsumptionAndExpiry) {
    // This is 22:13:20.5 UTC on the day used in the expiry strings below. The half second lets a
    // row place an expiry exactly on it.
    const Timestamp now{1'700'000'000, 500'000'000};
    SecurityApprovalRecord base;
    base.scope = ApprovalScope::OneExactRequest;
    base.client_id = "c";
    base.rule_id = "cmd.sudo";
    base.expires_at = "2023-11-14T22:13:21+00:00";  // one second after `now`'s whole second
    // The unchanged record must be usable, otherwise the rows expecting false would prove nothing
    // about the one thing each of them changes.
    ASSERT_TRUE(approval_usable(base, "c", kSudo, now));

    // change edits a copy of base, while client and rule are what the caller asks with.
    struct Case {
        std::string label;
        std::function<void(SecurityApprovalRecord&)> change;
        std::string client;
        std::optional<std::string> rule;
        bool usable;
    };
    // An expiry equal to now already counts as expired. 00:13:21+02:00 is 22:13:21 UTC, half a
    // second ahead, so offsets are taken into account. Without a rule in the question only the
    // session and workspace scopes match, even though the record still names one.
    const std::vector<Case> cases = {
        {"other client", [](auto&) {}, "d", kSudo, false},
        {"other rule", [](auto&) {}, "c", std::string("cmd.pkill"), false},
        {"record without rule", [](auto& r) { r.rule_id.reset(); }, "c", kSudo, false},
        {"consumed", [](auto& r) { r.consumed_at = "2023-11-14T22:13:00+00:00"; }, "c", kSudo, false},
        {"expires exactly now", [](auto& r) { r.expires_at = "2023-11-14T22:13:20.5+00:00"; }, "c", kSudo, false},
        {"expires in other offset", [](auto& r) { r.expires_at = "2023-11-15T00:13:21+02:00"; }, "c", kSudo, true},
        {"unreadable expiry", [](auto& r) { r.expires_at = "tomorrow"; }, "c", kSudo, false},
        {"no rule asked, exact scope", [](auto&) {}, "c", std::nullopt, false},
        {"no rule asked, session scope", [](auto& r) { r.scope = ApprovalScope::OneSession; }, "c", std::nullopt, true},
        {"no rule asked, workspace scope", [](auto& r) { r.scope = ApprovalScope::OneWorkspace; }, "c", std::nullopt,
         true},
        {"no rule asked, rule scope", [](auto& r) { r.scope = ApprovalScope::OneRule; }, "c", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = base;
        c.change(r);
        EXPECT_EQ(approval_usable(r, c.client, c.rule, now), c.usable) << c.label;
    }
}

// Each test has its own directory, so approvals granted in one are not seen by another.
class Approvals : public ::testing::Test {
protected:
    // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
    // test. The 600 seconds keep expiry out of the tests that use it.
    void grant(ApprovalScope scope, const std::string& client = "c", std::optional<std::string> rule = kSudo) {
        ASSERT_TRUE(grant_scoped_approval(dir_.path(), scope, client, std::nullopt, rule, 600).has_value());
    }
    fs::path file() const { return approvals_path(dir_.path()); }
    ScratchDir dir_;
};

// A missing file is an ordinary "no": consuming returns false as a value, not an error. None of
// the three calls may create the directory as a side effect.
TEST_F(Approvals, NoFileMeansNoApprovalAndNothingCreated) {
    EXPECT_FALSE(has_valid_approval(dir_.path(), "c", kSudo));
    auto consumed = consume_one_shot_approval(dir_.path(), "c", kSudo);
    ASSERT_TRUE(consumed.has_value());
    EXPECT_FALSE(*consumed);
    EXPECT_FALSE(use_scoped_approval(dir_.path(), "c", kSudo));
    EXPECT_FALSE(fs::exists(dir_ / "security"));
}

TEST_F(Approvals, OneShotIsConsumedOnce) {
    grant(ApprovalScope::OneExactRequest);
    EXPECT_TRUE(has_valid_approval(dir_.path(), "c", kSudo));
    EXPECT_FALSE(has_valid_approval(dir_.path(), "d", kSudo));
    auto first = consume_one_shot_approval(dir_.path(), "c", kSudo);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    // The earlier lookup left the approval in place; only the consumption takes it away.
    EXPECT_FALSE(has_valid_approval(dir_.path(), "c", kSudo));
    EXPECT_FALSE(*consume_one_shot_approval(dir_.path(), "c", kSudo));
    auto lines = read_lines(file());
    // Consuming marks the line instead of removing it, so the record of the grant stays in the
    // file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(,"consumed_at":")"), std::string::npos);
    // The rewrite must leave the file with owner-only access, just as the grant created it.
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(Approvals, ReusableScopesAreNeverConsumed) {
    grant(ApprovalScope::OneRule);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(use_scoped_approval(dir_.path(), "c", kSudo));
    // The rule approval is still valid, but there is no single-use record to mark, so the answer
    // is false.
    EXPECT_FALSE(*consume_one_shot_approval(dir_.path(), "c", kSudo));
    EXPECT_EQ(read_text(file()).find("consumed_at"), std::string::npos);
}

// The session approval comes first in the file and matches too. Consumption must pass it by and
// mark the second line, or the single-use approval would stay available.
TEST_F(Approvals, ConsumptionMarksTheSingleUseRecordBehindAWiderOne) {
    grant(ApprovalScope::OneSession);
    grant(ApprovalScope::OneExactRequest);
    EXPECT_TRUE(*consume_one_shot_approval(dir_.path(), "c", kSudo));
    auto lines = read_lines(file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("consumed_at"), std::string::npos);
    EXPECT_NE(lines[1].find("consumed_at"), std::string::npos);
}

TEST_F(Approvals, RewriteKeepsUnreadableLinesAndDropsBlankOnes) {
    grant(ApprovalScope::OneExactRequest);
    // Taken before write_text replaces the file, so the real grant can be put back behind the two
    // handmade lines.
    const std::string granted = read_lines(file())[0];
    const std::string odd_scope = R"({"schema":"x","approval_id":"apr_1","scope":"forever","client_id":"c",)"
                                  R"("created_at":"a","expires_at":"b","evidence":[]})";
    // A readable line written with other spacing, key order and a null optional.
    const std::string loose = R"({ "evidence": [], "expires_at": "b", "created_at": "a", "client_id": "z",)"
                              R"( "scope": "one_rule", "approval_id": "apr_2", "schema": "s", "session_id": null })";
    // Blank lines, indentation and a carriage return surround the records, so the rewrite has
    // something to trim and to drop.
    write_text(file(), "\n  " + odd_scope + "  \r\n\n" + loose + "\n" + granted + "\n");

    EXPECT_TRUE(*consume_one_shot_approval(dir_.path(), "c", kSudo));
    auto lines = read_lines(file());
    ASSERT_EQ(lines.size(), 3u);
    // The scope is not a known one, so the line cannot be read as an approval. It is kept with its
    // text unchanged apart from the outer whitespace.
    EXPECT_EQ(lines[0], odd_scope);
    // The readable line is written afresh in the fixed key order, without the spaces and without
    // the null session_id.
    EXPECT_EQ(lines[1], R"({"schema":"s","approval_id":"apr_2","scope":"one_rule","client_id":"z",)"
                        R"("created_at":"a","expires_at":"b","evidence":[]})");
    EXPECT_NE(lines[2].find(R"(","consumed_at":")"), std::string::npos);
    // The evidence list stays the last key, after consumed_at, and the file ends with a newline so
    // the next grant starts on its own line.
    EXPECT_TRUE(read_text(file()).ends_with("]}\n"));
}

TEST_F(Approvals, ThreadsRacingForOneShotGetExactlyOneApproval) {
    grant(ApprovalScope::OneExactRequest);
    constexpr int kThreads = 8;
    std::atomic<int> approved{0};
    // Holds the threads until all have been created, so that their calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (use_scoped_approval(dir_.path(), "c", kSudo)) ++approved;
        });
    }
    go = true;
    // The threads use approved and go by reference, so they must be joined before the count is
    // read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(approved.load(), 1);
}

// The same race between processes, where a lock held only in one process's memory would not help.
TEST_F(Approvals, ProcessesRacingForOneShotGetExactlyOneApproval) {
    grant(ApprovalScope::OneExactRequest);
    constexpr int kProcesses = 8;
    int gate[2];
    // Nothing is written to the pipe. Children block in read until every copy of the write end is
    // closed, which makes it a starting gate for all of them.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child closes its inherited write end, otherwise it would keep the gate shut for
        // itself and the others. It leaves through _exit with 0 for approved and 1 for refused, so
        // it does not go on into the test framework.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // returns at EOF, when the parent opens the gate
            ::_exit(use_scoped_approval(dir_.path(), "c", kSudo) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int approved = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status to count, so it fails the test here.
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) ++approved;
    }
    EXPECT_EQ(approved, 1);
}

// Consuming rewrites the whole file, so a grant added between its read and its write would vanish
// without a common lock. Consumed lines stay in the file, so 20 grants must leave 20 lines however
// many were used.
TEST_F(Approvals, GrantsDuringConsumptionsAreNotLost) {
    constexpr int kGrants = 20;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load()) (void)use_scoped_approval(dir_.path(), "c", kSudo);
    });
    for (int i = 0; i < kGrants; ++i) grant(ApprovalScope::OneExactRequest);
    done = true;
    consumer.join();
    EXPECT_EQ(read_lines(file()).size(), static_cast<std::size_t>(kGrants));
}

// Takes the place of the step that writes the file back and fails without touching it.
Result<void> failing_rewriter(const fs::path&, std::string_view) { return unexpected(Error{"disk full"}); }

// Puts the default rewriter back on scope exit, also when an ASSERT returns early, so the failing
// one cannot leak into later tests.
struct RewriterReset {
    ~RewriterReset() { set_approval_rewriter_for_testing(nullptr); }
};

TEST_F(Approvals, FailedRewriteApprovesNothing) {
    grant(ApprovalScope::OneExactRequest);
    const std::string before = read_text(file());
    RewriterReset reset;
    set_approval_rewriter_for_testing(&failing_rewriter);

    // The use call reports the failure as a plain refusal, while the consume call below passes the
    // error on.
    EXPECT_FALSE(use_scoped_approval(dir_.path(), "c", kSudo));
    auto consumed = consume_one_shot_approval(dir_.path(), "c", kSudo);
    ASSERT_FALSE(consumed.has_value());
    EXPECT_EQ(consumed.error().message, "disk full");
    EXPECT_EQ(read_text(file()), before);

    set_approval_rewriter_for_testing(nullptr);
    // The failed attempts must not have used up the approval: it works once now and is then spent.
    EXPECT_TRUE(use_scoped_approval(dir_.path(), "c", kSudo));
    EXPECT_FALSE(use_scoped_approval(dir_.path(), "c", kSudo));
}

TEST_F(Approvals, LinkedApprovalsDirectoryIsNotFollowed) {
    ScratchDir elsewhere;
    fs::create_directories(dir_ / "security");
    // Only the last directory is a link, and its target is a real, writable directory, so
    // following it would have let the grant succeed.
    fs::create_directory_symlink(elsewhere.path(), dir_ / "security/approvals");
    EXPECT_FALSE(grant_scoped_approval(dir_.path(), ApprovalScope::OneRule, "c", {}, kSudo, 600).has_value());
    EXPECT_FALSE(has_valid_approval(dir_.path(), "c", kSudo));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace tavrin::security
