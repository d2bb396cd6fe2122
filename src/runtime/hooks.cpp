#include "runtime/hooks.hpp"

#include <algorithm>
#include <limits>

#include "platform/process.hpp"

namespace tavrin::runtime {

HostFigures HostSampler::sample() {
    HostFigures f;
    f.rss_bytes = platform::process_rss_bytes(pid_).value_or(0);
    const auto fds = platform::process_open_fd_count(pid_);
    f.open_fds = fds && *fds > 0 ? static_cast<std::uint64_t>(*fds) : 0;
    return f;
}

void MetricsRegistry::set_runtime_snapshot(const RuntimeCounts& counts) {
    std::lock_guard lk(mu_);
    runtime_ = counts;
}

RuntimeCounts MetricsRegistry::runtime_snapshot() const {
    std::lock_guard lk(mu_);
    return runtime_;
}

MetricsSample MetricsRegistry::tick(HostSampler& sampler) {
    MetricsSample s;
    s.host = sampler.sample();
    s.taken_at = platform::now_utc();
    std::lock_guard lk(mu_);
    s.runtime = runtime_;
    latest_ = s;
    return s;
}

std::optional<MetricsSample> MetricsRegistry::latest_sample() const {
    std::lock_guard lk(mu_);
    return latest_;
}

void MetricsRegistry::record_execution_start(ExecutionTelemetry record) {
    record.finished_at.reset();
    record.duration_ms.reset();
    tasks_started_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(telemetry_mu_);
    telemetry_.push_back(std::move(record));
}

namespace {

std::uint64_t whole_millis_between(const platform::Timestamp& from, const platform::Timestamp& to) {
    if (to <= from) return 0;
    // Wide enough for any two instants the type can hold.
    const __int128 nanos = (static_cast<__int128>(to.seconds) - from.seconds) * 1000000000 +
                           (static_cast<__int128>(to.nanos) - from.nanos);
    const __int128 millis = nanos / 1000000;
    const auto most = static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
    return static_cast<std::uint64_t>(millis > most ? most : millis);
}

bool counts_as_failed(const std::string& outcome) {
    return outcome == "timed_out" || outcome == "failed" || outcome == "orphaned" || outcome == "canceled" ||
           outcome == "terminated";
}

}  // namespace

void MetricsRegistry::record_execution_finish(const std::string& execution_id, const std::string& outcome,
                                              std::optional<std::int32_t> exit_code) {
    std::lock_guard lk(telemetry_mu_);
    auto it = std::find_if(telemetry_.rbegin(), telemetry_.rend(),
                           [&](const ExecutionTelemetry& t) { return t.execution_id == execution_id; });
    if (it == telemetry_.rend()) return;
    const platform::Timestamp now = platform::now_utc();
    it->finished_at = now;
    it->duration_ms = whole_millis_between(it->started_at, now);
    it->outcome = outcome;
    it->exit_code = exit_code;
    if (outcome == "timed_out") timeouts_.fetch_add(1, std::memory_order_relaxed);
    if ((exit_code && *exit_code == 0) || outcome == "completed")
        tasks_completed_.fetch_add(1, std::memory_order_relaxed);
    else if (counts_as_failed(outcome))
        tasks_failed_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<ExecutionTelemetry> MetricsRegistry::execution_telemetry() const {
    std::lock_guard lk(telemetry_mu_);
    return telemetry_;
}

}  // namespace tavrin::runtime
