// `tavrin benchmark`: a load run of small shell executions through the daemon, with its stored
// report.
#include "cli/commands/benchmark.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "metrics/records.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Drives short shell executions through the daemon one call after another, counts their outcomes,
// then stores and prints a report. decode_benchmark turns the arguments into a BenchmarkCommand;
// benchmark_command parses the duration, connects, starts work in waves and asks the runtime for a
// snapshot. The report is persisted before the optional file and stdout are written, and a FAIL
// health becomes an error only after that.
constexpr ArgSpec kBenchmarkArgs[] = {
    kJson,
    flag("markdown"),
    option("duration", Text).with_default("10s"),
    option("output", Path),
    option("tasks", U64).with_default("24"),
    option("concurrent", U64).with_default("8"),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

void put_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_stderr_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

CommandError caused(std::string message, std::string cause) {
    return CommandError{std::move(message), {std::move(cause)}};
}

}  // namespace

// Accepts one leading plus and then decimal digits only: "+24" gives 24, while "+" and "++5" are
// invalid and "" has its own error.
static CliResult<std::uint64_t> parse_duration_count(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    else if (digits.empty())
        return unexpected(CommandError{"cannot parse integer from empty string", {}});
    if (digits.empty()) return unexpected(CommandError{"invalid digit found in string", {}});
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return unexpected(CommandError{"invalid digit found in string", {}});
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, against the largest value for which value * 10 + d still
        // fits. An overflow is only noted: the scan goes on, so a bad character later in the text
        // is reported ahead of the size, and the wrapped value is not returned.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
    }
    if (overflow) return unexpected(CommandError{"number too large to fit in target type", {}});
    return value;
}

// Reads a count with an optional h, m or s suffix, seconds being the default: " 2h " is trimmed to
// "2h" and gives 2 * 3600 = 7200. A space inside, as in "5 m", is rejected as an invalid digit,
// and a bare "m" as an empty number.
CliResult<std::uint64_t> parse_benchmark_duration(std::string_view text) {
    const char* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    text = first == std::string_view::npos ? std::string_view{}
                                           : text.substr(first, text.find_last_not_of(ws) + 1 - first);
    std::uint64_t scale = 1;
    if (!text.empty() && (text.back() == 'h' || text.back() == 'm' || text.back() == 's')) {
        scale = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
        text.remove_suffix(1);
    }
    auto count = parse_duration_count(text);
    if (!count) return unexpected(caused("parse --duration", count.error().message));
    return *count * scale;
}

static CommandResult benchmark_command(CliCommand& command, const RunContext& context) {
    using Clock = std::chrono::steady_clock;
    const auto& options = std::get<CliCommand::Benchmark>(command.value);
    auto seconds = parse_benchmark_duration(options.duration);
    if (!seconds) return unexpected(std::move(seconds).error());

    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());

    const std::uint64_t tasks = options.tasks;
    // At least 1, since a bound of 0 would make empty waves that never raise started.
    const std::uint64_t wave_bound = std::max<std::uint64_t>(options.concurrent, 1);
    const Clock::time_point start = Clock::now();
    // Beyond a century the bound means "no bound"; it keeps the deadline representable.
    const Clock::time_point deadline =
        start + std::chrono::seconds(std::min<std::uint64_t>(*seconds, 3'155'760'000ULL));
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    const std::string workspace = context.data_dir.string();

    // With 24 tasks and a bound of 8 the waves are 8, 8 and 8 if time allows. Reaching the
    // deadline ends the run early, but with tasks above 0 one execution is still made: a duration
    // of 0 starts exactly one.
    for (;;) {
        if (Clock::now() >= deadline && started >= tasks) break;
        std::uint64_t wave = 0;
        if (Clock::now() >= deadline) {
            if (started > 0 || tasks == 0) break;
            wave = tasks;
        } else {
            wave = started >= tasks ? 0 : tasks - started;
        }
        // The floor of 1 keeps the loop working once the tasks are used up, or when tasks is 0:
        // single executions go on until 50 ms have passed or the deadline comes.
        wave = std::min(std::max<std::uint64_t>(wave, 1), wave_bound);
        for (std::uint64_t i = 0; i < wave; ++i) {
            if (Clock::now() >= deadline && started > 0) break;
            Json params = {{"protocol_version", "tavrin.execution.v1"},
                           {"client_id", client->client_id},
                           {"correlation_id", "corr_bench_" + std::to_string(started) + "_" + std::to_string(i)},
                           {"workspace", workspace},
                           {"program", "sh"},
                           {"args", {"-lc", "echo bench; sleep 0.01"}},
                           {"detach", false},
                           {"terminal_mode", "pipe"},
                           {"timeout_ms", 10000},
                           {"approval_context", {{"harness_approved", true}}}};
            // Counted before the reply is known, so a failed call still counts as started and,
            // after each call, started is the sum of completed and failed.
            ++started;
            auto reply = rpc_call(*client, "execution/start", params);
            const bool done = reply && reply->is_object() && reply->contains("state") &&
                              (*reply)["state"].is_string() && (*reply)["state"] == "completed";
            ++(done ? completed : failed);
        }
        if (started >= tasks && Clock::now() - start >= std::chrono::milliseconds(50)) break;
    }
    const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
    const auto duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    auto snapshot =
        rpc_call(*client, "runtime/benchmark-snapshot",
                 {{"duration_ms", duration_ms}, {"task_count", tasks}, {"concurrency", options.concurrent}});
    if (!snapshot) return unexpected(std::move(snapshot).error());
    auto decoded = json::decode<metrics::BenchmarkReport>(*snapshot);
    if (!decoded) return unexpected(caused("decode benchmark report from runtime metrics", decoded.error().message));
    metrics::BenchmarkReport report = std::move(decoded).value();

    // The run's own counts win when the snapshot knows of fewer starts. For example, 24 started
    // with 23 completed gives a success rate of about 0.958 and DEGRADED, since one failure is
    // enough.
    if (report.tasks_started < started) {
        report.tasks_started = started;
        report.tasks_completed = completed;
        report.failures = failed;
        report.task_count = tasks;
        report.concurrency = options.concurrent;
        report.success_rate = static_cast<double>(completed) / static_cast<double>(started);
        report.health = failed > 0 ? "DEGRADED" : "PASS";
    }
    // A run none of whose tasks completed measured nothing: it fails.
    if (started > 0 && completed == 0) report.health = "FAIL";

    // Persisted after the health is settled, so a FAIL is stored too, and before --output, so an
    // unwritable path doesn't lose the report.
    auto persisted = metrics::persist_benchmark(context.data_dir, report);
    if (!persisted) return unexpected(CommandError{std::move(persisted.error().message), {}});
    const std::string markdown = report.to_markdown();
    const std::string json_text = metrics::benchmark_file_text(report);

    if (options.output) {
        const fs::path& out = *options.output;
        // The file's format follows its extension, not --json or --markdown; the match is exact,
        // so "r.JSON" gets markdown.
        const bool as_json = out.extension() == ".json";
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        const std::string& body = as_json ? json_text : markdown;
        if (file) file.write(body.data(), static_cast<std::streamsize>(body.size()));
        if (file) file.flush();
        if (!file)
            return unexpected(
                CommandError{"write " + out.string() + ": " + std::generic_category().message(errno), {}});
        write_stderr_line("wrote " + out.string());
    }
    if (options.json && options.markdown) {
        put_stdout(json_text + "\n\n" + markdown);
    } else if (options.json) {
        put_stdout(json_text + "\n");
    } else {
        put_stdout(markdown);
    }
    write_stderr_line("persisted " + persisted->string());
    if (report.health == "FAIL") return unexpected(CommandError{"benchmark health FAIL", {}});
    return 0;
}

namespace {

// The braces fill BenchmarkCommand by position, so this order must follow its fields; swapping the
// two flags or the two counts would still compile.
Result<void> decode_benchmark(ArgReader& r, CliCommand& out) {
    return store(out, BenchmarkCommand{r.flag("json"), r.flag("markdown"), r.text("duration"), r.opt_path("output"),
                                       r.u64("tasks"), r.u64("concurrent")});
}

}  // namespace

constinit const CommandDef commands::benchmark{
    grammar::leaf("benchmark", "Run an execution benchmark using runtime metrics", grammar::kBenchmarkArgs),
    decode_benchmark, benchmark_command};

}  // namespace tavrin::cli
