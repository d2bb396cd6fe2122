// `tavrin handoff create|get|latest`: compact deterministic handoff packets of the workspace.
#include "cli/commands/handoff.hpp"

#include "cli/command.hpp"
#include "cli/workspace_call.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Translates the three handoff subcommands into workspace calls, one RPC method for each. The
// decoder copies the arguments into a Create, Get or Latest value, and handoff_command tests for
// these in turn, builds the parameters and returns whatever ask_workspace gives back. The
// workspace option travels as a separate argument to that call, not inside the parameters.
constexpr ArgSpec kHandoffCreateArgs[] = {
    kJson,
    kWorkspaceDir,
    option("checkpoint", Text),
    option("since", U64),
    option("source_session", Text),
    option("destination_session", Text),
};
constexpr ArgSpec kHandoffGetArgs[] = {positional("handoff_id", Text).req(), kJson, kWorkspaceDir};
constexpr CommandSpec kHandoffCommands[] = {
    leaf("create", "Build a compact deterministic packet from Workspace State + diff_since", kHandoffCreateArgs),
    leaf("get", "Fetch a persisted handoff by id", kHandoffGetArgs),
    leaf("latest", "Most recently created handoff in this workspace", kJsonWorkspace),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_handoff(ArgReader& r, CliCommand& out) {
    using H = HandoffCommand;
    return decode_group<CliCommand::Handoff, H>(r, out, [](const std::string& name, ArgReader& r) -> Result<H> {
        if (name == "create") {
            // These values fill Create by position, so their order must follow its field order.
            // The checkpoint and the two sessions have the same type, and swapping them would
            // still compile.
            return H{H::Create{r.flag("json"), r.opt_path("workspace"), r.opt_text("checkpoint"), r.opt_u64("since"),
                               r.opt_text("source_session"), r.opt_text("destination_session")}};
        }
        // Get starts with its id, while Create and Latest start with the json flag.
        if (name == "get") return H{H::Get{r.text("handoff_id"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "latest") return H{H::Latest{r.flag("json"), r.opt_path("workspace")}};
        return unrecognized(name);
    });
}

CommandResult handoff_command(CliCommand& command, const RunContext& context) {
    const HandoffCommand& h = std::get<CliCommand::Handoff>(command.value).command;
    if (const auto* create = std::get_if<HandoffCommand::Create>(&h.value)) {
        // An option that was not given is left out of the object instead of being sent as null.
        // The keys differ from the option names: giving only a since of 40 yields
        // {"from_sequence": 40}.
        Json params = Json::object();
        if (create->checkpoint) params["checkpoint_id"] = *create->checkpoint;
        if (create->since) params["from_sequence"] = *create->since;
        if (create->source_session) params["source_session_id"] = *create->source_session;
        if (create->destination_session) params["destination_session_id"] = *create->destination_session;
        return ask_workspace(context, create->workspace, "handoff/create", std::move(params));
    }
    if (const auto* get = std::get_if<HandoffCommand::Get>(&h.value))
        return ask_workspace(context, get->workspace, "handoff/get", Json{{"handoff_id", get->handoff_id}});
    // Create and Get have already returned, so Latest is the alternative left and std::get cannot
    // throw here.
    const auto& latest = std::get<HandoffCommand::Latest>(h.value);
    return ask_workspace(context, latest.workspace, "handoff/latest", Json::object());
}

}  // namespace

constinit const CommandDef commands::handoff{
    grammar::group("handoff", "Compact deterministic handoff packets (not an LLM summary)", grammar::kHandoffCommands),
    decode_handoff, handoff_command};

}  // namespace tavrin::cli
