// Pieces of the command handlers that several commands share, or that stand on their own.
// Each handler prints its result on standard output and returns its exit status, or the error
// the program's edge prints.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/daemon_client.hpp"
#include "cli/dispatch.hpp"
#include "protocol/grants.hpp"

namespace tavrin::cli {

/// `session write` input: `\n`, `\r`, `\t` and `\\` become line feed, carriage return, tab and
/// backslash; any other backslash stays with the character after it; a final lone one stays.
std::string decode_input_escapes(std::string_view text);

/// `session grant --permissions`: split at commas, pieces trimmed, empty pieces skipped, each
/// piece a permission word, else "unknown permission '<piece>'".
CliResult<std::vector<protocol::SessionPermission>> parse_permission_list(std::string_view text);

/// Prints the events of one execution as compact lines, from the start of its session's log,
/// and keeps following them until the execution is final and its end is in the log (or has
/// not come for some seconds after that).
CliResult<void> follow_execution_events(CliClient& client, const Json& handle);

/// Pretty JSON (sorted keys) and a line feed; a failed or short write is an error.
CommandResult print_json_pretty(const Json& value);
/// `text` and a line feed; a failed or short write is an error.
CommandResult write_stdout(std::string text);
/// A path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

/// Writes the evidence, its Markdown twin and the native bundle into `output_dir` (relative to
/// the current directory) and prints four lines; `security evidence export` and `legal`.
CommandResult security_evidence_export(const std::filesystem::path& data_dir, const std::filesystem::path& output_dir);

/// `benchmark --duration`: blanks trimmed, a count with an optional unit h, m or s, in seconds;
/// "parse --duration" caused by the integer's failure.
CliResult<std::uint64_t> parse_benchmark_duration(std::string_view text);

/// `daemon start` and `daemon stop`, also run by `init` and `uninstall`.
CommandResult daemon_start(const RunContext& context);
CommandResult daemon_stop(const RunContext& context);
/// `daemon install|uninstall`: the systemd user unit and the installation marker; the
/// uninstall also run by `uninstall`.
CommandResult service_install_command(const RunContext& context);
CommandResult service_uninstall_command(const RunContext& context);

}  // namespace tavrin::cli
