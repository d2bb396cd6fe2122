// The command handlers of the command-line core and the small pieces of them that stand on
// their own. Each handler prints its result on standard output and returns its exit status,
// or the error the program's edge prints.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/daemon_client.hpp"
#include "cli/dispatch.hpp"
#include "protocol/grants.hpp"

namespace tavrin::cli {

CommandResult exec_command(CliCommand& command, const RunContext& context);
CommandResult session_command(CliCommand& command, const RunContext& context);
CommandResult execution_command(CliCommand& command, const RunContext& context);
CommandResult daemon_command(CliCommand& command, const RunContext& context);
CommandResult recovery_command(CliCommand& command, const RunContext& context);
CommandResult endpoint_command(CliCommand& command, const RunContext& context);
CommandResult capabilities_command(CliCommand& command, const RunContext& context);
CommandResult serve_stdio_command(const CliCommand::Serve& serve, const RunContext& context);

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

/// `workspace state|checkpoint|diff`: opens the workspace of --workspace (or the current
/// directory) with the daemon, asks the method and prints its answer as indented JSON.
CommandResult workspace_command(CliCommand& command, const RunContext& context);

// MCP server.
CommandResult serve_mcp_command(const CliCommand::Serve& serve, const RunContext& context);

}  // namespace tavrin::cli

// ---- security and legal: run in this process on the data directory, never through a daemon ----
namespace tavrin::cli {

CommandResult security_command(CliCommand& command, const RunContext& context);
CommandResult legal_command(CliCommand& command, const RunContext& context);

CommandResult security_status(const std::filesystem::path& data_dir);
CommandResult security_policy_inspect(const std::filesystem::path& data_dir, bool json_form);
/// Exit 2 whenever the printed decision refuses the request.
CommandResult security_policy_check(const std::filesystem::path& data_dir, const std::string& command,
                                    const std::vector<std::string>& args, const std::filesystem::path& workspace);
CommandResult security_audit_tail(const std::filesystem::path& data_dir, std::uint64_t limit);
/// Writes the evidence, its Markdown twin and the native bundle into `output_dir` (relative to
/// the current directory) and prints four lines.
CommandResult security_evidence_export(const std::filesystem::path& data_dir, const std::filesystem::path& output_dir);
CommandResult security_verify_checkpoint(const std::filesystem::path& file, const std::optional<std::string>& client_id);
CommandResult security_verify_backup(const std::filesystem::path& archive);
CommandResult security_qualify(const std::filesystem::path& evidence_dir, const std::string& policy);

/// Pretty JSON (sorted keys) and a line feed; a failed or short write is an error.
CommandResult print_json_pretty(const Json& value);
/// `text` and a line feed; a failed or short write is an error.
CommandResult write_stdout(std::string text);
/// A path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

/// `model status`, `verify`, `repair` and `info`: request understanding on this machine.
CommandResult model_command(CliCommand& command, const RunContext& context);

// ---- The daemon's reports about itself (metrics_command.cpp) -------------------------------
CommandResult health_command(CliCommand& command, const RunContext& context);
CommandResult metrics_command(CliCommand& command, const RunContext& context);
CommandResult security_report_command(CliCommand& command, const RunContext& context);
CommandResult benchmark_command(CliCommand& command, const RunContext& context);
/// `benchmark --duration`: blanks trimmed, a count with an optional unit h, m or s, in seconds;
/// "parse --duration" caused by the integer's failure.
CliResult<std::uint64_t> parse_benchmark_duration(std::string_view text);

// HTTP front: `serve --http` and `http token rotate|path`.
CommandResult serve_http_command(const CliCommand::Serve& serve, const RunContext& context);
CommandResult http_command(CliCommand& command, const RunContext& context);

/// The fifteen commands of the older session API, each over one-shot requests on `--socket`.
CommandResult legacy_command(CliCommand& command, const RunContext& context);

// ---- Agent coordination (coordination_command.cpp) -----------------------------------------
/// `coordination status|warnings|acknowledge`: the status, its warnings, or one acknowledged.
CommandResult coordination_command(CliCommand& command, const RunContext& context);
/// `agent state|sync|diff-pending|sync-prepare|sync-ack` for one session of the workspace.
CommandResult agent_command(CliCommand& command, const RunContext& context);

// ---- Context capsules and handoff packets (coordination_command.cpp) ---------------------------
/// `context create|get|latest|acknowledge`; an absent latest prints null.
CommandResult context_command(CliCommand& command, const RunContext& context);
/// `handoff create|get|latest`.
CommandResult handoff_command(CliCommand& command, const RunContext& context);

}  // namespace tavrin::cli

// ---- Request understanding end to end (ask_command.cpp): in this process, no daemon -------
namespace tavrin::cli {

/// Runs the request pipeline once and prints its decision as pretty JSON in declaration order.
CommandResult ask_command(CliCommand& command, const RunContext& context);
/// One notice line: harness registry and selection are gone from this program.
CommandResult harness_command(CliCommand& command, const RunContext& context);

}  // namespace tavrin::cli

// ---- The host: top, monitor, diagnosis (host_command.cpp) and the protection guard ----------
namespace tavrin::cli {

CommandResult top_command(CliCommand& command, const RunContext& context);
CommandResult monitor_command(CliCommand& command, const RunContext& context);
/// `diagnose` and `diagnose compare`.
CommandResult diagnose_command(CliCommand& command, const RunContext& context);
/// `protect run`.
CommandResult protect_command(CliCommand& command, const RunContext& context);

}  // namespace tavrin::cli

// ---- Transports: `transport status|smoke` (transport_command.cpp) ----------------------------
namespace tavrin::cli {

CommandResult transport_command(CliCommand& command, const RunContext& context);

}  // namespace tavrin::cli

// ---- Operations: the data directory, the installation and this build (ops_*.cpp) ----------
namespace tavrin::cli {

CommandResult version_command(CliCommand& command, const RunContext& context);
CommandResult upgrade_command(CliCommand& command, const RunContext& context);
CommandResult feedback_command(CliCommand& command, const RunContext& context);
CommandResult state_command(CliCommand& command, const RunContext& context);
CommandResult backup_command(CliCommand& command, const RunContext& context);
CommandResult doctor_command(CliCommand& command, const RunContext& context);
CommandResult init_command(CliCommand& command, const RunContext& context);
CommandResult uninstall_command(CliCommand& command, const RunContext& context);
CommandResult support_command(CliCommand& command, const RunContext& context);
/// `daemon install|uninstall`: the systemd user unit and the installation marker.
CommandResult service_install_command(const RunContext& context);
CommandResult service_uninstall_command(const RunContext& context);
/// `daemon start` and `daemon stop`, also run by `init` and `uninstall`.
CommandResult daemon_start(const RunContext& context);
CommandResult daemon_stop(const RunContext& context);

}  // namespace tavrin::cli
