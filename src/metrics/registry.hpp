// The daemon's in-memory record of its own resource use and activity: one sample of the daemon
// process per tick (the last hour kept), running peaks, execution telemetry, event and transport
// counters and the findings of resource behaviour, with the reports built from them.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "metrics/records.hpp"
#include "platform/proc_stats.hpp"

namespace tavrin::metrics {

/// The figures `sample_process` gives of one process; each absent when unreadable.
struct ProcessSample {
    pid_t pid = 0;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> virtual_memory_bytes;
    std::optional<std::uint64_t> swap_bytes;
    std::optional<std::uint64_t> thread_count;
    std::optional<std::uint64_t> fd_count;
    std::optional<std::uint64_t> child_process_count;
    std::optional<float> cpu_percent;
};

/// The statistics handle of one process: keeps the previous CPU reading so that each sample
/// measures the CPU used since the last one. Not thread-safe; the owner serialises its use.
class ProcessStats {
public:
    explicit ProcessStats(pid_t pid) : pid_(pid), cpu_(pid) {}
    pid_t pid() const { return pid_; }
    ProcessSample sample();

private:
    pid_t pid_;
    platform::CpuMeter cpu_;
};

/// The findings of one sample, in check order: children, descriptor growth, memory growth, CPU
/// spike, retry storm, reconnect storm, orphans. Baselines of 0 turn their checks off.
std::vector<SecurityFinding> evaluate_security(const ResourceSample& sample, std::uint64_t baseline_rss,
                                               std::uint64_t baseline_fd, const CounterSnapshot& counters);

/// The 95th percentile of the durations (nearest rank); none for an empty list.
std::optional<double> p95_of(std::vector<std::uint64_t> durations);

/// Every member may be called from any thread; each part has its own lock.
class MetricsRegistry {
public:
    static constexpr std::size_t kMaxSamples = 3600;
    static constexpr std::size_t kMaxFindings = 256;
    static constexpr std::uint64_t kReconnectStormThreshold = 30;
    static constexpr std::chrono::seconds kReconnectWindow{60};

    explicit MetricsRegistry(pid_t pid);

    pid_t pid() const { return pid_; }

    // ---- Counters --------------------------------------------------------------------------
    void count_checkpoint() { checkpoints_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t checkpoints() const { return checkpoints_.load(std::memory_order_relaxed); }
    void count_interruption() { interruptions_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t interruptions() const { return interruptions_.load(std::memory_order_relaxed); }
    /// A client resumed: counts a reconnect and remembers when, for the storm check.
    void count_client_resumed(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    std::uint64_t client_resumptions() const { return reconnects_.load(std::memory_order_relaxed); }
    /// A live session worker brought back by start-up re-adoption.
    void count_recovery() { recoveries_.fetch_add(1, std::memory_order_relaxed); }
    void count_unix_connection() { unix_connections_.fetch_add(1, std::memory_order_relaxed); }
    /// A refused permission check that its session did not journal (the session had journaled
    /// as many refusals of that caller as it takes in a while).
    void count_unjournaled_denial() { unjournaled_denials_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t unjournaled_denials() const { return unjournaled_denials_.load(std::memory_order_relaxed); }

    std::uint64_t tasks_started() const { return tasks_started_.load(std::memory_order_relaxed); }
    std::uint64_t tasks_completed() const { return tasks_completed_.load(std::memory_order_relaxed); }
    std::uint64_t tasks_failed() const { return tasks_failed_.load(std::memory_order_relaxed); }
    std::uint64_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

    CounterSnapshot counters() const;
    TransportSnapshot transports() const;

    // ---- Samples ---------------------------------------------------------------------------
    void set_runtime_snapshot(const RuntimeSnapshot& counts);
    RuntimeSnapshot runtime_snapshot() const;

    /// Samples the process with `stats`, records the sample and returns it.
    ResourceSample tick(ProcessStats& stats);
    /// Folds one sample into peaks, baselines, findings and the sample buffer.
    /// `now` places the evaluation among the resume times of the reconnect window.
    void record_sample(const ResourceSample& sample,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    std::optional<ResourceSample> latest_sample() const;
    PeakStats peaks() const;
    std::size_t sample_count() const;
    double average_queue_depth() const;

    /// Findings, oldest first. A kind raised again by the evaluation right after the one that
    /// raised it updates its newest finding in place; at most kMaxFindings are kept.
    std::vector<SecurityFinding> findings() const;

    // ---- Execution telemetry ---------------------------------------------------------------
    /// Counts one started task and appends `record` with its finish time and duration cleared.
    void record_execution_start(ExecutionTelemetry record);
    /// Completes the newest record of `execution_id` (nothing when there is none): finish time
    /// now, duration in whole milliseconds (0 when the clock went back), outcome and exit code.
    /// "timed_out" counts a time-out; an exit code 0 or "completed" counts a completed task;
    /// "timed_out", "failed", "orphaned", "canceled" and "terminated" a failed one.
    void record_execution_finish(const std::string& execution_id, const std::string& outcome,
                                 std::optional<std::int32_t> exit_code);
    /// A start that failed after it was recorded: finished "failed", unless already finished.
    void record_start_failure(const std::string& execution_id);
    std::vector<ExecutionTelemetry> execution_telemetry() const;
    std::optional<double> p95_execution_ms() const;
    double average_execution_ms() const;

    // ---- Reports ---------------------------------------------------------------------------
    nlohmann::json metrics_json() const;
    HealthReport health_report(bool ready) const;
    SecurityReport security_report() const;
    MonitorSnapshot monitor_snapshot(double throughput_per_sec) const;
    BenchmarkReport build_benchmark_report(const std::string& runtime_version, std::uint64_t duration_ms,
                                           std::uint64_t task_count, std::uint64_t concurrency) const;

private:
    std::uint64_t recent_resumes(std::chrono::steady_clock::time_point now);

    pid_t pid_;
    std::atomic<std::uint64_t> retries_{0};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> recoveries_{0};
    std::atomic<std::uint64_t> checkpoints_{0};
    std::atomic<std::uint64_t> interruptions_{0};
    std::atomic<std::uint64_t> orphans_{0};
    std::atomic<std::uint64_t> timeouts_{0};
    std::atomic<std::uint64_t> tasks_started_{0};
    std::atomic<std::uint64_t> tasks_completed_{0};
    std::atomic<std::uint64_t> tasks_failed_{0};
    std::atomic<std::uint64_t> unix_connections_{0};
    std::atomic<std::uint64_t> unjournaled_denials_{0};
    std::atomic<std::uint64_t> http_connections_{0};
    std::atomic<std::uint64_t> mcp_connections_{0};
    std::atomic<std::uint64_t> stdio_sessions_{0};
    std::atomic<std::uint64_t> sse_streams_{0};

    mutable std::mutex samples_mu_;
    std::deque<ResourceSample> samples_;
    mutable std::mutex peaks_mu_;
    PeakStats peaks_;
    mutable std::mutex runtime_mu_;
    RuntimeSnapshot runtime_;
    mutable std::mutex telemetry_mu_;
    std::vector<ExecutionTelemetry> telemetry_;
    mutable std::mutex findings_mu_;
    std::deque<SecurityFinding> findings_;
    std::vector<SecurityFindingKind> previous_kinds_;
    mutable std::mutex baseline_mu_;
    std::optional<std::uint64_t> baseline_rss_bytes_;
    std::optional<std::uint64_t> baseline_fd_count_;
    mutable std::mutex resumes_mu_;
    std::deque<std::chrono::steady_clock::time_point> resumes_;
};

}  // namespace tavrin::metrics
