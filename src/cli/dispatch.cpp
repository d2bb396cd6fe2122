/*
 * Picks and runs the handler of a decoded command. The variant index of CliCommand::value doubles
 * as the position in top_level_commands(), so the two must keep the same order; a null run pointer
 * marks a command without a handler.
 */
#include "cli/dispatch.hpp"

#include "cli/command.hpp"

namespace tavrin::cli {

// Compares the raw text, so "./.tavrin" comes back as given, while ".tavrin" with home "/home/u"
// gives "/home/u/.tavrin".
std::filesystem::path resolve_data_dir(const std::filesystem::path& given, const std::optional<std::string>& home) {
    if (given.native() != ".tavrin") return given;
    if (home && !home->empty()) return std::filesystem::path(*home) / ".tavrin";
    return std::filesystem::path(".") / ".tavrin";
}

std::string_view command_word(const CliCommand& command) {
    return top_level_commands()[command.value.index()]->spec.name;
}

CommandError not_available(std::string_view command) {
    return CommandError{std::string(command) + " is not available in this build", {}};
}

std::vector<std::string> unavailable_commands() {
    std::vector<std::string> out;
    for (const CommandDef* def : top_level_commands()) {
        if (def->run == nullptr) out.emplace_back(def->spec.name);
    }
    for (std::string& mode : unavailable_serve_modes()) out.push_back(std::move(mode));
    return out;
}

CommandResult run_command(Args& args, const EnvLookup& env, std::string version) {
    // An empty env is treated as having no HOME instead of being called.
    RunContext context{resolve_data_dir(args.data_dir, env ? env("HOME") : std::nullopt), args.socket,
                       std::move(version), env};
    const CommandDef& def = *top_level_commands()[args.command.value.index()];
    if (def.run == nullptr) return unexpected(not_available(def.spec.name));
    return def.run(args.command, context);
}

}  // namespace tavrin::cli
