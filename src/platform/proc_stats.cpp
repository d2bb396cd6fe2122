/*
 * Reads text from /proc, cuts it into views, parses those strictly as numbers and converts ticks,
 * pages and kB into the units callers want. In the readers that return an optional, a failed read
 * or a malformed number gives nothing; the host memory figures fall back to 0 instead. Parsing of
 * the host CPU line, of meminfo and of a process's stat line is kept apart from reading, so it
 * works on text from elsewhere too. The views point into the text they were cut from, which must
 * outlive them. Only CpuMeter remembers anything about a process between calls.
 */
#include "platform/proc_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace tavrin::platform {

namespace {

std::string proc_dir(pid_t pid) {
    return pid == ::getpid() ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

std::optional<std::string> read_proc(const std::string& path) {
    auto text = read_file_limited(path, 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The whole text has to be the number. from_chars stops at the first character that does not fit,
// so the test on the end refuses "12kB"; a value too large for T is refused as well.
template <class T>
std::optional<T> number(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Whitespace-separated fields of a stat line from field 3 on (the command name may hold
// spaces and parentheses, so splitting starts after the last ')').
std::vector<std::string_view> stat_fields_from_3(std::string_view stat) {
    // Field n lands at index n - 3: "7 (a) b) S 1" gives "S" at 0 and "1" at 1.
    std::vector<std::string_view> fields;
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return fields;
    stat.remove_prefix(close + 1);
    while (!stat.empty()) {
        auto start = stat.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        stat.remove_prefix(start);
        auto end = stat.find_first_of(" \n");
        fields.push_back(stat.substr(0, end));
        if (end == std::string_view::npos) break;
        stat.remove_prefix(end);
    }
    return fields;
}

// The kB value of one line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // The colon must follow the key at once, so "Swap" does not match the SwapTotal line. The
        // size test comes first and keeps the index in range.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        line.remove_prefix(key.size() + 1);
        auto a = line.find_first_not_of(' ');
        if (a == std::string_view::npos) return std::nullopt;
        line.remove_prefix(a);
        // The number ends at the space before the unit: "SwapFree:   2048 kB" reads 2048 and
        // returns 2097152.
        auto kb = number<std::uint64_t>(line.substr(0, line.find(' ')));
        if (!kb) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) {
    auto stat = read_proc(proc_dir(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto f = stat_fields_from_3(*stat);
    // utime and stime are fields 14 and 15.
    if (f.size() < 13) return std::nullopt;
    // Index is the field number less 3, hence 11 and 12, and the need for 13 entries.
    auto utime = number<std::uint64_t>(f[11]);
    auto stime = number<std::uint64_t>(f[12]);
    if (!utime || !stime) return std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks per second, 250 user and 50 system ticks give 3.0 seconds.
    return static_cast<double>(*utime + *stime) / static_cast<double>(ticks > 0 ? ticks : 100);
}

std::optional<ProcessMemory> process_memory(pid_t pid) {
    auto statm = read_proc(proc_dir(pid) + "/statm");
    if (!statm) return std::nullopt;
    std::string_view s(*statm);
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    // statm starts with the total size and then the resident set, both in pages. With 4096-byte
    // pages, "5000 300" means 20480000 virtual and 1228800 resident bytes.
    auto size = number<std::uint64_t>(s.substr(0, sp));
    s.remove_prefix(sp + 1);
    auto resident = number<std::uint64_t>(s.substr(0, s.find(' ')));
    if (!size || !resident) return std::nullopt;
    static const long page = ::sysconf(_SC_PAGESIZE);
    const auto p = static_cast<std::uint64_t>(page > 0 ? page : 4096);
    return ProcessMemory{*resident * p, *size * p};
}

std::optional<std::uint64_t> host_swap_used_bytes() {
    auto text = read_proc("/proc/meminfo");
    if (!text) return std::nullopt;
    auto total = meminfo_bytes(*text, "SwapTotal");
    auto free = meminfo_bytes(*text, "SwapFree");
    if (!total || !free) return std::nullopt;
    // The subtraction is unsigned and would wrap if free were above total, so that case gives 0.
    return *total > *free ? *total - *free : 0;
}

std::optional<std::uint64_t> fd_count_for_pid(pid_t pid) {
    const std::string path = proc_dir(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") ++n;
    }
    ::closedir(dir);
    return n;
}

std::optional<std::uint64_t> child_process_count(pid_t pid) {
    // Each thread has a children list of its own, so the count is the sum over all entries of the
    // task directory.
    const std::string tasks = proc_dir(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        std::uint64_t children = 0;
        bool any_list = false;
        while (const dirent* e = ::readdir(dir)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            auto list = read_proc(tasks + "/" + std::string(name) + "/children");
            // A thread may end between the listing and this read; its list is then passed over.
            if (!list) continue;
            // An empty list counts as read too, so a process without children returns 0 below and
            // does not set off the scan of /proc.
            any_list = true;
            std::string_view s(*list);
            while (!s.empty()) {
                auto a = s.find_first_not_of(" \n");
                if (a == std::string_view::npos) break;
                s.remove_prefix(a);
                // Pids are counted where they start and not parsed: "12 15 " adds 2.
                ++children;
                auto b = s.find_first_of(" \n");
                if (b == std::string_view::npos) break;
                s.remove_prefix(b);
            }
        }
        ::closedir(dir);
        if (any_list) return children;
    }
    // No children lists in this kernel: compare every process's parent field.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::uint64_t children = 0;
    while (const dirent* e = ::readdir(proc)) {
        auto other = number<pid_t>(std::string_view(e->d_name));
        if (!other) continue;
        auto stat = read_proc("/proc/" + std::string(e->d_name) + "/stat");
        // Processes may end while the scan runs, so an unreadable stat is skipped and does not
        // fail the count.
        if (!stat) continue;
        auto f = stat_fields_from_3(*stat);
        // Index 1 is field 4, the parent. A field that does not parse is an empty optional, which
        // never equals pid.
        if (f.size() >= 2 && number<pid_t>(f[1]) == pid) ++children;
    }
    ::closedir(proc);
    return children;
}

std::optional<float> CpuMeter::read() {
    auto cpu = process_cpu_seconds(pid_);
    const auto now = std::chrono::steady_clock::now();
    // A failed reading leaves the previous one in place, so the next good one is measured over the
    // whole longer interval.
    if (!cpu) return std::nullopt;
    float percent = 0.0F;
    if (last_cpu_) {
        const double wall = std::chrono::duration<double>(now - last_at_).count();
        const double used = *cpu - *last_cpu_;
        // 1.5 CPU seconds within 1 second of wall time give 150, since several threads can run at
        // once. The tests avoid a division by zero and keep a figure that did not grow at 0.
        if (wall > 0 && used > 0) percent = static_cast<float>(used / wall * 100.0);
    }
    last_cpu_ = cpu;
    last_at_ = now;
    return percent;
}

std::optional<HostCpuTicks> host_cpu_ticks_from_stat(std::string_view text) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The space after "cpu" tells the line for all processors from those of single ones, such as
    // "cpu0".
    if (line.size() < 4 || line.substr(0, 4) != "cpu ") return std::nullopt;
    line.remove_prefix(4);
    HostCpuTicks ticks;
    std::size_t index = 0;  // user nice system idle iowait irq softirq steal (guest is inside user)
    while (!line.empty() && index < 8) {
        auto a = line.find_first_not_of(' ');
        if (a == std::string_view::npos) break;
        line.remove_prefix(a);
        auto b = line.find(' ');
        auto v = number<std::uint64_t>(line.substr(0, b));
        if (!v) return std::nullopt;
        ticks.total += *v;
        // Index 3 is idle and 4 iowait: "cpu  10 0 5 80 5 0 0 0" gives a total of 100 and an idle
        // part of 85.
        if (index == 3 || index == 4) ticks.idle += *v;
        ++index;
        if (b == std::string_view::npos) break;
        line.remove_prefix(b);
    }
    // Below four fields the idle figure itself is absent, so the line is refused; the later ones
    // may be missing.
    if (index < 4) return std::nullopt;
    return ticks;
}

std::optional<HostCpuTicks> read_host_cpu_ticks() {
    std::string text;
    if (!read_proc_file("/proc/stat", text)) return std::nullopt;
    return host_cpu_ticks_from_stat(text);
}

HostMemoryInfo host_memory_from_meminfo(std::string_view view) {
    const std::string text(view);
    HostMemoryInfo m;
    m.total = meminfo_bytes(text, "MemTotal").value_or(0);
    m.available = meminfo_bytes(text, "MemAvailable").value_or(0);
    m.swap_total = meminfo_bytes(text, "SwapTotal").value_or(0);
    m.swap_free = meminfo_bytes(text, "SwapFree").value_or(0);
    return m;
}

HostMemoryInfo read_host_memory() {
    std::string text;
    if (!read_proc_file("/proc/meminfo", text)) return {};
    return host_memory_from_meminfo(text);
}

std::uint64_t online_cpu_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::uint64_t clock_ticks_per_second() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

std::optional<ProcStatLine> parse_proc_stat(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // With the parentheses in the wrong order, the length of the name computed below would wrap.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto f = stat_fields_from_3(text);
    // State is field 3, the parent field 4, utime and stime fields 14 and 15, the start field 22,
    // the virtual size (bytes) and the resident set (pages) fields 23 and 24.
    if (f.size() < 22) return std::nullopt;
    auto parent = number<pid_t>(f[1]);
    auto utime = number<std::uint64_t>(f[11]);
    auto stime = number<std::uint64_t>(f[12]);
    auto start = number<std::uint64_t>(f[19]);
    auto vsize = number<std::uint64_t>(f[20]);
    // Parsed as signed so that a negative count becomes 0 below and does not cost the whole line.
    auto rss = number<std::int64_t>(f[21]);
    if (!parent || !utime || !stime || !start || !vsize || !rss) return std::nullopt;
    // Taking the last ")" keeps names whole that contain one: "7 (a) b) S" gives "a) b".
    return ProcStatLine{std::string(text.substr(open + 1, close - open - 1)), *parent, *utime + *stime, *start, *vsize,
                        *rss > 0 ? static_cast<std::uint64_t>(*rss) : 0};
}

std::vector<pid_t> list_process_ids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* e = ::readdir(proc)) {
        // Names such as "self" and "meminfo" are no numbers and drop out here.
        if (auto pid = number<pid_t>(std::string_view(e->d_name)); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(proc);
    return pids;
}

bool read_proc_file(const char* path, std::string& buffer) {
    // Emptied before the open, so a failed call never leaves the text of the previous file behind.
    buffer.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that arrived before any data was read is no error; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // What was read before the error stays in the buffer, so its content counts only when
            // the result is true.
            ok = false;
            break;
        }
        if (n == 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // A longer file is cut after the chunk that passes 1 MiB, and the call still returns true.
        if (buffer.size() > (1U << 20)) break;
    }
    ::close(fd);
    return ok;
}

}  // namespace tavrin::platform
