// `tavrin health`: the daemon's health summary.
#include "cli/commands/health.hpp"

#include "cli/command.hpp"
#include "cli/daemon_report.hpp"

namespace tavrin::cli {

namespace {

// Asks for the daemon's health through the `runtime/health` method and leaves the reporting to
// report_command, which receives the report type and the json flag. With no subcommands, the
// decoder stores a HealthCommand directly instead of going through a group.
Result<void> decode_health(ArgReader& r, CliCommand& out) { return store(out, HealthCommand{r.flag("json")}); }

CommandResult health_command(CliCommand& command, const RunContext& context) {
    return report_command<metrics::HealthReport>(context, "runtime/health",
                                                 std::get<HealthCommand>(command.value).json);
}

}  // namespace

constinit const CommandDef commands::health{
    grammar::leaf("health", "Runtime health summary. Tip: `tavrin health --json`", grammar::kJsonOnly), decode_health,
    health_command};

}  // namespace tavrin::cli
