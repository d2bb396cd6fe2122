// `tavrin metrics`: the daemon's current runtime metrics as JSON.
#include "cli/commands/metrics.hpp"

#include "cli/command.hpp"
#include "cli/daemon_client.hpp"
#include "cli/output.hpp"

namespace tavrin::cli {

namespace {

// Asks a connected daemon for `runtime/metrics` and prints the reply as JSON. The decoder stores
// the command's value, and metrics_command returns the error of a failed connection or call as its
// own result, so nothing is printed unless both succeeded.
Result<void> decode_metrics(ArgReader& r, CliCommand& out) { return store(out, MetricsCommand{r.flag("json")}); }

CommandResult metrics_command(CliCommand&, const RunContext& context) {
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    auto result = rpc_call(*client, "runtime/metrics", Json::object());
    if (!result) return unexpected(std::move(result).error());
    print_json(*result);
    return 0;
}

}  // namespace

constinit const CommandDef commands::metrics{
    grammar::leaf("metrics", "Current runtime metrics (JSON). Tip: `tavrin metrics --json`", grammar::kJsonOnly),
    decode_metrics, metrics_command};

}  // namespace tavrin::cli
