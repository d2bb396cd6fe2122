#include "worker/spool_writer.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>

namespace tavrin::worker {

using namespace std::chrono_literals;

SpoolWriter::SpoolWriter(Spool spool)
    : spool_(std::move(spool)), done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

SpoolWriter::~SpoolWriter() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SpoolWriter::start(std::string_view lines) {
    {
        std::lock_guard lk(mu_);
        job_ = lines;
        has_job_ = true;
    }
    busy_ = true;
    cv_.notify_all();
}

void SpoolWriter::wait() {
    if (!busy_) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !has_job_; });
    lk.unlock();
    platform::drain_eventfd(done_.get());
    busy_ = false;
}

void SpoolWriter::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return has_job_ || stop_; });
        if (!has_job_) return;
        const std::string_view lines = job_;
        lk.unlock();
        // Nothing of the batch goes anywhere before it is on disk, and a spool that cannot be
        // written is waited for, never given up on: the session outlives a full disk.
        bool written = false;
        for (auto delay = 10ms;; delay = std::min(delay * 2, std::chrono::milliseconds(1000))) {
            if (spool_.append_lines(lines)) {
                written = true;
                break;
            }
            std::unique_lock pause(mu_);
            if (cv_.wait_for(pause, delay, [&] { return stop_; })) break;
        }
        lk.lock();
        has_job_ = false;
        cv_.notify_all();
        if (written) platform::signal_eventfd(done_.get());
        if (stop_) return;
    }
}

}  // namespace tavrin::worker
