/*
 * Turns the clock readings of one execution into whole-millisecond durations, packs them into an
 * observation and adds that observation to running totals and a list. A timer is read through
 * timing(), whose result goes into started() or finished(), and the finished object is handed to
 * record(). The store keeps totals and list behind two mutexes, so a reader of one does not hold
 * up a reader of the other. The additions in record() go through sat_add, and the accessors return
 * copies.
 */
#include "runtime/observability.hpp"

#include "platform/saturating.hpp"

namespace tavrin::runtime {

using platform::sat_add;

ExecutionTimer ExecutionTimer::start() {
    ExecutionTimer t;
    // The acceptance time is read before the worker's start. On a steady clock this keeps
    // wall_clock_ms from falling below worker_execution_ms when both end at the same point.
    t.accepted_at = Clock::now();
    t.worker_started_at = Clock::now();
    return t;
}

std::uint64_t duration_ms(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    const auto n = static_cast<std::uint64_t>(d.count());
    // Whole seconds and the remainder are converted apart, each rounding down: 2'345'678'901 ns
    // gives 2 * 1000 + 345'678'901 / 1'000'000 = 2345 ms. Anything under 1'000'000 ns gives 0.
    return (n / 1'000'000'000) * 1000 + (n % 1'000'000'000) / 1'000'000;
}

ExecutionTiming ExecutionTimer::timing() const {
    // One end point serves both durations below, so they cannot disagree through a second clock
    // reading.
    const Clock::time_point end = finished_at.value_or(Clock::now());
    ExecutionTiming out;
    out.queue_wait_ms = duration_ms(queue_wait);
    out.transport_latency_ms = duration_ms(transport_latency);
    out.wall_clock_ms = duration_ms(end - accepted_at);
    // Without a worker start the field keeps its default 0, which reads the same as a run shorter
    // than a millisecond.
    if (worker_started_at) out.worker_execution_ms = duration_ms(end - *worker_started_at);
    return out;
}

std::string_view failure_class_text(FailureClass c) {
    switch (c) {
        case FailureClass::None:
            return "none";
        case FailureClass::Timeout:
            return "timeout";
        case FailureClass::Interrupted:
            return "interrupted";
        case FailureClass::Terminated:
            return "terminated";
        case FailureClass::ProcessCrash:
            return "process_crash";
        case FailureClass::PolicyDenied:
            return "policy_denied";
        case FailureClass::AuthorizationDenied:
            return "authorization_denied";
        case FailureClass::TransportBroken:
            return "transport_broken";
        case FailureClass::ChannelBroken:
            return "channel_broken";
        case FailureClass::Orphaned:
            return "orphaned";
        case FailureClass::Internal:
            return "internal";
        case FailureClass::TransientTransport:
            return "transient_transport";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default, so a compiler can warn when a new enumerator lacks a case.
    return "internal";
}

ExecutionObservation ExecutionObservation::started(std::string correlation_id, std::string execution_id,
                                                   std::string session_id, std::string client_id,
                                                   const ExecutionTiming& timing, std::string detail) {
    // Delegates so that the field copying and the time stamp exist in one place only.
    return finished(std::move(correlation_id), std::move(execution_id), std::move(session_id), std::move(client_id),
                    phase::kStarted, FailureClass::None, timing, std::move(detail));
}

ExecutionObservation ExecutionObservation::finished(std::string correlation_id, std::string execution_id,
                                                    std::string session_id, std::string client_id,
                                                    std::string_view phase, FailureClass failure_class,
                                                    const ExecutionTiming& timing, std::string detail) {
    // token_usage is not set here and stays empty; a caller that has a figure must fill it in
    // before recording.
    ExecutionObservation o;
    o.correlation_id = std::move(correlation_id);
    o.execution_id = std::move(execution_id);
    o.session_id = std::move(session_id);
    o.client_id = std::move(client_id);
    o.phase = std::string(phase);
    o.failure_class = failure_class;
    o.queue_wait_ms = timing.queue_wait_ms;
    o.worker_execution_ms = timing.worker_execution_ms;
    o.transport_latency_ms = timing.transport_latency_ms;
    o.wall_clock_ms = timing.wall_clock_ms;
    o.detail = std::move(detail);
    o.recorded_at = platform::now_utc();
    return o;
}

void ObservabilityStore::record(const ExecutionObservation& o) {
    {
        std::lock_guard lk(summary_mu_);
        ObservabilitySummary& s = summary_;
        // Stays null for a phase that matches none of the names below. Such an observation raises
        // no phase counter but still adds to the time totals and to its failure class.
        std::uint64_t* counter = nullptr;
        if (o.phase == phase::kStarted || o.phase == phase::kAccepted)
            counter = &s.started_total;
        else if (o.phase == phase::kCompleted)
            counter = &s.completed_total;
        else if (o.phase == phase::kFailed)
            counter = &s.failed_total;
        else if (o.phase == phase::kTimedOut)
            counter = &s.timed_out_total;
        else if (o.phase == phase::kOrphaned)
            counter = &s.orphaned_total;
        else if (o.phase == phase::kRestart)
            counter = &s.restart_total;
        if (counter) *counter = sat_add(*counter, 1);
        // Totals grow per observation, not per execution: a start recorded with 0 ms and a
        // completion with 120 ms add 120 together, while two observations of 50 ms and 120 ms add
        // 170.
        s.wall_clock_ms_total = sat_add(s.wall_clock_ms_total, o.wall_clock_ms);
        s.worker_execution_ms_total = sat_add(s.worker_execution_ms_total, o.worker_execution_ms);
        s.queue_wait_ms_total = sat_add(s.queue_wait_ms_total, o.queue_wait_ms);
        s.transport_latency_ms_total = sat_add(s.transport_latency_ms_total, o.transport_latency_ms);
        // The first observation of a class creates its map entry at 0, so classes not yet seen are
        // absent from the summary.
        auto& count = s.failure_classes[std::string(failure_class_text(o.failure_class))];
        count = sat_add(count, 1);
    }
    // The summary lock has been released by now, so two threads recording at once may be listed in
    // another order than they were counted.
    std::lock_guard lk(observations_mu_);
    observations_.push_back(o);
}

ObservabilitySummary ObservabilityStore::summary() const {
    std::lock_guard lk(summary_mu_);
    return summary_;
}

std::vector<ExecutionObservation> ObservabilityStore::observations() const {
    std::lock_guard lk(observations_mu_);
    return observations_;
}

}  // namespace tavrin::runtime
