/*
 * Starts programs in two ways. spawn_program hands the whole setup to posix_spawn, while
 * spawn_gated_program forks a child that prepares itself and then waits on a gate pipe.
 * release_gated_child writes one byte to let it exec; abandon_gated_child closes the pipe instead,
 * and the child exits with 127. A second pipe, the report, carries the child's errno back, and end
 * of file there means that no failure was reported. Code between fork and exec may not allocate,
 * so the arguments, environment and descriptor limit are prepared before the fork.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrin::platform {

// The pointers are taken only after the strings have settled in items_, since a short string keeps
// its characters inside the object and moving it would leave them dangling. Two items give three
// pointers, the last one null as exec requires.
CStringArray::CStringArray(std::vector<std::string> items) : items_(std::move(items)) {
    pointers_.reserve(items_.size() + 1);
    for (std::string& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
}

CStringArray environment_block(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return CStringArray(std::move(entries));
}

// A pipe made while stdin is closed can land on descriptor 0, where a later dup2 onto the standard
// streams would overwrite it. F_DUPFD_CLOEXEC picks the lowest free number from 3 up. An invalid
// descriptor needs no lifting and counts as success; on failure errno is left for the caller.
bool lift_descriptor(UniqueFd& fd) {
    if (!fd.valid() || fd.get() > 2) return true;
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return false;
    fd.reset(lifted);
    return true;
}

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return lift_descriptor(p.read) && lift_descriptor(p.write);
}

// Bounds the loop in close_span that closes descriptors one by one. A soft limit of 1024 is
// returned as it is; an unlimited, unreadable or larger one becomes 1048576, so that the loop
// stays finite.
long descriptor_limit() {
    rlimit rl{};
    constexpr long kCap = 1L << 20;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kCap;
    return rl.rlim_cur > static_cast<rlim_t>(kCap) ? kCap : static_cast<long>(rl.rlim_cur);
}

// Finds out by holding `n` descriptors at once and then closing them, so the answer describes that
// moment only: another thread may use them up right after. Zero or a negative `n` answers true.
bool descriptors_free(int n) {
    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(std::max(n, 0)));
    bool free = true;
    for (int i = 0; i < n; ++i) {
        const int fd =
            held.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : ::fcntl(held.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            // Only a full table, of the process or of the system, counts as a shortage. Another
            // failure, such as a missing /dev/null, says nothing about free descriptors and leaves
            // the answer true.
            free = errno != EMFILE && errno != ENFILE;
            break;
        }
        held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
    return free;
}

std::optional<std::uint64_t> raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
    if (rl.rlim_cur != rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        // A hard limit of "unlimited" is refused above the kernel's nr_open: keep what there is.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(rl.rlim_cur);
}

// An empty entry stands for the current directory, so the program's name is used bare: "ls" in
// "/bin::/usr/bin" gives "/bin/ls", "ls" and "/usr/bin/ls", in search order.
std::vector<std::string> search_path_candidates(const std::string& program, const std::string& search) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search.find(':', start);
        const std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

namespace {

// posix_spawn's attribute and file-action records, released on every path.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int init_error = 0;
    // Each flag tells the destructor whether its record was initialised, as destroying one that
    // was not is undefined.
    bool attr_ready = false;
    bool actions_ready = false;

    SpawnAttributes() {
        init_error = ::posix_spawnattr_init(&attr);
        attr_ready = init_error == 0;
        if (attr_ready) {
            init_error = ::posix_spawn_file_actions_init(&actions);
            actions_ready = init_error == 0;
        }
    }
    ~SpawnAttributes() {
        if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) ::posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int add_stream(posix_spawn_file_actions_t& actions, int from, int to) {
    // A negative source leaves the stream as inherited from this process.
    if (from < 0) return 0;
    return ::posix_spawn_file_actions_adddup2(&actions, from, to);
}

}  // namespace

Expected<pid_t, int> spawn_program(const SpawnPlan& plan) {
    SpawnAttributes s;
    if (s.init_error != 0) return unexpected(s.init_error);

    // Every signal back to its default. sigfillset leaves out the C library's own reserved
    // signals, and the library sets those to "ignored" in the child when they are not named
    // here; filling the set byte by byte names them too.
    sigset_t every;
    std::memset(&every, 0xff, sizeof every);
    sigset_t none;
    ::sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (plan.new_session) flags |= POSIX_SPAWN_SETSID;

    // The posix_spawn family returns its error number instead of setting errno, so `rc` is carried
    // along and the first failure skips the remaining steps.
    int rc = ::posix_spawnattr_setsigdefault(&s.attr, &every);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&s.attr, flags);
    // The sources are close-on-exec descriptors above 2 (see lift_descriptor), so no dup2 here
    // can overwrite a source still needed or keep one of them open in the program.
    if (rc == 0) rc = add_stream(s.actions, plan.stdin_fd, 0);
    if (rc == 0) rc = add_stream(s.actions, plan.stdout_fd, 1);
    if (rc == 0) rc = add_stream(s.actions, plan.stderr_fd, 2);
    // Actions run in the order added and the exec comes after them, so a relative `plan.path` is
    // looked up from the new directory.
    if (rc == 0 && plan.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions, plan.cwd);
    // Has to come after the dup2 actions, whose sources are above 2 and would already be closed.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (rc != 0) return unexpected(rc);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, plan.path, &s.actions, &s.attr, plan.argv, plan.envp);
    if (rc != 0) return unexpected(rc);
    return pid;
}

namespace {

struct GatedPlan {
    const SpawnPlan* plan = nullptr;
    int gate = -1;
    int report = -1;
    long fd_limit = 0;
};

// Declared ahead because the gated child needs it; it is defined further down.
void close_span(unsigned first, unsigned last, long limit) noexcept;

// Between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void run_gated_child(const GatedPlan& g) noexcept {
    const SpawnPlan& plan = *g.plan;
    // Signals are still blocked from the fork here. They are unblocked only after this reset, so
    // that no handler of the parent can run in the child.
    child_default_signal_dispositions();
    if (plan.new_session && ::setsid() < 0) child_report_and_exit(g.report, errno);
    if (plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) child_report_and_exit(g.report, errno);
    if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, 1) < 0) child_report_and_exit(g.report, errno);
    if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, 2) < 0) child_report_and_exit(g.report, errno);
    if (plan.cwd && ::chdir(plan.cwd) != 0) child_report_and_exit(g.report, errno);
    // Nothing of the parent but the gate and the report pipe (both close-on-exec) stays open.
    const unsigned low = static_cast<unsigned>(g.gate < g.report ? g.gate : g.report);
    const unsigned high = static_cast<unsigned>(g.gate < g.report ? g.report : g.gate);
    // With the gate at 5 and the report at 8 this closes 3 to 4, 6 to 7 and 9 upwards;
    // neighbouring numbers give an empty span, which close_span skips. It also closes the child's
    // own copy of the gate's write end, without which the read below would never see end of file
    // when the parent lets go.
    close_span(3, low - 1, g.fd_limit);
    close_span(low + 1, high - 1, g.fd_limit);
    close_span(high + 1, UINT_MAX, g.fd_limit);
    child_unblock_all_signals();
    char go = 0;
    ssize_t got = 0;
    do {
        got = ::read(g.gate, &go, 1);
    } while (got < 0 && errno == EINTR);
    // End of file: the parent abandoned the child or died, so it leaves without a report.
    if (got != 1) ::_exit(127);
    ::execve(plan.path, plan.argv, plan.envp);
    child_report_and_exit(g.report, errno);
}

}  // namespace

Expected<GatedChild, int> spawn_gated_program(const SpawnPlan& plan) {
    Pipe gate;
    Pipe report;
    if (!make_pipe(gate) || !make_pipe(report)) return unexpected(errno);
    GatedPlan g{&plan, gate.read.get(), report.write.get(), descriptor_limit()};
    const pid_t pid = fork_with_signals_blocked();
    // The child never returns from this call, so what follows runs in the parent only.
    if (pid == 0) run_gated_child(g);
    if (pid < 0) return unexpected(errno);
    GatedChild child;
    child.pid = pid;
    child.gate = std::move(gate.write);
    // Only the parent's ends are handed over. Its copy of the report's write end must close with
    // the local pipes, or read_exec_failure would wait for an end of file that cannot come.
    child.report = std::move(report.read);
    return child;
}

Expected<void, int> release_gated_child(GatedChild& child) {
    // A child that has already gone must not take this process with it through SIGPIPE.
    const bool told = static_cast<bool>(write_all_to_child(child.gate.get(), std::string_view("\1", 1)));
    const int write_errno = errno;
    child.gate.reset();
    // A child that failed before the gate reports why.
    auto failed = read_exec_failure(child.report.get());
    child.report.reset();
    // The child's own reason comes first; the write's error is used only when the child left none.
    if (!failed && !told) failed = write_errno != 0 ? write_errno : EPIPE;
    if (failed) {
        reap_child(child.pid);
        return unexpected(*failed);
    }
    return {};
}

// The gate must close before the wait: the child is blocked reading it, and reap_child would
// otherwise wait forever.
void abandon_gated_child(GatedChild& child) {
    child.gate.reset();
    child.report.reset();
    reap_child(child.pid);
}

// The child returns with every signal still blocked and has to call child_unblock_all_signals once
// its dispositions are reset. The parent gets its former mask back, with fork's errno kept for the
// caller.
pid_t fork_with_signals_blocked() {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) return 0;
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = fork_errno;
    return pid;
}

std::optional<int> read_exec_failure(int report_read_fd) {
    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read_fd, &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    // An int is far below PIPE_BUF and so arrives whole or not at all; anything shorter is taken
    // as no failure reported.
    if (got == static_cast<ssize_t>(sizeof child_errno)) return child_errno;
    return std::nullopt;
}

void reap_child(pid_t pid) {
    int status = 0;
    // Retries only when interrupted; another error, such as ECHILD when the child was already
    // reaped, ends the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void child_default_signal_dispositions() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    // The C library refuses its own reserved real-time signals, which a parent may still have
    // left ignored; the kernel call takes them. SIG_DFL with no flags and an empty mask is all
    // zeros whatever the architecture's layout of the kernel's record.
    const unsigned long zero_action[4] = {0, 0, 0, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        // The kernel lets nobody change these two.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, &dfl, nullptr) != 0)
            ::syscall(SYS_rt_sigaction, sig, zero_action, nullptr, sizeof(unsigned long));
    }
}

// A signal mask survives exec, so without this the new program would start with signals such as
// SIGTERM blocked.
void child_unblock_all_signals() noexcept {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

void close_span(unsigned first, unsigned last, long limit) noexcept {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    // Used where close_range is absent or refused. The limit ends it early: with `last` at
    // UINT_MAX and a limit of 1024, it stops after 1023.
    for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void child_close_descriptors(int keep, long limit) noexcept {
    // The standard streams are never closed here, so a `keep` below 3 needs no gap in the span.
    // With `keep` at 3 the first span below is 3 to 2, which is empty.
    if (keep < 3) {
        close_span(3, UINT_MAX, limit);
        return;
    }
    const unsigned kept = static_cast<unsigned>(keep);
    close_span(3, kept - 1, limit);
    close_span(kept + 1, UINT_MAX, limit);
}

// Nothing can be done if the write fails, as the process is ending. _exit skips exit handlers and
// the flushing of stdio buffers copied from the parent, which would otherwise be written twice.
void child_report_and_exit(int report_fd, int err) noexcept {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread. It is blocked for
// this thread alone, so the failure comes back as EPIPE and the process's own handling of the
// signal stays as it was.
Expected<void, std::string> write_all_to_child(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigset_t previous;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending_before;
    ::sigpending(&pending_before);
    // A SIGPIPE pending from before belongs to someone else and must not be swallowed below.
    const bool was_pending = ::sigismember(&pending_before, SIGPIPE) == 1;

    Expected<void, std::string> result;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A pipe may take only part: if 4 of 10 bytes go, the next write starts at offset 4
            // with 6 left.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            result = unexpected(std::string("failed to write whole buffer"));
            break;
        }
        if (errno == EINTR) continue;
        const int err = errno;
        if (err == EPIPE && !was_pending) {
            // The signal this write raised is taken off with a zero timeout before the mask is
            // restored; left pending, it would be delivered at that moment.
            const timespec zero{0, 0};
            while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        result = unexpected(os_error_text(err));
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace tavrin::platform
