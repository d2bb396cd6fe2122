// Starting a session worker: `<worker executable> --session-worker`, detached from the daemon
// so that it outlives it. The daemon keeps nothing of the worker but a reaper thread; it finds
// the worker again only through its identity file and the hello handshake (worker_link.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "worker/error.hpp"
#include "worker/spawn_config.hpp"

namespace tavrin::runtime {

/// The variable the worker's logging reads its filter from; workers get "error".
inline constexpr const char* kWorkerLogFilterVariable = "TAVRIN_LOG";

/// Starts a worker for `config.session_id` and writes the configuration, as one compact JSON
/// document without a line feed, to its standard input, which is then closed. The worker runs
/// in a session of its own with SIGHUP and SIGPIPE ignored, an environment of exactly PATH,
/// HOME, TMPDIR (the daemon's, or empty), the log filter and the sanitizer option variables the
/// daemon has, standard output on /dev/null and
/// standard error appended to `<data dir>/workers/<session id>.log` (0600, never through a
/// symbolic link). Returns once the configuration is written; does not wait for the worker.
/// A detached reaper thread collects the worker's exit whenever it comes. Answers the worker's pid.
/// Failures: "invalid session id"; the workers directory's error; "open worker log <path>"
/// or "spawn session worker <executable>" over the system error; the write's error.
worker::WorkerResult<std::uint32_t> spawn_worker_process(const std::filesystem::path& worker_bin,
                                                         const worker::WorkerSpawnConfig& config);

/// How long the session's worker log is now (0 when there is none yet): a worker started next
/// writes from there on.
std::uint64_t worker_log_end(const std::filesystem::path& data_dir, const std::string& session_id);

/// The error report the session's worker of `generation` wrote to the session's log after byte
/// `from` when it ended (of the last 64 KiB at most), as "<message>: <cause>: ...": the one after
/// the line that names it, else the last one that names no worker (written before the worker
/// read its configuration). None when there is none.
std::optional<std::string> worker_exit_report(const std::filesystem::path& data_dir, const std::string& session_id,
                                              const std::string& generation, std::uint64_t from);

/// Ends a worker this daemon started but could not link to, and the program it runs: the
/// program's process group (when the worker's identity file of `generation` names it and it is
/// still that process) and the worker's own group are killed, and this waits a few seconds
/// for both to be gone, so that nothing of a failed start is left running.
void stop_started_worker(const std::filesystem::path& data_dir, const std::string& session_id,
                         const std::string& generation, std::uint32_t worker_pid);

/// A bare program name looked up along PATH (the daemon's own); any other path unchanged.
/// None when a bare name is found nowhere.
std::optional<std::filesystem::path> locate_worker_executable(const std::filesystem::path& worker_bin);

/// 16 random bytes with the UUID version-4 and variant bits set, as 32 lower-case hex digits.
std::string new_worker_generation();

/// The worker's time limit in whole seconds: none without a limit; otherwise rounded up, at
/// least 1, so that the worker never cuts a budget short (1999 ms gives 2 s).
std::optional<std::uint64_t> worker_timeout_seconds(std::optional<std::uint64_t> timeout_ms);

}  // namespace tavrin::runtime
