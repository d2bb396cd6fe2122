// `tavrin context create|get|latest|acknowledge`: explicit context capsules of the workspace;
// an absent latest prints null.
#include "cli/commands/context.hpp"

#include "cli/command.hpp"
#include "cli/workspace_call.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Turns each context subcommand into one workspace request. decode_context picks a ContextCommand
// alternative by subcommand name and fills it from the arguments; context_command tests the
// alternatives in turn, builds the request parameters and returns what ask_workspace gives. The
// argument names in these tables must match those the decoder reads, and an optional parameter
// left out on the command line is left out of the request.
constexpr ArgSpec kContextCreateArgs[] = {
    kRequiredSession,
    option("harness", Text),
    option("path", Text).repeat(),
    option("checkpoint", Text),
    option("since", U64),
    option("max_bytes", Size),
    option("max_tokens", U64),
    option("tokenizer", Text),
    kJson,
    kWorkspaceDir,
};
constexpr ArgSpec kContextGetArgs[] = {positional("capsule_id", Text).req(), kJson, kWorkspaceDir};
constexpr ArgSpec kContextLatestArgs[] = {option("session", Text), kJson, kWorkspaceDir};
constexpr CommandSpec kContextCommands[] = {
    leaf("create", nullptr, kContextCreateArgs),
    leaf("get", nullptr, kContextGetArgs),
    leaf("latest", nullptr, kContextLatestArgs),
    leaf("acknowledge", nullptr, kCapsuleAckArgs),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_context(ArgReader& r, CliCommand& out) {
    using C = ContextCommand;
    // The inner r hides the outer one: the subcommand's arguments are read from the reader that
    // decode_group passes in. Each brace list fills its struct by position, so it must keep the
    // field order.
    return decode_group<CliCommand::Context, C>(r, out, [](const std::string& name, ArgReader& r) -> Result<C> {
        if (name == "create") {
            return C{C::Create{r.text("session"), r.opt_text("harness"), r.list("path"), r.opt_text("checkpoint"),
                               r.opt_u64("since"), r.opt_size("max_bytes"), r.opt_u64("max_tokens"),
                               r.opt_text("tokenizer"), r.flag("json"), r.opt_path("workspace")}};
        }
        if (name == "get") return C{C::Get{r.text("capsule_id"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "latest") return C{C::Latest{r.opt_text("session"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "acknowledge") {
            // Capsule first, then session: both are text, so a swap would compile and send each
            // under the other's key.
            return C{C::Acknowledge{r.text("capsule_id"), r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        return unrecognized(name);
    });
}

CommandResult context_command(CliCommand& command, const RunContext& context) {
    const ContextCommand& c = std::get<CliCommand::Context>(command.value).command;
    if (const auto* create = std::get_if<ContextCommand::Create>(&c.value)) {
        // Only the session is always sent. The optional fields are tested for presence, not value,
        // so --since 0 still sends from_sequence 0, while leaving it out sends no key.
        Json params{{"session_id", create->session}};
        if (create->harness) params["target_harness"] = *create->harness;
        if (!create->path.empty()) params["paths"] = create->path;
        if (create->checkpoint) params["checkpoint_id"] = *create->checkpoint;
        if (create->since) params["from_sequence"] = *create->since;
        if (create->max_bytes) params["max_bytes"] = static_cast<std::uint64_t>(*create->max_bytes);
        if (create->max_tokens) params["max_tokens"] = *create->max_tokens;
        if (create->tokenizer) params["tokenizer"] = *create->tokenizer;
        return ask_workspace(context, create->workspace, "context/create", std::move(params));
    }
    if (const auto* get = std::get_if<ContextCommand::Get>(&c.value))
        return ask_workspace(context, get->workspace, "context/get", Json{{"capsule_id", get->capsule_id}});
    if (const auto* latest = std::get_if<ContextCommand::Latest>(&c.value)) {
        // Starts as an empty object, so without --session the request carries {} rather than a
        // null.
        Json params = Json::object();
        if (latest->session) params["session_id"] = *latest->session;
        return ask_workspace(context, latest->workspace, "context/latest", std::move(params));
    }
    // Acknowledge is the one alternative left here; another added to the variant without its own
    // branch above would make this std::get throw.
    const auto& ack = std::get<ContextCommand::Acknowledge>(c.value);
    return ask_workspace(context, ack.workspace, "context/acknowledge",
                         Json{{"capsule_id", ack.capsule_id}, {"session_id", ack.session}});
}

}  // namespace

constinit const CommandDef commands::context{
    grammar::group("context", "Explicit deterministic Context Capsules. Never injected automatically",
                   grammar::kContextCommands),
    decode_context, context_command};

}  // namespace tavrin::cli
