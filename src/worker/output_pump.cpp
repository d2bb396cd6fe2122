/*
 * Runs a thread that reads terminal output into chunks and hands them to another thread through a
 * queue guarded by one mutex. The reader waits on the condition variable while the queue is full
 * and in poll while the terminal is quiet, so stopping has to wake both. An eventfd tells the
 * consumer's loop that something is ready, and the signalled flag changes together with it under
 * the mutex. Once the terminal ends, the last partial chunk is queued and the eventfd is signalled
 * again after every take.
 */
#include "worker/output_pump.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::worker {

OutputPump::OutputPump(PtyReader reader, std::size_t capacity)
    : reader_(std::move(reader)),
      ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      capacity_(capacity) {
    // Started last, when the descriptors and all shared state that run() uses are in place.
    thread_ = std::thread([this] { run(); });
}

OutputPump::~OutputPump() {
    {
        // The flag ends a wait for room in the queue, the eventfd ends a poll on the terminal. The
        // join must finish before the members the thread uses are destroyed.
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    platform::signal_eventfd(stop_.get());
    thread_.join();
}

void OutputPump::signal_locked() {
    // Once until the next take(): the loop takes everything that is there when it wakes.
    if (signalled_) return;
    signalled_ = true;
    platform::signal_eventfd(ready_.get());
}

// The caller holds the mutex. Draining and clearing the flag together lets the next
// signal_locked() write to the eventfd again.
void OutputPump::acknowledge_locked() {
    if (signalled_) platform::drain_eventfd(ready_.get());
    signalled_ = false;
}

void OutputPump::acknowledge() {
    std::lock_guard lk(mu_);
    acknowledge_locked();
    if (!chunks_.empty() || (want_partial_ && !filling_.empty()) || ended_) signal_locked();
}

void OutputPump::run() {
    char buf[kChunkBytes];
    for (;;) {
        std::size_t room = 0;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || chunks_.size() < capacity_; });
            if (stopping_) return;
            // Never zero, as a full chunk leaves filling_ at once, so a read of 0 bytes does mean
            // end of stream. With 8000 bytes collected the next read takes at most 192. Only this
            // thread adds to filling_, so the room cannot shrink after the unlock.
            room = kChunkBytes - filling_.size();
        }
        pollfd fds[2] = {{reader_.fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Stop wins over waiting output, so destruction is not delayed by a program that keeps
        // printing.
        if (r > 0 && (fds[1].revents & POLLIN)) return;
        ssize_t n = -1;
        int err = errno;
        if (r > 0) {
            n = ::read(reader_.fd(), buf, room);
            err = errno;
        }
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            {
                std::lock_guard lk(mu_);
                last_output_ = std::chrono::steady_clock::now();
                // Set only when output arrives with nothing waiting; later reads leave it alone,
                // so it keeps the older time.
                if (chunks_.empty() && filling_.empty()) waiting_since_ = last_output_;
                filling_.append(buf, got);
                const bool complete = filling_.size() >= kChunkBytes;
                if (complete) {
                    chunks_.push_back(std::move(filling_));
                    // Gives the moved-from string a defined empty state before it is filled again.
                    filling_ = std::string();
                }
                if (complete || want_partial_) signal_locked();
            }
            cv_.notify_all();
            continue;
        }
        if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
        // End of stream (EOF or EIO: every holder of the terminal's other side has gone) or a
        // failing read: what came before still goes out.
        {
            std::lock_guard lk(mu_);
            if (!filling_.empty()) {
                chunks_.push_back(std::move(filling_));
                filling_ = std::string();
            }
            ended_ = true;
            signal_locked();
        }
        cv_.notify_all();
        return;
    }
}

std::vector<std::string> OutputPump::take(std::size_t max, bool partial) {
    std::vector<std::string> out;
    {
        std::lock_guard lk(mu_);
        acknowledge_locked();
        while (out.size() < max && !chunks_.empty()) {
            out.push_back(std::move(chunks_.front()));
            chunks_.pop_front();
        }
        // The partial chunk is newer than all complete ones, so it may go out only when none of
        // those is left.
        if (partial && out.size() < max && chunks_.empty() && !filling_.empty()) {
            out.push_back(std::move(filling_));
            filling_ = std::string();
        }
        // What is left (more than `max`) must not wait for the next signal.
        if (!chunks_.empty() || (want_partial_ && !filling_.empty()) || ended_) signal_locked();
    }
    // The queue may have dropped below its capacity, which lets a held-back reader go on.
    cv_.notify_all();
    return out;
}

bool OutputPump::has_output(bool partial) const {
    std::lock_guard lk(mu_);
    return !chunks_.empty() || (partial && !filling_.empty());
}

bool OutputPump::finished() const {
    std::lock_guard lk(mu_);
    return ended_ && chunks_.empty() && filling_.empty();
}

void OutputPump::want_partial(bool wanted) {
    std::lock_guard lk(mu_);
    if (want_partial_ == wanted) return;
    want_partial_ = wanted;
    // Output that arrived while partial chunks were not wanted raised no signal, so it is
    // announced now.
    if (wanted && !filling_.empty()) signal_locked();
}

void OutputPump::set_capacity(std::size_t chunks) {
    {
        std::lock_guard lk(mu_);
        capacity_ = chunks;
    }
    // A larger capacity may let the reader continue at once; a smaller one drops nothing and only
    // holds it back until enough is taken.
    cv_.notify_all();
}

std::chrono::steady_clock::time_point OutputPump::last_output() const {
    std::lock_guard lk(mu_);
    return last_output_;
}

std::chrono::steady_clock::time_point OutputPump::waiting_since() const {
    std::lock_guard lk(mu_);
    return waiting_since_;
}

void OutputPump::wait_for_output(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return ended_ || !chunks_.empty() || !filling_.empty(); });
}

}  // namespace tavrin::worker
