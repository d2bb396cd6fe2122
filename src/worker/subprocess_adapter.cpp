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
Expected<std::string, int> find_on_path(const std::string& program, const std::string& search,
                                        const std::string& cwd) {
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

// Everything the child needs, prepared by the parent before fork.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdin_fd = -1;  // -1: keep the inherited standard input
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;
    long fd_limit = 0;  // bound of the descriptor loop when close_range is missing
};

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // The daemon ignores or handles some signals and the parent blocked all of them around the
    // fork; the program starts with the defaults.
    platform::child_default_signal_dispositions();
    platform::child_unblock_all_signals();

    if (::setsid() < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stdout_fd, 1) < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stderr_fd, 2) < 0) platform::child_report_and_exit(plan.report_fd, errno);
    if (::chdir(plan.cwd) < 0) platform::child_report_and_exit(plan.report_fd, errno);

    // Nothing of the daemon beyond the standard streams reaches the program; the report pipe
    // stays open until execve closes it.
    platform::child_close_descriptors(plan.report_fd, plan.fd_limit);

    ::execve(plan.path, plan.argv, plan.envp);
    platform::child_report_and_exit(plan.report_fd, errno);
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

WorkerResult<SubprocessChild> spawn_subprocess(const SubprocessSpec& spec) {
    struct stat st {};
    if (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("working directory does not exist or is not a directory");
    }

    // Everything the child needs is built here: after fork only async-signal-safe calls may run.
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
    platform::Pipe report;
    if (!platform::make_pipe(out) || !platform::make_pipe(err) || !platform::make_pipe(report))
        return fail(start_error(spec.program, errno));

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.cwd = spec.cwd.c_str();
    plan.stdin_fd = spec.stdin_mode == SubprocessStdin::Piped ? in.read.get()
                    : spec.stdin_mode == SubprocessStdin::Null ? null_in.get()
                                                                : -1;
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.report_fd = report.write.get();
    plan.fd_limit = platform::descriptor_limit();

    const pid_t pid = platform::fork_with_signals_blocked();
    if (pid == 0) run_child(plan);
    if (pid < 0) return fail(start_error(spec.program, errno));

    SubprocessChild child;
    child.pid = pid;
    if (auto fd = platform::pidfd_open(pid)) child.pidfd = std::move(*fd);

    in.read.reset();
    null_in.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();

    // End of file: execve succeeded and closed the child's end. An errno: nothing runs, and the
    // exited child is reaped here since no one else will ever see its pid.
    if (auto child_errno = platform::read_exec_failure(report.read.get())) {
        platform::reap_child(pid);
        return fail(start_error(spec.program, *child_errno));
    }

    child.stdin_fd = std::move(in.write);
    child.stdout_fd = std::move(out.read);
    child.stderr_fd = std::move(err.read);
    return child;
}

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
