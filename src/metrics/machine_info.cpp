#include "metrics/machine_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace tavrin::metrics {

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// "key<spaces/tabs>: value" lines of the /proc text files.
template <class Fn>
void for_each_entry(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!fn(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)))) return;
    }
}

std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& candidate : platform::search_path_candidates(program, search)) {
        if (candidate.find('/') == std::string::npos) continue;  // never the working directory
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

CpuFacts cpu_facts_from_cpuinfo(std::string_view text) {
    CpuFacts facts;
    for_each_entry(text, [&](std::string_view key, std::string_view value) {
        if (key == "processor") ++facts.processors;
        if (key == "model name" && !facts.brand && !value.empty()) facts.brand = std::string(value);
        return true;
    });
    return facts;
}

std::uint64_t mem_total_from_meminfo(std::string_view text) {
    std::uint64_t bytes = 0;
    for_each_entry(text, [&](std::string_view key, std::string_view value) {
        if (key != "MemTotal") return true;
        std::uint64_t kib = 0;
        std::size_t i = 0;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
            if (kib > (UINT64_MAX - 9) / 10) return false;
            kib = kib * 10 + static_cast<std::uint64_t>(value[i] - '0');
        }
        if (i > 0 && kib <= UINT64_MAX / 1024) bytes = kib * 1024;
        return false;
    });
    return bytes;
}

MachineInfo MachineInfo::capture() {
    MachineInfo info;
    info.os = "linux";
    struct utsname names {};
    const bool have_names = ::uname(&names) == 0;
    info.arch = have_names ? platform::from_utf8_lossy(names.machine) : "unknown";

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        info.hostname = platform::from_utf8_lossy(host);
    } else {
        info.hostname = "unknown";
    }

    const CpuFacts cpu = cpu_facts_from_cpuinfo(slurp("/proc/cpuinfo"));
    info.cpu_brand = cpu.brand ? platform::from_utf8_lossy(*cpu.brand) : "unknown";
    info.cpu_cores = cpu.processors;
    info.total_memory_bytes = mem_total_from_meminfo(slurp("/proc/meminfo"));
    return info;
}

json::ReadResult<MachineInfo> machine_info_from_text(std::string_view text) {
    return json::read_text<MachineInfo>(text);
}

std::optional<std::string> read_git_commit() {
    constexpr auto kLimit = std::chrono::seconds(5);
    auto git = find_on_path("git");
    if (!git) return std::nullopt;
    platform::Pipe out;
    if (!platform::make_pipe(out)) return std::nullopt;
    platform::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull || !platform::lift_descriptor(devnull)) return std::nullopt;
    platform::CStringArray argv({"git", "rev-parse", "--short", "HEAD"});
    platform::SpawnPlan plan;
    plan.path = git->c_str();
    plan.argv = argv.get();
    plan.envp = environ;
    plan.stdin_fd = devnull.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = devnull.get();
    auto spawned = platform::spawn_program(plan);
    out.write.reset();
    if (!spawned) return std::nullopt;
    const pid_t pid = *spawned;

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string text;
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out.read.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (timed_out) {
        (void)platform::send_signal(pid, SIGKILL);  // our own uncollected child: the pid is still its
        platform::reap_child(pid);
        return std::nullopt;
    }
    // Output closed: the program is ending; wait for it within what is left of the limit.
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)platform::send_signal(pid, SIGKILL);
            platform::reap_child(pid);
            return std::nullopt;
        }
        ::usleep(2000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string commit(trim_ascii(text));
    if (commit.empty()) return std::nullopt;
    return commit;
}

}  // namespace tavrin::metrics
