/*
 * Runs periodic passes on a worker thread that sleeps on a condition variable until the next tick
 * or a stop. Destruction sets the flag, wakes and joins the worker, and then shuts the runtime
 * down, so none of this thread's passes overlaps the shutdown.
 */
#include "server/maintenance.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"
#include "server/daemon.hpp"

namespace tavrin::server {

struct MaintenanceThread::State {
    std::shared_ptr<runtime::InProcessRuntime> runtime;
    std::chrono::milliseconds interval;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;

    void run() {
        auto next = std::chrono::steady_clock::now() + interval;
        std::unique_lock lk(mu);
        for (;;) {
            if (cv.wait_until(lk, next, [&] { return stop; })) return;
            // Unlocked during the pass so that the destructor can set stop meanwhile; the next
            // wait sees it at once.
            lk.unlock();
            try {
                maintenance_pass(*runtime);
            } catch (...) {
                // The next tick tries again.
            }
            lk.lock();
            // With a 1 s interval, a tick due at 1.0 whose pass ends at 3.2 moves next to 4.0,
            // which keeps the original rhythm.
            const auto now = std::chrono::steady_clock::now();
            while (next <= now) next += interval;
        }
    }
};

MaintenanceThread::MaintenanceThread(std::shared_ptr<runtime::InProcessRuntime> runtime,
                                     std::chrono::milliseconds interval) {
    // Without a state the destructor returns early, so a read-only runtime is not shut down from
    // here.
    if (!runtime || runtime->read_only()) return;
    state_ = std::make_unique<State>();
    state_->runtime = std::move(runtime);
    state_->interval = interval;
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

MaintenanceThread::~MaintenanceThread() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        state_->stop = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
    state_->runtime->shut_down();
}

}  // namespace tavrin::server
