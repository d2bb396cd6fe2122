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
#include <string_view>
#include <vector>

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

// ---- The whole host: CPU ticks, memory, and the process table ------------------------------

/// The aggregate "cpu" line of /proc/stat in clock ticks: all time, and the part spent idle or
/// waiting for I/O.
struct HostCpuTicks {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
};
std::optional<HostCpuTicks> host_cpu_ticks_from_stat(std::string_view text);
std::optional<HostCpuTicks> read_host_cpu_ticks();

/// MemTotal, MemAvailable, SwapTotal and SwapFree of /proc/meminfo, in bytes (0 when absent).
struct HostMemoryInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};
HostMemoryInfo host_memory_from_meminfo(std::string_view text);
HostMemoryInfo read_host_memory();

/// Logical CPUs online now (at least 1).
std::uint64_t online_cpu_count();

/// Clock ticks per second of the CPU times in /proc.
std::uint64_t clock_ticks_per_second();

/// The fields of /proc/<pid>/stat a process row needs: the command name (between the first
/// "(" and the last ")"), the parent, user plus system time in ticks, the start, and memory.
struct ProcStatLine {
    std::string name;
    pid_t parent = 0;
    std::uint64_t cpu_ticks = 0;
    std::uint64_t start_ticks = 0;  // since boot; tells a reused pid from the process before it
    std::uint64_t virtual_bytes = 0;
    std::uint64_t resident_pages = 0;
};
std::optional<ProcStatLine> parse_proc_stat(std::string_view text);

/// The numeric entries of /proc, in listing order.
std::vector<pid_t> list_process_ids();

/// Small whole-file reads for the sampler's per-process loop; `buffer` is reused between calls.
/// False when the file cannot be opened or read.
bool read_proc_file(const char* path, std::string& buffer);

}  // namespace tavrin::platform
