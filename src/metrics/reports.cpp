// Builders and renderings of the health, security, monitor and benchmark reports, the stored
// benchmark files, the machine description and the source revision.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "metrics/records.hpp"
#include "platform/proc_stats.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"

// Report building and rendering are kept apart: the static builders copy samples, counters and
// findings into plain report values, and the to_text and to_markdown methods read nothing but
// those values. Findings reach the text through code_name, either directly or by way of
// WarningEntry. Benchmark data takes one path: build derives rates and a verdict, to_markdown and
// benchmark_file_text render the result, and persist_benchmark writes both renderings under one
// base name. The functions here share no mutable state. Figures that may be missing stay optional
// up to the rendering, where they become "n/a" or "unavailable" and not 0.
extern char** environ;

namespace tavrin::json {

void Codec<metrics::F32>::write(Writer& w, metrics::F32 v) {
    // The shortest decimal of the 32-bit value, carried by the double it reads back as.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.value);
    // If the text form cannot be made, the plain widened value is written, which is the same
    // number with more digits.
    if (ec != std::errc()) {
        w.f64(static_cast<double>(v.value));
        return;
    }
    // to_chars writes no terminating zero, so the range is copied into a string before strtod,
    // which needs one, reads it.
    w.f64(std::strtod(std::string(buf, end).c_str(), nullptr));
}

}  // namespace tavrin::json

namespace tavrin::metrics {

namespace fs = std::filesystem;

namespace {

// Keeps the given number of decimals, padding with zeros: fixed(2.5, 2) gives "2.50".
std::string fixed(double v, int decimals) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string full_time(const platform::Timestamp& t) {
    return platform::format_rfc3339(t, platform::UtcSuffix::PlusZero);
}

// Adds nothing for an empty list, so a caller that wants a placeholder such as "(none)" has to
// write it itself.
void append_warning_lines(std::string& out, const std::vector<WarningEntry>& warnings) {
    for (const WarningEntry& w : warnings) out += "- [" + w.severity + "] " + w.kind + ": " + w.detail + "\n";
}

}  // namespace

// These words appear in the reports as the kind of a finding, so changing one changes the output.
// The views point at string literals and stay valid for the whole run.
std::string_view code_name(SecurityFindingKind kind) {
    using K = SecurityFindingKind;
    // There is no default case, which lets a compiler warn when a new kind has no name here. A
    // value outside the listed kinds falls through to the empty view below.
    switch (kind) {
        case K::ExcessiveChildren:
            return "excessive_child_processes";
        case K::ExcessiveFdGrowth:
            return "excessive_fd_growth";
        case K::ExcessiveMemoryGrowth:
            return "excessive_memory_growth";
        case K::RetryStorm:
            return "retry_storm";
        case K::ReconnectStorm:
            return "reconnect_storm";
        case K::AbnormalLifetime:
            return "abnormal_process_lifetime";
        case K::OrphanDetected:
            return "orphan_detected";
        case K::ResourceSpike:
            return "resource_spike";
        case K::UsagePatternSurge:
            return "usage_pattern_surge";
        case K::GpuThermalDistress:
            return "gpu_thermal_distress";
    }
    return {};
}

WarningEntry WarningEntry::from(const SecurityFinding& finding) {
    // The initialisers are positional: kind, detail, severity. Detail and severity are both text,
    // so swapping them would compile and put them under the wrong labels.
    return WarningEntry{std::string(code_name(finding.kind)), finding.detail, finding.severity};
}

// ---- Health ----------------------------------------------------------------------------------

HealthReport HealthReport::from_sample(const std::optional<ResourceSample>& sample,
                                       const std::vector<SecurityFinding>& findings, bool ready) {
    HealthReport r;
    bool warned = false;
    // All findings are listed in the report, but only the exact severity "warning" can change the
    // status; a finding with another severity can appear beside the status OK.
    for (const SecurityFinding& f : findings) {
        r.warnings.push_back(WarningEntry::from(f));
        if (f.severity == "warning") warned = true;
    }
    // Not being ready outranks warnings: with ready false and one warning the status is NOT_READY,
    // and the warning is still listed.
    if (!ready) {
        r.status = "NOT_READY";
        r.recommendation = "Start the runtime with `tavrin serve --unix` or `tavrin daemon start`.";
    } else if (warned) {
        r.status = "WARN";
        r.recommendation = "Inspect warnings with `tavrin security-report` and consider reducing load.";
    } else {
        r.status = "OK";
        r.recommendation = "Runtime healthy; no action required.";
    }
    r.observed_at = platform::now_utc();
    // Without a sample the resource fields keep their defaults. The CPU, memory and descriptor
    // figures are optional, so to_text can show them as "n/a"; the remaining counts are printed as
    // plain numbers.
    if (sample) {
        r.cpu_percent = sample->cpu_percent;
        r.rss_bytes = sample->rss_bytes;
        r.fd_count = sample->fd_count;
        r.pty_count = sample->pty_count;
        r.sessions = sample->session_count;
        r.executions = sample->execution_count;
    }
    return r;
}

std::string HealthReport::to_text() const {
    std::string out = "Runtime Health\n\nStatus: " + status + "\n\n";
    out += "CPU: " + (cpu_percent ? fixed(*cpu_percent, 1) + "%" : std::string("n/a")) + "\n";
    out += "Memory: " + (rss_bytes ? std::to_string(*rss_bytes) + " bytes" : std::string("n/a")) + "\n";
    out += "FD: " + (fd_count ? std::to_string(*fd_count) : std::string("n/a")) + "\n";
    out += "PTY: " + std::to_string(pty_count) + "\nSessions: " + std::to_string(sessions) +
           "\nExecutions: " + std::to_string(executions) + "\n\nWarnings\n";
    // The placeholder and the warning lines exclude each other, since the helper below prints
    // nothing for an empty list.
    if (warnings.empty()) out += "(none)\n";
    append_warning_lines(out, warnings);
    out += "\nRecommendation\n" + recommendation + "\n";
    return out;
}

// ---- Security ----------------------------------------------------------------------------------

SecurityReport SecurityReport::from_findings(std::vector<SecurityFinding> findings) {
    SecurityReport r;
    r.generated_at = platform::now_utc();
    // The summary has to be built before the findings are moved into the report, because it needs
    // their number. Three findings give "3 warning(s) recorded (informational only).", whatever
    // their severities are.
    r.summary = findings.empty() ? std::string("No security warnings recorded.")
                                 : std::to_string(findings.size()) + " warning(s) recorded (informational only).";
    r.findings = std::move(findings);
    return r;
}

std::string SecurityReport::to_text() const {
    std::string out = "Tavrin Security Report\n\nGenerated: " + full_time(generated_at) + "\n" + summary + "\n\n";
    for (const SecurityFinding& f : findings)
        out += "- [" + f.severity + "] " + std::string(code_name(f.kind)) + ": " + f.detail + "\n";
    return out;
}

// ---- Monitor -----------------------------------------------------------------------------------

std::string MonitorSnapshot::to_text() const {
    const std::int64_t secs = observed_at.seconds;
    // Second of the UTC day, in the range 0 to 86399. The remainder of a negative number is
    // negative in C++, so a day is added and the remainder taken again: -1 becomes 86399, shown as
    // 23:59:59.
    const std::int64_t day = ((secs % 86400) + 86400) % 86400;
    char clock[16];
    // Splits the second of the day by integer division: 45296 gives 45296 / 3600 = 12 hours, 45296
    // / 60 % 60 = 34 minutes and 45296 % 60 = 56 seconds. The result has 8 characters, which fit
    // the buffer with their terminating zero.
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(day / 3600), static_cast<int>(day / 60 % 60),
                  static_cast<int>(day % 60));
    // One line without a line break at its end; the caller has to add it when printing several
    // snapshots.
    return "[" + std::string(clock) + "] CPU=" + (cpu_percent ? fixed(*cpu_percent, 1) + "%" : std::string("n/a")) +
           " RSS=" + (rss_bytes ? std::to_string(*rss_bytes) : std::string("n/a")) +
           " sessions=" + std::to_string(sessions) + " ptys=" + std::to_string(ptys) +
           " running=" + std::to_string(running_executions) + " queue=" + std::to_string(queue_depth) +
           " thruput=" + fixed(throughput_per_sec, 2) + "/s retries=" + std::to_string(retries) +
           " reconnects=" + std::to_string(reconnects);
}

// ---- Benchmark ---------------------------------------------------------------------------------

const std::array<std::string_view, 8> kBenchmarkLimitations = {
    "disk I/O: deferred",
    "network I/O: deferred",
    "file-open and file-modification telemetry: deferred",
    "user/system CPU split: unsupported",
    "thread count: unsupported",
    "Unix connection metric: cumulative opens rather than a live gauge",
    "security telemetry: informational only",
    "FD count: the runtime process's own open descriptors, counted in /proc/<pid>/fd at each sample",
};

// The order of the tests matters. No failures and no orphans is PASS, also for a run without
// tasks. 2 failures against 10 completed is DEGRADED, whatever the orphans. 5 against 5 is FAIL,
// since failures must stay below the completed count, and so is 0 failures with 1 orphan.
std::string benchmark_verdict(std::uint64_t failures, std::uint64_t completed, std::uint64_t orphans) {
    if (failures == 0 && orphans == 0) return "PASS";
    if (failures != 0 && failures < completed) return "DEGRADED";
    return "FAIL";
}

// Takes its inputs by value so that the metadata and the warnings can be moved out of them. Later
// lines must therefore read the metadata from the report and not from the inputs, as the wall
// clock does.
BenchmarkReport BenchmarkReport::build(Inputs in) {
    BenchmarkReport r;
    r.meta = std::move(in.meta);
    r.task_count = in.task_count;
    r.concurrency = in.concurrency;
    r.concurrent_sessions = in.runtime.session_count;
    r.concurrent_executions = in.runtime.execution_count;
    r.pty_count = in.runtime.pty_count;
    r.tasks_started = in.counters.tasks_started;
    r.tasks_completed = in.counters.tasks_completed;
    r.failures = in.counters.tasks_failed;
    // A fraction from the started tasks, not a percentage: 8 completed of 10 started is 0.8. With
    // nothing started it is 0.0, which avoids dividing by zero.
    r.success_rate =
        r.tasks_started == 0 ? 0.0 : static_cast<double>(r.tasks_completed) / static_cast<double>(r.tasks_started);
    r.wall_clock_ms = r.meta.duration_ms;
    // Milliseconds become seconds before the division: 50 completed tasks in 2000 ms are 50 / 2.0
    // = 25 per second. A duration of 0 gives 0.0 in place of a division by zero.
    r.throughput_tasks_per_sec =
        r.wall_clock_ms == 0 ? 0.0
                             : static_cast<double>(r.tasks_completed) / (static_cast<double>(r.wall_clock_ms) / 1000.0);
    r.average_execution_ms = in.average_execution_ms;
    r.p95_execution_ms = in.p95_execution_ms;
    r.average_queue_depth = in.average_queue_depth;
    r.peaks = in.peaks;
    r.counters = in.counters;
    r.timeouts = in.counters.timeouts;
    r.security_warnings = std::move(in.warnings);
    // The verdict rests on the failures and completed tasks set above and on the orphan counter;
    // the warnings have no influence on it.
    r.health = benchmark_verdict(r.failures, r.tasks_completed, in.counters.orphans);
    r.sample_count = in.sample_count;
    r.transports = in.transports;
    // The fixed list is copied into each report as owned strings, so the limitations travel with
    // the report.
    for (std::string_view l : kBenchmarkLimitations) r.limitations.emplace_back(l);
    return r;
}

std::string BenchmarkReport::to_markdown() const {
    const MachineInfo& m = meta.machine;
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    std::string limits;
    // Line breaks go between the items only; the one after the last item is added where the list
    // is placed at the end of the report.
    for (std::size_t i = 0; i < limitations.size(); ++i) {
        if (i > 0) limits += "\n";
        limits += "- " + limitations[i];
    }
    std::string out;
    // Memory is divided as an integer and so rounded down to whole MiB: 1572864 bytes are shown as
    // 1 MiB.
    out += "Tavrin Benchmark\n\nMachine: " + m.hostname + "\nOS: " + m.os + "/" + m.arch + "\nCPU: " + m.cpu_brand +
           " (" + n(m.cpu_cores) + " cores)\nMemory: " + n(m.total_memory_bytes / 1048576) + " MiB\n\n";
    out += "Tavrin Version: " + meta.runtime_version + "\nGit Commit: " + meta.git_commit.value_or("unknown") +
           "\nCreated: " + full_time(meta.finished_at) + "\n\n";
    out += "Duration: " + n(meta.duration_ms) + " ms\nBenchmark Id: " + meta.benchmark_id +
           "\nTask Count: " + n(task_count) + "\nConcurrency: " + n(concurrency) + "\n\n";
    out += "Concurrent Sessions: " + n(concurrent_sessions) + "\nConcurrent Executions: " + n(concurrent_executions) +
           "\nPTY Count: " + n(pty_count) + "\n\n";
    out += "Tasks Started: " + n(tasks_started) + "\nTasks Completed: " + n(tasks_completed) +
           "\nFailures: " + n(failures) + "\nSuccess Rate: " + fixed(success_rate, 3) +
           "\nThroughput: " + fixed(throughput_tasks_per_sec, 3) + " tasks/s\nWall Clock: " + n(wall_clock_ms) +
           " ms\n\n";
    // An absent swap or descriptor peak is shown as "unavailable", which keeps it apart from a
    // measured peak of 0.
    out += "Peak CPU: " + fixed(peaks.peak_cpu_percent.value, 2) + "%\nPeak RSS: " + n(peaks.peak_rss_bytes) +
           " bytes\nPeak Virtual Memory: " + n(peaks.peak_virtual_memory_bytes) +
           " bytes\nPeak Swap: " + (peaks.peak_swap_bytes ? n(*peaks.peak_swap_bytes) : std::string("unavailable")) +
           "\nPeak FD: " + (peaks.peak_fd_count ? n(*peaks.peak_fd_count) : std::string("unavailable")) +
           "\nPeak PTYs: " + n(peaks.peak_pty_count) + "\nPeak Sessions: " + n(peaks.peak_session_count) +
           "\nPeak Executions: " + n(peaks.peak_execution_count) + "\nPeak Queue Depth: " + n(peaks.peak_queue_depth) +
           "\n\n";
    out += "Retries: " + n(counters.retries) + "\nReconnects: " + n(counters.reconnects) +
           "\nTimeouts: " + n(timeouts) + "\nRecovery: " + n(counters.recoveries) +
           "\nCheckpoints: " + n(counters.checkpoints) + "\nOrphans: " + n(counters.orphans) +
           "\nSecurity Warnings: " + n(security_warnings.size()) + "\n\n";
    out += "Average Execution Time: " + fixed(average_execution_ms, 2) +
           " ms\np95 Execution Time: " + (p95_execution_ms ? fixed(*p95_execution_ms, 2) : std::string("unavailable")) +
           " ms\nAverage Queue Depth: " + fixed(average_queue_depth, 2) + "\n\n";
    out += "Health: " + health + "\n\nLimitations:\n" + limits + "\n";
    return out;
}

// Gives an empty string when the report cannot be turned into JSON; no error is passed on.
std::string benchmark_file_text(const BenchmarkReport& report) {
    auto text = json::try_to_pretty(report);
    return text ? std::move(*text) : std::string();
}

namespace {

// Replaces the content of an existing file. Each step runs only while the stream is still good, so
// a failed open or write leads straight to the error return.
Result<void> write_whole(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers its output. Flushing here brings a late write error to light while it can
    // still be returned; the destructor would drop it.
    if (out) out.flush();
    if (!out) return unexpected(Error{"write " + path.string() + ": " + std::generic_category().message(errno)});
    return {};
}

std::string file_stamp(const platform::Timestamp& t) {
    // %Y%m%dT%H%M%SZ from the RFC 3339 text (YYYY-MM-DDTHH:MM:SS...).
    const std::string s = platform::format_rfc3339_fixed(t, 0);
    std::string out;
    // The first 19 characters are the date, the T and the time, without any suffix. Dropping two
    // dashes and two colons leaves 15, and the final Z makes 16. The stamp thus has no colons and
    // sorts by time as text.
    for (char c : s.substr(0, 19))
        if (c != '-' && c != ':') out += c;
    return out + "Z";
}

}  // namespace

// Writes the JSON file first and returns its path; the Markdown file lies beside it with the same
// base name. If the second write fails, the JSON file stays on disk although an error is returned.
// A report with the same finish second and id overwrites the earlier pair.
Result<fs::path> persist_benchmark(const fs::path& data_dir, const BenchmarkReport& report) {
    const fs::path dir = data_dir / "benchmarks";
    std::error_code ec;
    // A directory that already exists is no error here, so repeated runs share it. The error_code
    // form reports failure as a value and not as an exception.
    fs::create_directories(dir, ec);
    if (ec) return unexpected(Error{"create " + dir.string() + ": " + ec.message()});
    const std::string base = file_stamp(report.meta.finished_at) + "_" + report.meta.benchmark_id;
    const fs::path json_path = dir / (base + ".json");
    if (auto ok = write_whole(json_path, benchmark_file_text(report)); !ok) return unexpected(ok.error());
    if (auto ok = write_whole(dir / (base + ".md"), report.to_markdown()); !ok) return unexpected(ok.error());
    return json_path;
}

}  // namespace tavrin::metrics
