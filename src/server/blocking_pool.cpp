#include "server/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace tavrin::server {

namespace {

// A pool that grew to this many threads and is back to an eighth of them has had a burst: what
// its threads freed (their caches, the jobs' buffers) lies among live allocations, whose pages
// the heap would otherwise keep.
constexpr std::size_t kBurstThreads = 64;

// One idle thread, waiting on its own condition so that work can be handed to a chosen one.
struct Waiter {
    std::condition_variable cv;
    bool woken = false;
};

}  // namespace

struct BlockingPool::State {
    std::mutex mu;
    std::condition_variable done_cv;  // a thread left
    std::deque<std::function<void()>> jobs;
    // Idle threads, the most recently idle last. Work goes to the last one, so that after a
    // burst a trickle of jobs (a periodic tick) keeps one thread busy and the rest time out; a
    // shared condition would wake them in turn and keep every one of them alive.
    std::vector<Waiter*> idle;
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{};
    std::size_t threads = 0;
    std::size_t peak_threads = 0;  // since the heap was last handed back
    std::size_t waking = 0;        // handed work, not yet running
    bool stopping = false;
};

void BlockingPool::worker(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        if (st->jobs.empty()) {
            if (st->stopping) break;
            Waiter self;
            st->idle.push_back(&self);
            const bool woken = self.cv.wait_for(lock, st->idle_timeout, [&] { return self.woken; });
            if (!woken) {
                st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &self));
                --st->threads;
                const bool burst_over = st->peak_threads >= kBurstThreads && st->threads <= st->peak_threads / 8;
                if (burst_over) st->peak_threads = st->threads;
                st->done_cv.notify_all();
                lock.unlock();
                if (burst_over) platform::return_free_heap();
                return;
            }
            --st->waking;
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
    for (Waiter* w : state_->idle) {
        w->woken = true;
        ++state_->waking;
        w->cv.notify_one();
    }
    state_->idle.clear();
    state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    if (!state_->idle.empty()) {
        Waiter* w = state_->idle.back();
        state_->idle.pop_back();
        w->woken = true;
        ++state_->waking;
        w->cv.notify_one();
        return;
    }
    // A new thread only when the threads on their way cannot take all the queued work.
    if (state_->waking >= state_->jobs.size() || state_->threads >= state_->max_threads) return;
    ++state_->threads;
    state_->peak_threads = std::max(state_->peak_threads, state_->threads);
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
