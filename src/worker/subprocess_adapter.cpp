#include "worker/subprocess_adapter.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/signals.hpp"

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

// Moves a descriptor to 3 or above, close-on-exec. With every child-side descriptor above the
// standard streams, the child's dup2 onto 0, 1 and 2 can never overwrite a source it still needs
// (the daemon may run with a standard stream closed, so pipe2 can hand out 0, 1 or 2).
bool lift(UniqueFd& fd) {
    if (fd.get() > 2) return true;
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return false;
    fd.reset(lifted);
    return true;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe with both ends at 3 or above; errno is left set on failure.
bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return lift(p.read) && lift(p.write);
}

// Finds a program name without a slash along `search` the way execvp does, relative entries
// (and the empty entry, meaning the current directory) taken from the child's working directory.
// The candidate is returned as the child will name it after its chdir; errno-style code otherwise.
Expected<std::string, int> find_on_path(const std::string& program, const std::string& search,
                                        const std::string& cwd) {
    if (program.empty()) return unexpected(ENOENT);
    UniqueFd cwd_fd;
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search.find(':', start);
        const std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir.empty() ? program : dir + "/" + program;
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
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return unexpected(denied ? EACCES : ENOENT);
}

void close_fds(unsigned first, unsigned last, long limit) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ::close(static_cast<int>(fd));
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

[[noreturn]] void report_and_exit(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // The daemon ignores or handles some signals and the parent blocked all of them around the
    // fork; the program starts with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::setsid() < 0) report_and_exit(plan.report_fd, errno);
    if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stdout_fd, 1) < 0) report_and_exit(plan.report_fd, errno);
    if (::dup2(plan.stderr_fd, 2) < 0) report_and_exit(plan.report_fd, errno);
    if (::chdir(plan.cwd) < 0) report_and_exit(plan.report_fd, errno);

    // Nothing of the daemon beyond the standard streams reaches the program; the report pipe
    // stays open until execve closes it.
    const unsigned report = static_cast<unsigned>(plan.report_fd);
    close_fds(3, report - 1, plan.fd_limit);
    close_fds(report + 1, UINT_MAX, plan.fd_limit);

    ::execve(plan.path, plan.argv, plan.envp);
    report_and_exit(plan.report_fd, errno);
}

long descriptor_limit() {
    rlimit rl{};
    constexpr long kCap = 1L << 20;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kCap;
    return rl.rlim_cur > static_cast<rlim_t>(kCap) ? kCap : static_cast<long>(rl.rlim_cur);
}

ExitStatus decode(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// waitpid with pid 0 or -1 (or any negative) would reap children that belong to someone else.
bool waitable(pid_t pid) { return platform::is_signalable_pid(pid); }

WorkerError refused_wait(pid_t pid) {
    return WorkerError::wrap("failed to wait for process", "refusing to wait for pid " + std::to_string(pid));
}

}  // namespace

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
    std::vector<char*> argv;
    argv.reserve(arg_store.size() + 1);
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    env_store.reserve(spec.env.size());
    for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    envp.reserve(env_store.size() + 1);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string path = spec.shell ? std::string(kShell) : spec.program;
    if (!spec.shell && spec.program.find('/') == std::string::npos) {
        auto it = spec.env.find("PATH");
        auto found = find_on_path(spec.program, it != spec.env.end() ? it->second : kDefaultSearchPath, spec.cwd);
        if (!found) return fail(start_error(spec.program, found.error()));
        path = std::move(*found);
    }

    Pipe in;
    UniqueFd null_in;
    if (spec.stdin_mode == SubprocessStdin::Piped) {
        if (!make_pipe(in)) return fail(start_error(spec.program, errno));
    } else if (spec.stdin_mode == SubprocessStdin::Null) {
        null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_in || !lift(null_in)) return fail(start_error(spec.program, errno));
    }
    Pipe out;
    Pipe err;
    Pipe report;
    if (!make_pipe(out) || !make_pipe(err) || !make_pipe(report)) return fail(start_error(spec.program, errno));

    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = spec.cwd.c_str();
    plan.stdin_fd = spec.stdin_mode == SubprocessStdin::Piped ? in.read.get()
                    : spec.stdin_mode == SubprocessStdin::Null ? null_in.get()
                                                                : -1;
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.report_fd = report.write.get();
    plan.fd_limit = descriptor_limit();

    // With every signal blocked across the fork, none of the daemon's handlers can run in the
    // child before it has put the defaults back.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(start_error(spec.program, fork_errno));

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
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        reap(pid);
        return fail(start_error(spec.program, child_errno));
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
        if (::waitpid(pid, &status, 0) >= 0) return decode(status);
        if (errno != EINTR) return fail(WorkerError::wrap("failed to wait for process", os_error_text(errno)));
    }
}

WorkerResult<std::optional<ExitStatus>> try_wait_subprocess(pid_t pid) {
    if (!waitable(pid)) return fail(refused_wait(pid));
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>{};
        if (r > 0) return std::optional<ExitStatus>{decode(status)};
        if (errno != EINTR) return fail(WorkerError::wrap("failed to wait for process", os_error_text(errno)));
    }
}

}  // namespace tavrin::worker
