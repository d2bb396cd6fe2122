// `tavrin diagnose` and `diagnose compare`: why the host is slow, from the host's processes and
// load as this process samples them, with the daemon's own figures where one answers.
#include "cli/commands/diagnose.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/host_output.hpp"
#include "metrics/diagnosis.hpp"
#include "metrics/host.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Runs one of two paths, chosen by whether a nested command was decoded. The compare path loads
// two saved reports and prints their differences without sampling the host or contacting the
// daemon. The main path samples the host, asks the daemon for its figures, builds one report from
// both, persists it, writes it to a requested file, and prints it last. Results go to standard
// output and progress notes to standard error, so a redirected result does not contain the notes.
constexpr ArgSpec kCompareArgs[] = {
    positional("left", Path).req(),
    positional("right", Path).req(),
    kJson,
    flag("markdown"),
};
constexpr CommandSpec kDiagnoseCommands[] = {
    leaf("compare", "Compare two persisted diagnosis JSON reports", kCompareArgs),
};
constexpr ArgSpec kDiagnoseArgs[] = {
    kJson,
    flag("markdown"),
    option("output", Path),
    option("samples", U64).with_default("1").with_help("Number of host samples for a short timeline (default 1)"),
    option("interval_ms", U64).with_default("5000").with_help("Interval between samples in ms (default 5000)"),
    option("top", Size).with_default("10"),
};

// Runs by itself, or with `compare` after its options.
constexpr CommandSpec kDiagnose = [] {
    CommandSpec c =
        leaf("diagnose", "Answer \"why is my computer slow?\" from host + Tavrin evidence (M5.5)", kDiagnoseArgs);
    c.subcommands = kDiagnoseCommands;
    // Lets `diagnose` run with no nested command, which is why decode_diagnose tests
    // has_subcommand() before decoding one.
    c.rule = SubcommandRule::Optional;
    return c;
}();

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// `message` names the step that was attempted and `cause` the underlying error, kept as a separate
// entry.
CommandError caused(std::string message, std::string cause) {
    return CommandError{std::move(message), {std::move(cause)}};
}

// The result of the write is dropped on purpose: a closed standard error must not fail a diagnosis
// that otherwise worked.
void note(const std::string& line) { (void)put(line + "\n", stderr); }

// The daemon's health and metrics over one fresh connection that resumes the command line's
// identity; no daemon is started. Any failure leaves an answer out.
struct DaemonAnswers {
    std::optional<Json> health;
    std::optional<Json> metrics;
};

// The two calls are independent, so a failed health call still leaves metrics to be asked for, and
// the caller must handle either one missing.
DaemonAnswers ask_daemon(const RunContext& context, bool want_health) {
    DaemonAnswers answers;
    const fs::path socket = daemon_socket(context.data_dir);
    // Probing first avoids trying to resume an identity when nothing is listening.
    if (!socket_accepts_connections(socket)) return answers;
    auto client = resume_cli_client(context.data_dir, socket, context.env, context.version);
    if (!client) return answers;
    if (want_health) {
        if (auto health = rpc_call(*client, "runtime/health", Json::object()))
            answers.health = std::move(health).value();
    }
    if (auto result = rpc_call(*client, "runtime/metrics", Json::object())) answers.metrics = std::move(result).value();
    return answers;
}

CliResult<std::string> read_report_text(const fs::path& path, std::string_view side) {
    // The size limit passed here is 2^30 bytes, or 1 GiB.
    auto text = platform::read_file_limited(path, std::size_t{1} << 30);
    const std::string message = "read " + std::string(side) + " diagnosis " + display_path(path);
    if (!text) return unexpected(caused(message, text.error().message));
    // Checked before parsing, so that a wrongly encoded file is reported as a read problem of that
    // side and not as bad JSON.
    if (!platform::is_valid_utf8(*text)) return unexpected(caused(message, "stream did not contain valid UTF-8"));
    return std::move(text).value();
}

// Both files are read before either is parsed, so an unreadable right file is reported even when
// the left one holds invalid JSON.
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
    // Each flag counts on either side of the nested command: `diagnose --json compare a b` equals
    // `diagnose compare a b --json`.
    const bool as_json = compare.json || diagnose.json;
    const bool as_markdown = compare.markdown || diagnose.markdown;
    std::string out;
    // With no flag or with --markdown this prints Markdown, with --json alone JSON, and with both
    // flags Markdown followed by JSON.
    if (!as_json || as_markdown) out += comparison.to_markdown();
    if (as_json) {
        auto text = comparison.serialize();
        if (!text) return unexpected(CommandError{text.error().message, {}});
        out += *text + "\n";
    }
    // Everything is printed in one call after serializing, so a serialization error leaves
    // standard output empty.
    if (auto written = put(out); !written) return unexpected(std::move(written).error());
    return 0;
}

}  // namespace

static CommandResult diagnose_command(CliCommand& command, const RunContext& context) {
    const auto& options = std::get<CliCommand::Diagnose>(command.value);
    // A nested command returns here, before any sampling; of the outer options it uses just the
    // two format flags.
    if (options.command) {
        return std::visit([&](const auto& sub) { return diagnose_compare(options, sub); }, options.command->value);
    }
    // At least 5 rows are requested: --top 2 becomes 5, while the default 10 stays 10.
    const std::size_t limit = std::max<std::size_t>(options.top, 5);
    metrics::HostSample sample;
    std::vector<metrics::TimelinePoint> timeline;
    if (options.samples > 1) {
        // An explicit interval of 0 falls back to the 5000 ms default instead of sampling without
        // a pause.
        const auto interval = std::chrono::milliseconds(options.interval_ms == 0 ? 5000 : options.interval_ms);
        metrics::HostSeries series = metrics::sample_host_series(options.samples, interval, limit);
        sample = std::move(series.last);
        timeline = std::move(series.timeline);
    } else {
        sample = metrics::sample_host(limit);
        // A single sample (samples 0 or 1) still gives a timeline of one point, so the builder
        // receives a timeline in both cases.
        timeline.push_back(metrics::timeline_point_from_sample(sample));
    }

    const DaemonAnswers answers = ask_daemon(context, true);
    metrics::TavrinSlice slice;
    if (answers.health || answers.metrics) {
        // One answer is enough; the missing one is passed as a null pointer. The pointers borrow
        // from `answers`, which must outlive this call.
        slice = metrics::tavrin_slice_from_json(answers.health ? &*answers.health : nullptr,
                                                answers.metrics ? &*answers.metrics : nullptr);
    } else {
        slice.note = "Tavrin daemon unreachable; host classification still valid (daemon not started).";
    }

    const metrics::DiagnosisReport report =
        metrics::build_diagnosis(std::move(sample), std::move(slice), std::move(timeline));
    // Persisting comes before rendering and --output, so the saved report remains when a later
    // step fails.
    auto persisted = metrics::persist_diagnosis_with(context.data_dir, report, false);
    if (!persisted) return unexpected(CommandError{persisted.error().message, {}});
    note("persisted " + display_path(*persisted));
    note("wrote " + display_path(context.data_dir / "reports" / "operator-analysis.md"));

    const std::string markdown = report.to_markdown();
    // Built whatever the chosen format, so a report that cannot be serialized fails the command in
    // text mode too.
    auto json_text = report.to_json_text();
    if (!json_text) return unexpected(CommandError{json_text.error().message, {}});

    if (options.output) {
        const fs::path& out = *options.output;
        // The file's extension picks its format, independently of --json: `r.json` gets JSON,
        // while `r.txt` and `r.JSON` get Markdown.
        const std::string& body = out.extension() == ".json" ? *json_text : markdown;
        // O_TRUNC empties an existing file at once, so a write that fails later does not bring the
        // old contents back. The umask narrows mode 0666.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return unexpected(caused("write " + display_path(out), std::strerror(errno)));
        // The outcome is held until the descriptor is closed, so that the error return below does
        // not leak it.
        auto written = platform::write_all(fd, body);
        ::close(fd);
        if (!written) return unexpected(caused("write " + display_path(out), written.error().message));
        note("wrote " + display_path(out));
    }
    std::string out;
    if (options.json) {
        out = *json_text + "\n";
        // JSON comes first here, then a blank line, then Markdown.
        if (options.markdown) out += "\n" + markdown;
    } else {
        out = options.markdown ? markdown : report.to_text();
    }
    if (auto written = put(out); !written) return unexpected(std::move(written).error());
    return 0;
}

namespace {

Result<void> decode_diagnose(ArgReader& r, CliCommand& out) {
    // The nested command first, and only when one was given; then the options.
    std::optional<DiagnoseCommand> nested;
    if (r.matches().has_subcommand()) {
        using D = DiagnoseCommand;
        // The lambda's `r` hides the outer reader, so its flags are those given after `compare`,
        // not those of `diagnose`.
        Result<D> decoded = decode_nested<D>(r.matches(), [](const std::string& name, ArgReader& r) -> Result<D> {
            if (name == "compare") {
                return D{D::Compare{r.path("left"), r.path("right"), r.flag("json"), r.flag("markdown")}};
            }
            // A name added to kDiagnoseCommands also needs a branch above, or it ends here.
            return unrecognized(name);
        });
        if (!decoded) return unexpected(std::move(decoded).error());
        nested = std::move(*decoded);
    }
    // The values are matched to DiagnoseOptions by position. `samples` and `interval_ms` have the
    // same type, so swapping them would still compile.
    return store(out, DiagnoseOptions{std::move(nested), r.flag("json"), r.flag("markdown"), r.opt_path("output"),
                                      r.u64("samples"), r.u64("interval_ms"), r.size("top")});
}

}  // namespace

constinit const CommandDef commands::diagnose{grammar::kDiagnose, decode_diagnose, diagnose_command};

}  // namespace tavrin::cli
