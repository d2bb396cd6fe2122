#include "server/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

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

}  // namespace
}  // namespace tavrin::server
