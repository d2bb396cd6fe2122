#include "worker/subprocess_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.hpp"
#include "platform/spawn.hpp"

namespace tavrin::worker {

using platform::os_error_text;
using platform::UniqueFd;

namespace {

constexpr const char* kShell = "/bin/sh";
// execvp's search path when the environment has none.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

WorkerError start_error(const std::string& program, int err) {
    return WorkerError::wrap("failed to start " + program, os_error_text(err));
}

// Finds a program name without a slash along `search` the way execvp does, relative entries
// (and the empty entry, meaning the current directory) taken from the child's working directory.
// The candidate is returned as the child will name it after its chdir; errno-style code otherwise.
Expected<std::string, int> find_on_path(const std::string& program, const std::string& search, const std::string& cwd) {
    if (program.empty()) return unexpected(ENOENT);
    UniqueFd cwd_fd;
    bool denied = false;
    for (const std::string& candidate : platform::search_path_candidates(program, search)) {
        int dirfd = AT_FDCWD;
        if (candidate.front() != '/') {
            if (!cwd_fd) cwd_fd.reset(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            dirfd = cwd_fd.get();
        }
        struct stat st {};
        if (dirfd != -1 && ::fstatat(dirfd, candidate.c_str(), &st, 0) == 0) {
            if (S_ISREG(st.st_mode) && ::faccessat(dirfd, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            denied = true;  // execve would refuse it; execvp goes on and reports this at the end
        } else if (errno == EACCES) {
            denied = true;
        }
    }
    return unexpected(denied ? EACCES : ENOENT);
}

// waitpid with pid 0 or -1 (or any negative) would reap children that belong to someone else.
bool waitable(pid_t pid) { return platform::is_signalable_pid(pid); }

WorkerError refused_wait(pid_t pid) {
    return WorkerError::wrap("failed to wait for process", "refusing to wait for pid " + std::to_string(pid));
}

}  // namespace

ExitStatus exit_status_from_wait(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

namespace {

// Builds everything the child needs and starts it with `start` (the plan in hand), which gives
// the pid or the errno that stopped it.
template <class Start>
WorkerResult<SubprocessChild> start_subprocess(const SubprocessSpec& spec, Start&& start) {
    struct stat st {};
    if (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("working directory does not exist or is not a directory");
    }

    // Everything the child needs is built here, before it exists.
    std::vector<std::string> arg_store;
    if (spec.shell) {
        arg_store = {kShell, "-c", spec.program, "--"};
    } else {
        arg_store = {spec.program};
    }
    arg_store.insert(arg_store.end(), spec.args.begin(), spec.args.end());
    const platform::CStringArray argv(std::move(arg_store));
    const platform::CStringArray envp = platform::environment_block(spec.env);

    std::string path = spec.shell ? std::string(kShell) : spec.program;
    if (!spec.shell && spec.program.find('/') == std::string::npos) {
        auto it = spec.env.find("PATH");
        auto found = find_on_path(spec.program, it != spec.env.end() ? it->second : kDefaultSearchPath, spec.cwd);
        if (!found) return fail(start_error(spec.program, found.error()));
        path = std::move(*found);
    }

    platform::Pipe in;
    UniqueFd null_in;
    if (spec.stdin_mode == SubprocessStdin::Piped) {
        if (!platform::make_pipe(in)) return fail(start_error(spec.program, errno));
    } else if (spec.stdin_mode == SubprocessStdin::Null) {
        null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_in || !platform::lift_descriptor(null_in)) return fail(start_error(spec.program, errno));
    }
    platform::Pipe out;
    platform::Pipe err;
    if (!platform::make_pipe(out) || !platform::make_pipe(err)) return fail(start_error(spec.program, errno));

    platform::SpawnPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.cwd = spec.cwd.c_str();
    plan.stdin_fd = spec.stdin_mode == SubprocessStdin::Piped  ? in.read.get()
                    : spec.stdin_mode == SubprocessStdin::Null ? null_in.get()
                                                               : -1;
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.new_session = true;

    auto spawned = start(plan);
    if (!spawned) return fail(start_error(spec.program, spawned.error()));

    SubprocessChild child;
    child.pid = *spawned;
    if (auto fd = platform::pidfd_open(child.pid)) child.pidfd = std::move(*fd);

    child.stdin_fd = std::move(in.write);
    child.stdout_fd = std::move(out.read);
    child.stderr_fd = std::move(err.read);
    return child;
}

}  // namespace

WorkerResult<SubprocessChild> spawn_subprocess(const SubprocessSpec& spec) {
    // Returns once the program runs: an exec failure comes back here as its errno, with the
    // failed child already collected.
    return start_subprocess(spec, [](const platform::SpawnPlan& plan) { return platform::spawn_program(plan); });
}

WorkerResult<GatedSubprocess> spawn_gated_subprocess(const SubprocessSpec& spec) {
    GatedSubprocess out;
    out.program = spec.program;
    auto child = start_subprocess(spec, [&](const platform::SpawnPlan& plan) -> Expected<pid_t, int> {
        auto gated = platform::spawn_gated_program(plan);
        if (!gated) return unexpected(gated.error());
        out.gate = std::move(*gated);
        return out.gate.pid;
    });
    if (!child) return fail(std::move(child).error());
    out.child = std::move(*child);
    return out;
}

WorkerResult<void> release_subprocess(GatedSubprocess& gated) {
    auto released = platform::release_gated_child(gated.gate);
    if (!released) return fail(start_error(gated.program, released.error()));
    return {};
}

void abandon_subprocess(GatedSubprocess& gated) { platform::abandon_gated_child(gated.gate); }

WorkerResult<void> signal_group(std::int32_t pgid, int sig) {
    auto sent = platform::send_signal_to_group(pgid, sig);
    if (!sent) return fail(WorkerError::wrap("failed to signal process group", sent.error().message));
    return {};
}

WorkerResult<ExitStatus> wait_subprocess(pid_t pid) {
    if (!waitable(pid)) return fail(refused_wait(pid));
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return exit_status_from_wait(status);
        if (errno != EINTR) return fail(WorkerError::wrap("failed to wait for process", os_error_text(errno)));
    }
}

WorkerResult<std::optional<ExitStatus>> try_wait_subprocess(pid_t pid) {
    if (!waitable(pid)) return fail(refused_wait(pid));
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>{};
        if (r > 0) return std::optional<ExitStatus>{exit_status_from_wait(status)};
        if (errno != EINTR) return fail(WorkerError::wrap("failed to wait for process", os_error_text(errno)));
    }
}

}  // namespace tavrin::worker
