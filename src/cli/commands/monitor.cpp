// `tavrin monitor`: the daemon's live resource figures, refreshed, with a host line.
#include "cli/commands/monitor.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/command.hpp"
#include "cli/host_output.hpp"
#include "metrics/host.hpp"
#include "metrics/records.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Polls the daemon in a loop and prints one line per reply until the iteration limit is reached or
// something fails. The options are decoded once, one client connection and one host sampler serve
// the whole run, and without `iterations` the loop has no normal end.
constexpr ArgSpec kMonitorArgs[] = {
    option("interval_ms", U64).with_default("1000"),
    option("iterations", U64),
    flag("host").with_default("true").with_help("Include compact host attribution (Tavrin/AI/VM/Browser/Other)"),
    flag("no_host").with_default("false").with_help("Disable host attribution line"),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_monitor(ArgReader& r, CliCommand& out) {
    return store(out, MonitorCommand{r.u64("interval_ms"), r.opt_u64("iterations"), r.flag("host"), r.flag("no_host")});
}

CommandResult monitor_command(CliCommand& command, const RunContext& context) {
    const auto& options = std::get<CliCommand::Monitor>(command.value);
    // host defaults to true, so no_host is what turns the line off, and it wins when both are
    // given.
    const bool host = options.host && !options.no_host;
    // The pause has a floor of 200 ms: an interval of 50 waits 200, the default 1000 stays as it
    // is.
    const auto pause = std::chrono::milliseconds(std::max<std::uint64_t>(options.interval_ms, 200));
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    metrics::HostSampler sampler;
    std::uint64_t cycles = 0;
    for (;;) {
        auto result = rpc_call(*client, "runtime/monitor", Json::object());
        if (!result) return unexpected(std::move(result).error());
        auto snapshot = json::decode<metrics::MonitorSnapshot>(*result);
        // A reply that does not decode as a snapshot is still shown, as compact JSON.
        std::string line = snapshot ? snapshot->to_text() : json::to_compact(*result);
        if (host) line += " | " + metrics::format_monitor_host_line(sampler.sample(8));
        line += "\n";
        if (auto written = put(line); !written) return unexpected(std::move(written).error());
        ++cycles;
        // Tested after printing, so a limit of 0 still prints one line, and 3 prints three with
        // two pauses between them.
        if (options.iterations && cycles >= *options.iterations) return 0;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

constinit const CommandDef commands::monitor{
    grammar::leaf("monitor", "Live resource monitor (refreshes continuously)", grammar::kMonitorArgs), decode_monitor,
    monitor_command};

}  // namespace tavrin::cli
