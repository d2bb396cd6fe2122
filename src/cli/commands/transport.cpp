// `tavrin transport status` (the endpoint listing) and `tavrin transport smoke [--all]`: the
// live harness's smoke run from this program, each transport in a private scratch directory.
#include "cli/commands/transport.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "live/live.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Handles two subcommands: `status` is handed to the endpoint command, while `smoke` runs the live
// check on one or more transports and prints a JSON report. Each smoke run gets its own temporary
// directory, which is removed before the result is recorded. One failure does not stop the others,
// but it makes the overall status and the exit code fail.
constexpr ArgSpec kTransportSmokeArgs[] = {flag("all"), kJson};
constexpr CommandSpec kTransportCommands[] = {
    leaf("status", nullptr, kJsonOnly),
    leaf("smoke", nullptr, kTransportSmokeArgs),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// A fresh private directory under $TMPDIR (else the system's temporary directory).
Expected<fs::path, std::string> scratch_dir(std::string_view name) {
    std::string base;
    // A TMPDIR that is set but empty counts as unset; the library's choice comes next and /tmp is
    // the last resort.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        base = tmp;
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec).string();
        if (ec || base.empty()) base = "/tmp";
    }
    // mkdtemp needs the six X characters at the very end and overwrites them in place, so the
    // template must be a writable string. With base /tmp and name `n` it starts as
    // /tmp/tavrin-smoke-n-XXXXXX and afterwards holds the directory really created, open to its
    // owner only.
    std::string templ = (fs::path(base) / ("tavrin-smoke-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return unexpected(platform::os_error_text(errno));
    return fs::path(templ);
}

}  // namespace

static CommandResult transport_command(CliCommand& command, const RunContext& context) {
    const auto& transport = std::get<CliCommand::Transport>(command.value).command;
    // The endpoint handler receives the command unchanged, still holding the Transport
    // alternative, so it has to accept that one too.
    if (std::holds_alternative<TransportCommand::Status>(transport.value))
        return commands::endpoint.run(command, context);
    const auto& smoke = std::get<TransportCommand::Smoke>(transport.value);
    // A child that goes away must fail a write, not end this program.
    ::signal(SIGPIPE, SIG_IGN);
    live::use_own_executable_as_fallback();
    std::vector<live::LiveTransportKind> kinds{live::LiveTransportKind::Unix};
    if (smoke.all)
        kinds = {live::LiveTransportKind::Unix, live::LiveTransportKind::Stdio, live::LiveTransportKind::Mcp,
                 live::LiveTransportKind::Http};
    Json transports = Json::object();
    bool passed = true;
    for (const auto kind : kinds) {
        const std::string name(live::kind_name(kind));
        auto dir = scratch_dir(name);
        // Without a directory this transport is recorded as failed and the loop moves on, so the
        // report still has an entry for each kind tried.
        if (!dir) {
            transports[name] = "failed:" + dir.error();
            passed = false;
            continue;
        }
        auto ran = live::run_live_wire_smoke(kind, *dir);
        std::error_code ec;
        // Clean-up happens after passed and failed runs alike. Its error code is ignored, so a
        // leftover directory does not turn a pass into a failure.
        fs::remove_all(*dir, ec);
        if (ran) {
            transports[name] = "passed";
        } else {
            transports[name] = "failed:" + ran.error().full();
            passed = false;
        }
    }
    auto printed = print_json_pretty(Json{{"status", passed ? "passed" : "failed"}, {"transports", transports}});
    if (!printed) return printed;
    // Failed checks are an exit code of 1, not a command error, because the report has already
    // told the details.
    return passed ? 0 : 1;
}

namespace {

Result<void> decode_transport(ArgReader& r, CliCommand& out) {
    using T = TransportCommand;
    return decode_group<CliCommand::Transport, T>(r, out, [](const std::string& name, ArgReader& r) -> Result<T> {
        if (name == "status") return T{T::Status{r.flag("json")}};
        if (name == "smoke") return T{T::Smoke{r.flag("all"), r.flag("json")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::transport{
    grammar::group("transport", "Transport discovery and smoke checks", grammar::kTransportCommands), decode_transport,
    transport_command};

}  // namespace tavrin::cli
