// The narrow interfaces through which the runtime tells its neighbours what happened: the
// workspace layer (session and process notices, workspace/hub.hpp) and the metrics registry
// (counters, runtime counts, samples). The registry here is the simplest real one: it keeps its
// counters. The full subsystem replaces it.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "runtime/error.hpp"
#include "workspace/hub.hpp"

namespace tavrin::runtime {

// The workspace layer: its hub and the kinds of workspace event the runtime reports.
using workspace::WorkspaceEventKind;
using workspace::WorkspaceHub;

/// The ten runtime counts handed to the metrics registry.
struct RuntimeCounts {
    std::uint64_t session_count = 0;
    std::uint64_t execution_count = 0;
    std::uint64_t pty_count = 0;
    std::uint64_t running_executions = 0;
    std::uint64_t waiting_executions = 0;
    std::uint64_t interrupted_executions = 0;
    std::uint64_t completed_executions = 0;
    std::uint64_t failed_executions = 0;
    std::uint64_t queue_depth = 0;
    std::uint64_t checkpoint_count = 0;

    bool operator==(const RuntimeCounts&) const = default;
};

/// What the host sampler measured of this process.
struct HostFigures {
    std::uint64_t rss_bytes = 0;
    std::uint64_t open_fds = 0;

    bool operator==(const HostFigures&) const = default;
};

/// Host and process statistics. Created empty; each sample reads the process table afresh.
class HostSampler {
public:
    explicit HostSampler(pid_t pid) : pid_(pid) {}
    HostFigures sample();

private:
    pid_t pid_;
};

/// One metrics sample: when it was taken, the runtime counts and the host figures then.
struct MetricsSample {
    platform::Timestamp taken_at;
    RuntimeCounts runtime;
    HostFigures host;
};

/// The registry's record of one execution. The registry reads only the id, the start, the
/// finish fields and the outcome; the descriptive texts are kept for reports.
struct ExecutionTelemetry {
    std::string execution_id;
    std::string correlation_id;
    std::string session_id;
    std::string client_id;
    std::optional<std::string> detail;
    std::optional<std::string> workspace_name;
    std::string command_line;
    platform::Timestamp started_at;
    std::optional<platform::Timestamp> finished_at;
    std::optional<std::uint64_t> duration_ms;
    std::string outcome = "started";
    std::optional<std::int32_t> exit_code;

    bool operator==(const ExecutionTelemetry&) const = default;
};

/// The metrics of one process: atomic counters, the latest runtime counts and samples, and one
/// telemetry record per started execution (never trimmed). Every member may be called from any
/// thread.
class MetricsRegistry {
public:
    explicit MetricsRegistry(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }

    void count_checkpoint() { checkpoints_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t checkpoints() const { return checkpoints_.load(std::memory_order_relaxed); }
    void count_interruption() { interruptions_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t interruptions() const { return interruptions_.load(std::memory_order_relaxed); }
    void count_client_resumed() { resumptions_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t client_resumptions() const { return resumptions_.load(std::memory_order_relaxed); }

    // Counted by the two telemetry operations below.
    std::uint64_t tasks_started() const { return tasks_started_.load(std::memory_order_relaxed); }
    std::uint64_t tasks_completed() const { return tasks_completed_.load(std::memory_order_relaxed); }
    std::uint64_t tasks_failed() const { return tasks_failed_.load(std::memory_order_relaxed); }
    std::uint64_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }

    void set_runtime_snapshot(const RuntimeCounts& counts);
    RuntimeCounts runtime_snapshot() const;

    /// Takes a sample with `sampler`; it becomes the latest.
    MetricsSample tick(HostSampler& sampler);
    std::optional<MetricsSample> latest_sample() const;

    /// Counts one started task and appends `record` with its finish time and duration cleared.
    void record_execution_start(ExecutionTelemetry record);
    /// Completes the newest record of `execution_id` (nothing when there is none): finish time
    /// now, duration in whole milliseconds (0 when the clock went back), outcome and exit code.
    /// "timed_out" counts a time-out; an exit code 0 or "completed" counts a completed task;
    /// "timed_out", "failed", "orphaned", "canceled" and "terminated" a failed one.
    void record_execution_finish(const std::string& execution_id, const std::string& outcome,
                                 std::optional<std::int32_t> exit_code);
    /// Copies of every telemetry record, oldest first.
    std::vector<ExecutionTelemetry> execution_telemetry() const;

private:
    pid_t pid_;
    std::atomic<std::uint64_t> checkpoints_{0};
    std::atomic<std::uint64_t> interruptions_{0};
    std::atomic<std::uint64_t> resumptions_{0};
    std::atomic<std::uint64_t> timeouts_{0};
    std::atomic<std::uint64_t> tasks_started_{0};
    std::atomic<std::uint64_t> tasks_completed_{0};
    std::atomic<std::uint64_t> tasks_failed_{0};
    mutable std::mutex mu_;
    RuntimeCounts runtime_;
    std::optional<MetricsSample> latest_;
    mutable std::mutex telemetry_mu_;
    std::vector<ExecutionTelemetry> telemetry_;
};

}  // namespace tavrin::runtime
