// The frame the operations commands share (data directory files, state metadata, reports) and
// the pieces of those commands that stand on their own. Reports are JSON values printed with
// their keys in byte order; files are written atomically and owner-only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/daemon_client.hpp"

namespace tavrin::cli::ops {

namespace fs = std::filesystem;

/// A failed command: `message`, over `cause` when there is one.
CommandError failure(std::string message, std::string cause = {});

/// Pretty JSON without a final line feed, replacing `path` atomically (mode 0600; a symbolic
/// link at the path is replaced, not followed). Missing parent directories are created.
CliResult<void> write_pretty_json(const fs::path& path, const Json& value);

/// A file named by the user (a manifest, an inventory), symbolic links followed; at most 16 MiB.
CliResult<std::string> read_user_file(const fs::path& path);

/// SHA-256 of a file's content, 64 lower-case hexadecimal digits.
CliResult<std::string> sha256_file_hex(const fs::path& path);
/// The same for an open descriptor, read from its start.
CliResult<std::string> sha256_fd_hex(int fd);

/// The content of `<dir>/state_meta.json`; an empty object when it is missing or not JSON.
Json read_state_meta(const fs::path& data_dir);
/// Creates the data directory and, when missing, the initial `state_meta.json`; returns the
/// stored content (an existing file is never rewritten).
CliResult<Json> write_state_meta(const fs::path& data_dir);

/// The durable schema a StateMeta records: `durable_schema` when it is a non-negative integer,
/// taken modulo 2^32; nothing otherwise (a missing key, a negative, fractional or non-numeric
/// value, a document that is not an object).
std::optional<std::uint32_t> recorded_durable_schema(const Json& state_meta);
/// The recorded schema, or 1 when none is recorded.
std::uint32_t current_durable_schema(const Json& state_meta);

/// `dir` as a gzip-compressed tar archive, replacing `archive` atomically (mode 0600).
Result<void> write_tar_gz_file(const fs::path& archive, const fs::path& dir);

/// Copies a directory tree, or one file, leaving out entries inside directories whose names end
/// in ".sock", ".pid" or ".lock". Symbolic links are followed.
CliResult<void> copy_dir_recursive(const fs::path& from, const fs::path& to);

/// Whole seconds since the epoch (0 before it) and the current time as RFC 3339 with +00:00.
std::uint64_t unix_seconds_now();
std::string now_rfc3339();

/// Whether something is at `p` (following links).
bool path_exists(const fs::path& p);

/// A path made absolute against the working directory (left as it is when that fails).
fs::path absolute_path(const fs::path& p);

// ---- Backups ------------------------------------------------------------------------------

/// The manifest beside an archive: its file name's last extension replaced by "manifest.json".
fs::path manifest_path_for(const fs::path& archive);

/// `backup create`: prints the manifest and returns the archive path. `unique` keeps an
/// existing archive of the same name, using "tavrin-backup-<s>-<n>.tar.gz" instead.
CliResult<fs::path> backup_create(const fs::path& data_dir, const std::optional<fs::path>& output, bool unique);

/// Whether a restore accepts an archive entry: ".", or a relative name without ".." inside one
/// of the five backed-up items, of the item's kind.
bool restorable_entry(std::string_view name, bool is_directory, bool is_regular);

// ---- Version and upgrade ------------------------------------------------------------------

/// Leading "v"s dropped, split at "." and "-", every piece that is an unsigned 32-bit decimal
/// number (one optional "+") kept.
std::vector<std::uint32_t> parse_version_parts(std::string_view text);
/// The `upgrade check` report for a parsed manifest (or none).
Json upgrade_report(const std::optional<Json>& manifest, const std::string& manifest_path);

// ---- Support bundle -----------------------------------------------------------------------

/// Private-key blocks, then tokens after "sk-", "ghp_", "AKIA", "tvht_" and "Bearer ", become
/// "[REDACTED]"; one of the first four right after a token character is part of a longer word
/// and stays.
std::string redact_secrets(std::string text);

/// `text` in debug form: Some("…") with escapes, for an unknown service kind.
std::string debug_quoted(std::string_view text);

}  // namespace tavrin::cli::ops
