#include "worker/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base64.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace tavrin::worker {

using protocol::SessionStatus;

namespace {

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// CPU use of a process over its whole life: CPU time divided by time since it started. One
// snapshot is all a sample has, so this is the figure it can give.
std::optional<float> cpu_percent_of(pid_t pid) {
    auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    auto uptime = read_small("/proc/uptime");
    if (!stat || !uptime) return std::nullopt;
    // Fields after the command name, which sits in parentheses and may hold spaces.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string f;
    std::uint64_t utime = 0, stime = 0, start = 0;
    // Field 3 (state) is the first after the name; utime, stime and starttime are 14, 15, 22.
    for (int n = 3; n <= 22 && fields >> f; ++n) {
        if (n == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
        if (n == 22) start = std::strtoull(f.c_str(), nullptr, 10);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    const double up = std::strtod(uptime->c_str(), nullptr);
    const double alive = up - static_cast<double>(start) / static_cast<double>(hz);
    if (alive <= 0) return 0.0f;
    const double cpu = static_cast<double>(utime + stime) / static_cast<double>(hz);
    return static_cast<float>(cpu / alive * 100.0);
}

std::uint64_t count_children(pid_t parent) {
    ParentTable fresh;
    return fresh.count_children(parent);
}

// The kernel keeps each thread's children in a list of its own (/proc/<pid>/task/<tid>/children)
// when built to: reading those costs a few files, not one per process on the host.
bool kernel_lists_children() {
    static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
    return listed;
}

// The number of pids in a children file; none when it cannot be read.
std::optional<std::uint64_t> pids_in(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::uint64_t count = 0;
    bool in_pid = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const bool digit = buf[i] >= '0' && buf[i] <= '9';
            if (digit && !in_pid) ++count;
            in_pid = digit;
        }
    }
    ::close(fd);
    return count;
}

// The children of `parent` from its threads' lists.
std::uint64_t listed_children(pid_t parent) {
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    std::uint64_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        n += pids_in(tasks + "/" + e->d_name + "/children").value_or(0);
    }
    ::closedir(dir);
    return n;
}

}  // namespace

std::uint64_t ParentTable::count_children(pid_t parent) {
    if (!scan_proc_ && kernel_lists_children()) return listed_children(parent);
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return 0;
    std::vector<pid_t> listed;
    listed.reserve(parent_of_.size() + 64);
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        pid_t pid = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && p == name.data() + name.size()) listed.push_back(pid);
    }
    ::closedir(dir);

    std::unordered_map<pid_t, pid_t> next;
    next.reserve(listed.size());
    for (pid_t pid : listed) next.emplace(pid, -1);
    for (auto& [pid, ppid] : next) {
        auto known = parent_of_.find(pid);
        // A recorded parent still listed is still the parent: a process is reparented only when
        // its parent ends, and the pid of an ended process is not handed out again until the
        // pid counter has gone all the way round.
        if (known != parent_of_.end() && (known->second == 0 || next.count(known->second) != 0)) {
            ppid = known->second;
            continue;
        }
        ppid = platform::parent_pid_of(pid).value_or(-1);
    }
    std::uint64_t n = 0;
    for (auto it = next.begin(); it != next.end();) {
        if (it->second < 0) {  // ended between the listing and the read
            it = next.erase(it);
            continue;
        }
        if (it->second == parent) ++n;
        ++it;
    }
    parent_of_ = std::move(next);
    return n;
}

protocol::ExecutionEvent next_event(WorkerState& state, std::string type, nlohmann::json payload) {
    state.last_sequence += 1;
    protocol::ExecutionEvent e;
    e.schema = std::string(protocol::kExecutionEventSchema);
    e.sequence = state.last_sequence;
    e.session_id = state.identity.session_id;
    e.timestamp = platform::now_utc();
    e.type = std::move(type);
    e.payload = std::move(payload);
    return e;
}

Expected<void, protocol::TransitionError> transition(WorkerState& state, SessionStatus to) {
    if (auto refused = protocol::transition(state.status, to)) return unexpected(*refused);
    return {};
}

WorkerResult<WorkerControl> decode_control(protocol::ClientRequest request) {
    return std::visit(
        [](auto&& r) -> WorkerResult<WorkerControl> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, protocol::WorkerHello>) {
                return fail("unexpected hello after attach");
            } else if constexpr (std::is_same_v<R, protocol::WorkerInput>) {
                std::string bytes;
                if (r.encoding == "base64") {
                    auto decoded = platform::base64_decode(r.data);
                    if (!decoded) return fail(WorkerError::wrap("invalid base64 input", decoded.error()));
                    bytes = std::move(*decoded);
                } else {
                    bytes = std::move(r.data);
                }
                if (bytes.size() > kMaxInputBytes) return fail("input exceeds 1 MiB");
                return WorkerControl(ControlInput{std::move(bytes)});
            } else if constexpr (std::is_same_v<R, protocol::WorkerCloseInput>) {
                return WorkerControl(ControlCloseInput{});
            } else if constexpr (std::is_same_v<R, protocol::WorkerResize>) {
                if (r.rows < 1 || r.rows > 1000 || r.cols < 1 || r.cols > 1000) {
                    return fail("PTY dimensions must be between 1 and 1000");
                }
                return WorkerControl(ControlResize{r.rows, r.cols});
            } else {
                return WorkerControl(ControlCancel{});
            }
        },
        static_cast<std::variant<protocol::WorkerHello, protocol::WorkerInput, protocol::WorkerCloseInput,
                                 protocol::WorkerResize, protocol::WorkerCancel>&&>(request));
}

protocol::ResourceUsage observe(std::uint32_t child_pid, std::chrono::steady_clock::time_point started,
                                ParentTable* table) {
    protocol::ResourceUsage u;
    const auto now = std::chrono::steady_clock::now();
    if (now > started) {
        u.elapsed_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
    }
    if (child_pid == 0 || child_pid > static_cast<std::uint32_t>(INT_MAX)) return u;
    const auto pid = static_cast<pid_t>(child_pid);
    auto rss = platform::process_rss_bytes(pid);
    if (!rss) return u;  // not in the process table
    u.rss_bytes = *rss;
    u.cpu_percent = cpu_percent_of(pid).value_or(0.0f);
    u.child_process_count = table != nullptr ? table->count_children(pid) : count_children(pid);
    return u;
}

}  // namespace tavrin::worker
