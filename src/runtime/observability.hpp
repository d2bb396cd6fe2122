// A diagnostic trail of executions kept beside the event log: an observation when an execution
// starts, times out or completes, with running counts and time totals. Nothing here reaches a
// client; the read accessors exist for diagnosis and tests.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace tavrin::runtime {

/// The four durations every observation carries, in whole milliseconds.
struct ExecutionTiming {
    std::uint64_t queue_wait_ms = 0;
    std::uint64_t worker_execution_ms = 0;
    std::uint64_t transport_latency_ms = 0;
    std::uint64_t wall_clock_ms = 0;

    bool operator==(const ExecutionTiming&) const = default;
};

/// The phase clock of one execution; owned by the task that follows it, not shared.
struct ExecutionTimer {
    using Clock = std::chrono::steady_clock;

    Clock::time_point accepted_at;
    std::optional<Clock::time_point> worker_started_at;
    std::optional<Clock::time_point> finished_at;  // empty while the execution runs
    Clock::duration queue_wait{};
    Clock::duration transport_latency{};

    /// Both clocks started now, nothing queued, not finished.
    static ExecutionTimer start();
    void finish() { finished_at = Clock::now(); }
    /// Measured up to `finished_at`, or up to now while unfinished; does not change the timer.
    ExecutionTiming timing() const;
};

/// Whole milliseconds of a duration, remainders discarded; negative durations give 0.
std::uint64_t duration_ms(std::chrono::nanoseconds d);

enum class FailureClass {
    None,
    Timeout,
    Interrupted,
    Terminated,
    ProcessCrash,
    PolicyDenied,
    AuthorizationDenied,
    TransportBroken,
    ChannelBroken,
    Orphaned,
    Internal,
    TransientTransport,
};
std::string_view failure_class_text(FailureClass c);

namespace phase {
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTimedOut = "timed_out";
inline constexpr std::string_view kOrphaned = "orphaned";
inline constexpr std::string_view kRestart = "restart";
}  // namespace phase

struct ExecutionObservation {
    std::string correlation_id;
    std::string execution_id;
    std::string session_id;
    std::string client_id;
    std::string phase;
    FailureClass failure_class = FailureClass::None;
    std::uint64_t queue_wait_ms = 0;
    std::uint64_t worker_execution_ms = 0;
    std::uint64_t transport_latency_ms = 0;
    std::uint64_t wall_clock_ms = 0;
    std::optional<std::uint64_t> token_usage;
    std::string detail;  // e.g. the child's pid or the reason of a time-out
    platform::Timestamp recorded_at;

    /// Phase "started", class none, recorded now.
    static ExecutionObservation started(std::string correlation_id, std::string execution_id, std::string session_id,
                                        std::string client_id, const ExecutionTiming& timing, std::string detail);
    /// The given phase and class, recorded now.
    static ExecutionObservation finished(std::string correlation_id, std::string execution_id, std::string session_id,
                                         std::string client_id, std::string_view phase, FailureClass failure_class,
                                         const ExecutionTiming& timing, std::string detail);
};

struct ObservabilitySummary {
    std::uint64_t started_total = 0;  // phases "started" and "accepted"
    std::uint64_t completed_total = 0;
    std::uint64_t failed_total = 0;
    std::uint64_t timed_out_total = 0;
    std::uint64_t orphaned_total = 0;
    std::uint64_t restart_total = 0;
    std::uint64_t wall_clock_ms_total = 0;
    std::uint64_t worker_execution_ms_total = 0;
    std::uint64_t queue_wait_ms_total = 0;
    std::uint64_t transport_latency_ms_total = 0;
    std::map<std::string, std::uint64_t> failure_classes;  // class text -> count, "none" included

    bool operator==(const ObservabilitySummary&) const = default;
};

/// Thread-safe. The summary and the list are locked separately, never together, so an
/// observation may be counted before it is visible in the list. Counts saturate.
class ObservabilityStore {
public:
    /// Never fails, performs no I/O.
    void record(const ExecutionObservation& observation);

    ObservabilitySummary summary() const;
    /// Every recorded observation, oldest first.
    std::vector<ExecutionObservation> observations() const;

private:
    mutable std::mutex summary_mu_;
    ObservabilitySummary summary_;
    mutable std::mutex observations_mu_;
    std::vector<ExecutionObservation> observations_;
};

}  // namespace tavrin::runtime
