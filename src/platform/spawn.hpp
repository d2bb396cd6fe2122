// Starting programs from a multi-threaded process.
//
// Between fork and exec only async-signal-safe calls may run, so everything a child needs (its
// argument vector and environment, descriptors, the descriptor bound) is built by the parent
// before fork, and the child's own steps are the `child_*` functions below, which allocate
// nothing and take no lock. Exec failures travel back through a close-on-exec report pipe: the
// child writes its errno and exits 127, while a successful exec closes the pipe unwritten.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::platform {

/// A null-terminated array of C strings for execve, owning its text. Moving keeps the
/// pointers valid; copying is not allowed.
class CStringArray {
public:
    CStringArray() : CStringArray(std::vector<std::string>{}) {}
    explicit CStringArray(std::vector<std::string> items);
    CStringArray(CStringArray&&) noexcept = default;
    CStringArray& operator=(CStringArray&&) noexcept = default;
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;

    char* const* get() const { return pointers_.data(); }
    std::size_t size() const { return items_.size(); }
    const std::string& operator[](std::size_t i) const { return items_[i]; }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

/// "NAME=value" for each entry, in the map's order.
CStringArray environment_block(const std::map<std::string, std::string>& env);

/// Both ends of a pipe.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

/// Moves a descriptor to 3 or above with close-on-exec set; nothing for one already above 2 or
/// an empty one. With every child-side descriptor above the standard streams, the child's dup2
/// onto 0, 1 and 2 can never overwrite a source it still needs, nor leave a stream that was
/// already in place marked close-on-exec (the parent may run with a standard stream closed, so
/// open and pipe2 can hand out 0, 1 or 2). False with errno set when it cannot be moved.
bool lift_descriptor(UniqueFd& fd);

/// A close-on-exec pipe with both ends at 3 or above; false with errno set on failure.
bool make_pipe(Pipe& p);

/// The bound of the descriptor loop `child_close_descriptors` falls back on where close_range
/// is missing: the soft RLIMIT_NOFILE, at most 2^20.
long descriptor_limit();

/// Whether this process can open `n` more descriptors now: they are opened and closed again at
/// once. False only when the descriptor limit (the process's or the system's) was met.
bool descriptors_free(int n);

/// Raises this process's soft RLIMIT_NOFILE to its hard limit (a daemon holds descriptors for
/// every live session: sockets, journals, event descriptors, and the soft limit is often 1024).
/// Returns the soft limit in force afterwards, or nullopt when it cannot be read.
std::optional<std::uint64_t> raise_descriptor_limit();

/// The candidates execvp would try for a program name without a slash, in order: each entry of
/// the colon-separated `search` joined with the name, an empty entry meaning the name itself
/// (the working directory).
std::vector<std::string> search_path_candidates(const std::string& program, const std::string& search);

/// What `spawn_program` starts: everything is built by the caller beforehand.
struct SpawnPlan {
    const char* path = nullptr;  // the program itself: no search along PATH
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // nullptr: the caller's own
    int stdin_fd = -1;          // -1: the caller's standard input stays in place
    int stdout_fd = -1;         // -1: likewise
    int stderr_fd = -1;         // -1: likewise
    bool new_session = false;   // setsid in the child
};

/// Starts a program without copying this process's address space (posix_spawn: the child
/// borrows the parent's memory until it execs), so that starting is cheap even from a large
/// multi-threaded daemon. The child gets the plan's streams on 0, 1 and 2, every signal
/// disposition at its default (the C library's reserved signals included), an empty signal
/// mask, no other descriptor, the working directory `cwd` and, when asked, a session of its
/// own. Returns once the program runs, with its pid; the errno that stopped it otherwise (the
/// failed child is then already collected).
Expected<pid_t, int> spawn_program(const SpawnPlan& plan);

/// A child started by `spawn_gated_program` that has not yet been let through to its program.
struct GatedChild {
    pid_t pid = -1;
    UniqueFd gate;    // closing it unwritten ends the child before its program runs
    UniqueFd report;  // the exec failure, or end of file once the program runs
};

/// Like `spawn_program`, except that the child waits, its streams, directory and session in
/// place, until `release_gated_child` lets it run its program; should the gate close first
/// (this process ended, or `abandon_gated_child`) it exits with 127 and runs nothing. So a
/// caller can make the child's pid and start time durable before anything of the program runs.
/// The child is forked (posix_spawn cannot wait); the errno that stopped it otherwise.
Expected<GatedChild, int> spawn_gated_program(const SpawnPlan& plan);

/// Lets the child run its program and returns once it runs; the errno that stopped it
/// otherwise (the failed child is then already collected).
Expected<void, int> release_gated_child(GatedChild& child);

/// Ends a child that was never let through, and collects it.
void abandon_gated_child(GatedChild& child);

/// fork(2) with every signal blocked in the calling thread until fork returns, so that none of
/// the parent's handlers can run in the child before it has put its own dispositions in place.
/// The child starts with all signals blocked; the parent's mask is restored, errno kept.
pid_t fork_with_signals_blocked();

/// Parent side of the report pipe, after closing its own copy of the write end: blocks until
/// the child execs (end of file: nothing) or reports the errno that stopped it.
std::optional<int> read_exec_failure(int report_read_fd);

/// Waits for the child and collects it, retrying interrupted waits; for a child whose exit
/// status nobody needs.
void reap_child(pid_t pid);

// ---- In the forked child: async-signal-safe, no allocation -----------------------------------

/// Every catchable signal back to its default disposition.
void child_default_signal_dispositions() noexcept;

/// An empty signal mask.
void child_unblock_all_signals() noexcept;

/// Closes every descriptor from 3 upwards except `keep` (-1 or below 3: none kept). `limit`,
/// from `descriptor_limit()`, bounds the fallback loop where close_range is missing.
void child_close_descriptors(int keep, long limit) noexcept;

/// Writes `err` to the report pipe and exits with 127.
[[noreturn]] void child_report_and_exit(int report_fd, int err) noexcept;

/// Writes all of `bytes` to `fd` (a child's standard input) with SIGPIPE blocked in the calling
/// thread, so a child that has already gone makes the write fail with "Broken pipe" instead of
/// ending this process; a SIGPIPE raised by this write is taken back before the mask is restored.
/// Errors: the system's text, or "failed to write whole buffer".
Expected<void, std::string> write_all_to_child(int fd, std::string_view bytes);

}  // namespace tavrin::platform
