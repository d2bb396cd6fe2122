// `tavrin capabilities`: what this runtime offers, answered from an in-process runtime on the
// data directory (read-only beside a live daemon).
#include "cli/commands/capabilities.hpp"

#include "cli/command.hpp"
#include "cli/discovery.hpp"
#include "cli/output.hpp"
#include "protocol/client.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Opens a runtime on the data directory, gathers its capabilities, platform, versions and
// transports into one object and prints it as JSON. A failed open is returned as the error before
// anything is printed.
constexpr CommandSpec kCapabilities = leaf("capabilities", nullptr, kJsonOnly);

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_capabilities(ArgReader& r, CliCommand& out) {
    return store(out, CapabilitiesCommand{r.flag("json")});
}

CommandResult capabilities_command(CliCommand&, const RunContext& context) {
    auto rt = open_runtime(context.data_dir);
    if (!rt) return unexpected(std::move(rt).error());
    const protocol::RuntimeEndpointInfo info = (*rt)->endpoint_info(std::nullopt);
    const Json doctor = (*rt)->doctor_report(false, std::nullopt);

    Json report = Json::object();
    report["capabilities"] = json::to_value(protocol::RuntimeCapabilities::current());
    // The key is kept as null when the doctor report has no platform, so the printed object has
    // the same keys either way.
    report["platform"] = doctor.is_object() && doctor.contains("platform") ? doctor["platform"] : Json(nullptr);
    report["protocol_versions"] = Json::array({std::string(protocol::kProtocolVersion)});
    report["runtime_version"] = (*rt)->runtime_version();
    // HTTP counts as offered only when the endpoint info carries it and its serve command is
    // built; the other three need just the second.
    report["transports"] = {{"http", info.http.has_value() && built("serve --http")},
                            {"mcp", built("serve --mcp")},
                            {"stdio", built("serve --stdio")},
                            {"unix_socket", built("serve --unix")}};
    print_json(report);
    return 0;
}

}  // namespace

constinit const CommandDef commands::capabilities{grammar::kCapabilities, decode_capabilities, capabilities_command};

}  // namespace tavrin::cli
