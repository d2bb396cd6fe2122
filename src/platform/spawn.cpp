#include "platform/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavrin::platform {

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

long descriptor_limit() {
    rlimit rl{};
    constexpr long kCap = 1L << 20;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kCap;
    return rl.rlim_cur > static_cast<rlim_t>(kCap) ? kCap : static_cast<long>(rl.rlim_cur);
}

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
    if (got == static_cast<ssize_t>(sizeof child_errno)) return child_errno;
    return std::nullopt;
}

void reap_child(pid_t pid) {
    int status = 0;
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
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, &dfl, nullptr) != 0)
            ::syscall(SYS_rt_sigaction, sig, zero_action, nullptr, sizeof(unsigned long));
    }
}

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
    for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void child_close_descriptors(int keep, long limit) noexcept {
    if (keep < 3) {
        close_span(3, UINT_MAX, limit);
        return;
    }
    const unsigned kept = static_cast<unsigned>(keep);
    close_span(3, kept - 1, limit);
    close_span(kept + 1, UINT_MAX, limit);
}

void child_report_and_exit(int report_fd, int err) noexcept {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace tavrin::platform
