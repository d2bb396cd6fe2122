// Runs the one handler that matches a decoded command line.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cmdline/parser.hpp"
#include "platform/expected.hpp"

namespace tavrin::cli {

/// A failed command: its message and the chain of causes, outermost first. The program's
/// edge prints it as "Error: ..." and exits 1.
struct CommandError {
    std::string message;
    std::vector<std::string> causes;
};

/// A handler's exit status on success (0, or a status a handler chooses after printing).
using CommandResult = Expected<int, CommandError>;

/// What every handler gets besides its own command value.
struct RunContext {
    std::filesystem::path data_dir;  // resolved
    std::filesystem::path socket;    // `--socket`, for the legacy commands
    std::string version;             // the program's version
    EnvLookup env;                   // the environment handlers read (TAVRIN_RPC_TIMEOUT_MS, ...)
};

using CommandHandler = CommandResult (*)(CliCommand& command, const RunContext& context);

enum class ServeMode : std::uint8_t { Unix, Mcp, Stdio, Http };

/// ".tavrin" exactly means ".tavrin" under `home` (or under "." when `home` is unset or
/// empty); any other value is returned unchanged.
std::filesystem::path resolve_data_dir(const std::filesystem::path& given, const std::optional<std::string>& home);

/// unix, then mcp, then stdio, then http; none of them is an error.
Result<ServeMode> select_serve_mode(const CliCommand::Serve& serve);
/// The serve modes without a handler in this build, as "serve --unix".
std::vector<std::string> unavailable_serve_modes();

/// The top-level command word of a decoded command ("session", "close-input").
std::string_view command_word(const CliCommand& command);

/// "<command> is not available in this build".
CommandError not_available(std::string_view command);

/// Top-level commands (and serve modes, as "serve --unix") that have no handler yet.
std::vector<std::string> unavailable_commands();

/// Resolves the data directory and runs the handler of `args.command`.
CommandResult run_command(Args& args, const EnvLookup& env, std::string version);

}  // namespace tavrin::cli
