// A session's log: what is shown, when, and in which order, and the fate of held events and of
// batches the journal refuses.
#include "runtime/session_log.hpp"

#include "fixture.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;
using protocol::TavrinEvent;

class SessionLogTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
        id = make_session(*rt, owner, workspace);
        slot = rt->state().find_session(id);
        ASSERT_TRUE(slot);
    }
    std::filesystem::path journal() const { return data / "durable" / "events" / (id + ".jsonl"); }
    // The journal's path taken by a directory: every append fails until it is given back.
    void break_journal() {
        rt->state().store.close_journal(id);
        std::filesystem::remove(journal());
        std::filesystem::create_directory(journal());
    }
    void mend_journal() { std::filesystem::remove(journal()); }
    std::vector<std::uint64_t> shown_sequences() {
        std::vector<std::uint64_t> out;
        const auto events = rt->replay_events(id, 0);  // the range of a loop over *f() would outlive f()'s result
        for (const auto& e : *events) out.push_back(e.sequence);
        return out;
    }
    TavrinEvent number(SessionRecord& s, int i) {
        return s.log.number(s.log_owner(rt->state().store), EventKind::RuntimeWarning, std::nullopt, {{"i", i}});
    }

    std::string owner;
    std::string id;
    std::shared_ptr<SessionSlot> slot;
};

// A refused batch takes the events held before it down with it, shows nothing, and leaves its
// numbers unused: the next batch is numbered after them.
TEST_F(SessionLogTest, ARefusedBatchIsDroppedWithWhatWasHeldAndItsNumbersAreNotReused) {
    break_journal();
    {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        s.log.hold(number(s, 1));  // sequence 2, after session_created
        std::vector<TavrinEvent> batch;
        batch.push_back(number(s, 2));
        batch.push_back(number(s, 3));
        EXPECT_FALSE(s.log.publish(s.log_owner(rt->state().store), std::move(batch)).has_value());
        EXPECT_FALSE(s.log.holds_events());
        EXPECT_EQ(s.log.last_numbered(), 4u);
    }
    EXPECT_EQ(shown_sequences(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(rt->get_session_unchecked(id)->event_cursor, 1u);

    mend_journal();
    {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        s.log.hold(number(s, 4));
        std::vector<TavrinEvent> batch;
        batch.push_back(number(s, 5));
        ASSERT_TRUE(s.log.publish(s.log_owner(rt->state().store), std::move(batch)).has_value());
    }
    EXPECT_EQ(shown_sequences(), (std::vector<std::uint64_t>{1, 5, 6}));
    EXPECT_EQ(rt->get_session_unchecked(id)->event_cursor, 6u);
    const auto lines = lines_of(journal());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(protocol::read_event_text(lines[0])->sequence, 5u);
}

// Batches begun one after the other are shown in the order they were numbered, each one's
// change to the session made only when it is shown, whichever is finished first.
TEST_F(SessionLogTest, BatchesAreShownInNumberingOrderWhicheverIsFinishedFirst) {
    std::vector<int> changes;
    std::shared_ptr<SessionLog::Publication> first;
    std::shared_ptr<SessionLog::Publication> second;
    {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        const auto log_owner = s.log_owner(rt->state().store);
        std::vector<TavrinEvent> a;
        a.push_back(number(s, 1));
        first = s.log.begin_publish(log_owner, std::move(a), [&](protocol::SessionV1&) { changes.push_back(1); });
        std::vector<TavrinEvent> b;
        b.push_back(number(s, 2));
        b.push_back(number(s, 3));
        second = s.log.begin_publish(log_owner, std::move(b), [&](protocol::SessionV1& view) {
            changes.push_back(static_cast<int>(view.event_cursor));
        });
    }
    EXPECT_EQ(shown_sequences(), (std::vector<std::uint64_t>{1}));  // nothing before its sync is over
    ASSERT_TRUE(slot->record.log.finish_publish(slot->mu, *second).has_value());
    EXPECT_EQ(shown_sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(changes, (std::vector<int>{1, 4}));
    ASSERT_TRUE(slot->record.log.finish_publish(slot->mu, *first).has_value());
    EXPECT_EQ(changes, (std::vector<int>{1, 4}));  // run once
}

TEST_F(SessionLogTest, NumberingResumesAboveWhatWasHandedOutAndNeverGoesBack) {
    std::lock_guard lk(slot->mu);
    SessionLog& log = slot->record.log;
    ASSERT_EQ(log.last_numbered(), 1u);
    const std::uint64_t cases[][2] = {{0, 1}, {1, 1}, {40, 40}, {7, 40}};
    for (const auto& c : cases) {
        log.resume_numbering_at(c[0]);
        EXPECT_EQ(log.last_numbered(), c[1]) << "resumed at " << c[0];
    }
    EXPECT_EQ(number(slot->record, 0).sequence, 41u);
}

}  // namespace
}  // namespace tavrin::runtime::testing
