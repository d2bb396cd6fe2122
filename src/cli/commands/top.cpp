// `tavrin top`: the host's top CPU and memory consumers, once or refreshed.
#include "cli/commands/top.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/command.hpp"
#include "cli/host_output.hpp"
#include "metrics/host.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Prints a table of the busiest processes followed by one line of host totals, either once or as a
// repainted screen. The decoder turns the arguments declared here into a TopCommand, and the
// handler loops over sampling, formatting and writing. The loop ends after one frame without
// `watch`; with it, only a failed write returns.
constexpr ArgSpec kTopArgs[] = {
    flag("watch").with_default("false"),
    option("interval_ms", U64).with_default("2000"),
    option("limit", Size).with_default("10"),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_top(ArgReader& r, CliCommand& out) {
    return store(out, TopCommand{r.flag("watch"), r.u64("interval_ms"), r.size("limit")});
}

// A reported total of zero bytes gives 0.0% instead of a division by zero. Swap is turned from
// bytes into GiB, so 1610612736 bytes prints as 1.50.
std::string host_line(const metrics::HostSample& sample) {
    const double total = static_cast<double>(sample.memory.total_memory_bytes);
    const double mem = total == 0 ? 0.0 : static_cast<double>(sample.memory.used_memory_bytes) * 100.0 / total;
    const double swap = static_cast<double>(sample.memory.used_swap_bytes) / 1024.0 / 1024.0 / 1024.0;
    return "\nHost CPU " + metrics::fixed(sample.host_cpu_percent, 1) + "% | mem " + metrics::fixed(mem, 1) +
           "% | swap " + metrics::fixed(swap, 2) + " GiB\n";
}

CommandResult top_command(CliCommand& command, const RunContext&) {
    const auto& options = std::get<CliCommand::Top>(command.value);
    // Small values are raised, not rejected: a limit of 3 becomes 5 rows, and an interval of 100
    // becomes 500 ms.
    const std::size_t rows = std::max<std::size_t>(options.limit, 5);
    const auto pause = std::chrono::milliseconds(std::max<std::uint64_t>(options.interval_ms, 500));
    metrics::HostSampler sampler;
    for (;;) {
        const metrics::HostSample sample = sampler.sample(rows);
        // The escape codes clear the terminal and move the cursor home, so each frame overwrites
        // the last. A single run leaves the screen alone.
        std::string frame = options.watch ? "\x1b[2J\x1b[H" : "";
        frame += metrics::format_top(sample, rows) + host_line(sample);
        if (auto written = put(frame); !written) return unexpected(std::move(written).error());
        if (!options.watch) return 0;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

constinit const CommandDef commands::top{
    grammar::leaf("top", "Show top host CPU/memory consumers (M5.5)", grammar::kTopArgs), decode_top, top_command};

}  // namespace tavrin::cli
