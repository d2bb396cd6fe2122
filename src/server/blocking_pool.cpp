#include "server/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrin::server {

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable work_cv;  // jobs queued, or stopping
    std::condition_variable done_cv;  // a thread left
    std::deque<std::function<void()>> jobs;
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{};
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

void BlockingPool::worker(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        if (st->jobs.empty()) {
            if (st->stopping) break;
            ++st->idle;
            const bool woke = st->work_cv.wait_for(lock, st->idle_timeout,
                                                   [&] { return !st->jobs.empty() || st->stopping; });
            --st->idle;
            if (!woke) break;
            continue;
        }
        std::function<void()> job = std::move(st->jobs.front());
        st->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job owns its outcome; an escaped exception must not take the pool down.
        }
        job = nullptr;
        lock.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
    state_->max_threads = std::max<std::size_t>(1, max_threads);
    state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->work_cv.notify_all();
    state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    state_->work_cv.notify_one();
    // A new thread only when the idle ones cannot take all the queued work.
    if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) return;
    ++state_->threads;
    try {
        std::thread(worker, state_).detach();
    } catch (...) {
        --state_->threads;
        if (state_->threads == 0) {
            state_->jobs.pop_back();
            throw;
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

}  // namespace tavrin::server
