/*
 * Checks the journal index against the store by writing journal text to disk and paging through it
 * twice, once with the store's plain visit and once through the index, expecting the same events
 * on each page. Both sides are wrapped as a Reader, so one comparison loop serves an index over a
 * written file and one fed by appends. Other tests bound the bytes a deep page may read, using the
 * process's own read counter, and cover the backward visit: its order, its early stop and what it
 * leaves in quarantine.
 */
#include "runtime/durable/journal_index.hpp"

#include <fstream>

#include "runtime/store_access.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;

namespace {

protocol::TavrinEvent make_event(std::uint64_t sequence, std::size_t payload_bytes = 16,
                                 const std::string& marker = "") {
    return session_event(sequence, protocol::EventKind::Stdout, {{"data", std::string(payload_bytes, 'y')}}, marker);
}

std::string line_of(std::uint64_t sequence, std::size_t payload_bytes = 16, const std::string& marker = "") {
    return protocol::journal_line(make_event(sequence, payload_bytes, marker));
}

// The rchar counter grows with bytes returned by read calls even when the page cache serves them,
// so differences between two calls don't depend on whether the journal is cached. The result is 0
// if the file or the key is missing.
std::uint64_t bytes_read_so_far() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A page reader: at most `count` events after `after` and below `before`; the events' ids.
using Reader = std::function<std::vector<std::string>(std::uint64_t after, std::uint64_t before, std::size_t count)>;

// Turns a visit function into a Reader that collects "id@sequence" strings. The sequence is kept
// in the string because expect_same_pages takes its next starting point from there.
Reader reader_of(const std::function<DurableResult<void>(std::uint64_t, std::uint64_t,
                                                         const std::function<bool(protocol::TavrinEvent&&)>&)>& visit) {
    return [visit](std::uint64_t after, std::uint64_t before, std::size_t count) {
        std::vector<std::string> ids;
        auto ok = visit(after, before, [&](protocol::TavrinEvent&& e) {
            // The stop comes on the first event beyond the page, before it is stored, so a visit
            // may decode one event more than it returns.
            if (ids.size() == count) return false;
            ids.push_back(e.event_id + "@" + std::to_string(e.sequence));
            return true;
        });
        EXPECT_TRUE(ok) << ok.error().message();
        return ids;
    };
}

// Pages through the journal with both readers, page by page, as replay pages.
void expect_same_pages(const Reader& expected, const Reader& actual, std::uint64_t after, std::uint64_t before,
                       std::size_t page, const std::string& what) {
    // The cap ends the loop if a reader never moves forward. A page must hold at least 1 event,
    // since a full page is assumed to have a last entry. With 400 events and pages of 37, ten full
    // pages are followed by one of 30, which is short and ends the walk.
    for (int round = 0; round < 10000; ++round) {
        const auto want = expected(after, before, page);
        const auto got = actual(after, before, page);
        ASSERT_EQ(got, want) << what << ": page after " << after;
        if (want.size() < page) return;
        // The search runs from the right so that an '@' inside an event id would not be taken for
        // the separator.
        after = std::stoull(want.back().substr(want.back().rfind('@') + 1));
    }
}

class JournalIndexTest : public StoreTest {
protected:
    // Replaces the journal unless append is set. Binary mode keeps carriage returns and invalid
    // bytes exactly as given.
    void write(const std::string& text, bool append = false) const {
        std::ofstream out(journal(), append ? std::ios::app | std::ios::binary : std::ios::binary);
        out << text;
    }
    Reader plain() const {
        return reader_of([this](std::uint64_t a, std::uint64_t b, const auto& v) {
            return store_->visit_journal("sess.1", a, b, v);
        });
    }
    // The reader holds a reference, so the index must outlive it.
    static Reader indexed(JournalIndex& index) {
        return reader_of(
            [&index](std::uint64_t a, std::uint64_t b, const auto& v) { return index.visit("sess.1", a, b, v); });
    }
};

TEST_F(JournalIndexTest, AnswersAsTheStoreDoesForEveryShapeOfJournal) {
    std::string long_in_order;
    for (std::uint64_t s = 1; s <= 400; ++s) long_in_order += line_of(s, 8000);
    std::string with_gaps;
    // Each multiple of 7 is followed by a jump of 5: 6, 7, 12, 13, 14, 19. Bounds can therefore
    // fall on sequences that don't exist.
    for (std::uint64_t s = 1; s <= 600; s += (s % 7 == 0 ? 5 : 1)) with_gaps += line_of(s, 6000);
    const std::string escaped_key =
        R"({"protocol_version":"tavrin.execution.v1","event_id":"evt_esc","sequ\u0065nce":4,)"
        R"("timestamp":"2025-01-02T03:04:05.12Z","client_id":"cli_1","correlation_id":"corr_1",)"
        R"("session_id":"sess.1","lane_id":"lane_1","kind":"stdout","payload":{}})"
        "\n";

    const std::pair<std::string, std::string> journals[] = {
        {"long, in order", long_in_order},
        {"sequences with gaps", with_gaps},
        {"out of order and repeated",
         line_of(3) + line_of(1) + line_of(2, 16, "a") + line_of(2, 16, "b") + line_of(5) + line_of(4)},
        {"a repeat far behind", long_in_order + line_of(7, 16, "again")},
        {"damaged, blank and CRLF lines", line_of(1) + "{\"sequence\":2,\"event_id\":\n" + "   \n" +
                                              line_of(3).insert(line_of(3).size() - 1, "\r") + line_of(5) + "\n" +
                                              line_of(6)},
        {"an unreadable line whose sequence shows",
         line_of(1) + line_of(2) + "{\"x\":1,\"sequence\":3,\"y\":\xff}\n" + line_of(3, 16, "good") + line_of(4)},
        {"a sequence only decoding finds", line_of(1) + line_of(2) + line_of(3) + escaped_key + line_of(5)},
        {"a torn last line", long_in_order + line_of(401).substr(0, 50)},
    };
    for (const auto& [what, text] : journals) {
        write(text);
        for (bool follow : {false, true}) {
            // A fresh index for each mode starts with no knowledge of the previous text, while the
            // six walks below share it, so later ones run on what earlier ones taught it.
            JournalIndex index(store(), follow);
            const Reader mine = indexed(index);
            expect_same_pages(plain(), mine, 0, UINT64_MAX, 37, what);
            expect_same_pages(plain(), mine, 380, UINT64_MAX, 1, what);
            // Both bounds are exclusive: this walk covers sequences 1 to 7, and the one from 2 to
            // 4 asks for sequence 3 alone.
            expect_same_pages(plain(), mine, 0, 8, 1, what);
            expect_same_pages(plain(), mine, 150, 390, 25, what);
            expect_same_pages(plain(), mine, 2, 4, 10, what);
            expect_same_pages(plain(), mine, 399, UINT64_MAX, 10, what);
        }
    }
}

TEST_F(JournalIndexTest, APageDeepInALongJournalReadsLittleOfIt) {
    std::string text;
    for (std::uint64_t s = 1; s <= 1200; ++s) text += line_of(s, 8000);
    write(text);
    JournalIndex index(store(), true);
    const Reader mine = indexed(index);
    ASSERT_EQ(mine(0, UINT64_MAX, 1).size(), 1u);  // the first visit learns the journal
    EXPECT_GT(index.stats("sess.1").points, 5u);

    const std::uint64_t before = bytes_read_so_far();
    const auto page = mine(1000, UINT64_MAX, 20);
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front(), "evt_1001@1001");
    // Twenty lines carry 160,000 payload bytes, well within the 400 KiB, while the thousand lines
    // before event 1001 carry 8,000,000. The spacing term allows for starting at an indexed point
    // before the page.
    EXPECT_LT(read, JournalIndex::kPointSpacing + 400 * 1024) << "of " << text.size();

    // The next page begins where this one stopped.
    const std::uint64_t again = bytes_read_so_far();
    ASSERT_EQ(mine(1020, UINT64_MAX, 20).front(), "evt_1021@1021");
    // Without the spacing term the limit is tighter. It relies on the previous page having just
    // ended at 1020.
    EXPECT_LT(bytes_read_so_far() - again, 400u * 1024);
}

TEST_F(JournalIndexTest, FollowsAppendsAndNoticesWhatItDidNotSee) {
    // A separate store on the fixture's directory goes to the runtime store, while plain() keeps
    // reading through the fixture's own store_.
    auto opened = DurableStore::open(dir_.path());
    ASSERT_TRUE(opened);
    runtime::RuntimeStore runtime_store(std::move(opened).value(), false);
    auto append = [&](std::uint64_t first, std::uint64_t last) {
        std::vector<protocol::TavrinEvent> batch;
        for (std::uint64_t s = first; s <= last; ++s) batch.push_back(make_event(s, 5000));
        ASSERT_TRUE(runtime_store.append_events("sess.1", batch));
    };
    const Reader mine = reader_of([&](std::uint64_t a, std::uint64_t b, const auto& v) {
        return runtime_store.visit_journal("sess.1", a, b, v);
    });
    for (std::uint64_t s = 1; s <= 600; s += 20) append(s, s + 19);
    // Known from the appends alone: nothing had to be scanned.
    EXPECT_EQ(runtime_store.journal_index().stats("sess.1").indexed_bytes, fs::file_size(journal()));
    expect_same_pages(plain(), mine, 0, UINT64_MAX, 45, "appended");

    // Lines written past the index (a torn piece, a line of another writer) and an out-of-order
    // one: the answers stay the store's.
    write("{\"torn", true);
    // The torn piece has no newline, so this batch is appended to a file that ends in the middle
    // of a line.
    append(601, 610);
    expect_same_pages(plain(), mine, 550, UINT64_MAX, 7, "after a torn piece");
    // Sequence 300 arrives after 610 and goes straight to the file, bypassing the runtime store.
    write(line_of(300, 16, "late"), true);
    append(611, 620);
    expect_same_pages(plain(), mine, 0, UINT64_MAX, 45, "after an out-of-order line");
    EXPECT_FALSE(runtime_store.journal_index().stats("sess.1").in_order);
}

TEST_F(JournalIndexTest, BackwardReadGivesTheNewestFirstAndQuarantinesAsLoading) {
    write(line_of(1) + line_of(2) + "{\"sequence\":3,\"event_id\":\n" + line_of(4) + "\xff\xfe\n" + "  \n" +
          line_of(5));
    std::vector<std::uint64_t> seen;
    auto in_order = store().visit_journal_backward("sess.1", [&](protocol::TavrinEvent&& e) {
        seen.push_back(e.sequence);
        return true;
    });
    // The result itself tells whether the visit succeeded; the value inside tells whether the
    // journal was in order.
    ASSERT_TRUE(in_order);
    EXPECT_TRUE(*in_order);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 4, 2, 1}));

    // The same quarantine as a load would leave, apart from the time in the names.
    auto without_time = [](const std::set<std::string>& names) {
        // A multiset, because names that differed only in their time become equal once cut at the
        // first underscore, and a set would merge them.
        std::multiset<std::string> out;
        for (const auto& n : names) out.insert(n.substr(n.find('_')));
        return out;
    };
    auto reasons = [&] {
        std::multiset<std::string> out;
        for (const auto& n : names_in(store().quarantine_dir()))
            if (n.ends_with(".reason.txt")) out.insert(get(store().quarantine_dir() / n));
        return out;
    };
    const auto backward_names = without_time(names_in(store().quarantine_dir()));
    const auto backward_reasons = reasons();
    // Two lines are damaged, the one with sequence 3 and the one of two stray bytes, and four
    // names are expected for them. The blank line adds none.
    ASSERT_EQ(backward_names.size(), 4u);
    // The directory is emptied after both snapshots are taken, so what follows holds only the
    // files left by load_events.
    for (const auto& n : names_in(store().quarantine_dir())) fs::remove(store().quarantine_dir() / n);
    ASSERT_TRUE(store().load_events("sess.1", 0));
    EXPECT_EQ(backward_names, without_time(names_in(store().quarantine_dir())));
    EXPECT_EQ(backward_reasons, reasons());

    // Stopping early reads no further.
    seen.clear();
    ASSERT_TRUE(store().visit_journal_backward("sess.1", [&](protocol::TavrinEvent&& e) {
        seen.push_back(e.sequence);
        // The event is stored before the answer is given, so the second one is still in the list
        // when the visit stops.
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 4}));
}

TEST_F(JournalIndexTest, BackwardReadOfAnOutOfOrderJournalSaysSoAndSetsNothingAside) {
    // Read from the end, the first text gives 2, the damaged line, then 3, so the damage is met
    // before the disorder shows; setting it aside at once would break the empty-quarantine check.
    // The second text shows that a repeated sequence also counts as out of order.
    for (const std::string& text :
         {line_of(1) + line_of(3) + "{bad\n" + line_of(2), line_of(1) + line_of(2) + line_of(2)}) {
        write(text);
        // The visitor never stops early, so the walk can reach the lines that reveal the disorder.
        auto in_order = store().visit_journal_backward("sess.1", [](protocol::TavrinEvent&&) { return true; });
        ASSERT_TRUE(in_order);
        EXPECT_FALSE(*in_order) << text;
        EXPECT_TRUE(names_in(store().quarantine_dir()).empty());
    }
}

}  // namespace
