// `tavrin agent ...` and `tavrin coordination ...`: one request about the workspace of
// --workspace (or the current directory), opened first, printed as JSON.
#include <filesystem>
#include <system_error>

#include "cli/dispatch.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace fs = std::filesystem;

namespace {

CliResult<fs::path> root_of(const std::optional<fs::path>& given) {
    if (given && given->is_absolute()) return *given;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"current directory", {ec.message()}});
    return given ? here / *given : here;
}

// Opens the workspace, sends `method` with `params` (plus client and workspace), prints the
// result, or the member `pick` of it when given.
CommandResult ask(const RunContext& context, const std::optional<fs::path>& workspace, std::string_view method,
                  Json params, const char* pick = nullptr) {
    auto root = root_of(workspace);
    if (!root) return unexpected(std::move(root).error());
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    auto opened = rpc_call(*client, "workspace/open",
                           Json{{"client_id", client->client_id}, {"workspace", platform::from_utf8_lossy(root->native())}});
    if (!opened) return unexpected(std::move(opened).error());
    params["client_id"] = client->client_id;
    params["workspace_id"] = opened->value("workspace_id", "");
    auto reply = rpc_call(*client, method, params);
    if (!reply) return unexpected(std::move(reply).error());
    if (pick != nullptr) {
        print_json(reply->contains(pick) ? (*reply)[pick] : Json::array());
    } else {
        print_json(*reply);
    }
    return 0;
}

}  // namespace

CommandResult coordination_command(CliCommand& command, const RunContext& context) {
    const CoordinationCommand& c = std::get<CliCommand::Coordination>(command.value).command;
    if (const auto* status = std::get_if<CoordinationCommand::Status>(&c.value))
        return ask(context, status->workspace, "coordination/status", Json::object());
    if (const auto* warnings = std::get_if<CoordinationCommand::Warnings>(&c.value))
        return ask(context, warnings->workspace, "coordination/status", Json::object(), "warnings");
    const auto& ack = std::get<CoordinationCommand::Acknowledge>(c.value);
    return ask(context, ack.workspace, "coordination/acknowledge", Json{{"warning_id", ack.warning_id}});
}

CommandResult agent_command(CliCommand& command, const RunContext& context) {
    const AgentCommand& a = std::get<CliCommand::Agent>(command.value).command;
    if (const auto* state = std::get_if<AgentCommand::State>(&a.value))
        return ask(context, state->workspace, "agent/state", Json{{"session_id", state->session}});
    if (const auto* sync = std::get_if<AgentCommand::Sync>(&a.value)) {
        Json params{{"session_id", sync->session}, {"sequence", sync->sequence}};
        if (sync->checkpoint) params["checkpoint_id"] = *sync->checkpoint;
        return ask(context, sync->workspace, "agent/sync", std::move(params));
    }
    if (const auto* pending = std::get_if<AgentCommand::DiffPending>(&a.value))
        return ask(context, pending->workspace, "agent/diff_pending", Json{{"session_id", pending->session}});
    if (std::holds_alternative<AgentCommand::SyncPrepare>(a.value)) return unexpected(not_available("agent sync-prepare"));
    return unexpected(not_available("agent sync-ack"));
}

}  // namespace tavrin::cli
