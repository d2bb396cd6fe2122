// `tavrin serve --unix`: the daemon of one data directory, from start-up to shutdown.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::runtime {
class InProcessRuntime;
}

namespace tavrin::server {

/// A failed start or run: its message and the causes behind it, outermost first.
struct DaemonError {
    std::string message;
    std::vector<std::string> causes;
};

struct DaemonOptions {
    std::filesystem::path data_dir;
    /// TAVRIN_DAEMON_PROCESS: a shutdown request ends the process 50 ms later with status 0.
    bool exit_process_on_shutdown = false;
    /// SIGINT and SIGTERM shut the daemon down like a shutdown request.
    bool handle_signals = true;
    std::size_t io_threads = 0;
    /// Where the daemon's status lines go ("tavrin runtime ready on {}").
    std::function<void(std::string_view)> status;
};

/// Starts the daemon in the fixed order (runtime, integration descriptor, locks, socket path,
/// identity, recovery, worker re-adoption, workspace watchers, socket and pid file, ready,
/// maintenance) and serves until shut down. The exit status (0) or why it could not run.
Expected<int, DaemonError> run_daemon(const DaemonOptions& options);

/// The command's edge: options from the environment, status lines on standard error.
Expected<int, DaemonError> serve_unix_command(const std::filesystem::path& data_dir);

// Start-up and maintenance steps that later parts of the daemon fill in.

/// Re-adopts the live session workers of persistent pseudo-terminal sessions and replays their
/// spools. Problems never stop the start.
void readopt_live_workers(runtime::InProcessRuntime& runtime);
/// Ensures every known workspace and every session's workspace directory and reconciles each
/// with the disk. Problems never stop the start.
void start_workspace_layer(runtime::InProcessRuntime& runtime);
/// One pass of the maintenance task (metrics sample, sweeps), on a blocking thread.
void maintenance_pass(runtime::InProcessRuntime& runtime);

}  // namespace tavrin::server
