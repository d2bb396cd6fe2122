// `tavrin agent ...`, `tavrin coordination ...`, `tavrin context ...` and `tavrin handoff ...`: one request about the workspace of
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

// Sends the agent, coordination, context and handoff subcommands to the daemon as single requests.
// Each handler finds the active alternative of its decoded command, builds the parameters specific
// to it and calls ask, which does the rest: resolve the workspace path, connect, open the
// workspace, add the ids, send and print. A path given as relative is joined to the current
// directory, which is also the default. The first step to fail ends the command with its error.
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
    // The path is made absolute on this side, before connecting, so a relative one is read against
    // the user's directory and not the daemon's. From /srv, `app` becomes /srv/app, no path
    // becomes /srv, and /opt/x stays as it is.
    auto root = root_of(workspace);
    if (!root) return unexpected(std::move(root).error());
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    // Opening must come first because its reply supplies the workspace id that the real request
    // carries. Path bytes need not be valid UTF-8, but JSON text must be, hence the conversion.
    auto opened = rpc_call(*client, "workspace/open",
                           Json{{"client_id", client->client_id}, {"workspace", platform::from_utf8_lossy(root->native())}});
    if (!opened) return unexpected(std::move(opened).error());
    // Both ids are written last and replace entries of the same name, so callers leave them out of
    // their own parameters.
    params["client_id"] = client->client_id;
    params["workspace_id"] = opened->value("workspace_id", "");
    auto reply = rpc_call(*client, method, params);
    if (!reply) return unexpected(std::move(reply).error());
    // A reply without the wanted member prints an empty array, so a reader of the output still
    // gets valid JSON.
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
    // Uses the same daemon method as the full status; only the part printed differs.
    if (const auto* warnings = std::get_if<CoordinationCommand::Warnings>(&c.value))
        return ask(context, warnings->workspace, "coordination/status", Json::object(), "warnings");
    // The remaining alternative is taken without a test. If another is added to the variant and
    // not handled above, std::get throws here.
    const auto& ack = std::get<CoordinationCommand::Acknowledge>(c.value);
    return ask(context, ack.workspace, "coordination/acknowledge", Json{{"warning_id", ack.warning_id}});
}

CommandResult agent_command(CliCommand& command, const RunContext& context) {
    const AgentCommand& a = std::get<CliCommand::Agent>(command.value).command;
    if (const auto* state = std::get_if<AgentCommand::State>(&a.value))
        return ask(context, state->workspace, "agent/state", Json{{"session_id", state->session}});
    if (const auto* sync = std::get_if<AgentCommand::Sync>(&a.value)) {
        // The session and sequence go with each sync, while the checkpoint is added only when the
        // user named one. The same pattern holds in the handlers below: an absent option means an
        // absent key, which leaves the choice to the daemon.
        Json params{{"session_id", sync->session}, {"sequence", sync->sequence}};
        if (sync->checkpoint) params["checkpoint_id"] = *sync->checkpoint;
        return ask(context, sync->workspace, "agent/sync", std::move(params));
    }
    if (const auto* pending = std::get_if<AgentCommand::DiffPending>(&a.value))
        return ask(context, pending->workspace, "agent/diff_pending", Json{{"session_id", pending->session}});
    if (const auto* prepare = std::get_if<AgentCommand::SyncPrepare>(&a.value)) {
        Json params{{"session_id", prepare->session}};
        if (prepare->harness) params["target_harness"] = *prepare->harness;
        // The cast gives the size a fixed 64-bit unsigned type for JSON, whatever the platform's
        // own size type is.
        if (prepare->max_bytes) params["max_bytes"] = static_cast<std::uint64_t>(*prepare->max_bytes);
        if (prepare->max_tokens) params["max_tokens"] = *prepare->max_tokens;
        if (prepare->tokenizer) params["tokenizer"] = *prepare->tokenizer;
        return ask(context, prepare->workspace, "agent/sync_prepare", std::move(params));
    }
    const auto& ack = std::get<AgentCommand::SyncAck>(a.value);
    return ask(context, ack.workspace, "agent/sync_ack", Json{{"capsule_id", ack.capsule_id}, {"session_id", ack.session}});
}

CommandResult context_command(CliCommand& command, const RunContext& context) {
    const ContextCommand& c = std::get<CliCommand::Context>(command.value).command;
    if (const auto* create = std::get_if<ContextCommand::Create>(&c.value)) {
        // The request keys differ from the option fields in places: `harness` is sent as
        // `target_harness`, `path` as `paths` and `since` as `from_sequence`. Renaming a field is
        // a local matter, but the key strings are what the daemon sees.
        Json params{{"session_id", create->session}};
        if (create->harness) params["target_harness"] = *create->harness;
        // This is a list, not an optional, so emptiness stands for not given and no empty `paths`
        // array is sent.
        if (!create->path.empty()) params["paths"] = create->path;
        if (create->checkpoint) params["checkpoint_id"] = *create->checkpoint;
        if (create->since) params["from_sequence"] = *create->since;
        if (create->max_bytes) params["max_bytes"] = static_cast<std::uint64_t>(*create->max_bytes);
        if (create->max_tokens) params["max_tokens"] = *create->max_tokens;
        if (create->tokenizer) params["tokenizer"] = *create->tokenizer;
        return ask(context, create->workspace, "context/create", std::move(params));
    }
    if (const auto* get = std::get_if<ContextCommand::Get>(&c.value))
        return ask(context, get->workspace, "context/get", Json{{"capsule_id", get->capsule_id}});
    if (const auto* latest = std::get_if<ContextCommand::Latest>(&c.value)) {
        // Starts as an empty object, since the session is optional here and the request may carry
        // nothing beyond the ids that ask adds.
        Json params = Json::object();
        if (latest->session) params["session_id"] = *latest->session;
        return ask(context, latest->workspace, "context/latest", std::move(params));
    }
    const auto& ack = std::get<ContextCommand::Acknowledge>(c.value);
    return ask(context, ack.workspace, "context/acknowledge",
               Json{{"capsule_id", ack.capsule_id}, {"session_id", ack.session}});
}

CommandResult handoff_command(CliCommand& command, const RunContext& context) {
    const HandoffCommand& h = std::get<CliCommand::Handoff>(command.value).command;
    if (const auto* create = std::get_if<HandoffCommand::Create>(&h.value)) {
        // No parameter is required: with no options at all, the request holds just the client and
        // workspace ids. The two sessions are tested separately, so either can be sent without the
        // other.
        Json params = Json::object();
        if (create->checkpoint) params["checkpoint_id"] = *create->checkpoint;
        if (create->since) params["from_sequence"] = *create->since;
        if (create->source_session) params["source_session_id"] = *create->source_session;
        if (create->destination_session) params["destination_session_id"] = *create->destination_session;
        return ask(context, create->workspace, "handoff/create", std::move(params));
    }
    if (const auto* get = std::get_if<HandoffCommand::Get>(&h.value))
        return ask(context, get->workspace, "handoff/get", Json{{"handoff_id", get->handoff_id}});
    const auto& latest = std::get<HandoffCommand::Latest>(h.value);
    return ask(context, latest.workspace, "handoff/latest", Json::object());
}

}  // namespace tavrin::cli
