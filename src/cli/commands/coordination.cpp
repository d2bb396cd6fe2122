// `tavrin coordination status|warnings|acknowledge`: the advisory duplicate-work status of
// the workspace, its warnings, or one acknowledged.
#include "cli/commands/coordination.hpp"

#include "cli/command.hpp"
#include "cli/workspace_call.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Maps three coordination subcommands onto two workspace requests. decode_coordination stores the
// alternative named on the command line, and coordination_command turns it into a single
// ask_workspace call whose result it returns. Status and warnings both read coordination/status,
// while acknowledge sends the id of one warning.
constexpr ArgSpec kCoordinationAckArgs[] = {positional("warning_id", Text).req(), kJson, kWorkspaceDir};
constexpr CommandSpec kCoordinationCommands[] = {
    leaf("status", nullptr, kJsonWorkspace),
    leaf("warnings", nullptr, kJsonWorkspace),
    leaf("acknowledge", nullptr, kCoordinationAckArgs),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_coordination(ArgReader& r, CliCommand& out) {
    using C = CoordinationCommand;
    // A name outside these three ends in unrecognized, so a subcommand added to the table needs a
    // branch here too.
    return decode_group<CliCommand::Coordination, C>(r, out, [](const std::string& name, ArgReader& r) -> Result<C> {
        if (name == "status") return C{C::Status{r.flag("json"), r.opt_path("workspace")}};
        if (name == "warnings") return C{C::Warnings{r.flag("json"), r.opt_path("workspace")}};
        if (name == "acknowledge") {
            return C{C::Acknowledge{r.text("warning_id"), r.flag("json"), r.opt_path("workspace")}};
        }
        return unrecognized(name);
    });
}

CommandResult coordination_command(CliCommand& command, const RunContext& context) {
    const CoordinationCommand& c = std::get<CliCommand::Coordination>(command.value).command;
    if (const auto* status = std::get_if<CoordinationCommand::Status>(&c.value))
        return ask_workspace(context, status->workspace, "coordination/status", Json::object());
    // Sends the same request as status, with the same empty parameters; only the last argument,
    // "warnings", sets the two calls apart.
    if (const auto* warnings = std::get_if<CoordinationCommand::Warnings>(&c.value))
        return ask_workspace(context, warnings->workspace, "coordination/status", Json::object(), "warnings");
    // Status and Warnings have returned by now, so std::get finds Acknowledge; a fourth
    // alternative would need its own branch above, or this throws.
    const auto& ack = std::get<CoordinationCommand::Acknowledge>(c.value);
    return ask_workspace(context, ack.workspace, "coordination/acknowledge", Json{{"warning_id", ack.warning_id}});
}

}  // namespace

constinit const CommandDef commands::coordination{
    grammar::group("coordination", "Advisory duplicate-work warnings. Never blocks agents",
                   grammar::kCoordinationCommands),
    decode_coordination, coordination_command};

}  // namespace tavrin::cli
