// The per-session event log: numbering, the in-memory window, output chunks, replay, and
// reloading from the journal.
#include "protocol/events.hpp"

#include <thread>

#include "fixture.hpp"
#include "platform/fs.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;

class EventLog : public RuntimeTest {
protected:
    // The base SetUp must run first, because the client is registered with the runtime it creates.
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
    }
    // Appends n events with consecutive sequence numbers under one hold of the session's lock,
    // since push_event works directly on the record. The payload index starts again at 0 on each
    // call and is not the sequence.
    void push(const std::string& session, int n) {
        auto slot = rt->state().find_session(session);
        std::lock_guard lk(slot->mu);
        for (int i = 0; i < n; ++i) rt->push_event(slot->record, EventKind::RuntimeWarning, std::nullopt, {{"i", i}});
    }
    std::string owner;
};

TEST_F(EventLog, KeepsTheNewestTenThousandEvents) {
    const std::string id = make_session(*rt, owner, workspace, protocol::Persistence::Ephemeral);
    push(id, 10000);  // with session_created: 10001 events
    auto all = rt->replay_events(id, 0);
    // One event more than the window holds drops the oldest, so sequence 1 is gone and 2 is the
    // first. An ephemeral session is used because a persistent one can still replay older events
    // from its journal.
    ASSERT_EQ(all->size(), 10000u);
    EXPECT_EQ(all->front().sequence, 2u);
    EXPECT_EQ(all->back().sequence, 10001u);
    // The cursor is the newest sequence number, 10001, and not the count of events kept.
    EXPECT_EQ(rt->get_session_unchecked(id)->event_cursor, 10001u);
    EXPECT_TRUE(rt->replay_events(id, 10001)->empty());
    // The starting point is exclusive: after 9999 come 10000 and 10001.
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
    // The limit is 8192 bytes. With 8191 letters and a three-byte character, a cut at 8192 would
    // keep one byte of that character, so it is dropped whole and 8191 bytes remain. Text of
    // exactly 8192 bytes is not marked as truncated, and empty text still makes an event.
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
    // Output for an unknown session must not throw; there is no log for it to go to.
    rt->emit_stream("sess_none", std::nullopt, EventKind::Stdout, "lost");
}

TEST_F(EventLog, EventsMemoryLetGoAreReadFromTheJournalAndNumberingContinues) {
    const std::string id = make_session(*rt, owner, workspace);
    push(id, 39);
    const auto journal = data / "durable" / "events" / (id + ".jsonl");
    // The session_created event and the 39 pushed ones are already in the journal, so memory can
    // let go of them without losing any.
    ASSERT_EQ(lines_of(journal).size(), 40u);
    {
        // Memory lets go of every event; the journal has them.
        auto slot = rt->state().find_session(id);
        // The lock is held for this block alone and released before the runtime is called again
        // for the same session.
        std::lock_guard lk(slot->mu);
        slot->record.log.let_go_all(true);
    }
    auto verdict = rt->recover_session(id);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->recovery_status, protocol::RecoveryStatus::EventReplayOnly);
    EXPECT_EQ(rt->replay_events(id, 0)->size(), 40u);
    // The next number must come from the log's own count and not from what memory holds: with
    // memory emptied, the new event is still 41.
    push(id, 1);
    EXPECT_EQ(rt->replay_events(id, 40)->front().sequence, 41u);
    EXPECT_EQ(rt->get_session_unchecked(id)->resume_mode, protocol::ResumeMode::EventReplayOnly);
}

TEST_F(EventLog, ConcurrentWritersLeaveTheJournalInSequenceOrder) {
    const std::string id = make_session(*rt, owner, workspace);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            // No lock is taken here, unlike in push, so the order rests on emit_stream itself.
            for (int i = 0; i < 25; ++i) rt->emit_stream(id, std::nullopt, EventKind::Stdout, "line");
        });
    for (auto& w : writers) w.join();

    const auto lines = lines_of(data / "durable" / "events" / (id + ".jsonl"));
    // Four writers with 25 lines each, plus session_created. Line i must carry sequence i + 1,
    // which holds only if numbering an event and appending it are not split by another writer.
    ASSERT_EQ(lines.size(), 101u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto event = protocol::read_event_text(lines[i]);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->sequence, i + 1);
    }
}

// A page is the whole replay cut to its bounds, with the event texts as written alone, whether
// it starts in the journal, in memory or across both, and after the log moved or was reloaded.
TEST_F(EventLog, PagesAreTheWholeReplayCutToTheirBounds) {
    const std::string id = make_session(*rt, owner, workspace);
    {
        auto slot = rt->state().find_session(id);
        std::lock_guard lk(slot->mu);
        const auto log_owner = slot->record.log_owner(rt->state().store);
        std::vector<protocol::TavrinEvent> batch;  // one journal write
        // With session_created this makes 10301 events against a window of 10000, so sequences 1
        // to 301 are left to the journal. The data varies in length and ends in a quote and a
        // newline, which JSON escapes, so a page budget has to be measured on the text and not on
        // the data.
        for (int i = 0; i < 10300; ++i)
            batch.push_back(slot->record.log.number(
                log_owner, EventKind::Stdout, "exec_1",
                {{"data", std::string(static_cast<std::size_t>(i % 97), 'x') + "\"\n"}, {"i", i}}));
        ASSERT_TRUE(slot->record.log.publish(log_owner, std::move(batch)).has_value());
    }
    struct Bounds {
        std::optional<std::uint64_t> limit;
        std::size_t budget;
    };
    // These include a limit of zero, a budget too small for one event, and a budget likely to run
    // out before its limit of 500.
    const Bounds bounds[] = {
        {std::nullopt, SIZE_MAX}, {std::nullopt, 524288}, {0, SIZE_MAX}, {1, SIZE_MAX}, {7, 1}, {500, 60000}};
    // 300, 301 and 302 sit around the edge between journal and memory; 10301 is the newest event
    // at first, and 20000 lies past the end throughout.
    const std::uint64_t cursors[] = {0, 1, 150, 300, 301, 302, 5000, 10300, 10301, 20000};
    auto check_all = [&](const char* when) {
        auto whole = rt->replay_events(id, 0);
        ASSERT_TRUE(whole.has_value());
        // The replay must reach back to the first event, which for this many events is more than
        // the window holds.
        ASSERT_EQ(whole->size(), rt->get_session_unchecked(id)->event_cursor) << when;
        for (const auto& b : bounds) {
            for (std::uint64_t since : cursors) {
                // The expected page comes from the plain function applied to the full list, so the
                // runtime's own way of gathering a page is checked against a simple one.
                const auto want = protocol::replay_page(*whole, since, b.limit, b.budget);
                std::vector<protocol::TavrinEvent> events;
                auto page = rt->replay_page(id, since, {b.limit, b.budget}, &events);
                ASSERT_TRUE(page.has_value()) << when;
                EXPECT_EQ(page->next_since, want.next_since) << when << " since " << since;
                EXPECT_EQ(page->truncated, want.truncated) << when << " since " << since;
                ASSERT_EQ(page->items.size(), want.events.size()) << when << " since " << since;
                EXPECT_EQ(events, want.events) << when << " since " << since;
                for (std::size_t k = 0; k < want.events.size(); ++k) {
                    EXPECT_EQ(page->items[k].sequence, want.events[k].sequence);
                    ASSERT_EQ(*page->items[k].text, protocol::event_text(want.events[k])) << when;
                }
            }
        }
    };
    check_all("journal and memory");
    // The total becomes 10421, so the window now starts at 422 and the edge between journal and
    // memory is in a new place.
    push(id, 120);  // the window moves past texts already made
    check_all("after the window moved");
    {
        auto slot = rt->state().find_session(id);
        std::lock_guard lk(slot->mu);
        slot->record.log.let_go_all(true);
    }
    check_all("with nothing in memory");
    EXPECT_EQ(rt->replay_page("sess_none", 0, {}).error().kind, RuntimeError::Kind::SessionNotFoundOrNotVisible);
}

// Reading a slice of the journal passes over most lines undecoded; what it gives must still be
// what decoding every line gives: readable lines only, in sequence order, the first of a repeat.
TEST_F(EventLog, JournalSliceKeepsTheRulesOfAWholeRead) {
    // The payload has a "sequence" of its own, always 99, to catch a reader that takes the first
    // such name in the line for the event's number.
    auto event = [&](std::uint64_t sequence, const std::string& event_id) {
        protocol::TavrinEvent e;
        e.event_id = event_id;
        e.sequence = sequence;
        e.client_id = owner;
        e.session_id = "sess_slice";
        e.lane_id = "lane_1";
        e.payload = {{"sequence", 99}, {"n", sequence}};
        return protocol::event_text(e);
    };
    std::string three = event(3, "evt_3a");
    std::string payload_first = event(5, "evt_5");
    const auto at = payload_first.find(",\"payload\":");
    // Moves the payload ahead of the other members by cutting the text at the comma before it and
    // swapping the halves, so that the decoy 99 comes before the real 5.
    payload_first =
        "{" + payload_first.substr(at + 1, payload_first.size() - at - 2) + "," + payload_first.substr(1, at - 1) + "}";
    std::string escaped_key = event(6, "evt_6");
    // The escape spells the same member name in JSON, but a plain text search for it finds nothing
    // or just the payload's 99. The search includes ":6" so that it changes the outer member, and
    // 10 is the length of the quoted name.
    escaped_key.replace(escaped_key.find("\"sequence\":6"), 10, "\"sequ\\u0065nce\"");
    const std::string lines[] = {
        three,
        event(1, "evt_1"),
        "not json",
        event(2, "evt_2").substr(0, 90),  // a torn line: its sequence shows, it does not decode
        event(2, "evt_2"),
        event(3, "evt_3b"),
        event(4, "evt_4"),
        payload_first,
        escaped_key,
        std::string("{\"sequence\":7,\"x\":\"\xff\"}"),
        event(8, "evt_8").insert(1, "\"sequence\":8,"),  // a second member of one name
        event(9, "evt_9"),
    };
    // Written straight to the journal path, since the log itself would not produce repeats, torn
    // lines or numbers out of order.
    const auto path = rt->store().raw().events_path("sess_slice");
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    ASSERT_TRUE(platform::write_file_atomic(path, text, 0600).has_value());

    auto ids = [&](std::uint64_t after, std::uint64_t before) {
        std::vector<std::string> out;
        auto events = rt->store().read_journal("sess_slice", after, before);
        EXPECT_TRUE(events.has_value());
        for (const auto& e : events.value_or(std::vector<protocol::TavrinEvent>{})) out.push_back(e.event_id);
        return out;
    };
    // Sequence 1 is sorted ahead of 3, the torn 2 does not block the whole 2 after it, and evt_3b
    // loses to the earlier evt_3a. Sequence 7 is missing for its invalid UTF-8 and 8 for its
    // repeated member.
    EXPECT_EQ(ids(0, 100), (std::vector<std::string>{"evt_1", "evt_2", "evt_3a", "evt_4", "evt_5", "evt_6", "evt_9"}));
    // Both bounds are exclusive: after 2 and before 6 gives 3, 4 and 5.
    EXPECT_EQ(ids(2, 6), (std::vector<std::string>{"evt_3a", "evt_4", "evt_5"}));
    EXPECT_EQ(ids(9, 100), std::vector<std::string>{});
}

TEST_F(EventLog, RecoveryInfoWithoutEventsOrProcessIsRestartRequired) {
    auto slot = std::make_shared<SessionSlot>();
    slot->record.view.session_id = "sess_bare";
    // The map's lock lasts for this statement only, so it is free again when the recovery call
    // looks the session up.
    rt->state().sessions.lock()->emplace("sess_bare", slot);
    auto info = rt->session_recovery_info("sess_bare");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->recovery_status, protocol::RecoveryStatus::RestartRequired);
    EXPECT_EQ(info->resume_mode, protocol::ResumeMode::RestartRequired);
    EXPECT_EQ(info->last_event_cursor, 0u);
    // An unknown session gives UnknownSession here, whereas the replay calls report
    // SessionNotFoundOrNotVisible.
    EXPECT_EQ(rt->session_recovery_info("sess_none").error().kind, RuntimeError::Kind::UnknownSession);
}

}  // namespace
}  // namespace tavrin::runtime::testing
