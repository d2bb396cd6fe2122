/*
 * Answers questions about a process given its pid, and finds the process that holds a flock on a
 * file. Most answers come from text in /proc, read afresh and parsed on each call; the rest come
 * from system calls such as kill, getpgid and readlink. No results are kept, so each answer is a
 * snapshot, and a process may end between two calls. Pids of 0 and below are turned away before
 * they reach the system, where some calls give them another meaning. The last two functions
 * concern the allocator of the calling process itself.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace tavrin::platform {

namespace {

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// /proc files report a size of 0, so they are read to the end; they are small.
std::optional<std::string> read_proc(const std::string& path) {
    auto text = read_file_limited(path, 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Succeeds only when the whole text is one number that fits T; trailing characters, even a space,
// give nothing.
template <class T>
std::optional<T> parse_number(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Fields of /proc/<pid>/stat from field 3 (state) on. The command name in field 2 is
// parenthesised and may itself hold spaces and ')', so splitting starts after the last ')'.
std::optional<std::vector<std::string_view>> stat_fields_from_3(const std::string& stat) {
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The views point into the caller's string, which must stay alive and unchanged while they are
    // used.
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

// Field `n` (1-based as in proc(5)) of /proc/<pid>/stat, for n >= 3.
template <class T>
std::optional<T> stat_field(pid_t pid, std::size_t n) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_proc(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    auto fields = stat_fields_from_3(*stat);
    // The index is n - 3, so an n below 3 would wrap. Field 22 reads index 19 and needs at least
    // 20 entries.
    if (!fields || fields->size() <= n - 3) return std::nullopt;
    return parse_number<T>((*fields)[n - 3]);
}

}  // namespace

bool process_alive(pid_t pid) {
    // kill takes 0 as the caller's own process group and -1 as every process it may signal, so
    // neither may get through. Pid 1 counts as not alive here.
    if (pid < 2) return false;  // pid_t is 32-bit, so the upper bound INT32_MAX holds by type
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but may not be signalled by us.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A zombie still answers signal 0 until its parent collects it, so the state has to be looked at
// as well.
bool process_running(pid_t pid) { return process_alive(pid) && !process_ended(pid); }

bool process_ended(pid_t pid) {
    if (pid <= 0) return true;
    auto stat = read_proc(proc_path(pid, "stat"));
    // Without a readable stat file the signal check decides, so a live process whose file cannot
    // be read is not reported as ended.
    if (!stat) return !process_alive(pid);
    auto fields = stat_fields_from_3(*stat);
    // A line that cannot be split proves no end, so the process counts as not ended.
    if (!fields || fields->empty()) return false;
    const std::string_view state = (*fields)[0];
    // Z is a zombie; X and x mark a dead process.
    return state == "Z" || state == "X" || state == "x";
}

std::optional<std::int64_t> process_start_time_secs(pid_t pid) {
    auto ticks = stat_field<std::uint64_t>(pid, 22);
    if (!ticks) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    std::uint64_t boot = boot_time_secs();
    if (hz <= 0 || boot == 0) return std::nullopt;
    // The start is counted in ticks since boot. With a boot time of 1700000000, 12345 ticks at 100
    // per second give 1700000123; the fraction is dropped.
    return static_cast<std::int64_t>(boot + *ticks / static_cast<std::uint64_t>(hz));
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_proc(proc_path(pid, "cmdline"));
    // Zombies and kernel threads have an empty command line, which gives nothing instead of an
    // empty list.
    if (!text || text->empty()) return std::nullopt;
    std::vector<std::string> args;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        // Each argument ends with a NUL byte, so two NULs in a row yield an empty argument, while
        // the one at the very end adds none.
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return args;
}

std::optional<pid_t> flock_holder(const std::filesystem::path& p) {
    struct stat st {};
    // The lock table names files by device and inode, not by path, so the path is resolved to
    // those first.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    auto table = read_proc("/proc/locks");
    if (!table) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 472 08:01:1234 0 EOF": the device as hex major:minor, then the
    // inode; a waiter's line has "->" after its number and holds nothing.
    std::string_view rest(*table);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto end = line.find(' ');
            fields.push_back(line.substr(0, end));
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
        // A waiter's "->" takes the place of "FLOCK" at index 1, so this test drops waiters along
        // with other kinds of lock.
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        const std::string_view id = fields[5];
        const auto c1 = id.find(':');
        const auto c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        unsigned major_no = 0;
        unsigned minor_no = 0;
        const std::string_view major_text = id.substr(0, c1);
        const std::string_view minor_text = id.substr(c1 + 1, c2 - c1 - 1);
        // "08:01:1234" is read as major 8 and minor 1, both hexadecimal, and inode 1234, which is
        // decimal.
        if (std::from_chars(major_text.data(), major_text.data() + major_text.size(), major_no, 16).ec != std::errc() ||
            std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor_no, 16).ec != std::errc())
            continue;
        const auto inode = parse_number<std::uint64_t>(id.substr(c2 + 1));
        if (!inode || *inode != static_cast<std::uint64_t>(st.st_ino) || major_no != ::major(st.st_dev) ||
            minor_no != ::minor(st.st_dev))
            continue;
        const auto pid = parse_number<pid_t>(fields[4]);
        // A shared lock can have several holders; the first one listed with a positive pid is
        // returned.
        if (pid && *pid > 0) return *pid;
    }
    return std::nullopt;
}

std::optional<std::string> process_executable(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string path = proc_path(pid, "exe");
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither ends the text with a NUL nor reports that it was cut. A completely
        // filled buffer may therefore hold only part of the path, and the call is repeated with
        // twice the room, up to 1 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string exe(buf.data(), static_cast<std::size_t>(n));
            constexpr std::string_view deleted = " (deleted)";
            // The kernel adds this suffix once the running file has been unlinked, as when an
            // update replaces it; without it the result is the path the program was started from.
            if (exe.size() > deleted.size() && std::string_view(exe).substr(exe.size() - deleted.size()) == deleted) {
                exe.resize(exe.size() - deleted.size());
            }
            return exe;
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<pid_t> process_group_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;  // getpgid(0) would answer for ourselves
    pid_t pgid = ::getpgid(pid);
    if (pgid < 0) return std::nullopt;
    return pgid;
}

std::optional<pid_t> parent_pid_of(pid_t pid) { return stat_field<pid_t>(pid, 4); }

std::optional<ProcessFacts> process_facts(pid_t pid) {
    // Only this check fails the whole call. Each fact below is read separately and stays empty if
    // it cannot be had, as with the executable of another user's process.
    if (!process_alive(pid)) return std::nullopt;
    ProcessFacts facts;
    facts.pid = pid;
    facts.pgid = process_group_of(pid);
    facts.start_time = process_start_time_secs(pid);
    facts.executable = process_executable(pid);
    return facts;
}

std::uint64_t boot_time_secs() {
    auto stat = read_proc("/proc/stat");
    if (!stat) return 0;
    std::string_view text(*stat);
    constexpr std::string_view key = "btime ";
    for (std::size_t pos = 0; pos < text.size();) {
        auto eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (line.substr(0, key.size()) == key) {
            // A malformed value gives 0, the same as a missing line, and process_start_time_secs
            // takes 0 as a failure.
            return parse_number<std::uint64_t>(line.substr(key.size())).value_or(0);
        }
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    return 0;
}

std::optional<std::uint64_t> process_rss_bytes(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto statm = read_proc(proc_path(pid, "statm"));
    if (!statm) return std::nullopt;
    std::string_view text(*statm);
    auto first_space = text.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    // The total size comes first and is skipped: "5000 300" with 4096-byte pages gives 1228800.
    text.remove_prefix(first_space + 1);
    auto resident = parse_number<std::uint64_t>(text.substr(0, text.find_first_of(" \n")));
    long page = ::sysconf(_SC_PAGESIZE);
    if (!resident || page <= 0) return std::nullopt;
    return *resident * static_cast<std::uint64_t>(page);
}

std::optional<int> process_open_fd_count(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
    if (dir == nullptr) return std::nullopt;
    // Listing our own descriptors opens one more for the directory, so its number is left out of
    // the count.
    std::string own = pid == ::getpid() ? std::to_string(::dirfd(dir)) : std::string();
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || name == own) continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

void limit_heap_arenas() {
    // glibc reads this variable itself, so a limit set in the environment stays in force;
    // otherwise the arenas are capped at 4.
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    ::mallopt(M_ARENA_MAX, 4);
}

// The argument is the free space to keep at the top of the heap, here none beyond the minimum.
void return_free_heap() { ::malloc_trim(0); }

}  // namespace tavrin::platform
