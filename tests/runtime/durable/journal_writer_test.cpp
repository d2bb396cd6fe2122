#include "runtime/durable/journal_writer.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;

namespace {

std::string line_for(std::uint64_t sequence) {
    protocol::TavrinEvent e;
    e.event_id = "evt_" + std::to_string(sequence);
    e.sequence = sequence;
    e.timestamp = platform::Timestamp{1735787045, 0};
    e.client_id = "cli_1";
    e.correlation_id = "corr_1";
    e.session_id = "sess_1";
    e.lane_id = "lane_1";
    e.kind = protocol::EventKind::Stdout;
    e.payload = nlohmann::json{{"text", "line " + std::to_string(sequence)}};
    return protocol::journal_line(e);
}

std::vector<std::uint64_t> sequences_in_file_order(const fs::path& journal) {
    std::vector<std::uint64_t> out;
    std::istringstream in(get(journal));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto e = protocol::read_event_text(line);
        EXPECT_TRUE(e) << line;
        if (e) out.push_back(e->sequence);
    }
    return out;
}

// A sync slow enough that producers pile up behind it, so batching must happen.
int slow_sync(int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ::fdatasync(fd);
}

// Fails the sync numbered `fail_at` (1-based), succeeds otherwise.
std::atomic<int> sync_calls{0};
std::atomic<int> fail_at{0};
int counting_sync(int fd) {
    if (++sync_calls == fail_at.load()) {
        errno = ENOSPC;
        return -1;
    }
    return ::fdatasync(fd);
}

class JournalWriterTest : public StoreTest {};

TEST_F(JournalWriterTest, ConcurrentProducersShareSyncsAndKeepTheirOrder) {
    JournalWriter::Options options;
    options.sync = slow_sync;
    JournalWriter writer(*store_, options);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread t owns the sequences t*1000 + i, appended in rising order.
                if (!writer.append("sess_1", line_for(t * 1000 + i + 1))) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    const auto seen = sequences_in_file_order(store_->events_path("sess_1"));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::map<std::uint64_t, std::uint64_t> last_of_thread;
    for (auto s : seen) {
        auto& last = last_of_thread[s / 1000];
        EXPECT_LT(last, s) << "a producer's lines left out of order";
        last = s;
    }
    EXPECT_LT(writer.batches(), static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(writer.open_count(), 1u);
}

// Lines handed over under a caller's lock and waited for without it: they are written in the
// order they were handed over whoever waits first, and once one wait returns, everything handed
// over before it is over as well.
TEST_F(JournalWriterTest, HandedOverLinesKeepTheirOrderWhoeverWaitsFirst) {
    JournalWriter::Options options;
    options.sync = slow_sync;
    JournalWriter writer(*store_, options);
    const std::string first = line_for(1), second = line_for(2), third = line_for(3);
    auto a = writer.submit("sess_1", first);
    auto b = writer.submit("sess_1", second);
    auto c = writer.submit("sess_1", third);
    std::uint64_t at_c = 0;
    std::thread waiter([&] { ASSERT_TRUE(writer.wait(c, &at_c)); });
    waiter.join();
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    std::uint64_t at_a = 1, at_b = 0;
    ASSERT_TRUE(writer.wait(b, &at_b));
    ASSERT_TRUE(writer.wait(a, &at_a));
    EXPECT_EQ(at_a, 0u);
    EXPECT_EQ(at_b, first.size());
    EXPECT_EQ(at_c, first.size() + second.size());
    EXPECT_FALSE(b.outcome().error);
    EXPECT_EQ(b.outcome().offset, first.size());
    EXPECT_EQ(sequences_in_file_order(store_->events_path("sess_1")), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(JournalWriterTest, AFailedSyncFailsItsBatchAndLeavesNothingOfItBehind) {
    sync_calls = 0;
    fail_at = 2;
    JournalWriter::Options options;
    options.sync = counting_sync;
    JournalWriter writer(*store_, options);
    ASSERT_TRUE(writer.append("sess_1", line_for(1)));
    auto failed = writer.append("sess_1", line_for(2) + line_for(3));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos) << failed.error().message();
    // The next batch opens the file anew and is synced on its own.
    ASSERT_TRUE(writer.append("sess_1", line_for(4)));
    EXPECT_EQ(sequences_in_file_order(store_->events_path("sess_1")), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(sync_calls.load(), 3);
    fail_at = 0;
}

TEST_F(JournalWriterTest, ATornLastLineStaysAloneAndTheNewLinesReadBack) {
    put(store_->events_path("sess_1"), line_for(1) + "{\"torn");
    JournalWriter writer(*store_);
    ASSERT_TRUE(writer.append("sess_1", line_for(2)));
    auto events = store_->load_events("sess_1");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1].sequence, 2u);
}

TEST_F(JournalWriterTest, OpenDescriptorsStayBoundedAndIdleOnesAreClosed) {
    JournalWriter::Options options;
    options.max_open = 2;
    options.idle_after = std::chrono::milliseconds(0);
    JournalWriter writer(*store_, options);
    for (int s = 0; s < 5; ++s) ASSERT_TRUE(writer.append("sess_" + std::to_string(s), line_for(1)));
    EXPECT_LE(writer.open_count(), 2u);
    // A closed journal takes further lines after the ones it has.
    writer.close("sess_0");
    ASSERT_TRUE(writer.append("sess_0", line_for(2)));
    EXPECT_EQ(sequences_in_file_order(store_->events_path("sess_0")), (std::vector<std::uint64_t>{1, 2}));
    writer.close_idle();
    EXPECT_EQ(writer.open_count(), 0u);
}

}  // namespace
