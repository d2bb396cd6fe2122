#include "runtime/worker_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
#include "worker/identity.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;
using worker::fail;
using worker::WorkerError;
using worker::WorkerResult;

namespace {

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
        const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

WorkerResult<std::uint32_t> spawn_worker_process(const fs::path& worker_bin, const worker::WorkerSpawnConfig& config) {
    if (!worker::valid_session_id(config.session_id)) return fail("invalid session id");
    auto dir = worker::workers_dir(config.data_dir);
    if (!dir) return fail(std::move(dir).error());

    const fs::path log_path = *dir / (config.session_id + ".log");
    auto opened = platform::open_nofollow(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return fail(WorkerError::wrap("open worker log " + log_path.string(), opened.error().message));
    UniqueFd log(*opened);

    const std::string spawn_error = "spawn session worker " + worker_bin.string();
    auto text = worker::spawn_config_text(config);
    if (!text) return fail(text.error().message);

    auto executable = locate_worker_executable(worker_bin);
    if (!executable) return fail(WorkerError::wrap(spawn_error, os_error_text(ENOENT)));
    const std::string exe = executable->native();
    const platform::CStringArray argv({exe, "--session-worker"});

    std::vector<std::string> env_store;
    for (const char* name : {"PATH", "HOME", "TMPDIR"}) env_store.push_back(std::string(name) + "=" + env_or_empty(name));
    std::string filter(kWorkerLogFilterVariable);
    filter.append("=error");
    env_store.push_back(std::move(filter));
    const platform::CStringArray envp(std::move(env_store));

    platform::Pipe in;
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out || !platform::lift_descriptor(null_out) || !platform::lift_descriptor(log) ||
        !platform::make_pipe(in))
        return fail(WorkerError::wrap(spawn_error, os_error_text(errno)));

    // posix_spawn, not fork: a daemon with hundreds of sessions has a large address space and
    // hundreds of threads, and a fork copies its page tables and makes every later write of the
    // daemon fault once per page (with TLB flushes on every CPU it runs on). The worker gets a
    // session of its own, default dispositions, an empty mask and no descriptor of the daemon
    // (its locks and sockets must not outlive it); it ignores SIGHUP and SIGPIPE itself.
    platform::SpawnPlan plan;
    plan.path = exe.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.stdin_fd = in.read.get();
    plan.stdout_fd = null_out.get();
    plan.stderr_fd = log.get();
    plan.new_session = true;
    auto spawned = platform::spawn_program(plan);
    if (!spawned) return fail(WorkerError::wrap(spawn_error, os_error_text(spawned.error())));
    const pid_t pid = *spawned;

    in.read.reset();
    null_out.reset();
    log.reset();

    // Whatever happens to the configuration, the worker's exit is collected.
    reap_in_background(pid);
    auto written = write_config(in.write.get(), *text);
    in.write.reset();
    if (!written) return fail(std::move(written).error());
    return static_cast<std::uint32_t>(pid);
}

void stop_started_worker(const fs::path& data_dir, const std::string& session_id, const std::string& generation,
                         std::uint32_t worker_pid) {
    std::optional<std::uint32_t> child;
    if (auto path = worker::identity_path(data_dir, session_id)) {
        auto identity = worker::load_identity(*path);
        if (identity && identity->generation == generation && identity->worker_pid == worker_pid &&
            identity->child_pid) {
            const std::uint32_t pid = *identity->child_pid;
            const auto started = worker::capture_start_time(pid);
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
        const bool worker_gone = !platform::process_alive(static_cast<pid_t>(worker_pid));
        const bool child_gone = !child || !platform::process_running(static_cast<pid_t>(*child));
        if (worker_gone && child_gone) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string new_worker_generation() {
    std::string bytes = platform::random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    return platform::hex_lower(bytes);
}

std::optional<std::uint64_t> worker_timeout_seconds(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return std::nullopt;
    const std::uint64_t seconds = *timeout_ms / 1000 + (*timeout_ms % 1000 != 0 ? 1 : 0);
    return seconds == 0 ? 1 : seconds;
}

}  // namespace tavrin::runtime
