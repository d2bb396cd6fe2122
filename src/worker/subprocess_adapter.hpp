// Starting a program on plain pipes, and signalling its process group.
//
// The daemon is multi-threaded and may be large, so the child is started without copying its
// address space (see platform::spawn_program), with everything it needs (argument vector,
// environment, the resolved program path) built beforehand. Exec failures come back from the
// start itself, so `spawn` fails instead of handing out a child that is already dead.
//
// The returned child is not reaped by this module and is never signalled when released: its
// owner waits for it (through `wait` or its pidfd) and reads its pipes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "worker/error.hpp"

namespace tavrin::worker {

enum class SubprocessStdin {
    Piped,    // a new pipe; the caller gets the write end
    Null,     // /dev/null
    Inherit,  // the caller's own standard input
};

struct SubprocessSpec {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;  // the child's complete environment
    bool shell = false;                      // true: /bin/sh -c program -- args...
    SubprocessStdin stdin_mode = SubprocessStdin::Null;
};

/// How a child ended.
struct ExitStatus {
    bool exited = false;  // true: exited normally with `code`
    int code = 0;         // exit code 0..255 when `exited`
    int signal = 0;       // the terminating signal otherwise
    bool success() const { return exited && code == 0; }
};

/// How a child ended, from the status waitpid reported.
ExitStatus exit_status_from_wait(int status);

/// A started child: its pid (also its process group id, as the child leads a new session), the
/// parent's ends of its pipes and, where the kernel has it, a pidfd naming it for its whole life.
struct SubprocessChild {
    pid_t pid = -1;
    platform::UniqueFd stdin_fd;   // only for SubprocessStdin::Piped
    platform::UniqueFd stdout_fd;  // always present, blocking, close-on-exec
    platform::UniqueFd stderr_fd;  // always present, blocking, close-on-exec
    platform::UniqueFd pidfd;      // absent on kernels without pidfd support
};

/// Starts the child and returns as soon as it runs (or failed to start).
/// A program name without a slash is looked up along the PATH of `env` ("/bin:/usr/bin" when it
/// has none), relative entries taken from `cwd`. The child starts with default signal dispositions,
/// an empty signal mask and no descriptors beyond its standard streams.
/// Failures: "working directory does not exist or is not a directory" (no cause) when `cwd` is
/// not a directory; "failed to start <program>" with the system's error as cause otherwise
/// (no such file when the lookup finds nothing). A child that failed to start has been reaped.
WorkerResult<SubprocessChild> spawn_subprocess(const SubprocessSpec& spec);

/// A child started by `spawn_gated_subprocess`, waiting to run its program.
struct GatedSubprocess {
    SubprocessChild child;
    platform::GatedChild gate;
    std::string program;
};

/// As `spawn_subprocess`, except that the child does not run its program until
/// `release_subprocess` lets it (its pid and pipes are there before), and runs nothing once
/// this process has ended or `abandon_subprocess` was called first.
WorkerResult<GatedSubprocess> spawn_gated_subprocess(const SubprocessSpec& spec);

/// Lets the child run its program; returns once it runs. "failed to start <program>" with the
/// system's error as cause (the child reaped) when it cannot.
WorkerResult<void> release_subprocess(GatedSubprocess& gated);

/// Ends a child never let through, and reaps it.
void abandon_subprocess(GatedSubprocess& gated);

/// killpg through the pid guard; "failed to signal process group" with the system's error as
/// cause on failure.
WorkerResult<void> signal_group(std::int32_t pgid, int sig);

/// Blocks until the child ends and reaps it. Only the child's single owner calls this.
/// Failures: "failed to wait for process" with the system's error (or, for a pid outside
/// 2..INT32_MAX, which would wait for other children, the refusal) as cause.
WorkerResult<ExitStatus> wait_subprocess(pid_t pid);

/// Reaps the child when it has already ended; nothing when it still runs.
WorkerResult<std::optional<ExitStatus>> try_wait_subprocess(pid_t pid);

}  // namespace tavrin::worker
