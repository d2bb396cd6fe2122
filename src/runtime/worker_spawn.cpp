/*
 * Starts a session worker as a process in its own session, hands it its configuration through a
 * pipe, and later reads why it ended or kills it. spawn_worker_process prepares everything before
 * the fork, run_child only rewires descriptors and execs, and a second pipe carries back the errno
 * of a failed start. Workers of one session append to the same log, so worker_exit_report needs a
 * byte offset, such as one worker_log_end gave before the spawn, and the generation to pick out
 * one worker's report. stop_started_worker relies on the reaper thread that a successful spawn
 * leaves behind.
 */
#include "runtime/worker_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "protocol/error_report.hpp"
#include "worker/identity.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;
using worker::fail;
using worker::WorkerError;
using worker::WorkerResult;

namespace {

// Everything the child needs, built before fork.
struct ChildPlan {
    // Borrowed pointers into strings and arrays owned by spawn_worker_process, which must stay
    // alive until the fork has copied them.
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Carries errno to the parent when a step before or at exec fails, so child_close_descriptors
    // is told its number.
    int report_fd = -1;
    long fd_limit = 0;
};

// The forked child of a multi-threaded daemon: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // Signals are still blocked from the fork here. Dispositions are settled before they are
    // unblocked, so a pending signal cannot run one of the daemon's handlers in the child.
    platform::child_default_signal_dispositions();
    if (::setsid() < 0) platform::child_report_and_exit(plan.report_fd, errno);
    // Ignored dispositions survive exec: the worker must outlive the daemon's terminal and
    // any daemon that goes away mid-write.
    struct sigaction act {};
    ::sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_IGN;
    if (::sigaction(SIGHUP, &act, nullptr) != 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::sigaction(SIGPIPE, &act, nullptr) != 0) platform::child_report_and_exit(plan.report_fd, errno);
    // The signal mask survives exec: without this the worker would start with its signals blocked.
    platform::child_unblock_all_signals();

    // The copies made by dup2 lose close-on-exec and so reach the worker. The sources must lie
    // above 2, or one dup2 could overwrite the source of the next.
    if (::dup2(plan.stdin_fd, 0) < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stdout_fd, 1) < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stderr_fd, 2) < 0) platform::child_report_and_exit(plan.report_fd, errno);

    // A descriptor of the daemon left open in the worker would outlive the daemon: its lock
    // files would stay locked and its sockets half open.
    platform::child_close_descriptors(plan.report_fd, plan.fd_limit);

    ::execve(plan.path, plan.argv, plan.envp);
    // Reached only when execve failed, since a successful one does not return.
    platform::child_report_and_exit(plan.report_fd, errno);
}

// The pid is captured by value because the detached thread outlives this call. A pid must be
// handed to one reaper only: once collected, the system may reuse it.
void reap_in_background(pid_t pid) {
    std::thread([pid] { platform::reap_child(pid); }).detach();
}

// The daemon may not ignore SIGPIPE: a worker that died before reading its configuration must
// not take the daemon with it.
WorkerResult<void> write_config(int fd, const std::string& text) {
    if (auto written = platform::write_all_to_child(fd, text); !written) return fail(std::move(written).error());
    return {};
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

// A name holding a slash is returned unchecked, so a missing file there shows up as an exec
// failure. A bare name is searched in PATH, and nullopt means that no entry held it.
std::optional<fs::path> locate_worker_executable(const fs::path& worker_bin) {
    const std::string& name = worker_bin.native();
    if (name.find('/') != std::string::npos) return worker_bin;
    if (name.empty()) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    const std::string search = path_env != nullptr ? path_env : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = search.find(':', start);
        const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry means the current directory: with "/a::/b" the candidates are
        // /a/name, ./name and /b/name. A PATH that is set but empty gives ./name alone.
        const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        struct stat st {};
        // Directories can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// Returns the pid once the exec has succeeded and the whole configuration is written. An error up
// to the exec check means no worker runs; an error from write_config comes after one has started.
WorkerResult<std::uint32_t> spawn_worker_process(const fs::path& worker_bin, const worker::WorkerSpawnConfig& config) {
    // The id becomes part of a file name, so it is checked before any path is built from it.
    if (!worker::valid_session_id(config.session_id)) return fail("invalid session id");
    auto dir = worker::workers_dir(config.data_dir);
    if (!dir) return fail(std::move(dir).error());

    const fs::path log_path = *dir / (config.session_id + ".log");
    // O_APPEND puts each write at the current end of the file, so workers sharing the log do not
    // overwrite one another.
    auto opened = platform::open_nofollow(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return fail(WorkerError::wrap("open worker log " + log_path.string(), opened.error().message));
    UniqueFd log(*opened);

    const std::string spawn_error = "spawn session worker " + worker_bin.string();
    // Built before the fork, so a configuration that cannot be written as text fails without
    // starting a process.
    auto text = worker::spawn_config_text(config);
    if (!text) return fail(text.error().message);

    auto executable = locate_worker_executable(worker_bin);
    if (!executable) return fail(WorkerError::wrap(spawn_error, os_error_text(ENOENT)));
    const std::string exe = executable->native();
    const platform::CStringArray argv({exe, "--session-worker"});

    // The worker gets this list instead of the daemon's environment. PATH, HOME and TMPDIR are
    // passed even when unset, as empty values, while the sanitizer options are left out when
    // unset.
    std::vector<std::string> env_store;
    for (const char* name : {"PATH", "HOME", "TMPDIR"})
        env_store.push_back(std::string(name) + "=" + env_or_empty(name));
    std::string filter(kWorkerLogFilterVariable);
    filter.append("=error");
    env_store.push_back(std::move(filter));
    // The options of a sanitizer build, when the daemon was given some, hold for its workers too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env_store.push_back(std::string(name) + "=" + value);
    const platform::CStringArray envp(std::move(env_store));

    platform::Pipe in;
    platform::Pipe report;
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Lifting matters when the daemon runs with a standard descriptor closed: open could then
    // return 0, 1 or 2, which the child's dup2 calls overwrite. The chain stops at the first
    // failure, so errno still belongs to that call.
    if (!null_out || !platform::lift_descriptor(null_out) || !platform::lift_descriptor(log) ||
        !platform::make_pipe(in) || !platform::make_pipe(report))
        return fail(WorkerError::wrap(spawn_error, os_error_text(errno)));

    ChildPlan plan;
    plan.path = exe.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.stdin_fd = in.read.get();
    plan.stdout_fd = null_out.get();
    plan.stderr_fd = log.get();
    plan.report_fd = report.write.get();
    plan.fd_limit = platform::descriptor_limit();

    const pid_t pid = platform::fork_with_signals_blocked();
    if (pid == 0) run_child(plan);
    if (pid < 0) return fail(WorkerError::wrap(spawn_error, os_error_text(errno)));

    // The parent drops its copies of the child's ends. While it held report.write, the read below
    // could not see end of file, and while it held in.read, writing to a dead worker would not
    // fail.
    in.read.reset();
    null_out.reset();
    log.reset();
    report.write.reset();

    // Waits for the child to exec or to report an errno. A failed child is reaped here because the
    // background reaper has not been started yet.
    if (auto child_errno = platform::read_exec_failure(report.read.get())) {
        platform::reap_child(pid);
        return fail(WorkerError::wrap(spawn_error, os_error_text(*child_errno)));
    }

    // Whatever happens to the configuration, the worker's exit is collected.
    reap_in_background(pid);
    auto written = write_config(in.write.get(), *text);
    // Closing the write end is what gives the worker end of file after the configuration.
    in.write.reset();
    if (!written) return fail(std::move(written).error());
    return static_cast<std::uint32_t>(pid);
}

namespace {

// Must name the same file that spawn_worker_process opens, which takes its directory from
// worker::workers_dir.
std::filesystem::path worker_log_path(const fs::path& data_dir, const std::string& session_id) {
    return data_dir / "workers" / (session_id + ".log");
}

}  // namespace

// With 900 bytes logged before a spawn and 200 written after it, passing 900 as `from` limits the
// report search to those 200. An invalid id, a missing log, a symbolic link or another non-regular
// file gives 0.
std::uint64_t worker_log_end(const fs::path& data_dir, const std::string& session_id) {
    if (!worker::valid_session_id(session_id)) return 0;
    struct stat st {};
    if (::lstat(worker_log_path(data_dir, session_id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> worker_exit_report(const fs::path& data_dir, const std::string& session_id,
                                              const std::string& generation, std::uint64_t from) {
    constexpr std::uint64_t kLongest = 64 * 1024;
    if (!worker::valid_session_id(session_id)) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the fstat check then turns away.
    auto opened = platform::open_nofollow(worker_log_path(data_dir, session_id), O_RDONLY | O_NONBLOCK);
    if (!opened) return std::nullopt;
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= from) return std::nullopt;
    // Reads at most the last 64 KiB, never before `from`. With size 200000 and from 1000, start is
    // 134464; with size 5000, the inner min makes the subtraction 0 instead of wrapping, and start
    // is 1000.
    const std::uint64_t start = std::max(from, size - std::min(size, kLongest));
    std::string text(size - start, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after fstat; what was read so far is still searched.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A report follows the line that names its worker (a worker that ended before it read its
    // configuration names none). Workers of a session share the log: the report taken is the
    // last one of this worker, else the last one that names no worker.
    const auto name = worker::socket_name(generation);
    // With no valid name the marker stays empty and no segment counts as this worker's, which
    // leaves only the unnamed reports.
    const std::string marker = name ? worker::worker_log_marker(*name) : std::string();
    struct Segment {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool named = false;  // after a worker's line
        bool mine = false;   // after this worker's line
        bool report = false;
    };
    // Cuts the text into segments. A marker, "Error: x", a cause line and "Error: y" give two: the
    // first three lines form a named report, and the second error opens an unnamed one, since a
    // named segment holds a single report.
    std::vector<Segment> segments;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
        const std::string_view line = std::string_view(text).substr(at, next - at);
        if (line.starts_with("session worker ") && line.ends_with(":\n")) {
            segments.push_back({at, next, true, !marker.empty() && line == marker, false});
        } else if (line.starts_with("Error: ") &&
                   (segments.empty() || !segments.back().named || segments.back().report)) {
            segments.push_back({at, next, false, false, true});
        } else if (!segments.empty()) {
            // An error line gets here only as the first one after a marker. Other lines extend the
            // open segment, and lines before the first segment are dropped, such as the rest of a
            // line cut by the 64 KiB limit.
            if (line.starts_with("Error: ")) segments.back().report = true;
            segments.back().end = next;
        }
        at = next;
    }
    // A view into `text`, which must not change while this is in use.
    std::string_view own;
    for (auto it = segments.rbegin(); it != segments.rend() && own.empty(); ++it)
        if (it->mine && it->report) own = std::string_view(text).substr(it->begin, it->end - it->begin);
    for (auto it = segments.rbegin(); it != segments.rend() && own.empty(); ++it)
        if (!it->named && it->report) own = std::string_view(text).substr(it->begin, it->end - it->begin);
    if (own.empty()) return std::nullopt;
    auto report = protocol::parse_last_error_report(own);
    if (!report) return std::nullopt;
    return WorkerError{std::move(report->message), std::move(report->causes)}.text();
}

// Kills the worker's child group, then the worker's own, and waits up to five seconds for both to
// go. It returns without a result, also when the time runs out.
void stop_started_worker(const fs::path& data_dir, const std::string& session_id, const std::string& generation,
                         std::uint32_t worker_pid) {
    std::optional<std::uint32_t> child;
    if (auto path = worker::generation_identity_path(data_dir, session_id, generation)) {
        auto identity = worker::load_identity(*path);
        // Both generation and pid must match, so an identity written for another worker never
        // leads to a kill.
        if (identity && identity->generation == generation && identity->worker_pid == worker_pid &&
            identity->child_pid) {
            const std::uint32_t pid = *identity->child_pid;
            const auto started = worker::capture_start_time(pid);
            // A pid can be reused, so a recorded start time must equal that of the process now
            // holding it. When none was recorded, a readable start time is enough.
            if (started && (!identity->child_start_time || *identity->child_start_time == *started)) {
                child = pid;
                const std::int64_t group = identity->process_group_id.value_or(static_cast<std::int32_t>(pid));
                (void)platform::send_signal_to_group(group, SIGKILL);
            }
        }
    }
    // The worker is a session leader: its group is its own pid. Until the reaper thread has
    // collected it, the pid cannot name anyone else.
    (void)platform::send_signal_to_group(worker_pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The worker is this process's child, so its pid stays taken until the reaper thread
        // collects it.
        const bool worker_gone = !platform::process_alive(static_cast<pid_t>(worker_pid));
        const bool child_gone = !child || !platform::process_running(static_cast<pid_t>(*child));
        if (worker_gone && child_gone) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sets the version and variant bits of a random UUID: 0xff in byte 6 becomes 0x4f, and in byte 8
// it becomes 0xbf. The result is hex without dashes.
std::string new_worker_generation() {
    std::string bytes = platform::random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    return platform::hex_lower(bytes);
}

std::optional<std::uint64_t> worker_timeout_seconds(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return std::nullopt;
    // Rounds up without adding first, which could overflow near the maximum: 1000 gives 1 and 1500
    // gives 2. A timeout of 0 becomes 1 second, while an absent one stays absent.
    const std::uint64_t seconds = *timeout_ms / 1000 + (*timeout_ms % 1000 != 0 ? 1 : 0);
    return seconds == 0 ? 1 : seconds;
}

}  // namespace tavrin::runtime
