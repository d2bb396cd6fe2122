/*
 * Feeds batches of events to an EventConsumer and compares the accepted ids, the duplicate count
 * and the gap flag of each ingest call with a table. One consumer lives through a whole script, so
 * later batches meet the cursor and the remembered ids that earlier ones left behind. The cursor,
 * the gap flag and the duplicate total are checked once more on the consumer after its last batch.
 */
#include "client/events.hpp"

namespace tavrin::client {
namespace {

protocol::TavrinEvent ev(std::uint64_t sequence, std::string id) {
    protocol::TavrinEvent e;
    e.sequence = sequence;
    e.event_id = std::move(id);
    return e;
}

// The last three fields are what one ingest call must return by itself, not running totals.
struct Batch {
    std::vector<std::pair<std::uint64_t, std::string>> events;
    std::vector<std::string> accepted;
    std::size_t duplicates;
    bool gap;
};

struct Script {
    const char* name;
    // With a window of 2, ids a, b, c leave b and c remembered. So a at sequence 4 is accepted
    // again, while c at 5 still counts as a duplicate and the cursor stays at 4.
    std::size_t window;
    std::vector<Batch> batches;
    std::uint64_t cursor;
    // Stays true once a batch had a gap: the second script ends with sequence 10 directly after 9
    // and still expects true here.
    bool gap;
};

TEST(EventConsumer, IngestScripts) {
    // In the out-of-order script, 3 after 1 raises the gap and moves the cursor to 3, so 2 is then
    // dropped without being counted.
    const Script scripts[] = {
        {"in order", 4096, {{{{1, "a"}, {2, "b"}, {3, "c"}}, {"a", "b", "c"}, 0, false}}, 3, false},
        {"first event may start anywhere, a later jump is a gap",
         4096,
         {{{{5, "e"}, {6, "f"}}, {"e", "f"}, 0, false}, {{{9, "i"}}, {"i"}, 0, true}, {{{10, "j"}}, {"j"}, 0, false}},
         10,
         true},
        {"a replay of the same page",
         4096,
         {{{{1, "a"}, {2, "b"}}, {"a", "b"}, 0, false}, {{{1, "a"}, {2, "b"}}, {}, 2, false}},
         2,
         false},
        {"new id at or below the cursor is dropped uncounted",
         4096,
         {{{{1, "a"}, {2, "b"}}, {"a", "b"}, 0, false}, {{{2, "x"}, {1, "y"}}, {}, 0, false}},
         2,
         false},
        {"seen id above the cursor counts, keeps the cursor, still flags a skip",
         4096,
         {{{{1, "a"}}, {"a"}, 0, false}, {{{5, "a"}}, {}, 1, true}},
         1,
         true},
        {"out of order within one call", 4096, {{{{1, "a"}, {3, "c"}, {2, "b"}}, {"a", "c"}, 0, true}}, 3, true},
        {"window forgets the oldest id",
         2,
         {{{{1, "a"}, {2, "b"}, {3, "c"}}, {"a", "b", "c"}, 0, false}, {{{4, "a"}, {5, "c"}}, {"a"}, 1, false}},
         4,
         false},
        {"sequence zero is never accepted", 4096, {{{{0, "z"}}, {}, 0, false}}, 0, false},
        {"empty batch", 4096, {{{}, {}, 0, false}}, 0, false},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        EventConsumer consumer(s.window);
        std::size_t total = 0;
        for (const auto& b : s.batches) {
            std::vector<protocol::TavrinEvent> events;
            for (const auto& [seq, id] : b.events) events.push_back(ev(seq, id));
            const IngestOutcome out = consumer.ingest(std::move(events));
            std::vector<std::string> ids;
            for (const auto& e : out.accepted) ids.push_back(e.event_id);
            EXPECT_EQ(ids, b.accepted);
            EXPECT_EQ(out.duplicates, b.duplicates);
            EXPECT_EQ(out.gap_detected, b.gap);
            total += b.duplicates;
        }
        EXPECT_EQ(consumer.cursor(), s.cursor);
        EXPECT_EQ(consumer.gap_detected(), s.gap);
        EXPECT_EQ(consumer.duplicates(), total);
    }
}

}  // namespace
}  // namespace tavrin::client
