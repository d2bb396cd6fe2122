// Checkpoints: who may take them, what they record, and who may resume from them.
#include <unistd.h>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "protocol/checkpoint.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets an owner, a second client without any grant, and one session with no execution.
// Tests that need a live process plant one themselves.
class Checkpoints : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
        other = register_client(*rt, "other");
        session = make_session(*rt, owner, workspace);
    }
    // Reads the audit file afresh on each call, one JSON object per line, so a test sees the
    // entries added since its last look.
    std::vector<std::string> audit_lines() { return lines_of(data / "security" / "audit" / "security-audit.jsonl"); }

    std::string owner;
    std::string other;
    std::string session;
};

TEST_F(Checkpoints, OwnerCheckpointIsRecordedEverywhere) {
    auto cp = rt->checkpoint(owner, session);
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->checkpoint_id.rfind("chk_", 0), 0u);
    EXPECT_EQ(cp->continuation_summary, "execution checkpoint");
    EXPECT_EQ(cp->client_id, owner);
    EXPECT_EQ(cp->correlation_id, "corr_test");
    // With no execution there is no process to attach to, which is why the resume mode just below
    // is replay only.
    EXPECT_FALSE(cp->execution_id.has_value());
    EXPECT_EQ(cp->resume_mode, protocol::ResumeMode::EventReplayOnly);
    // With no live terminal entry, the size comes from the session itself. The extra parentheses
    // keep the macro from splitting the braces at their commas.
    EXPECT_EQ(cp->terminal_state, (protocol::TerminalCheckpoint{120, 40, protocol::TerminalMode::Auto}));
    EXPECT_TRUE(fs::exists(data / "durable" / "checkpoints" / (cp->checkpoint_id + ".json")));
    EXPECT_EQ(kinds_of(*rt, session).back(), protocol::EventKind::CheckpointCreated);
    EXPECT_EQ(rt->metrics().checkpoints(), 1u);

    // Resuming returns the cursor saved in the checkpoint, from which the client can go on
    // replaying.
    auto resumed = rt->resume_for_client(cp->checkpoint_id, owner);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->event_cursor, cp->last_event_cursor);
    EXPECT_EQ(resumed->message, "Event replay available; native PTY reattach is not claimed after restart");
    EXPECT_EQ(rt->resume_for_client("chk_missing", owner).error().kind, RuntimeError::Kind::UnknownCheckpoint);
}

TEST_F(Checkpoints, CreatingOneNeedsTheCreateCheckpointPermission) {
    // Without a grant the refusal is a plain denial that names the action, not the not-visible
    // answer that a stranger's read gets.
    auto refused = rt->checkpoint(other, session);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RuntimeError::Kind::AuthorizationDenied);
    EXPECT_EQ(refused.error().action, "createcheckpoint");

    protocol::GrantSessionAccessRequest controller{owner,
                                                   session,
                                                   protocol::ClientPrincipal::client_id(other),
                                                   protocol::SessionRole::Controller,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   "g"};
    ASSERT_TRUE(rt->grant_session_access(controller).has_value());
    auto cp = rt->checkpoint(other, session);
    ASSERT_TRUE(cp.has_value());
    // The checkpoint is bound to the client that took it, not to the session's owner.
    EXPECT_EQ(cp->client_id, other);
}

TEST_F(Checkpoints, AnotherClientCannotResumeBeforeOrAfterRestart) {
    const auto cp = *rt->checkpoint(owner, session);
    const fs::path file = data / "durable" / "checkpoints" / (cp.checkpoint_id + ".json");

    // Round 0 asks the running daemon, round 1 a restarted one that knows the checkpoint only from
    // disk. The client registers again after the restart, and its current id is the one expected
    // in the audit line.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            restart();
            other = register_client(*rt, "other");
        }
        auto refused = rt->resume_for_client(cp.checkpoint_id, other);
        ASSERT_FALSE(refused.has_value()) << round;
        EXPECT_EQ(refused.error().kind, RuntimeError::Kind::CheckpointIntegrity);
        EXPECT_EQ(refused.error().text, "checkpoint client binding mismatch");

        const auto lines = audit_lines();
        // Each refusal adds exactly one line and the log outlives the restart: 1 line after round
        // 0, 2 after round 1.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(round + 1));
        const auto line = nlohmann::json::parse(lines.back());
        EXPECT_EQ(line["event"], "checkpoint_integrity_failed");
        EXPECT_EQ(line["rule_ids"], nlohmann::json::array({"checkpoint.cross_client"}));
        EXPECT_EQ(line["result"], "Deny");
        EXPECT_EQ(line["actor_client_id"], other);
        EXPECT_EQ(line["evidence"], nlohmann::json::array({"denial:checkpoint client binding mismatch"}));
        // A refused client must not cost the owner the checkpoint; the last line of the test still
        // resumes from it.
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_TRUE(rt->resume_for_client(cp.checkpoint_id, owner).has_value());
}

TEST_F(Checkpoints, ALiveWorkerLinkAndVerifiedProcessGiveNativeAttach) {
    // Accepts each control message and drops it, which is enough for the session to count as
    // linked to a worker.
    struct NullSender : ControlSender {
        Result<void> try_send(ControlKind) override { return {}; }
    };
    protocol::ProcessIdentity self;
    // The test's own process serves as the child: it is certainly running, and its pid and
    // executable path are real, so the identity check can succeed.
    self.pid = static_cast<std::uint32_t>(::getpid());
    self.executable = *platform::process_executable(::getpid());
    {
        ExecutionRecord e;
        e.handle.execution_id = "exec_live";
        e.handle.session_id = session;
        e.process_identity = self;
        // The lock lasts only for this statement, so it is free again before checkpoint needs the
        // table.
        rt->state().executions.lock()->emplace("exec_live", e);
        SessionRuntime entry;
        entry.session_id = session;
        entry.control = std::make_shared<NullSender>();
        // Differs from the session's 120 by 40, so the 80 checked below proves that the live
        // entry's size was recorded.
        entry.cols = 80;
        entry.rows = 24;
        rt->state().session_runtimes.lock()->emplace(session, std::move(entry));
    }
    auto cp = rt->checkpoint(owner, session);
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->execution_id, "exec_live");
    EXPECT_EQ(cp->resume_mode, protocol::ResumeMode::NativeAttach);
    EXPECT_EQ(cp->terminal_state->cols, 80);

    // Only the link goes; the execution and its process remain. The mode is worked out anew on
    // resume, so the NativeAttach stored in the checkpoint is not simply repeated.
    rt->state().session_runtimes.lock()->erase(session);
    EXPECT_EQ(rt->resume_for_client(cp->checkpoint_id, owner)->resume_mode, protocol::ResumeMode::EventReplayOnly);
}

}  // namespace
}  // namespace tavrin::runtime::testing
