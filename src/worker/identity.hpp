// Where a session worker keeps its files and socket, the session id rule every such path relies
// on, the identity file, and the check that a recorded worker is still the same live process.
//
// Forming a path under `<data dir>/workers` or `<data dir>/w` makes that directory ready first:
// created when missing, mode 0700 on every call, symbolic links refused.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/worker_identity.hpp"
#include "worker/error.hpp"

namespace tavrin::worker {

/// "sess_" or "ses_", at least one more byte, at most 79 bytes, only [A-Za-z0-9_-].
bool valid_session_id(std::string_view id);

WorkerResult<std::filesystem::path> workers_dir(const std::filesystem::path& data_dir);
WorkerResult<std::filesystem::path> worker_socket_dir(const std::filesystem::path& data_dir);

/// The first 12 hexadecimal digits of a generation (other characters skipped, case kept);
/// none when it holds fewer than 8.
std::optional<std::string> socket_name(std::string_view generation);

/// `<data dir>/w/<socket name>.s`.
WorkerResult<std::filesystem::path> socket_path(const std::filesystem::path& data_dir, std::string_view generation);
/// `<data dir>/workers/<session id>.spool.jsonl`; the caller has checked the id.
WorkerResult<std::filesystem::path> spool_path(const std::filesystem::path& data_dir, std::string_view session_id);
/// `<data dir>/workers/<session id>.identity.json`: the session's latest worker. The caller has
/// checked the id.
WorkerResult<std::filesystem::path> identity_path(const std::filesystem::path& data_dir, std::string_view session_id);
/// `<data dir>/workers/<session id>.<socket name>.identity.json`: one worker's own, so that
/// workers of one session running at once never stand in for each other.
WorkerResult<std::filesystem::path> generation_identity_path(const std::filesystem::path& data_dir,
                                                             std::string_view session_id, std::string_view generation);

/// The line that precedes a worker's error report in the session's log (`<data dir>/workers/
/// <session id>.log`, which every worker of the session appends to): "session worker <socket
/// name>:" and a line feed.
std::string worker_log_marker(std::string_view socket_name);

/// Whether a socket path taken from an identity record may be used: it must lie directly in
/// the worker socket directory (both resolved) and must not be a symbolic link.
WorkerResult<void> path_under_socket_dir(const std::filesystem::path& data_dir, const std::filesystem::path& socket);

/// Replaces the identity file through `<path minus last extension>.json.tmp`, flushed to disk,
/// mode 0600; symbolic links at either path are refused.
WorkerResult<void> write_identity_file(const std::filesystem::path& path, const protocol::WorkerIdentity& identity);
/// The same through the given temporary, for a file that several workers may replace at once.
WorkerResult<void> write_identity_file(const std::filesystem::path& path, const protocol::WorkerIdentity& identity,
                                       const std::filesystem::path& temporary);

/// Reads an identity file: no symbolic link, one valid record, the worker schema and a valid
/// session id.
WorkerResult<protocol::WorkerIdentity> load_identity(const std::filesystem::path& path);

/// Start time of a process in whole seconds since the Unix epoch.
std::optional<std::uint64_t> capture_start_time(std::uint32_t pid);
/// The executable a process runs.
std::optional<std::filesystem::path> capture_executable(std::uint32_t pid);

/// True when the recorded worker process still runs: it exists and is no zombie, its start time (when recorded
/// and readable) is the same, and its executable's file name matches (unless recorded as
/// "unknown" or unreadable). Only the worker is compared, never the child.
bool identity_matches_live_worker(const protocol::WorkerIdentity& identity);

}  // namespace tavrin::worker
