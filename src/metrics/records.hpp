// The metrics records: one sample of the daemon process, the running peaks, the counters,
// the findings of resource behaviour, and the health, security, monitor and benchmark reports
// with their JSON forms (declared once, read and written from that declaration).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/machine_info.hpp"
#include "platform/time.hpp"
#include "protocol/client.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::metrics {

using protocol::Usize;

/// A 32-bit float whose stored-file form is its own shortest decimal (12.3), while a reply
/// widens it to 64 bits (12.300000190734863).
struct F32 {
    float value = 0.0F;
    constexpr F32() = default;
    // Not explicit, so a plain float can be assigned straight to an F32, as record_sample does
    // with the sampled percentage.
    constexpr F32(float v) : value(v) {}
    constexpr operator float() const { return value; }
    bool operator==(const F32&) const = default;
};

}  // namespace tavrin::metrics

namespace tavrin::json {

// Reading goes through the float codec and wraps its result, while output has two separate paths:
// write makes text and to_value builds a JSON tree.
template <>
struct Codec<metrics::F32> {
    static std::string expected() { return "f32"; }
    static metrics::F32 read(Reader& r) { return Codec<float>::read(r); }
    static void write(Writer& w, metrics::F32 v);
    // Widening float to double is exact, so the tree holds the float's binary value with nothing
    // rounded; the extra digits appear when that value is printed at double precision.
    static nlohmann::json to_value(metrics::F32 v) { return nlohmann::json(static_cast<double>(v.value)); }
};

}  // namespace tavrin::json

namespace tavrin::metrics {

/// One sample of the daemon process.
struct ResourceSample {
    platform::Timestamp observed_at;
    // An empty optional means the reading could not be had, which is not the same as a measured 0.
    // When the process memory can't be read, ProcessStats::sample leaves the CPU, memory, swap and
    // child readings empty together.
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> virtual_memory_bytes;
    // tick takes this from host_swap_used_bytes, which is called without a pid, so it must not be
    // read as the daemon's own share of swap.
    std::optional<std::uint64_t> swap_bytes;
    std::optional<std::uint64_t> fd_count;
    std::optional<std::uint64_t> thread_count;
    std::optional<std::uint64_t> child_process_count;
    // The plain counts from here to queue_depth are copied from the stored RuntimeSnapshot under
    // one lock, so they agree with each other. They are as old as the last set_runtime_snapshot
    // call.
    std::uint64_t pty_count = 0;
    std::uint64_t session_count = 0;
    std::uint64_t execution_count = 0;
    std::uint64_t running_executions = 0;
    std::uint64_t waiting_executions = 0;
    std::uint64_t queue_depth = 0;
    std::optional<std::uint64_t> bytes_read;
    std::optional<std::uint64_t> bytes_written;
};

/// The ten counts the runtime stores; the registry only keeps and copies them.
struct RuntimeSnapshot {
    std::uint64_t session_count = 0;
    std::uint64_t execution_count = 0;
    std::uint64_t pty_count = 0;
    std::uint64_t running_executions = 0;
    std::uint64_t waiting_executions = 0;
    // The interrupted, completed, failed and checkpoint counts are not carried into a
    // ResourceSample, so the sample history holds nothing of them; metrics_json takes them from
    // the stored snapshot instead.
    std::uint64_t interrupted_executions = 0;
    std::uint64_t completed_executions = 0;
    std::uint64_t failed_executions = 0;
    std::uint64_t queue_depth = 0;
    std::uint64_t checkpoint_count = 0;

    bool operator==(const RuntimeSnapshot&) const = default;
};

// Highest values seen, raised field by field in record_sample, so two peaks in one record may stem
// from different samples. Samples of 10% CPU with 80 MiB and 70% with 60 MiB give peaks of 70% and
// 80 MiB.
struct PeakStats {
    F32 peak_cpu_percent;
    std::uint64_t peak_rss_bytes = 0;
    std::uint64_t peak_virtual_memory_bytes = 0;
    // Empty until a sample brings a swap reading, which keeps "not measured" apart from a measured
    // peak of 0. The same holds for the descriptor peak below.
    std::optional<std::uint64_t> peak_swap_bytes;
    std::optional<std::uint64_t> peak_fd_count;
    std::uint64_t peak_pty_count = 0;
    std::uint64_t peak_session_count = 0;
    std::uint64_t peak_execution_count = 0;
    std::uint64_t peak_queue_depth = 0;
    // A plain count although the sampled value is optional: samples without a reading leave it
    // alone, so 0 may mean either no children or no reading.
    std::uint64_t peak_child_processes = 0;

    bool operator==(const PeakStats&) const = default;

    static constexpr std::string_view json_name = "PeakStats";
    template <class = void>
    static const auto& json_fields() {
        using T = PeakStats;
        // The list is built on the first call and shared by reference afterwards; C++ makes that
        // first construction of a local static thread-safe. Field order matters, since the stored
        // benchmark text follows the declaration order.
        static const auto f = json::fields(json::field("peak_cpu_percent", &T::peak_cpu_percent),
                                           json::field("peak_rss_bytes", &T::peak_rss_bytes),
                                           json::field("peak_virtual_memory_bytes", &T::peak_virtual_memory_bytes),
                                           json::field("peak_swap_bytes", &T::peak_swap_bytes).null_when_none(),
                                           json::field("peak_fd_count", &T::peak_fd_count).null_when_none(),
                                           json::field("peak_pty_count", &T::peak_pty_count),
                                           json::field("peak_session_count", &T::peak_session_count),
                                           json::field("peak_execution_count", &T::peak_execution_count),
                                           json::field("peak_queue_depth", &T::peak_queue_depth),
                                           json::field("peak_child_processes", &T::peak_child_processes));
        return f;
    }
};

struct CounterSnapshot {
    std::uint64_t retries = 0;
    // counters() fills this with the lifetime total, but record_sample overwrites it in its
    // private copy with the resumes of the recent window before the checks run. The meaning
    // therefore depends on who filled the record.
    std::uint64_t reconnects = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t checkpoints = 0;
    std::uint64_t interruptions = 0;
    std::uint64_t orphans = 0;
    // Overlaps with the task counts: a run that ends as timed_out without exit code 0 adds one
    // here and one to tasks_failed, so the two must not be summed.
    std::uint64_t timeouts = 0;
    std::uint64_t tasks_started = 0;
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;

    bool operator==(const CounterSnapshot&) const = default;

    static constexpr std::string_view json_name = "CounterSnapshot";
    template <class = void>
    static const auto& json_fields() {
        using T = CounterSnapshot;
        static const auto f = json::fields(
            json::field("retries", &T::retries), json::field("reconnects", &T::reconnects),
            json::field("recoveries", &T::recoveries), json::field("checkpoints", &T::checkpoints),
            json::field("interruptions", &T::interruptions), json::field("orphans", &T::orphans),
            json::field("timeouts", &T::timeouts), json::field("tasks_started", &T::tasks_started),
            json::field("tasks_completed", &T::tasks_completed), json::field("tasks_failed", &T::tasks_failed));
        return f;
    }
};

struct TransportSnapshot {
    std::uint64_t unix_connections = 0;
    std::uint64_t http_connections = 0;
    std::uint64_t mcp_connections = 0;
    std::uint64_t stdio_sessions = 0;
    std::uint64_t sse_streams = 0;

    bool operator==(const TransportSnapshot&) const = default;

    static constexpr std::string_view json_name = "TransportSnapshot";
    template <class = void>
    static const auto& json_fields() {
        using T = TransportSnapshot;
        static const auto f = json::fields(
            json::field("unix_connections", &T::unix_connections),
            json::field("http_connections", &T::http_connections), json::field("mcp_connections", &T::mcp_connections),
            json::field("stdio_sessions", &T::stdio_sessions), json::field("sse_streams", &T::sse_streams));
        return f;
    }
};

/// The registry's record of one execution. The registry reads only the id, the start, the
/// finish fields and the outcome; the descriptive texts are kept for reports.
struct ExecutionTelemetry {
    // Finish calls look this id up from the newest record backwards, so if an id is used twice the
    // later start gets the finish.
    std::string execution_id;
    std::string correlation_id;
    std::string session_id;
    std::string client_id;
    std::optional<std::string> detail;
    std::optional<std::string> workspace_name;
    std::string command_line;
    platform::Timestamp started_at;
    // Empty while the execution runs. record_start_failure takes a value here as the sign that the
    // finish was already counted.
    std::optional<platform::Timestamp> finished_at;
    // Written along with finished_at; the mean and the 95th percentile skip records where it is
    // empty.
    std::optional<std::uint64_t> duration_ms;
    // Compared as plain text when the execution finishes, so a spelling that matches none of the
    // known outcomes counts as neither completed nor failed unless the exit code is 0.
    std::string outcome = "started";
    // A value of 0 makes the execution count as completed whatever the outcome text says.
    std::optional<std::int32_t> exit_code;

    bool operator==(const ExecutionTelemetry&) const = default;
};

// The kind is also what record_sample uses to decide whether a finding repeats an earlier one, so
// two conditions sharing a kind would be merged into one finding.
enum class SecurityFindingKind : std::uint8_t {
    ExcessiveChildren,
    ExcessiveFdGrowth,
    ExcessiveMemoryGrowth,
    RetryStorm,
    ReconnectStorm,
    AbnormalLifetime,
    OrphanDetected,
    ResourceSpike,
    UsagePatternSurge,
    GpuThermalDistress,
};

// The parameter's value is not used; its type alone selects this overload. The array size is tied
// to the enum: a new enumerator needs both a larger size and a new row, and a table shorter than
// the size would still compile, with blank entries at its end.
constexpr std::array<json::EnumName<SecurityFindingKind>, 10> json_enum_names(SecurityFindingKind) {
    using K = SecurityFindingKind;
    return {{{"excessive_children", K::ExcessiveChildren},
             {"excessive_fd_growth", K::ExcessiveFdGrowth},
             {"excessive_memory_growth", K::ExcessiveMemoryGrowth},
             {"retry_storm", K::RetryStorm},
             {"reconnect_storm", K::ReconnectStorm},
             {"abnormal_lifetime", K::AbnormalLifetime},
             {"orphan_detected", K::OrphanDetected},
             {"resource_spike", K::ResourceSpike},
             {"usage_pattern_surge", K::UsagePatternSurge},
             {"gpu_thermal_distress", K::GpuThermalDistress}}};
}

/// The name used in text renderings and warning entries; differs from the JSON name for
/// the excessive-children and abnormal-lifetime kinds.
std::string_view code_name(SecurityFindingKind kind);

struct SecurityFinding {
    SecurityFindingKind kind = SecurityFindingKind::ExcessiveChildren;
    // Moves forward while the condition persists, because record_sample refreshes the stored
    // finding. It tells when the condition was last seen, not when it began.
    platform::Timestamp observed_at;
    std::string severity;
    std::string detail;

    bool operator==(const SecurityFinding&) const = default;

    static constexpr std::string_view json_name = "SecurityFinding";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityFinding;
        static const auto f = json::fields(json::field("kind", &T::kind), json::field("observed_at", &T::observed_at),
                                           json::field("severity", &T::severity), json::field("detail", &T::detail));
        return f;
    }
};

/// A finding flattened to text: the kind by its code name.
struct WarningEntry {
    std::string kind;
    std::string detail;
    std::string severity;

    bool operator==(const WarningEntry&) const = default;

    // The finding's time is dropped, since the entry has no field for it; a caller that needs it
    // must keep the finding.
    static WarningEntry from(const SecurityFinding& finding);

    static constexpr std::string_view json_name = "WarningEntry";
    template <class = void>
    static const auto& json_fields() {
        using T = WarningEntry;
        static const auto f = json::fields(json::field("kind", &T::kind), json::field("detail", &T::detail),
                                           json::field("severity", &T::severity));
        return f;
    }
};

struct HealthReport {
    std::string schema = "tavrin.health.v1";
    std::string status;
    platform::Timestamp observed_at;
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> fd_count;
    std::uint64_t pty_count = 0;
    std::uint64_t sessions = 0;
    std::uint64_t executions = 0;
    std::vector<WarningEntry> warnings;
    std::string recommendation;

    bool operator==(const HealthReport&) const = default;

    // The sample is optional because a report may be asked for before the first tick. The registry
    // passes its whole retained finding list, so that list can include a condition that has
    // already passed.
    static HealthReport from_sample(const std::optional<ResourceSample>& sample,
                                    const std::vector<SecurityFinding>& findings, bool ready);
    std::string to_text() const;

    static constexpr std::string_view json_name = "HealthReport";
    template <class = void>
    static const auto& json_fields() {
        using T = HealthReport;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("status", &T::status),
            json::field("observed_at", &T::observed_at), json::field("cpu_percent", &T::cpu_percent).null_when_none(),
            json::field("rss_bytes", &T::rss_bytes).null_when_none(),
            json::field("fd_count", &T::fd_count).null_when_none(), json::field("pty_count", &T::pty_count),
            json::field("sessions", &T::sessions), json::field("executions", &T::executions),
            json::field("warnings", &T::warnings), json::field("recommendation", &T::recommendation));
        return f;
    }
};

struct SecurityReport {
    std::string schema = "tavrin.security.report.v1";
    platform::Timestamp generated_at;
    // The registry hands these over in the order they were first raised; a refreshed finding keeps
    // its place, so the times need not rise through the list.
    std::vector<SecurityFinding> findings;
    std::string summary;

    bool operator==(const SecurityReport&) const = default;

    static SecurityReport from_findings(std::vector<SecurityFinding> findings);
    std::string to_text() const;

    static constexpr std::string_view json_name = "SecurityReport";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityReport;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("generated_at", &T::generated_at),
                         json::field("findings", &T::findings), json::field("summary", &T::summary));
        return f;
    }
};

struct MonitorSnapshot {
    // The moment of the request, not that of the sample, so the sampled figures below may be older
    // than this time suggests.
    platform::Timestamp observed_at;
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> rss_bytes;
    std::uint64_t sessions = 0;
    std::uint64_t ptys = 0;
    std::uint64_t running_executions = 0;
    std::uint64_t queue_depth = 0;
    // Passed in by the caller of monitor_snapshot; the registry does not compute or check it.
    double throughput_per_sec = 0.0;
    // Read live from the counters, unlike the sampled figures above, so it can be ahead of them.
    // The reconnects below are the lifetime total, not the recent window.
    std::uint64_t retries = 0;
    std::uint64_t reconnects = 0;

    bool operator==(const MonitorSnapshot&) const = default;

    std::string to_text() const;

    static constexpr std::string_view json_name = "MonitorSnapshot";
    template <class = void>
    static const auto& json_fields() {
        using T = MonitorSnapshot;
        static const auto f = json::fields(
            json::field("observed_at", &T::observed_at), json::field("cpu_percent", &T::cpu_percent).null_when_none(),
            json::field("rss_bytes", &T::rss_bytes).null_when_none(), json::field("sessions", &T::sessions),
            json::field("ptys", &T::ptys), json::field("running_executions", &T::running_executions),
            json::field("queue_depth", &T::queue_depth), json::field("throughput_per_sec", &T::throughput_per_sec),
            json::field("retries", &T::retries), json::field("reconnects", &T::reconnects));
        return f;
    }
};

struct BenchmarkMeta {
    std::string benchmark_id;
    // Worked back from finished_at and duration_ms, not recorded when the run began.
    platform::Timestamp started_at;
    platform::Timestamp finished_at;
    std::uint64_t duration_ms = 0;
    std::string runtime_version;
    std::optional<std::string> git_commit;
    MachineInfo machine;

    bool operator==(const BenchmarkMeta&) const = default;

    static constexpr std::string_view json_name = "BenchmarkMeta";
    template <class = void>
    static const auto& json_fields() {
        using T = BenchmarkMeta;
        static const auto f = json::fields(
            json::field("benchmark_id", &T::benchmark_id), json::field("started_at", &T::started_at),
            json::field("finished_at", &T::finished_at), json::field("duration_ms", &T::duration_ms),
            json::field("runtime_version", &T::runtime_version),
            json::field("git_commit", &T::git_commit).null_when_none(), json::field("machine", &T::machine));
        return f;
    }
};

/// The limitations every benchmark report lists, in order.
extern const std::array<std::string_view, 8> kBenchmarkLimitations;

struct BenchmarkReport {
    std::string schema = "tavrin.benchmark.report.v1";
    BenchmarkMeta meta;
    std::uint64_t task_count = 0;
    std::uint64_t concurrency = 0;
    std::uint64_t concurrent_sessions = 0;
    std::uint64_t concurrent_executions = 0;
    std::uint64_t pty_count = 0;
    std::uint64_t tasks_started = 0;
    std::uint64_t tasks_completed = 0;
    std::uint64_t failures = 0;
    double success_rate = 0.0;
    std::uint64_t wall_clock_ms = 0;
    double throughput_tasks_per_sec = 0.0;
    double average_execution_ms = 0.0;
    std::optional<double> p95_execution_ms;
    double average_queue_depth = 0.0;
    PeakStats peaks;
    CounterSnapshot counters;
    std::uint64_t timeouts = 0;
    std::vector<WarningEntry> security_warnings;
    std::string health;
    Usize sample_count;
    TransportSnapshot transports;
    std::vector<std::string> limitations;

    bool operator==(const BenchmarkReport&) const = default;

    // Everything build needs is collected here beforehand, so the derivation works on plain values
    // and has no need of the registry or its locks.
    struct Inputs {
        BenchmarkMeta meta;
        RuntimeSnapshot runtime;
        PeakStats peaks;
        CounterSnapshot counters;
        TransportSnapshot transports;
        double average_execution_ms = 0.0;
        double average_queue_depth = 0.0;
        // Empty when no execution has finished, where average_execution_ms is 0.0 instead; this
        // field tells an idle run from a very fast one.
        std::optional<double> p95_execution_ms;
        // Samples still held, at most kMaxSamples, so after a long run this may be less than the
        // number of ticks.
        std::uint64_t sample_count = 0;
        // Given by the caller, as is the concurrency; the registry's own count of started tasks
        // travels in counters.tasks_started and may differ.
        std::uint64_t task_count = 0;
        std::uint64_t concurrency = 0;
        std::vector<WarningEntry> warnings;
    };
    /// Ratios, verdict ("PASS", "DEGRADED", "FAIL") and the fixed limitations.
    static BenchmarkReport build(Inputs in);
    std::string to_markdown() const;

    static constexpr std::string_view json_name = "BenchmarkReport";
    template <class = void>
    static const auto& json_fields() {
        using T = BenchmarkReport;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("meta", &T::meta), json::field("task_count", &T::task_count),
            json::field("concurrency", &T::concurrency), json::field("concurrent_sessions", &T::concurrent_sessions),
            json::field("concurrent_executions", &T::concurrent_executions), json::field("pty_count", &T::pty_count),
            json::field("tasks_started", &T::tasks_started), json::field("tasks_completed", &T::tasks_completed),
            json::field("failures", &T::failures), json::field("success_rate", &T::success_rate),
            json::field("wall_clock_ms", &T::wall_clock_ms),
            json::field("throughput_tasks_per_sec", &T::throughput_tasks_per_sec),
            json::field("average_execution_ms", &T::average_execution_ms),
            json::field("p95_execution_ms", &T::p95_execution_ms).null_when_none(),
            json::field("average_queue_depth", &T::average_queue_depth), json::field("peaks", &T::peaks),
            json::field("counters", &T::counters), json::field("timeouts", &T::timeouts),
            json::field("security_warnings", &T::security_warnings), json::field("health", &T::health),
            json::field("sample_count", &T::sample_count), json::field("transports", &T::transports),
            json::field("limitations", &T::limitations));
        return f;
    }
};

/// The verdict of a run: PASS without failures and orphans, DEGRADED when some but fewer
/// failures than completions, else FAIL.
std::string benchmark_verdict(std::uint64_t failures, std::uint64_t completed, std::uint64_t orphans);

/// `<data dir>/benchmarks/<finished_at as %Y%m%dT%H%M%SZ>_<benchmark_id>.json`, then the
/// Markdown beside it as `.md`; the path of the JSON file.
Result<std::filesystem::path> persist_benchmark(const std::filesystem::path& data_dir, const BenchmarkReport& report);

/// The report's stored JSON text (declaration order, two-space indent, no final newline).
std::string benchmark_file_text(const BenchmarkReport& report);

}  // namespace tavrin::metrics
