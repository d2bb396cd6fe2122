// Worker mode of the `tavrin` program: `tavrin --session-worker`.
#pragma once

namespace tavrin::worker {

/// Reads the spawn configuration from standard input and runs the worker until the session
/// ends. Returns the process exit status: 0 on success; on failure 1 after writing
/// "Error: ..." with the chain of causes to standard error. The arguments are not parsed.
int run_session_worker(int argc, char** argv);

}  // namespace tavrin::worker
