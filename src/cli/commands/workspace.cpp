// `tavrin workspace ...`: the daemon's facts of one workspace, its checkpoints and diffs.
#include "cli/commands/workspace.hpp"

#include <filesystem>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/workspace_call.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Turns three subcommands into one request each to the daemon about a single workspace. The
// decoder builds the matching alternative of WorkspaceCommand; the handler picks the method name
// and parameters from it and leaves the exchange itself to ask_workspace.
constexpr ArgSpec kWorkspaceDiffArgs[] = {kJson, kWorkspaceDir, option("checkpoint", Text), option("since", U64)};
constexpr CommandSpec kWorkspaceCommands[] = {
    leaf("state", "Current deterministic workspace facts", kJsonWorkspace),
    leaf("checkpoint", "Record a sequence boundary (not an AI summary)", kJsonWorkspace),
    leaf("diff", "Structured changes since a checkpoint or sequence", kWorkspaceDiffArgs),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// Works without a case per subcommand because State, Checkpoint and Diff each have a `workspace`
// of the same type; a new alternative without one will not compile. The result refers into
// `command`, so it must not outlive it.
const std::optional<fs::path>& workspace_of(const WorkspaceCommand& command) {
    return std::visit([](const auto& sub) -> const std::optional<fs::path>& { return sub.workspace; }, command.value);
}

}  // namespace

static CommandResult workspace_command(CliCommand& command, const RunContext& context) {
    const WorkspaceCommand& workspace = std::get<CliCommand::Workspace>(command.value).command;
    // `state` is the default and needs no branch of its own. A new alternative without a branch
    // below would also be sent as `workspace/state`.
    std::string_view method = "workspace/state";
    Json params = Json::object();
    if (std::holds_alternative<WorkspaceCommand::Checkpoint>(workspace.value)) {
        method = "workspace/checkpoint";
    } else if (const auto* diff = std::get_if<WorkspaceCommand::Diff>(&workspace.value)) {
        method = "workspace/diff_since";
        // Both bounds are optional and independent. A missing one is left out of the request
        // rather than sent as null, and if both are given both are sent.
        if (diff->checkpoint) params["checkpoint_id"] = *diff->checkpoint;
        if (diff->since) params["since"] = *diff->since;
    }
    return ask_workspace(context, workspace_of(workspace), method, std::move(params));
}

namespace {

Result<void> decode_workspace(ArgReader& r, CliCommand& out) {
    using W = WorkspaceCommand;
    // The fields are filled by position, so the order of the reads must follow the member order in
    // workspace.hpp.
    return decode_group<CliCommand::Workspace, W>(r, out, [](const std::string& name, ArgReader& r) -> Result<W> {
        if (name == "state") return W{W::State{r.flag("json"), r.opt_path("workspace")}};
        if (name == "checkpoint") return W{W::Checkpoint{r.flag("json"), r.opt_path("workspace")}};
        if (name == "diff") {
            return W{W::Diff{r.flag("json"), r.opt_path("workspace"), r.opt_text("checkpoint"), r.opt_u64("since")}};
        }
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::workspace{
    grammar::group("workspace", "Deterministic workspace facts (files, git, sessions, processes). Not an LLM summary",
                   grammar::kWorkspaceCommands),
    decode_workspace, workspace_command};

}  // namespace tavrin::cli
