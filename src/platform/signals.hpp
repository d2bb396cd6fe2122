// The only way the program sends signals. Every helper refuses pids outside 2..INT32_MAX
// before any system call: kill() gives 0, -1 and negative pids broadcast meanings.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::platform {

/// True only for 2..INT32_MAX.
bool is_signalable_pid(std::int64_t pid);

/// "SIGKILL", "SIGHUP", ...; the number as text for a signal without a name.
std::string signal_name(int sig);

/// kill(pid, sig); a refused pid fails with "refusing to signal pid <pid>".
Result<void> send_signal(std::int64_t pid, int sig);

/// kill(-pgid, sig); a refused group fails with "refusing to signal process group <pgid>".
Result<void> send_signal_to_group(std::int64_t pgid, int sig);

/// Whether any process is in the group (a zombie counts), probed with signal 0.
bool process_group_exists(std::int64_t pgid);

/// A descriptor that names one process for its whole life, immune to pid reuse.
/// Fails with the system's ENOSYS text on kernels without pidfd support.
Result<UniqueFd> pidfd_open(pid_t pid);

/// Signals the process behind a pidfd.
Result<void> pidfd_send_signal(int pidfd, int sig);

/// Whether this kernel supports pidfd_open and pidfd_send_signal (probed once).
bool pidfd_supported();

}  // namespace tavrin::platform
