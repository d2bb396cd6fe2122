// `tavrin agent state|sync|diff-pending|sync-prepare|sync-ack`: the delivery cursor of one
// session of the workspace.
#include "cli/commands/agent.hpp"

#include "cli/command.hpp"
#include "cli/workspace_call.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Shared by `state` and `diff-pending`. The decoder finds values by these id strings, so a changed
// id has to change there too.
constexpr ArgSpec kAgentSessionArgs[] = {kRequiredSession, kJson, kWorkspaceDir};
constexpr ArgSpec kAgentSyncArgs[] = {
    kRequiredSession, option("sequence", U64).req(), option("checkpoint", Text), kJson, kWorkspaceDir,
};
// The declared type and the reader's accessor go together: Size is read with opt_size, U64 with
// opt_u64, Text with opt_text.
constexpr ArgSpec kAgentSyncPrepareArgs[] = {
    kRequiredSession,
    option("harness", Text),
    option("max_bytes", Size),
    option("max_tokens", U64),
    option("tokenizer", Text),
    kJson,
    kWorkspaceDir,
};
// decode_agent compares these names word for word; a new entry needs a branch there and a type in
// AgentCommand.
constexpr CommandSpec kAgentCommands[] = {
    leaf("state", "Show the delivery cursor for a session", kAgentSessionArgs),
    leaf("sync", "Advance the cursor after successful delivery", kAgentSyncArgs),
    leaf("diff-pending", "Workspace changes after known_through_sequence", kAgentSessionArgs),
    leaf("sync-prepare", "Known state + pending diff + capsule. Does not advance the cursor", kAgentSyncPrepareArgs),
    leaf("sync-ack", "Acknowledge a delivered capsule (alias of context acknowledge)", kCapsuleAckArgs),
};

}  // namespace
}  // namespace grammar

namespace {

// The lambda's `r` is not the outer one: decode_nested makes it over the chosen subcommand's own
// matches. A required value that is missing does not stop the branch; the reader remembers it, and
// decode_nested turns it into the error once the lambda has returned.
Result<void> decode_agent(ArgReader& r, CliCommand& out) {
    using A = AgentCommand;
    return decode_group<CliCommand::Agent, A>(r, out, [](const std::string& name, ArgReader& r) -> Result<A> {
        if (name == "state") return A{A::State{r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        if (name == "sync") {
            // Positional initialisation: the reads must follow the member order of the struct.
            // They also run left to right, so with several values missing the leftmost one is
            // reported.
            return A{A::Sync{r.text("session"), r.u64("sequence"), r.opt_text("checkpoint"), r.flag("json"),
                             r.opt_path("workspace")}};
        }
        if (name == "diff-pending") {
            return A{A::DiffPending{r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        if (name == "sync-prepare") {
            return A{A::SyncPrepare{r.text("session"), r.opt_text("harness"), r.opt_size("max_bytes"),
                                    r.opt_u64("max_tokens"), r.opt_text("tokenizer"), r.flag("json"),
                                    r.opt_path("workspace")}};
        }
        if (name == "sync-ack") {
            // Both leading members are strings, so exchanging these two reads would compile and
            // send each id under the other's key.
            return A{A::SyncAck{r.text("capsule_id"), r.text("session"), r.flag("json"), r.opt_path("workspace")}};
        }
        // Where a name from the grammar without a branch above ends up.
        return unrecognized(name);
    });
}

CommandResult agent_command(CliCommand& command, const RunContext& context) {
    const AgentCommand& a = std::get<CliCommand::Agent>(command.value).command;
    if (const auto* state = std::get_if<AgentCommand::State>(&a.value))
        return ask_workspace(context, state->workspace, "agent/state", Json{{"session_id", state->session}});
    if (const auto* sync = std::get_if<AgentCommand::Sync>(&a.value)) {
        Json params{{"session_id", sync->session}, {"sequence", sync->sequence}};
        // An option that was not given adds no key at all, rather than a null. The parameter name
        // differs from the option's: `checkpoint` travels as `checkpoint_id`, and below `harness`
        // as `target_harness`.
        if (sync->checkpoint) params["checkpoint_id"] = *sync->checkpoint;
        return ask_workspace(context, sync->workspace, "agent/sync", std::move(params));
    }
    if (const auto* pending = std::get_if<AgentCommand::DiffPending>(&a.value))
        return ask_workspace(context, pending->workspace, "agent/diff_pending", Json{{"session_id", pending->session}});
    if (const auto* prepare = std::get_if<AgentCommand::SyncPrepare>(&a.value)) {
        Json params{{"session_id", prepare->session}};
        if (prepare->harness) params["target_harness"] = *prepare->harness;
        // Gives the JSON number the same unsigned type as `max_tokens`, whatever size_t is on the
        // platform.
        if (prepare->max_bytes) params["max_bytes"] = static_cast<std::uint64_t>(*prepare->max_bytes);
        if (prepare->max_tokens) params["max_tokens"] = *prepare->max_tokens;
        if (prepare->tokenizer) params["tokenizer"] = *prepare->tokenizer;
        return ask_workspace(context, prepare->workspace, "agent/sync_prepare", std::move(params));
    }
    // The last alternative is taken without a test. One added to the variant without its own
    // branch above would throw std::bad_variant_access here.
    const auto& ack = std::get<AgentCommand::SyncAck>(a.value);
    return ask_workspace(context, ack.workspace, "agent/sync_ack",
                         Json{{"capsule_id", ack.capsule_id}, {"session_id", ack.session}});
}

}  // namespace

// constinit makes the compiler reject a definition that needs code at start-up, so it is ready
// before any dynamic initialisation reads it.
constinit const CommandDef commands::agent{
    grammar::group("agent", "Per-agent delivery cursor (what facts were synchronized, not what the model understood)",
                   grammar::kAgentCommands),
    decode_agent, agent_command};

}  // namespace tavrin::cli
