// Token usage and facts reports, the activity listing, and the protection operations.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "protocol/reports.hpp"
#include "protocol/tokens.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;

// Runs token, presence, listing and force-close calls against a real in-process runtime that holds
// one client and one open session. Requests go through the runtime's public calls, and the results
// are checked in the reply, the shared state, the stored session or the newest replayed event.
// Where a test needs a condition that no call here produces, such as a recovery verdict or a
// running execution, it writes it into the runtime's state under the matching lock and then makes
// the call.
class Facts : public RuntimeTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because it creates the runtime and the workspace used
        // below.
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
        session = make_session(*rt, owner, workspace);
    }
    // Addresses the fixture's own session and leaves the idempotency key unset; tests overwrite
    // single fields to act as another client or on another session.
    protocol::ReportTokenUsageRequest usage(std::uint64_t in, std::uint64_t out) {
        protocol::ReportTokenUsageRequest r;
        r.client_id = owner;
        r.session_id = session;
        r.input_tokens = in;
        r.output_tokens = out;
        return r;
    }
    std::string owner;
    std::string session;
};

TEST_F(Facts, UsageReportsAddUpAndLeaveAnEventEachTime) {
    auto r = usage(10, 5);
    r.idempotency_key = "same";
    auto meter = rt->report_token_usage(r);
    ASSERT_TRUE(meter.has_value());
    EXPECT_EQ(meter->reported.input_tokens, 10u);
    EXPECT_EQ(meter->source, protocol::TokenSource::Reported);
    // The replay result is a temporary, so the event is copied out of it here; a reference would
    // dangle after this statement.
    auto last = rt->replay_events(session, 0)->back();
    EXPECT_EQ(last.kind, EventKind::ResourceUpdate);
    EXPECT_EQ(last.payload["total_tokens"], 15);
    EXPECT_EQ(last.payload["kind"], "token_usage_reported");

    meter = rt->report_token_usage(r);  // a repeated key is counted again
    EXPECT_EQ(meter->reported.input_tokens, 20u);
    // Reads the session back from the store, so a sum kept only in memory would fail here.
    EXPECT_EQ((*rt->store().raw().load_session(session))->token_meter.reported.input_tokens, 20u);

    // This client is registered but does not own the session, so the refusal is about rights and
    // not about an unknown client.
    r.client_id = register_client(*rt, "stranger");
    EXPECT_EQ(rt->report_token_usage(r).error().kind, RuntimeError::Kind::AuthorizationDenied);
}

TEST_F(Facts, FactsReportUpdatesPresenceAndClearsAStaleVerdict) {
    // The verdict sits in two places, this map and the session's record, and both are seeded so
    // that a report clearing just one of them is caught.
    rt->state().recovery.lock()->emplace(
        session, protocol::SessionRecoveryInfo{session, protocol::RecoveryStatus::ProcessExited,
                                               protocol::ResumeMode::EventReplayOnly, std::nullopt, 1, std::nullopt});
    {
        auto slot = rt->state().find_session(session);
        std::lock_guard lk(slot->mu);
        slot->record.view.recovery_status = protocol::RecoveryStatus::ProcessExited;
        slot->record.view.resume_mode = protocol::ResumeMode::EventReplayOnly;
    }
    protocol::ReportSessionFactsRequest facts;
    facts.client_id = owner;
    facts.session_id = session;
    // Surrounding spaces survive in a name that has other characters, while the all-blank branch
    // below comes back as absent.
    facts.display_name = " codex ";
    facts.branch = "   ";
    auto presence = rt->report_session_facts(facts);
    ASSERT_TRUE(presence.has_value());
    EXPECT_TRUE(presence->connected);
    EXPECT_EQ(presence->display_name, " codex ");
    EXPECT_FALSE(presence->branch.has_value());
    EXPECT_FALSE(presence->recovery_status.has_value());
    EXPECT_TRUE(rt->state().recovery.lock()->empty());
    auto view = rt->get_session(owner, session);
    EXPECT_FALSE(view->resume_mode.has_value());
    EXPECT_TRUE(view->last_seen_at.has_value());
    EXPECT_EQ(rt->replay_events(session, 0)->back().payload["total_tokens"], 0);
}

TEST_F(Facts, ActivityListsOpenSessionsLiveFirstThenByTokens) {
    const std::string big = make_session(*rt, owner, workspace);
    const std::string closed = make_session(*rt, owner, workspace);
    ASSERT_TRUE(rt->close_session(owner, closed).has_value());
    // The totals are 100 + 200 = 300 for `big` and 50 + 50 = 100 for `session`, so `big` leads
    // while neither is live.
    auto r = usage(100, 200);
    r.session_id = big;
    ASSERT_TRUE(rt->report_token_usage(r).has_value());
    r = usage(50, 50);
    ASSERT_TRUE(rt->report_token_usage(r).has_value());

    auto rows = rt->list_agent_activity();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].session_id, big);
    EXPECT_EQ(rows[0].token_total, 300u);
    EXPECT_EQ(rows[0].client_name, "owner");

    // An empty runtime entry is enough to count as live, and that outranks the token totals: 100
    // now sorts before 300.
    rt->state().session_runtimes.lock()->emplace(session, SessionRuntime{});
    rows = rt->list_agent_activity();
    EXPECT_EQ(rows[0].session_id, session);
    EXPECT_TRUE(rows[0].live);
    EXPECT_FALSE(rows[0].has_pty);
}

TEST_F(Facts, ProtectionListsEverySessionAndForceCloseKillsEachGroupOnce) {
    // Parent and child both set the child's group, so it exists whichever of them runs first after
    // the fork.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    // Wait until the child runs sleep, so that its identity names it.
    for (int i = 0; i < 200; ++i) {
        auto exe = platform::process_executable(child);
        if (exe && exe->ends_with("sleep")) break;
        ::usleep(5000);
    }
    protocol::ProcessIdentity identity;
    identity.pid = static_cast<std::uint32_t>(child);
    identity.process_group_id = static_cast<std::uint32_t>(child);
    identity.executable = *platform::process_executable(child);
    identity.start_time = static_cast<std::uint64_t>(*platform::process_start_time_secs(child));
    {
        auto executions = rt->state().executions.lock();
        // Both records carry one identity, so the force close meets the same process group twice.
        for (const char* id : {"exec_a", "exec_b"}) {
            ExecutionRecord e;
            e.handle.execution_id = id;
            e.handle.session_id = session;
            e.handle.state = protocol::ExecutionState::Running;
            e.process_identity = identity;
            executions->emplace(id, e);
        }
    }

    auto rows = rt->list_all_sessions_for_protect();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["client_name"], "owner");
    EXPECT_EQ(rows[0]["has_pty"], false);
    EXPECT_EQ(rows[0]["live"], false);
    // Null even though two executions are marked Running: the listing does not take the active
    // execution from those records.
    EXPECT_TRUE(rows[0]["active_execution_id"].is_null());
    EXPECT_EQ(rows[0]["terminal_mode"], "auto");
    EXPECT_EQ(rows[0]["token_source"], "none");
    EXPECT_EQ(rows[0]["connected"], false);

    ASSERT_TRUE(rt->protect_force_close_session(session).has_value());
    int status = 0;
    // The test is the parent, so it collects the exit status. A sleep that was not killed would
    // exit normally and fail the next check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(rt->state().executions.lock()->at("exec_a").state(), protocol::ExecutionState::Failed);
    auto last = rt->replay_events(session, 0)->back();
    EXPECT_EQ(last.kind, EventKind::SessionClosed);
    EXPECT_EQ(last.payload["reason"], "protect_surge");
    EXPECT_EQ(rt->protect_force_close_session("sess_none").error().kind, RuntimeError::Kind::UnknownSession);
}

}  // namespace
}  // namespace tavrin::runtime::testing
