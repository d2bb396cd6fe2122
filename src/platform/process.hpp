// Facts about processes and the host, read from /proc. Every query answers "unknown" (nullopt)
// rather than failing: a process may exit between any two reads.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

/// Whether a process with this pid exists (signal 0 succeeds or is refused for permission).
/// Pids outside 2..INT32_MAX are never probed and answer false. A zombie still counts as alive.
bool process_alive(pid_t pid);

/// Whether the process exists and has not ended: false for a zombie waiting to be reaped.
bool process_running(pid_t pid);

/// Whether the process has ended: true for a zombie nobody has reaped yet (state Z or X), and
/// for a process that is gone by the time its state is read (its parent may reap it at any
/// moment, even between two looks at it).
bool process_ended(pid_t pid);

/// Start time in whole seconds since the Unix epoch: boot time plus the start tick count
/// divided by the clock-tick rate.
std::optional<std::int64_t> process_start_time_secs(pid_t pid);

/// The path of the program the process runs, without the kernel's " (deleted)" suffix.
std::optional<std::string> process_executable(pid_t pid);

/// The process's arguments as it was started (`/proc/<pid>/cmdline`), the program first.
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

/// The process that holds a whole-file lock (flock) on the file at `p`, as `/proc/locks` names
/// it; nullopt when nobody holds one, the file is missing or the table cannot be read. Looks
/// only: no lock is taken, so a daemon starting at that moment is not turned away.
std::optional<pid_t> flock_holder(const std::filesystem::path& p);

std::optional<pid_t> process_group_of(pid_t pid);
std::optional<pid_t> parent_pid_of(pid_t pid);

/// What the runtime records to recognise a process later.
struct ProcessFacts {
    pid_t pid = 0;
    std::optional<pid_t> pgid;
    std::optional<std::int64_t> start_time;
    std::optional<std::string> executable;
};

/// The facts of a live process; nullopt when `process_alive(pid)` is false.
std::optional<ProcessFacts> process_facts(pid_t pid);

/// Boot time in seconds since the Unix epoch (the `btime` line of /proc/stat); 0 when unreadable.
std::uint64_t boot_time_secs();

/// Resident set size in bytes.
std::optional<std::uint64_t> process_rss_bytes(pid_t pid);

/// Number of open descriptors; for our own pid the directory handle used to count is left out.
std::optional<int> process_open_fd_count(pid_t pid);

/// For serving processes, called before their threads start. A server starts and ends threads
/// all day (one per pipe execution, the blocking pool), and the C library gives new threads
/// heaps of their own, up to eight per core; what stays allocated in each keeps its pages, so
/// the resident size followed how many threads had run rather than what is kept. A few shared
/// heaps keep it to the live data. `MALLOC_ARENA_MAX` in the environment still decides.
void limit_heap_arenas();

/// Gives the free pages of every heap back to the system. Freed memory otherwise stays with
/// the process wherever a live allocation sits above it; after a burst of connections that
/// is most of what the burst used. Walks the whole heap: run it off the threads that serve
/// sockets, and only once a burst is over.
void return_free_heap();

}  // namespace tavrin::platform
