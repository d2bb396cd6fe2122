// `tavrin workspace ...`: the daemon's facts of one workspace, its checkpoints and diffs.
#include <filesystem>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace fs = std::filesystem;

namespace {

// The root the command addresses, absolute but not resolved: --workspace joined to the
// current directory when relative, else the current directory.
CliResult<fs::path> workspace_root(const std::optional<fs::path>& given) {
    // A relative path such as `proj` under /srv/a gives /srv/a/proj; a `..` stays in the path,
    // since nothing here normalizes it.
    if (given && given->is_absolute()) return *given;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"current directory", {ec.message()}});
    return given ? here / *given : here;
}

const std::optional<fs::path>& workspace_of(const WorkspaceCommand& command) {
    // Every alternative of the variant must have a `workspace` member for this to compile. The
    // spelled-out return type keeps the lambda returning a reference into `command`, not a copy,
    // so the result is valid only while `command` lives.
    return std::visit([](const auto& sub) -> const std::optional<fs::path>& { return sub.workspace; }, command.value);
}

}  // namespace

CommandResult workspace_command(CliCommand& command, const RunContext& context) {
    const WorkspaceCommand& workspace = std::get<CliCommand::Workspace>(command.value).command;
    auto root = workspace_root(workspace_of(workspace));
    if (!root) return unexpected(std::move(root).error());
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());

    // Opening comes first because the id it returns goes into the params of the request below.
    auto opened = rpc_call(*client, "workspace/open",
                           Json{{"client_id", client->client_id}, {"workspace", platform::from_utf8_lossy(root->native())}});
    if (!opened) return unexpected(std::move(opened).error());
    Json params{{"client_id", client->client_id}, {"workspace_id", opened->value("workspace_id", "")}};

    // Stands for the alternatives not tested below; checkpoint and diff replace it.
    std::string_view method = "workspace/state";
    if (std::holds_alternative<WorkspaceCommand::Checkpoint>(workspace.value)) {
        method = "workspace/checkpoint";
    } else if (const auto* diff = std::get_if<WorkspaceCommand::Diff>(&workspace.value)) {
        method = "workspace/diff_since";
        // Each bound is sent only when given, so the daemon sees an absent key rather than null,
        // and both may be present.
        if (diff->checkpoint) params["checkpoint_id"] = *diff->checkpoint;
        if (diff->since) params["since"] = *diff->since;
    }
    auto reply = rpc_call(*client, method, params);
    if (!reply) return unexpected(std::move(reply).error());
    print_json(*reply);
    return 0;
}

}  // namespace tavrin::cli
