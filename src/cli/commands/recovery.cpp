// `tavrin recovery list|status`: what the daemon recovered at start, overall or for one session.
#include "cli/commands/recovery.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Sends one of two recovery queries to the daemon and prints its reply. decode_recovery builds the
// List or Status value, and recovery_command connects first, then visits that value to choose the
// method and its parameters. A failed connection and a failed call both return their error before
// anything is printed.
constexpr CommandSpec kRecoveryCommands[] = {
    leaf("list", nullptr, kJsonOnly),
    leaf("status", nullptr, kSessionIdJsonArgs),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_recovery(ArgReader& r, CliCommand& out) {
    using R = RecoveryCommand;
    // The inner `r` hides the outer reader and reads the arguments of the chosen subcommand.
    return decode_group<CliCommand::Recovery, R>(r, out, [](const std::string& name, ArgReader& r) -> Result<R> {
        if (name == "list") return R{R::List{r.flag("json")}};
        if (name == "status") return R{R::Status{r.text("session_id"), r.flag("json")}};
        return unrecognized(name);
    });
}

CommandResult recovery_command(CliCommand& command, const RunContext& context) {
    const auto& recovery = std::get<CliCommand::Recovery>(command.value).command;
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    CliResult<Json> reply = std::visit(
        [&](const auto& sub) -> CliResult<Json> {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, RecoveryCommand::List>) {
                return rpc_call(*client, "runtime/recovery_summary", Json::object());
            } else {
                // The session query also names the caller: client_id comes from the connection
                // just made, while session_id comes from the command line. The list query takes an
                // empty object.
                return rpc_call(*client, "session/recovery_status",
                                Json{{"client_id", client->client_id}, {"session_id", sub.session_id}});
            }
        },
        recovery.value);
    if (!reply) return unexpected(std::move(reply).error());
    print_json(*reply);
    return 0;
}

}  // namespace

constinit const CommandDef commands::recovery{grammar::group("recovery", nullptr, grammar::kRecoveryCommands),
                                              decode_recovery, recovery_command};

}  // namespace tavrin::cli
