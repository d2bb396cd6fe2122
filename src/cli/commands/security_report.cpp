// `tavrin security-report`: the daemon's informational security telemetry.
#include "cli/commands/security_report.hpp"

#include "cli/command.hpp"
#include "cli/daemon_report.hpp"

namespace tavrin::cli {

namespace {

// Decoding and running meet only in CliCommand: the decoder stores a SecurityReportCommand there,
// and the handler reads its json flag back to request the report.
Result<void> decode_security_report(ArgReader& r, CliCommand& out) {
    return store(out, SecurityReportCommand{r.flag("json")});
}

// Needs the decoder's alternative in command.value; std::get throws std::bad_variant_access on any
// other.
CommandResult security_report_command(CliCommand& command, const RunContext& context) {
    return report_command<metrics::SecurityReport>(context, "runtime/security-report",
                                                   std::get<SecurityReportCommand>(command.value).json);
}

}  // namespace

// constinit rejects a runtime initializer, so other static initializers can use this entry.
constinit const CommandDef commands::security_report{
    grammar::leaf("security-report", "Informational security telemetry report", grammar::kJsonOnly),
    decode_security_report, security_report_command};

}  // namespace tavrin::cli
