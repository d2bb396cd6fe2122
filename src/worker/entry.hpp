// Worker mode of the `tavrin` program: `tavrin --session-worker`.
#pragma once

namespace tavrin::worker {

/// Reads the spawn configuration from standard input and runs the worker until the session
/// ends. Returns the process exit status: 0 on success; on failure 1 after writing
/// "Error: ..." with the chain of causes to standard error, after the line that names the
/// worker once its configuration was read (worker_log_marker). The arguments are not parsed.
int run_session_worker(int argc, char** argv);

}  // namespace tavrin::worker
