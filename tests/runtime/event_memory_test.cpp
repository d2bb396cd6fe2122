// What the sessions' logs keep in memory: each event as its text, within one budget for every
// session, the oldest of sessions whose journal has them leaving first.
#include "runtime/event_memory.hpp"

#include <cstdlib>

#include "fixture.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;

std::string text_of(std::uint64_t sequence, std::size_t size) {
    return std::string(size, static_cast<char>('a' + sequence % 26)) + std::to_string(sequence);
}

TEST(KeptEvents, AnEventCostsItsTextAndAnEntryAndIsCountedUntilItLeaves) {
    EventMemory memory(std::size_t{64} << 20);
    {
        KeptEvents kept;
        kept.use_memory(&memory);
        std::size_t text = 0;
        for (std::uint64_t s = 1; s <= 3000; ++s) {
            // One text longer than a run of pages, among short ones.
            const std::string t = text_of(s, s == 1500 ? (std::size_t{3} << 20) : 900 + s % 7);
            ASSERT_TRUE(kept.push(s, t));
            text += t.size();
        }
        // Close to the texts: the room around them is a few pages and the first small blocks.
        EXPECT_GE(kept.bytes(), text + 3000 * KeptEvents::kEntryBytes);
        EXPECT_LE(kept.bytes(), text + text / 2 + 3000 * KeptEvents::kEntryBytes + (std::size_t{256} << 10));
        EXPECT_EQ(memory.kept(), kept.bytes());
        EXPECT_EQ(kept.text(9), text_of(10, 900 + 10 % 7));
        EXPECT_EQ(kept.text(1499).size(), (std::size_t{3} << 20) + 4);
        EXPECT_EQ(kept.after(1500), 1500u);
        EXPECT_EQ(kept.after(0), 0u);
        EXPECT_EQ(kept.after(3000), 3000u);

        kept.drop_front(1600);
        EXPECT_EQ(kept.size(), 1400u);
        EXPECT_EQ(kept.sequence(0), 1601u);
        EXPECT_EQ(kept.text(0), text_of(1601, 900 + 1601 % 7));
        EXPECT_EQ(memory.kept(), kept.bytes());

        KeptEvents moved = std::move(kept);
        EXPECT_EQ(memory.kept(), moved.bytes());
        EXPECT_EQ(moved.text(1399), text_of(3000, 900 + 3000 % 7));
        ASSERT_TRUE(moved.push(3001, "x"));
        EXPECT_EQ(memory.kept(), moved.bytes());
    }
    EXPECT_EQ(memory.kept(), 0u);

    // A log of a few short events costs a small block, not a page run.
    KeptEvents small;
    small.use_memory(&memory);
    for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(small.push(s, text_of(s, 300)));
    EXPECT_LE(small.bytes(), (std::size_t{2} << 10) + 3 * KeptEvents::kEntryBytes);
    EXPECT_EQ(memory.kept(), small.bytes());
    small.drop_front(3);
    EXPECT_EQ(memory.kept(), 0u);
}

// A runtime whose logs share a budget of 1 MiB.
class SmallBudget : public RuntimeTest {
protected:
    void SetUp() override {
        ::setenv("TAVRIN_EVENT_MEMORY_MIB", "1", 1);
        RuntimeTest::SetUp();
        ::unsetenv("TAVRIN_EVENT_MEMORY_MIB");
        owner = register_client(*rt, "owner");
    }
    // Output of `count` chunks of about 4 KiB, one publish each.
    void print(const std::string& session_id, int count) {
        for (int i = 0; i < count; ++i)
            rt->emit_stream(session_id, "exec_1", EventKind::Stdout, text_of(static_cast<std::uint64_t>(i), 4000));
    }
    std::size_t kept(const std::string& session_id) {
        auto slot = rt->state().find_session(session_id);
        std::lock_guard lk(slot->mu);
        return slot->record.log.kept().bytes();
    }
    EventPage first_page(const std::string& session_id) {
        auto page = rt->replay_page(session_id, 0, {std::nullopt, SIZE_MAX});
        EXPECT_TRUE(page.has_value());
        return page.value_or(EventPage{});
    }
    std::string owner;
};

TEST_F(SmallBudget, JournaledSessionsLetGoFirstAndOneKeptInMemoryKeepsItsShare) {
    EventMemory& memory = rt->state().event_memory;
    ASSERT_EQ(memory.budget(), std::size_t{1} << 20);
    const std::string journaled = make_session(*rt, owner, workspace, protocol::Persistence::Persistent);
    const std::string in_memory = make_session(*rt, owner, workspace, protocol::Persistence::UntilClientDisconnect);

    print(journaled, 300);  // about 1.2 MB
    EXPECT_LE(memory.kept(), memory.budget());
    print(in_memory, 100);
    // The journaled session made room; the other keeps everything.
    EXPECT_LE(memory.kept(), memory.budget());
    EXPECT_EQ(first_page(in_memory).items.size(), 101u);
    EXPECT_FALSE(first_page(in_memory).truncated);
    EXPECT_LT(kept(journaled), std::size_t{1} << 20);
    auto whole = rt->replay_events(journaled, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 301u);  // session_created and the output, from the journal

    print(in_memory, 400);
    EXPECT_LE(memory.kept(), memory.budget());
    EXPECT_EQ(kept(journaled), 0u);
    const EventPage page = first_page(in_memory);
    EXPECT_TRUE(page.truncated);  // what it let go is gone
    ASSERT_FALSE(page.items.empty());
    EXPECT_GT(page.items.front().sequence, 1u);
    EXPECT_EQ(page.items.back().sequence, 501u);
    // At least its share (what fits under the low water, to within one event) once relief ran.
    EXPECT_LE(kept(in_memory), memory.budget());
    EXPECT_GE(kept(in_memory), memory.low_water() - (4000 + 512));
}

// The meter of a session that nothing has measured is estimated from its newest events, whether
// memory still keeps them or only the journal has them; a replay of what memory let go leaves
// nothing behind in memory.
TEST_F(RuntimeTest, TheMeterIsEstimatedFromTheNewestEventsWhereverTheyAre) {
    const std::string owner = register_client(*rt, "owner");
    std::vector<std::string> ids;
    for (int n = 0; n < 2; ++n) {
        ids.push_back(make_session(*rt, owner, workspace));
        auto slot = rt->state().find_session(ids.back());
        std::lock_guard lk(slot->mu);
        const auto log_owner = slot->record.log_owner(rt->state().store);
        std::vector<protocol::TavrinEvent> batch;
        for (int i = 0; i < 10500; ++i) {
            const EventKind kind = i % 5 == 0 ? EventKind::InputWritten : EventKind::Stdout;
            batch.push_back(slot->record.log.number(log_owner, kind, "exec_1",
                                                    {{"data", std::string(static_cast<std::size_t>(i % 61), 'x')}}));
        }
        ASSERT_TRUE(slot->record.log.publish(log_owner, std::move(batch)).has_value());
    }
    {
        auto slot = rt->state().find_session(ids[1]);
        std::lock_guard lk(slot->mu);
        slot->record.log.let_go_all(true);
    }
    ASSERT_TRUE(rt->replay_page(ids[1], 0, {}).has_value());
    {
        auto slot = rt->state().find_session(ids[1]);
        std::lock_guard lk(slot->mu);
        EXPECT_TRUE(slot->record.log.kept().empty());
    }
    auto kept = rt->get_session(owner, ids[0]);
    auto let_go = rt->get_session(owner, ids[1]);
    ASSERT_TRUE(kept && let_go);
    EXPECT_GT(kept->token_meter.estimated_output_bytes, 0u);
    EXPECT_GT(kept->token_meter.estimated_input_bytes, 0u);
    EXPECT_EQ(let_go->token_meter.estimated_output_bytes, kept->token_meter.estimated_output_bytes);
    EXPECT_EQ(let_go->token_meter.estimated_input_bytes, kept->token_meter.estimated_input_bytes);
}

}  // namespace
}  // namespace tavrin::runtime::testing
