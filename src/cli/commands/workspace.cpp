// `tavrin workspace ...`: the daemon's facts of one workspace, its checkpoints and diffs.
#include "cli/commands/workspace.hpp"

#include <filesystem>
#include <system_error>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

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

// The root the command addresses, absolute but not resolved: --workspace joined to the
// current directory when relative, else the current directory.
CliResult<fs::path> workspace_root(const std::optional<fs::path>& given) {
    if (given && given->is_absolute()) return *given;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"current directory", {ec.message()}});
    return given ? here / *given : here;
}

const std::optional<fs::path>& workspace_of(const WorkspaceCommand& command) {
    return std::visit([](const auto& sub) -> const std::optional<fs::path>& { return sub.workspace; }, command.value);
}

}  // namespace

static CommandResult workspace_command(CliCommand& command, const RunContext& context) {
    const WorkspaceCommand& workspace = std::get<CliCommand::Workspace>(command.value).command;
    auto root = workspace_root(workspace_of(workspace));
    if (!root) return unexpected(std::move(root).error());
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());

    auto opened =
        rpc_call(*client, "workspace/open",
                 Json{{"client_id", client->client_id}, {"workspace", platform::from_utf8_lossy(root->native())}});
    if (!opened) return unexpected(std::move(opened).error());
    Json params{{"client_id", client->client_id}, {"workspace_id", opened->value("workspace_id", "")}};

    std::string_view method = "workspace/state";
    if (std::holds_alternative<WorkspaceCommand::Checkpoint>(workspace.value)) {
        method = "workspace/checkpoint";
    } else if (const auto* diff = std::get_if<WorkspaceCommand::Diff>(&workspace.value)) {
        method = "workspace/diff_since";
        if (diff->checkpoint) params["checkpoint_id"] = *diff->checkpoint;
        if (diff->since) params["since"] = *diff->since;
    }
    auto reply = rpc_call(*client, method, params);
    if (!reply) return unexpected(std::move(reply).error());
    print_json(*reply);
    return 0;
}

namespace {

Result<void> decode_workspace(ArgReader& r, CliCommand& out) {
    using W = WorkspaceCommand;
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
