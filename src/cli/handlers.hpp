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
/// and keeps following them until the execution has reached a final state.
CliResult<void> follow_execution_events(CliClient& client, const Json& handle);

/// The fifteen commands of the older session API, each over one-shot requests on `--socket`.
CommandResult legacy_command(CliCommand& command, const RunContext& context);

}  // namespace tavrin::cli
