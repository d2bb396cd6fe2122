// The running child of a pipe-mode execution and the threads that follow such children.
//
// A PipeChild has exactly one follower: the thread that reads its standard output and standard
// error and reaps it (the only waitpid of that child). Anyone else may signal it through this
// object, which refuses once the child is reaped: until then its pid and process group id
// cannot name another process, so a signal sent here never reaches a stranger.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/expected.hpp"
#include "platform/fs.hpp"
#include "worker/subprocess_adapter.hpp"

namespace tavrin::runtime {

enum class PipeStream { Stdout, Stderr };

class PipeChild {
public:
    /// Takes the child's output pipes and pidfd; a standard-input pipe is closed at once, as
    /// nothing ever writes to a pipe child's input.
    explicit PipeChild(worker::SubprocessChild child);
    ~PipeChild();
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;

    /// Also the id of its process group: the child leads a session of its own.
    pid_t pid() const { return pid_; }

    /// The child itself; fails once it has been reaped.
    Result<void> signal(int sig);
    /// The child's process group; fails once the child has been reaped.
    Result<void> signal_group(int sig);

    bool reaped() const;
    std::optional<worker::ExitStatus> exit_status() const;

    /// The follower's work for this child (events, records) is done.
    void mark_finished();
    bool finished() const;
    /// True when finished before `deadline`.
    bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;

    /// The follower's loop. Reads both pipes concurrently, 4096 bytes per read, handing each
    /// chunk to `on_output` in arrival order, until both pipes have ended or the child has
    /// exited (what it left in the pipes is then read, and descendants still holding them are
    /// not waited for); then reaps the child. After each pass over the pipes `flush` is asked to
    /// take what `on_output` was given; while it cannot (false), nothing more is read (the
    /// pipes hold the child back) and it is asked again after a delay growing up to 1 s.
    /// Nothing when `stop_fd` became readable first: the child is then left as it is. Called
    /// once, by the follower only.
    std::optional<worker::ExitStatus> follow(int stop_fd,
                                             const std::function<void(PipeStream, std::string_view)>& on_output,
                                             const std::function<bool()>& flush = {});

private:
    bool child_exited() const;  // without reaping
    bool reap();                // under mu_; true once reaped

    const pid_t pid_;
    platform::UniqueFd stdout_fd_;
    platform::UniqueFd stderr_fd_;
    platform::UniqueFd pidfd_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool reaped_ = false;
    std::optional<worker::ExitStatus> status_;
    bool finished_ = false;
};

/// The follower threads of one runtime. Stopping wakes every follower and joins it; a stopped
/// follower leaves its child unreaped (the daemon is going away and init inherits the child).
/// Finished threads are joined when the next one starts.
class PipeFollowers {
public:
    PipeFollowers();
    ~PipeFollowers();
    PipeFollowers(const PipeFollowers&) = delete;
    PipeFollowers& operator=(const PipeFollowers&) = delete;

    /// Runs `body(stop_fd)` on a thread of its own. False when the thread cannot be started or
    /// the set is stopping.
    bool start(std::function<void(int stop_fd)> body);
    void stop_and_join();

private:
    struct Stop;
    struct Follower {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::shared_ptr<Stop> stop_;
    std::mutex mu_;
    std::vector<Follower> followers_;
    bool stopping_ = false;
};

}  // namespace tavrin::runtime
