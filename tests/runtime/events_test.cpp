// The per-session event log: numbering, the in-memory window, output chunks, replay, and
// reloading from the journal.
#include <thread>

#include "fixture.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;

class EventLog : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
    }
    void push(const std::string& session, int n) {
        auto slot = rt->state().find_session(session);
        std::lock_guard lk(slot->mu);
        for (int i = 0; i < n; ++i)
            rt->push_event(slot->record, EventKind::RuntimeWarning, std::nullopt, {{"i", i}});
    }
    std::string owner;
};

TEST_F(EventLog, KeepsTheNewestTenThousandEvents) {
    const std::string id = make_session(*rt, owner, workspace, protocol::Persistence::Ephemeral);
    push(id, 10000);  // with session_created: 10001 events
    auto all = rt->replay_events(id, 0);
    ASSERT_EQ(all->size(), 10000u);
    EXPECT_EQ(all->front().sequence, 2u);
    EXPECT_EQ(all->back().sequence, 10001u);
    EXPECT_EQ(rt->get_session_unchecked(id)->event_cursor, 10001u);
    EXPECT_TRUE(rt->replay_events(id, 10001)->empty());
    EXPECT_EQ(rt->replay_events(id, 9999)->size(), 2u);
    EXPECT_EQ(rt->replay_events("sess_none", 0).error().kind, RuntimeError::Kind::SessionNotFoundOrNotVisible);
}

TEST_F(EventLog, OutputChunksStopAtTheLimitOnACharacterBoundary) {
    const std::string id = make_session(*rt, owner, workspace, protocol::Persistence::Ephemeral);
    struct Case {
        std::string text;
        std::size_t carried;
        bool truncated;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const Case cases[] = {
        {std::string(8193, 'a'), 8192, true},
        {std::string(8192, 'a'), 8192, false},
        {std::string(8191, 'a') + euro, 8191, true},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        rt->emit_stream(id, "exec_1", EventKind::Stderr, c.text);
        const auto last = rt->replay_events(id, 0)->back();
        EXPECT_EQ(last.kind, EventKind::Stderr);
        EXPECT_EQ(last.execution_id, "exec_1");
        EXPECT_EQ(last.payload["data"].get<std::string>().size(), c.carried);
        EXPECT_EQ(last.payload["truncated"], c.truncated);
        EXPECT_EQ(last.payload["stream"], "stderr");
        EXPECT_EQ(last.payload["encoding"], "utf-8");
    }
    rt->emit_stream("sess_none", std::nullopt, EventKind::Stdout, "lost");
}

TEST_F(EventLog, JournalIsReloadedAndNumberingContinues) {
    const std::string id = make_session(*rt, owner, workspace);
    push(id, 39);
    const auto journal = data / "durable" / "events" / (id + ".jsonl");
    ASSERT_EQ(lines_of(journal).size(), 40u);
    {
        auto slot = rt->state().find_session(id);
        std::lock_guard lk(slot->mu);
        slot->record.events.clear();
    }
    auto verdict = rt->recover_session(id);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->recovery_status, protocol::RecoveryStatus::EventReplayOnly);
    EXPECT_EQ(rt->replay_events(id, 0)->size(), 40u);
    push(id, 1);
    EXPECT_EQ(rt->replay_events(id, 40)->front().sequence, 41u);
    EXPECT_EQ(rt->get_session_unchecked(id)->resume_mode, protocol::ResumeMode::EventReplayOnly);
}

TEST_F(EventLog, ConcurrentWritersLeaveTheJournalInSequenceOrder) {
    const std::string id = make_session(*rt, owner, workspace);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) rt->emit_stream(id, std::nullopt, EventKind::Stdout, "line");
        });
    for (auto& w : writers) w.join();

    const auto lines = lines_of(data / "durable" / "events" / (id + ".jsonl"));
    ASSERT_EQ(lines.size(), 101u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto event = protocol::read_event_text(lines[i]);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->sequence, i + 1);
    }
}

TEST_F(EventLog, RecoveryInfoWithoutEventsOrProcessIsRestartRequired) {
    auto slot = std::make_shared<SessionSlot>();
    slot->record.view.session_id = "sess_bare";
    rt->state().sessions.lock()->emplace("sess_bare", slot);
    auto info = rt->session_recovery_info("sess_bare");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->recovery_status, protocol::RecoveryStatus::RestartRequired);
    EXPECT_EQ(info->resume_mode, protocol::ResumeMode::RestartRequired);
    EXPECT_EQ(info->last_event_cursor, 0u);
    EXPECT_EQ(rt->session_recovery_info("sess_none").error().kind, RuntimeError::Kind::UnknownSession);
}

}  // namespace
}  // namespace tavrin::runtime::testing
