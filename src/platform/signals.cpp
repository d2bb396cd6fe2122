/*
 * Sends signals by pid, by process group or through a pidfd, and probes for existence with signal
 * 0. The calls that take a number pass it through is_signalable_pid first, because group 1 negated
 * would become kill(-1), which reaches every process the caller may signal. A pidfd from
 * pidfd_open already names one process, so pidfd_send_signal checks only that the descriptor is
 * not negative.
 */
#include "platform/signals.hpp"

#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace tavrin::platform {

namespace {

Unexpected<Error> os_failure(int err) { return unexpected(Error{os_error_text(err)}); }

}  // namespace

// Takes 64 bits so that the range is checked before the value is narrowed to pid_t: 4294967298
// would otherwise be cut down to pid 2.
bool is_signalable_pid(std::int64_t pid) { return pid >= 2 && pid <= INT32_MAX; }

std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig);
}

Result<void> send_signal(std::int64_t pid, int sig) {
    if (!is_signalable_pid(pid)) return unexpected(Error{"refusing to signal pid " + std::to_string(pid)});
    if (::kill(static_cast<pid_t>(pid), sig) != 0) return os_failure(errno);
    return {};
}

Result<void> send_signal_to_group(std::int64_t pgid, int sig) {
    if (!is_signalable_pid(pgid)) return unexpected(Error{"refusing to signal process group " + std::to_string(pgid)});
    if (::kill(-static_cast<pid_t>(pgid), sig) != 0) return os_failure(errno);
    return {};
}

bool process_group_exists(std::int64_t pgid) {
    if (!is_signalable_pid(pgid)) return false;
    // EPERM means the group has members but none this process may signal, so it still exists;
    // ESRCH answers false.
    return ::kill(-static_cast<pid_t>(pgid), 0) == 0 || errno == EPERM;
}

Result<UniqueFd> pidfd_open(pid_t pid) {
    if (!is_signalable_pid(pid)) return unexpected(Error{"refusing to signal pid " + std::to_string(pid)});
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return os_failure(errno);
    return UniqueFd(static_cast<int>(fd));
#else
    return os_failure(ENOSYS);
#endif
}

Result<void> pidfd_send_signal(int pidfd, int sig) {
    if (pidfd < 0) return os_failure(EBADF);
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return os_failure(errno);
    return {};
#else
    return os_failure(ENOSYS);
#endif
}

bool pidfd_supported() {
    // The static's initialiser runs once even when several threads arrive together; the others
    // wait for its answer.
    static const bool supported = [] {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        // Probed on ourselves, which the pid guard would refuse when we run as pid 1.
        long raw = ::syscall(SYS_pidfd_open, ::getpid(), 0);
        if (raw < 0) return false;
        UniqueFd fd(static_cast<int>(raw));
        // Signal 0 only checks that the call exists and may be made.
        return pidfd_send_signal(fd.get(), 0).has_value();
#else
        return false;
#endif
    }();
    return supported;
}

}  // namespace tavrin::platform
