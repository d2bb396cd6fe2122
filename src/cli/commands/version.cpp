// `tavrin version`: the facts of this build.
#include "cli/commands/version.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "platform/build_info.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace {

// Reports the identity of this build from constants and functions of the platform layer, without
// using the run context. The decoder stores the single `json` flag; the handler builds one report
// and either prints it whole or picks fields from it for a one-line text.
Result<void> decode_version(ArgReader& r, CliCommand& out) { return store(out, VersionCommand{r.flag("json")}); }

Json version_report() {
    return Json{
        {"commit", std::string(platform::build_commit())}, {"durable_schema", platform::kDurableSchema},
        {"name", std::string(platform::kProgramName)},     {"protocol", std::string(platform::kProtocolVersion)},
        {"target", std::string(platform::build_target())}, {"version", std::string(platform::kProgramVersion)}};
}

CommandResult version_command(CliCommand& command, const RunContext&) {
    const auto& version = std::get<CliCommand::Version>(command.value);
    const Json report = version_report();
    if (version.json) return print_json_pretty(report);
    // The commit and protocol come from the report through the compact JSON writer, while the
    // version and schema number are taken straight from the platform constants.
    return write_stdout("tavrin " + std::string(platform::kProgramVersion) + " (" + json::to_compact(report["commit"]) +
                        ") protocol=" + json::to_compact(report["protocol"]) +
                        " durable_schema=" + std::to_string(platform::kDurableSchema));
}

}  // namespace

constinit const CommandDef commands::version{
    grammar::leaf("version", "Print Tavrin version / protocol / schema", grammar::kJsonOnly), decode_version,
    version_command};

}  // namespace tavrin::cli
