#include "server/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrin::server {
namespace {

// A gate the jobs wait on until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(BlockingPool, ABlockedJobDoesNotHoldBackTheNext) {
    BlockingPool pool(4);
    Gate gate;
    std::promise<void> second_ran;
    pool.submit([&] { gate.wait(); });
    pool.submit([&] { second_ran.set_value(); });
    EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    gate.release();
}

TEST(BlockingPool, QueuesBeyondItsMaximumAndRunsEverything) {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    {
        BlockingPool pool(2);
        for (int i = 0; i < 6; ++i) {
            pool.submit([&] {
                const int now = ++running;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                gate.wait();
                --running;
                ++done;
            });
        }
        EXPECT_LE(pool.thread_count(), 2u);
        gate.release();
    }  // the destructor lets every queued job finish
    EXPECT_EQ(done.load(), 6);
    EXPECT_LE(peak.load(), 2);
}

TEST(BlockingPool, SurvivesAThrowingJob) {
    BlockingPool pool(1);
    std::promise<void> after;
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(BlockingPool, IdleThreadsLeave) {
    BlockingPool pool(4, std::chrono::milliseconds(20));
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().wait();
    for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.thread_count(), 0u);
}

// After a burst, a job now and then (the daemon's one-second tick) must not keep every thread
// of the burst alive by waking each in turn.
TEST(BlockingPool, IdleThreadsLeaveWhileATrickleOfWorkGoesOn) {
    const auto idle_timeout = std::chrono::milliseconds(300);
    BlockingPool pool(16, idle_timeout);
    Gate gate;
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i) {
        pool.submit([&] {
            ++started;
            gate.wait();
        });
    }
    for (int i = 0; i < 500 && started.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pool.thread_count(), 8u);
    gate.release();
    // A job every 20 ms: each of the eight would be woken well within its idle timeout if they
    // took turns.
    const auto until = std::chrono::steady_clock::now() + 5 * idle_timeout;
    while (std::chrono::steady_clock::now() < until) {
        pool.submit([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(pool.thread_count(), 2u);
}

}  // namespace
}  // namespace tavrin::server
