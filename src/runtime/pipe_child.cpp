/*
 * Follows a child process by its output pipes: one thread polls the pipes, an exit descriptor and
 * a stop descriptor, passes bytes to a callback, and reaps the child once it has exited. Other
 * threads signal the child or wait for its end through the same object, with mu_ guarding the
 * reaped, status and finished state. The second class runs such followers on threads of their own
 * and shares one stop pipe among them. Stopping writes a byte to that pipe and then joins the
 * threads, so a body has to watch the descriptor it is given.
 */
#include "runtime/pipe_child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "platform/signals.hpp"

namespace tavrin::runtime {

namespace {

constexpr std::size_t kReadSize = 4096;
// Without a pidfd the child's exit cannot wake poll; look for it this often instead.
constexpr int kExitProbeMs = 50;

enum class ReadOutcome { Data, Empty, Ended };

// One read of at most kReadSize bytes; the pipe is closed on end of file or a read error.
ReadOutcome read_once(platform::UniqueFd& fd, PipeStream stream,
                      const std::function<void(PipeStream, std::string_view)>& on_output) {
    std::array<char, kReadSize> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
            on_output(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)));
            return ReadOutcome::Data;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is non-blocking, so this means no bytes for now while a writer still holds the
        // other end. The descriptor stays open for the next poll.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::Empty;
        fd.reset();
        return ReadOutcome::Ended;
    }
}

// What the pipe held when the child exited, then the pipe is let go: writers that outlive
// the child are not waited for. At most one pipe's capacity is read, so a descendant that
// keeps writing cannot hold the follower here.
void drain(platform::UniqueFd& fd, PipeStream stream,
           const std::function<void(PipeStream, std::string_view)>& on_output) {
    if (!fd) return;
    const int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
    // The fallback applies when the capacity cannot be queried. The budget is tested before each
    // read, so the last one may overshoot it by up to 4095 bytes.
    const std::size_t budget = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
    std::size_t taken = 0;
    const auto counted = [&](PipeStream s, std::string_view bytes) {
        taken += bytes.size();
        on_output(s, bytes);
    };
    // read_once closes fd at end of file, which is why fd is tested again on each round.
    while (fd && taken < budget && read_once(fd, stream, counted) == ReadOutcome::Data) {
    }
    fd.reset();
}

// Reads until the pipe is empty or a pass's share is taken, so that one flush covers many reads.
void read_pass(platform::UniqueFd& fd, PipeStream stream,
               const std::function<void(PipeStream, std::string_view)>& on_output) {
    // At most 64 * 4096 = 262144 bytes per pipe and pass, so a busy stream cannot starve the other
    // one, the flush or the stop check.
    constexpr int kReadsPerPass = 64;
    for (int i = 0; fd && i < kReadsPerPass; ++i) {
        if (read_once(fd, stream, on_output) != ReadOutcome::Data) return;
    }
}

// False when `stop_fd` became readable while waiting.
bool flush_until_taken(int stop_fd, const std::function<bool()>& flush) {
    if (!flush) return true;
    int delay_ms = 10;
    while (!flush()) {
        pollfd pfd{stop_fd, POLLIN, 0};
        // The poll doubles as the delay between attempts: a timeout returns 0 and flush is tried
        // again, with waits of 10, 20, 40 and so on up to 640, then 1000 ms.
        if (stop_fd >= 0 && ::poll(&pfd, 1, delay_ms) > 0) return false;
        if (stop_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        delay_ms = std::min(delay_ms * 2, 1000);
    }
    return true;
}

}  // namespace

PipeChild::PipeChild(worker::SubprocessChild child)
    : pid_(child.pid),
      stdout_fd_(std::move(child.stdout_fd)),
      stderr_fd_(std::move(child.stderr_fd)),
      pidfd_(std::move(child.pidfd)) {
    child.stdin_fd.reset();
    // Needed because read_pass and drain keep reading until the pipe reports empty; on a blocking
    // pipe that last read would hang the follower.
    if (stdout_fd_) (void)platform::set_nonblocking(stdout_fd_.get());
    if (stderr_fd_) (void)platform::set_nonblocking(stderr_fd_.get());
}

PipeChild::~PipeChild() = default;

Result<void> PipeChild::signal(int sig) {
    // The lock is held across both the check and the send. reap() takes the same lock, so the pid
    // cannot be released between them.
    std::lock_guard lk(mu_);
    if (reaped_) return unexpected(Error{"process " + std::to_string(pid_) + " has already been reaped"});
    if (pidfd_) return platform::pidfd_send_signal(pidfd_.get(), sig);
    return platform::send_signal(pid_, sig);
}

Result<void> PipeChild::signal_group(int sig) {
    std::lock_guard lk(mu_);
    if (reaped_) return unexpected(Error{"process " + std::to_string(pid_) + " has already been reaped"});
    return platform::send_signal_to_group(pid_, sig);
}

bool PipeChild::reaped() const {
    std::lock_guard lk(mu_);
    return reaped_;
}

std::optional<worker::ExitStatus> PipeChild::exit_status() const {
    std::lock_guard lk(mu_);
    return status_;
}

void PipeChild::mark_finished() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock so that a waiter cannot test the flag, miss the notification and then
        // sleep until its deadline.
        finished_ = true;
    }
    cv_.notify_all();
}

bool PipeChild::finished() const {
    std::lock_guard lk(mu_);
    return finished_;
}

bool PipeChild::wait_finished_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lk(mu_);
    // Returns at once if already finished. At the deadline the flag is tested a last time, so the
    // result is its current value.
    return cv_.wait_until(lk, deadline, [this] { return finished_; });
}

bool PipeChild::child_exited() const {
    // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid is
    // then 0 and differs from pid_. WNOWAIT leaves the exited child waitable, so its pid stays
    // taken until reap().
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid_;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it; there is nothing left to wait for.
        return true;
    }
}

bool PipeChild::reap() {
    std::lock_guard lk(mu_);
    if (reaped_) return true;
    int status = 0;
    for (;;) {
        // WNOHANG keeps this from blocking while mu_ is held, which would stall every thread that
        // wants to signal or query the child.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = worker::exit_status_from_wait(status);
            break;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // Reaped behind our back: the status is lost.
        status_ = worker::ExitStatus{};
        break;
    }
    // Set in the same locked section that collected the status, so signal() and signal_group()
    // refuse from the moment the pid may be reused.
    reaped_ = true;
    pidfd_.reset();
    return true;
}

std::optional<worker::ExitStatus> PipeChild::follow(int stop_fd,
                                                    const std::function<void(PipeStream, std::string_view)>& on_output,
                                                    const std::function<bool()>& flush) {
    bool exited = false;
    for (;;) {
        // An exit noticed at the end of one round is handled at the top of the next. The order
        // matters: remaining output is read and flushed first and the child reaped last, so a
        // returned status means that the output was handed over.
        if (exited) {
            drain(stdout_fd_, PipeStream::Stdout, on_output);
            drain(stderr_fd_, PipeStream::Stderr, on_output);
            if (!flush_until_taken(stop_fd, flush)) return std::nullopt;
            if (reap()) return exit_status();
        }

        // Rebuilt each round, since a pipe that ended drops out of the set. An index of -1 marks a
        // descriptor that is not polled; with both pipes gone the loop goes on waiting for the
        // exit.
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        int out_at = -1;
        int err_at = -1;
        int pid_at = -1;
        if (stdout_fd_) {
            out_at = static_cast<int>(n);
            fds[n++] = {stdout_fd_.get(), POLLIN, 0};
        }
        if (stderr_fd_) {
            err_at = static_cast<int>(n);
            fds[n++] = {stderr_fd_.get(), POLLIN, 0};
        }
        if (pidfd_) {
            pid_at = static_cast<int>(n);
            fds[n++] = {pidfd_.get(), POLLIN, 0};
        }
        const int stop_at = static_cast<int>(n);
        // Always present, even when negative: poll skips a negative descriptor and reports no
        // events for it.
        fds[n++] = {stop_fd, POLLIN, 0};

        const int timeout = pid_at < 0 ? kExitProbeMs : -1;
        const int ready = ::poll(fds.data(), n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // poll itself failing leaves only probing.
            std::this_thread::sleep_for(std::chrono::milliseconds(kExitProbeMs));
        }
        // Tested before the pipes, so a stop wins over output that is ready in the same round.
        if (fds[stop_at].revents != 0) return std::nullopt;

        // Any event counts, not just POLLIN: a pipe whose writers are gone may report only
        // POLLHUP, and a read is needed to see the end and close it. Otherwise poll would return
        // at once every round.
        if (out_at >= 0 && fds[out_at].revents != 0) read_pass(stdout_fd_, PipeStream::Stdout, on_output);
        if (err_at >= 0 && fds[err_at].revents != 0) read_pass(stderr_fd_, PipeStream::Stderr, on_output);
        if (!flush_until_taken(stop_fd, flush)) return std::nullopt;

        if (pid_at >= 0) {
            exited = fds[pid_at].revents != 0 && child_exited();
        } else {
            exited = child_exited();
        }
    }
}

// ---- PipeFollowers --------------------------------------------------------------------------

struct PipeFollowers::Stop {
    platform::UniqueFd read_end;
    platform::UniqueFd write_end;
};

// If the pipe cannot be made, both ends stay empty and start() refuses each request, as a follower
// without a stop descriptor could not be woken. O_CLOEXEC keeps the ends out of programs started
// later.
PipeFollowers::PipeFollowers() : stop_(std::make_shared<Stop>()) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        stop_->read_end.reset(fds[0]);
        stop_->write_end.reset(fds[1]);
    }
}

PipeFollowers::~PipeFollowers() { stop_and_join(); }

bool PipeFollowers::start(std::function<void(int stop_fd)> body) {
    std::lock_guard lk(mu_);
    if (stopping_ || !stop_->read_end) return false;
    for (auto it = followers_.begin(); it != followers_.end();) {
        // The flag is the last thing a thread sets, so this join waits only for the thread to
        // return, although mu_ is held.
        if (it->done->load()) {
            it->thread.join();
            it = followers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread holds its own references to the stop pipe and the flag, so both stay valid if
        // it is detached and outlives this object.
        std::thread t([stop = stop_, done, body = std::move(body)] {
            body(stop->read_end.get());
            done->store(true);
        });
        followers_.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PipeFollowers::stop_and_join() {
    std::vector<Follower> followers;
    {
        std::lock_guard lk(mu_);
        if (!stopping_) {
            // Set under the lock that start() takes, so no follower can be added after the list is
            // swapped out below.
            stopping_ = true;
            // Never read: the pipe stays readable for every follower from here on.
            if (stop_->write_end) (void)::write(stop_->write_end.get(), "x", 1);
        }
        // Joining happens on a local list without mu_, so a follower that calls start() meanwhile
        // gets false instead of a deadlock. A second call finds the list empty.
        followers.swap(followers_);
    }
    for (Follower& f : followers) {
        // The last owner of the runtime may be a follower itself.
        if (f.thread.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself, and destroying a joinable std::thread would terminate
            // the process.
            f.thread.detach();
        } else if (f.thread.joinable()) {
            f.thread.join();
        }
    }
}

}  // namespace tavrin::runtime
