// Figures of one process and of the host read from /proc: CPU time, memory, swap, open
// descriptors, children, and the host description (name, processor, memory). Every reader
// gives nothing when the file cannot be read; none walks the whole process table except the
// fallback of `child_process_count` on kernels without the children lists.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::platform {

/// User plus system CPU time of a process, in seconds.
std::optional<double> process_cpu_seconds(pid_t pid);

/// Resident and virtual size in bytes, from statm.
struct ProcessMemory {
    std::uint64_t rss_bytes = 0;
    std::uint64_t virtual_bytes = 0;
};
std::optional<ProcessMemory> process_memory(pid_t pid);

/// SwapTotal minus SwapFree of the host, in bytes.
std::optional<std::uint64_t> host_swap_used_bytes();

/// Entries of the process's fd directory (for our own process, the descriptor of the listing
/// counts too); nothing when the directory cannot be opened.
std::optional<std::uint64_t> fd_count_for_pid(pid_t pid);

/// Processes whose parent is `pid`: the children lists of its threads, or, where the kernel
/// keeps none, a scan of the parent fields of every /proc/<n>/stat.
std::optional<std::uint64_t> child_process_count(pid_t pid);

/// CPU use of one process between successive readings, in percent of one CPU: 0 on the first
/// reading, then the CPU time used since the previous one over the wall-clock time elapsed.
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid) : pid_(pid) {}
    std::optional<float> read();

private:
    pid_t pid_;
    std::optional<double> last_cpu_;
    std::chrono::steady_clock::time_point last_at_{};
};

}  // namespace tavrin::platform
