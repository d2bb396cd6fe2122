// `tavrin top`, `monitor`, `diagnose` and `diagnose compare`: the host's processes and load as
// this process samples them, with the daemon's own figures where one answers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/handlers.hpp"
#include "metrics/diagnosis.hpp"
#include "metrics/host.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace fs = std::filesystem;

namespace {

CommandError caused(std::string message, std::string cause) { return CommandError{std::move(message), {std::move(cause)}}; }

// Written and flushed at once: a watching loop only ends by a signal, so nothing may wait in a
// buffer. A failed write (a closed pipe) is an error rather than a signal.
CliResult<void> put(std::string_view text, std::FILE* stream = stdout) {
    ::signal(SIGPIPE, SIG_IGN);
    // Cleared so that a value left by an earlier call can't be reported as the cause of this
    // failure.
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    // fwrite may only fill the stdio buffer, so a closed pipe or full disk can first show up in
    // the flush.
    if (written != text.size() || std::fflush(stream) != 0) {
        // EIO stands in when stdio fails without setting errno; strerror(0) would describe a
        // success.
        const int err = errno != 0 ? errno : EIO;
        return unexpected(caused(stream == stdout ? "write standard output" : "write standard error", std::strerror(err)));
    }
    return {};
}

// Progress lines go to standard error, which keeps standard output parseable as JSON. A failure to
// write one is dropped and doesn't fail the command.
void note(const std::string& line) { (void)put(line + "\n", stderr); }

std::string host_line(const metrics::HostSample& sample) {
    const double total = static_cast<double>(sample.memory.total_memory_bytes);
    // Used memory as a share of the total: 8 GiB of 32 GiB gives 25.0. A total of zero gives 0.0
    // instead of a division by zero.
    const double mem = total == 0 ? 0.0 : static_cast<double>(sample.memory.used_memory_bytes) * 100.0 / total;
    // Three divisions by 1024 turn bytes into GiB: 1610612736 bytes print as 1.50.
    const double swap = static_cast<double>(sample.memory.used_swap_bytes) / 1024.0 / 1024.0 / 1024.0;
    return "\nHost CPU " + metrics::fixed(sample.host_cpu_percent, 1) + "% | mem " + metrics::fixed(mem, 1) + "% | swap " +
           metrics::fixed(swap, 2) + " GiB\n";
}

// The daemon's health and metrics over one fresh connection that resumes the command line's
// identity; no daemon is started. Any failure leaves an answer out.
struct DaemonAnswers {
    // Empty when the daemon couldn't be reached or this call failed; each answer is judged on its
    // own.
    std::optional<Json> health;
    std::optional<Json> metrics;
};

// Makes up to two calls on one client. A failed health call doesn't prevent the metrics call, so a
// caller may get either answer without the other.
DaemonAnswers ask_daemon(const RunContext& context, bool want_health) {
    DaemonAnswers answers;
    const fs::path socket = daemon_socket(context.data_dir);
    // Probed first, so with no daemon listening the function returns empty answers before it tries
    // to resume a client.
    if (!socket_accepts_connections(socket)) return answers;
    auto client = resume_cli_client(context.data_dir, socket, context.env, context.version);
    if (!client) return answers;
    if (want_health) {
        if (auto health = rpc_call(*client, "runtime/health", Json::object())) answers.health = std::move(health).value();
    }
    if (auto result = rpc_call(*client, "runtime/metrics", Json::object())) answers.metrics = std::move(result).value();
    return answers;
}

// Loads one side of a comparison with a size limit of 1 GiB (1 << 30 bytes). Read and encoding
// failures share one message that names the side and the path, with the reason as its cause.
CliResult<std::string> read_report_text(const fs::path& path, std::string_view side) {
    auto text = platform::read_file_limited(path, std::size_t{1} << 30);
    const std::string message = "read " + std::string(side) + " diagnosis " + display_path(path);
    if (!text) return unexpected(caused(message, text.error().message));
    if (!platform::is_valid_utf8(*text)) return unexpected(caused(message, "stream did not contain valid UTF-8"));
    return std::move(text).value();
}

// Reads both files before parsing either, so an unreadable right file is reported ahead of
// malformed JSON in the left one. Nothing is printed until the whole output has been built.
CommandResult diagnose_compare(const CliCommand::Diagnose& diagnose, const DiagnoseCommand::Compare& compare) {
    auto left_text = read_report_text(compare.left, "left");
    if (!left_text) return unexpected(std::move(left_text).error());
    auto right_text = read_report_text(compare.right, "right");
    if (!right_text) return unexpected(std::move(right_text).error());
    auto left = metrics::DiagnosisReport::from_json_text(*left_text);
    if (!left) return unexpected(caused("parse left diagnosis JSON", left.error().message));
    auto right = metrics::DiagnosisReport::from_json_text(*right_text);
    if (!right) return unexpected(caused("parse right diagnosis JSON", right.error().message));

    const metrics::DiagnosisComparison comparison =
        metrics::compare_diagnoses(*left, *right, display_path(compare.left), display_path(compare.right));
    // The flags count whether they stand before or after the `compare` word, because the parent
    // command's options are merged in.
    const bool as_json = compare.json || diagnose.json;
    const bool as_markdown = compare.markdown || diagnose.markdown;
    std::string out;
    // Markdown is the default. No flag or --markdown gives Markdown, --json gives JSON alone, and
    // both give Markdown followed by JSON.
    if (!as_json || as_markdown) out += comparison.to_markdown();
    if (as_json) {
        auto text = comparison.serialize();
        if (!text) return unexpected(CommandError{text.error().message, {}});
        out += *text + "\n";
    }
    if (auto written = put(out); !written) return unexpected(std::move(written).error());
    return 0;
}

}  // namespace

// Prints one frame, or with watch a frame per interval until a write fails or the process is ended
// from outside.
CommandResult top_command(CliCommand& command, const RunContext&) {
    const auto& options = std::get<CliCommand::Top>(command.value);
    // Floors, not defaults: a limit of 2 still shows up to 5 rows, and an interval of 100 ms
    // becomes 500 ms, which keeps a watching loop from spinning.
    const std::size_t rows = std::max<std::size_t>(options.limit, 5);
    const auto pause = std::chrono::milliseconds(std::max<std::uint64_t>(options.interval_ms, 500));
    metrics::HostSampler sampler;
    for (;;) {
        const metrics::HostSample sample = sampler.sample(rows);
        // The escape sequences clear the terminal and move the cursor to the top left, so each
        // watched frame replaces the last. A single frame has none and stays clean in a pipe.
        std::string frame = options.watch ? "\x1b[2J\x1b[H" : "";
        frame += metrics::format_top(sample, rows) + host_line(sample);
        if (auto written = put(frame); !written) return unexpected(std::move(written).error());
        if (!options.watch) return 0;
        std::this_thread::sleep_for(pause);
    }
}

// Polls the daemon over one client for the whole run and prints a line per cycle. The first failed
// call or write ends the loop with an error; there is no reconnect.
CommandResult monitor_command(CliCommand& command, const RunContext& context) {
    const auto& options = std::get<CliCommand::Monitor>(command.value);
    // no_host wins when both are given.
    const bool host = options.host && !options.no_host;
    const auto pause = std::chrono::milliseconds(std::max<std::uint64_t>(options.interval_ms, 200));
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    metrics::HostSampler sampler;
    std::uint64_t cycles = 0;
    for (;;) {
        auto result = rpc_call(*client, "runtime/monitor", Json::object());
        if (!result) return unexpected(std::move(result).error());
        auto snapshot = json::decode<metrics::MonitorSnapshot>(*result);
        // A reply that doesn't decode as a snapshot is printed as compact JSON, so the line still
        // carries the daemon's figures.
        std::string line = snapshot ? snapshot->to_text() : json::to_compact(*result);
        if (host) line += " | " + metrics::format_monitor_host_line(sampler.sample(8));
        line += "\n";
        if (auto written = put(line); !written) return unexpected(std::move(written).error());
        ++cycles;
        // Checked after printing and before the pause: 3 iterations print three lines with two
        // pauses, and 0 still prints one. Without a count the loop has no normal end.
        if (options.iterations && cycles >= *options.iterations) return 0;
        std::this_thread::sleep_for(pause);
    }
}

// Samples the host, adds the daemon's figures if there are any, persists the report, then writes
// the optional output file and prints. The order matters: a failure to persist or to write the
// file ends the command before anything reaches standard output.
CommandResult diagnose_command(CliCommand& command, const RunContext& context) {
    const auto& options = std::get<CliCommand::Diagnose>(command.value);
    if (options.command) {
        // The visitor is generic, so a new diagnose subcommand needs its own diagnose_compare
        // overload to compile.
        return std::visit([&](const auto& sub) { return diagnose_compare(options, sub); }, options.command->value);
    }
    const std::size_t limit = std::max<std::size_t>(options.top, 5);
    metrics::HostSample sample;
    std::vector<metrics::TimelinePoint> timeline;
    // Counts of 0 and 1 both take the single-sample path, where the timeline gets one point made
    // from that sample.
    if (options.samples > 1) {
        // An interval of 0 means 5000 ms here, not sampling without a pause.
        const auto interval = std::chrono::milliseconds(options.interval_ms == 0 ? 5000 : options.interval_ms);
        metrics::HostSeries series = metrics::sample_host_series(options.samples, interval, limit);
        sample = std::move(series.last);
        timeline = std::move(series.timeline);
    } else {
        sample = metrics::sample_host(limit);
        timeline.push_back(metrics::timeline_point_from_sample(sample));
    }

    const DaemonAnswers answers = ask_daemon(context, true);
    metrics::TavrinSlice slice;
    // One answer is enough to build the slice; the absent one is passed as a null pointer. With
    // neither, the report carries a note and rests on the host sample alone.
    if (answers.health || answers.metrics) {
        slice = metrics::tavrin_slice_from_json(answers.health ? &*answers.health : nullptr,
                                                answers.metrics ? &*answers.metrics : nullptr);
    } else {
        slice.note = "Tavrin daemon unreachable; host classification still valid (daemon not started).";
    }

    const metrics::DiagnosisReport report = metrics::build_diagnosis(std::move(sample), std::move(slice), std::move(timeline));
    auto persisted = metrics::persist_diagnosis_with(context.data_dir, report, false);
    if (!persisted) return unexpected(CommandError{persisted.error().message, {}});
    note("persisted " + display_path(*persisted));
    note("wrote " + display_path(context.data_dir / "reports" / "operator-analysis.md"));

    const std::string markdown = report.to_markdown();
    auto json_text = report.to_json_text();
    if (!json_text) return unexpected(CommandError{json_text.error().message, {}});

    if (options.output) {
        const fs::path& out = *options.output;
        // The file's format follows its extension, not --json or --markdown: "report.json" gets
        // JSON, while "report.JSON" or "report" gets Markdown.
        const std::string& body = out.extension() == ".json" ? *json_text : markdown;
        // Replaces the content of an existing file. Mode 0666 applies to a new file and is
        // narrowed by the umask.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return unexpected(caused("write " + display_path(out), std::strerror(errno)));
        // The result is kept and examined after the close, so the descriptor is released on
        // failure too.
        auto written = platform::write_all(fd, body);
        ::close(fd);
        if (!written) return unexpected(caused("write " + display_path(out), written.error().message));
        note("wrote " + display_path(out));
    }
    std::string out;
    // With both flags the JSON comes first, then a blank line and the Markdown, the reverse of the
    // order in diagnose_compare. With neither, the plain text report is printed.
    if (options.json) {
        out = *json_text + "\n";
        if (options.markdown) out += "\n" + markdown;
    } else {
        out = options.markdown ? markdown : report.to_text();
    }
    if (auto written = put(out); !written) return unexpected(std::move(written).error());
    return 0;
}

}  // namespace tavrin::cli
