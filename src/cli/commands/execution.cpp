// `tavrin execution interrupt|terminate`: a signal to one execution, through the daemon.
#include "cli/commands/execution.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "protocol/execution.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Sends one signal request for one execution to the daemon and prints the reply as JSON. The
// grammar tables fix which subcommand names and arguments exist, decode_execution turns a match
// into a variant alternative, and execution_command visits that alternative to choose both the
// request type and the RPC method. The CommandDef at the end ties grammar, decoder and handler
// together.
constexpr ArgSpec kExecutionIdArgs[] = {positional("execution_id", Text).req()};
constexpr CommandSpec kExecutionCommands[] = {
    leaf("interrupt", nullptr, kExecutionIdArgs),
    leaf("terminate", nullptr, kExecutionIdArgs),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_execution(ArgReader& r, CliCommand& out) {
    using E = ExecutionCommand;
    return decode_group<CliCommand::Execution, E>(r, out, [](const std::string& name, ArgReader& r) -> Result<E> {
        // The names compared here repeat the leaf names in kExecutionCommands, and the key repeats
        // the positional in kExecutionIdArgs. Change them together, since a leaf without a branch
        // here ends in unrecognized.
        if (name == "interrupt") return E{E::Interrupt{r.text("execution_id")}};
        if (name == "terminate") return E{E::Terminate{r.text("execution_id")}};
        return unrecognized(name);
    });
}

CommandResult execution_command(CliCommand& command, const RunContext& context) {
    const auto& execution = std::get<CliCommand::Execution>(command.value).command;
    // Connecting comes first because both requests carry the client_id held by the connection.
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    CliResult<Json> reply = std::visit(
        [&](const auto& sub) -> CliResult<Json> {
            using T = std::decay_t<decltype(sub)>;
            // The else branch takes every alternative that is not Interrupt, so a third one added
            // to the variant needs its own branch or it would go out as a terminate.
            if constexpr (std::is_same_v<T, ExecutionCommand::Interrupt>) {
                protocol::InterruptExecutionRequest request;
                request.client_id = client->client_id;
                request.execution_id = sub.execution_id;
                return rpc_call(*client, "execution/interrupt", json::to_value(request));
            } else {
                protocol::TerminateExecutionRequest request;
                request.client_id = client->client_id;
                request.execution_id = sub.execution_id;
                // Answered once SIGTERM is sent; the daemon waits out the grace on its own.
                return rpc_call(*client, "execution/terminate", json::to_value(request));
            }
        },
        execution.value);
    if (!reply) return unexpected(std::move(reply).error());
    print_json(*reply);
    return 0;
}

}  // namespace

// constinit makes the compiler reject this definition unless it is initialized statically, so it
// does not depend on the initialization order of other files.
constinit const CommandDef commands::execution{grammar::group("execution", nullptr, grammar::kExecutionCommands),
                                               decode_execution, execution_command};

}  // namespace tavrin::cli
