/*
 * Collects the daemon's measurements in memory and turns them into JSON and reports. tick joins a
 * process reading with the runtime counts stored last and passes the sample to record_sample,
 * which raises the peaks, fixes the baselines, judges the thresholds and appends to a bounded
 * history. Execution starts and finishes arrive separately and feed the telemetry list and the
 * task counters. Counters are atomics and the other state is split over several mutexes, so a
 * report is assembled from copies taken one after another and is not a single frozen moment.
 * set_runtime_snapshot has to run before a tick for that tick to see fresh counts.
 */
#include "metrics/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/ids.hpp"

namespace tavrin::metrics {

using Json = nlohmann::json;

// The descriptor count is taken before the memory read, so it survives the early return; the later
// readings are then left empty instead of being reported as 0.
ProcessSample ProcessStats::sample() {
    ProcessSample s;
    s.pid = pid_;
    s.fd_count = platform::fd_count_for_pid(pid_);
    auto memory = platform::process_memory(pid_);
    if (!memory) return s;  // gone, or not ours to read: only the descriptor count
    s.rss_bytes = memory->rss_bytes;
    s.virtual_memory_bytes = memory->virtual_bytes;
    s.cpu_percent = cpu_.read();
    s.swap_bytes = platform::host_swap_used_bytes();
    s.child_process_count = platform::child_process_count(pid_);
    return s;
}

namespace {

// Clamps at 0 because unsigned subtraction would wrap: 100 now against a baseline of 150 gives 0,
// not a number near 2^64 that would pass any threshold.
std::uint64_t growth(std::uint64_t now, std::uint64_t baseline) { return now > baseline ? now - baseline : 0; }

std::string format_one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Severity follows from the kind alone, so refreshing a stored finding of the same kind needs no
// change to it.
SecurityFinding finding(SecurityFindingKind kind, const platform::Timestamp& at, std::string detail) {
    return SecurityFinding{kind, at, kind == SecurityFindingKind::ResourceSpike ? "info" : "warning",
                           std::move(detail)};
}

Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// JSON has no form for NaN or infinity, so such a value becomes null here in the tree itself.
Json float_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Rounds down to whole milliseconds. From 10 s 999000000 ns to 11 s 1500000 ns the seconds give
// 1000000000 and the nanos -997500000, together 2500000 ns, hence 2. A wall clock that was set
// back gives 0.
std::uint64_t whole_millis_between(const platform::Timestamp& from, const platform::Timestamp& to) {
    if (to <= from) return 0;
    // In 64 bits, seconds times 1000000000 would overflow for spans beyond about 292 years; the
    // 128-bit product can't, and the result is clamped before it is narrowed.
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

// Runs independent checks, so one sample can raise several findings, at most one of a kind.
// Thresholds are inclusive: 64 children raise a finding, 63 do not. A baseline of 0 stands for
// "none yet", and readings that are missing raise nothing.
std::vector<SecurityFinding> evaluate_security(const ResourceSample& sample, std::uint64_t baseline_rss,
                                               std::uint64_t baseline_fd, const CounterSnapshot& counters) {
    using K = SecurityFindingKind;
    const platform::Timestamp at = platform::now_utc();
    std::vector<SecurityFinding> out;
    if (sample.child_process_count && *sample.child_process_count >= 64)
        out.push_back(finding(
            K::ExcessiveChildren, at,
            "child_process_count=" + std::to_string(*sample.child_process_count) + " exceeds warn threshold 64"));
    // Without the baseline test the whole descriptor count would pass for growth. With a baseline
    // of 40, the finding starts at 168.
    if (sample.fd_count && baseline_fd != 0) {
        const std::uint64_t g = growth(*sample.fd_count, baseline_fd);
        if (g >= 128)
            out.push_back(finding(K::ExcessiveFdGrowth, at,
                                  "fd_count grew by " + std::to_string(g) + " (baseline=" +
                                      std::to_string(baseline_fd) + " now=" + std::to_string(*sample.fd_count) + ")"));
    }
    if (sample.rss_bytes && baseline_rss != 0) {
        const std::uint64_t g = growth(*sample.rss_bytes, baseline_rss);
        // This is 256 MiB of growth, so a process that began at 100 MiB is reported from 356 MiB
        // on.
        if (g >= 268435456)
            out.push_back(finding(K::ExcessiveMemoryGrowth, at,
                                  "rss grew by " + std::to_string(g) +
                                      " bytes (baseline=" + std::to_string(baseline_rss) +
                                      " now=" + std::to_string(*sample.rss_bytes) + ")"));
    }
    if (sample.cpu_percent && *sample.cpu_percent >= 90.0F)  // NaN compares false
        out.push_back(
            finding(K::ResourceSpike, at, "cpu_percent=" + format_one_decimal(*sample.cpu_percent) + " exceeds 90"));
    // Unlike the reconnects, which record_sample narrows to a recent window, retries are a
    // lifetime total: once at 50, this fires for each later sample. The orphan check behaves the
    // same way from the first orphan.
    if (counters.retries >= 50)
        out.push_back(finding(K::RetryStorm, at, "retries=" + std::to_string(counters.retries) + " exceeds 50"));
    if (counters.reconnects >= 30)
        out.push_back(
            finding(K::ReconnectStorm, at, "reconnects=" + std::to_string(counters.reconnects) + " exceeds 30"));
    if (counters.orphans != 0)
        out.push_back(finding(K::OrphanDetected, at, "orphan_count=" + std::to_string(counters.orphans)));
    return out;
}

// Nearest-rank percentile: the result is a duration that really occurred, not an interpolation.
// For 30 values 0.95 * 30 = 28.5 rounds up to rank 29, index 28, the second largest. The vector is
// taken by value because sorting reorders it.
std::optional<double> p95_of(std::vector<std::uint64_t> durations) {
    if (durations.empty()) return std::nullopt;
    std::sort(durations.begin(), durations.end());
    const std::size_t n = durations.size();
    auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
    if (rank < 1) rank = 1;
    return static_cast<double>(durations[std::min(n - 1, rank - 1)]);
}

MetricsRegistry::MetricsRegistry(pid_t pid) : pid_(pid) {}

// Feeds two figures: the lifetime total that reports show and the timed list behind the reconnect
// check. Pruning stops at the first recent entry, so it relies on times arriving in roughly rising
// order.
void MetricsRegistry::count_client_resumed(std::chrono::steady_clock::time_point at) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(resumes_mu_);
    resumes_.push_back(at);
    // Only the window matters; older times go as new ones come.
    while (!resumes_.empty() && at - resumes_.front() > kReconnectWindow) resumes_.pop_front();
}

// Prunes again because the list may have had no new entry for a while. An entry exactly
// kReconnectWindow old is kept.
std::uint64_t MetricsRegistry::recent_resumes(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(resumes_mu_);
    while (!resumes_.empty() && now - resumes_.front() > kReconnectWindow) resumes_.pop_front();
    // Another thread may add a resume after the caller took its time; such later entries are left
    // out of this count but stay in the list.
    return static_cast<std::uint64_t>(
        std::count_if(resumes_.begin(), resumes_.end(), [&](const auto& t) { return t <= now; }));
}

// Relaxed loads keep each counter correct but do not tie them together. A task that starts and
// finishes between two of these loads can show up as completed but not yet as started.
CounterSnapshot MetricsRegistry::counters() const {
    CounterSnapshot c;
    c.retries = retries_.load(std::memory_order_relaxed);
    c.reconnects = reconnects_.load(std::memory_order_relaxed);
    c.recoveries = recoveries_.load(std::memory_order_relaxed);
    c.checkpoints = checkpoints_.load(std::memory_order_relaxed);
    c.interruptions = interruptions_.load(std::memory_order_relaxed);
    c.orphans = orphans_.load(std::memory_order_relaxed);
    c.timeouts = timeouts_.load(std::memory_order_relaxed);
    c.tasks_started = tasks_started_.load(std::memory_order_relaxed);
    c.tasks_completed = tasks_completed_.load(std::memory_order_relaxed);
    c.tasks_failed = tasks_failed_.load(std::memory_order_relaxed);
    return c;
}

TransportSnapshot MetricsRegistry::transports() const {
    TransportSnapshot t;
    t.unix_connections = unix_connections_.load(std::memory_order_relaxed);
    t.http_connections = http_connections_.load(std::memory_order_relaxed);
    t.mcp_connections = mcp_connections_.load(std::memory_order_relaxed);
    t.stdio_sessions = stdio_sessions_.load(std::memory_order_relaxed);
    t.sse_streams = sse_streams_.load(std::memory_order_relaxed);
    return t;
}

// Replaces the ten counts as a whole under the lock, so a reader can't see a mix of old and new
// ones.
void MetricsRegistry::set_runtime_snapshot(const RuntimeSnapshot& counts) {
    std::lock_guard lk(runtime_mu_);
    runtime_ = counts;
}

RuntimeSnapshot MetricsRegistry::runtime_snapshot() const {
    std::lock_guard lk(runtime_mu_);
    return runtime_;
}

// The process is read before the lock is taken, so slow system queries don't hold up
// set_runtime_snapshot. The time is stamped once the values are gathered, and the same sample is
// both recorded and returned.
ResourceSample MetricsRegistry::tick(ProcessStats& stats) {
    const ProcessSample p = stats.sample();
    ResourceSample s;
    s.cpu_percent = p.cpu_percent;
    s.rss_bytes = p.rss_bytes;
    s.virtual_memory_bytes = p.virtual_memory_bytes;
    s.swap_bytes = p.swap_bytes;
    s.fd_count = p.fd_count;
    s.child_process_count = p.child_process_count;
    {
        std::lock_guard lk(runtime_mu_);
        s.session_count = runtime_.session_count;
        s.execution_count = runtime_.execution_count;
        s.pty_count = runtime_.pty_count;
        s.running_executions = runtime_.running_executions;
        s.waiting_executions = runtime_.waiting_executions;
        s.queue_depth = runtime_.queue_depth;
    }
    s.observed_at = platform::now_utc();
    record_sample(s);
    return s;
}

// Works in stages, each under its own lock: peaks and baselines, then the checks, then the
// findings, then the history. The sample is appended last, so once latest_sample returns it, the
// findings it raised are already stored.
void MetricsRegistry::record_sample(const ResourceSample& sample, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lk(peaks_mu_);
        PeakStats& p = peaks_;
        // A NaN compares false here, so it can't replace the peak.
        if (sample.cpu_percent && *sample.cpu_percent > p.peak_cpu_percent.value)
            p.peak_cpu_percent = *sample.cpu_percent;
        // Taken while peaks_mu_ is held. Code that needs both must keep this order, or two threads
        // could block each other.
        std::lock_guard bl(baseline_mu_);
        if (sample.rss_bytes) {
            p.peak_rss_bytes = std::max(p.peak_rss_bytes, *sample.rss_bytes);
            // The first reading becomes the baseline and later samples leave it alone, so growth
            // is measured from there, and the sample that sets it shows a growth of 0.
            if (!baseline_rss_bytes_) baseline_rss_bytes_ = sample.rss_bytes;
        }
        if (sample.virtual_memory_bytes)
            p.peak_virtual_memory_bytes = std::max(p.peak_virtual_memory_bytes, *sample.virtual_memory_bytes);
        // value_or(0) lets the first reading, even a 0, turn the empty peak into a measured one.
        if (sample.swap_bytes) p.peak_swap_bytes = std::max(p.peak_swap_bytes.value_or(0), *sample.swap_bytes);
        if (sample.fd_count) {
            p.peak_fd_count = std::max(p.peak_fd_count.value_or(0), *sample.fd_count);
            if (!baseline_fd_count_) baseline_fd_count_ = sample.fd_count;
        }
        p.peak_pty_count = std::max(p.peak_pty_count, sample.pty_count);
        p.peak_session_count = std::max(p.peak_session_count, sample.session_count);
        p.peak_execution_count = std::max(p.peak_execution_count, sample.execution_count);
        p.peak_queue_depth = std::max(p.peak_queue_depth, sample.queue_depth);
        if (sample.child_process_count)
            p.peak_child_processes = std::max(p.peak_child_processes, *sample.child_process_count);
    }

    std::uint64_t baseline_rss = 0;
    std::uint64_t baseline_fd = 0;
    {
        std::lock_guard bl(baseline_mu_);
        baseline_rss = baseline_rss_bytes_.value_or(0);
        baseline_fd = baseline_fd_count_.value_or(0);
    }
    // The reconnect check judges the resumes of the last minute, not the lifetime total: every
    // command-line call resumes its client, so ordinary use passes any cumulative threshold.
    CounterSnapshot judged = counters();
    // Changes the local copy alone; the reports go on showing the lifetime total.
    judged.reconnects = recent_resumes(now);
    // Runs with none of the registry's locks held, since it works on copies.
    std::vector<SecurityFinding> raised = evaluate_security(sample, baseline_rss, baseline_fd, judged);

    {
        std::lock_guard lk(findings_mu_);
        std::vector<SecurityFindingKind> kinds;
        for (SecurityFinding& f : raised) {
            // Noted for refreshed findings too; otherwise a condition lasting three samples would
            // be taken for new at the third.
            kinds.push_back(f.kind);
            const bool held =
                std::find(previous_kinds_.begin(), previous_kinds_.end(), f.kind) != previous_kinds_.end();
            // Searches from the back to reach the latest entry of the kind. If a condition holds
            // in samples 1 and 2, is gone in 3 and returns in 4, then 1 adds an entry, 2 refreshes
            // it and 4 adds a second one.
            auto newest = std::find_if(findings_.rbegin(), findings_.rend(),
                                       [&](const SecurityFinding& old) { return old.kind == f.kind; });
            // The second test matters when the cap has pushed the entry out although the condition
            // still holds; the finding is then added anew.
            if (held && newest != findings_.rend()) {
                // The same condition still holds: refresh its finding rather than repeat it.
                newest->detail = std::move(f.detail);
                newest->observed_at = f.observed_at;
                continue;
            }
            findings_.push_back(std::move(f));
            // Drops the entry added longest ago. A refresh does not move an entry to the back, so
            // a long-lasting condition can be the one dropped.
            if (findings_.size() > kMaxFindings) findings_.pop_front();
        }
        // Replaced even when nothing was raised, so a condition that ended is forgotten and its
        // return counts as new.
        previous_kinds_ = std::move(kinds);
    }

    std::lock_guard lk(samples_mu_);
    // Room is made before the push, so the history does not grow past kMaxSamples.
    if (samples_.size() >= kMaxSamples) samples_.pop_front();
    samples_.push_back(sample);
}

std::optional<ResourceSample> MetricsRegistry::latest_sample() const {
    std::lock_guard lk(samples_mu_);
    if (samples_.empty()) return std::nullopt;
    return samples_.back();
}

PeakStats MetricsRegistry::peaks() const {
    std::lock_guard lk(peaks_mu_);
    return peaks_;
}

std::size_t MetricsRegistry::sample_count() const {
    std::lock_guard lk(samples_mu_);
    return samples_.size();
}

// Covers the retained samples, so on a long run it describes the recent stretch. Samples weigh the
// same whatever time lies between them; with none, 0.0 avoids dividing by zero.
double MetricsRegistry::average_queue_depth() const {
    std::lock_guard lk(samples_mu_);
    if (samples_.empty()) return 0.0;
    double sum = 0.0;
    for (const ResourceSample& s : samples_) sum += static_cast<double>(s.queue_depth);
    return sum / static_cast<double>(samples_.size());
}

std::vector<SecurityFinding> MetricsRegistry::findings() const {
    std::lock_guard lk(findings_mu_);
    return {findings_.begin(), findings_.end()};
}

// Clears the finish fields so that a record passed in with old values is not taken for finished by
// the averages or by record_start_failure.
void MetricsRegistry::record_execution_start(ExecutionTelemetry record) {
    record.finished_at.reset();
    record.duration_ms.reset();
    tasks_started_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(telemetry_mu_);
    telemetry_.push_back(std::move(record));
}

// An unknown id changes nothing, not even a counter. Otherwise the newest record with that id is
// completed and at most one of the two task counters goes up.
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
    // Exit code 0 is tested first and wins over the outcome: "failed" with code 0 counts as
    // completed, and "timed_out" with code 0 counts as a timeout and as completed.
    if ((exit_code && *exit_code == 0) || outcome == "completed")
        tasks_completed_.fetch_add(1, std::memory_order_relaxed);
    else if (counts_as_failed(outcome))
        tasks_failed_.fetch_add(1, std::memory_order_relaxed);
}

// Counts a launch that failed as a failed task, unless its finish is already recorded; without
// that test one execution could be counted twice.
void MetricsRegistry::record_start_failure(const std::string& execution_id) {
    {
        std::lock_guard lk(telemetry_mu_);
        auto it = std::find_if(telemetry_.rbegin(), telemetry_.rend(),
                               [&](const ExecutionTelemetry& t) { return t.execution_id == execution_id; });
        if (it == telemetry_.rend() || it->finished_at) return;
    }
    // Called after the block has released telemetry_mu_, because record_execution_finish locks it
    // again.
    record_execution_finish(execution_id, "failed", std::nullopt);
}

std::vector<ExecutionTelemetry> MetricsRegistry::execution_telemetry() const {
    std::lock_guard lk(telemetry_mu_);
    return telemetry_;
}

// Durations are copied under the lock and sorted after it is released, so starts and finishes
// don't wait for the sort.
std::optional<double> MetricsRegistry::p95_execution_ms() const {
    std::vector<std::uint64_t> durations;
    {
        std::lock_guard lk(telemetry_mu_);
        for (const ExecutionTelemetry& t : telemetry_)
            if (t.duration_ms) durations.push_back(*t.duration_ms);
    }
    return p95_of(std::move(durations));
}

double MetricsRegistry::average_execution_ms() const {
    std::lock_guard lk(telemetry_mu_);
    double sum = 0.0;
    std::size_t n = 0;
    for (const ExecutionTelemetry& t : telemetry_) {
        // Running executions count in neither the sum nor the divisor: 10 ms, 20 ms and one still
        // running give 15, not 10.
        if (!t.duration_ms) continue;
        sum += static_cast<double>(*t.duration_ms);
        ++n;
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

// Copies come from the getters, which lock one at a time, so the blocks may differ by a moment;
// sample_count can already include a sample newer than the one under "latest".
Json MetricsRegistry::metrics_json() const {
    const std::optional<ResourceSample> latest = latest_sample();
    const PeakStats p = peaks();
    const CounterSnapshot c = counters();
    const TransportSnapshot t = transports();
    const RuntimeSnapshot r = runtime_snapshot();

    Json out = Json::object();
    out["schema"] = "tavrin.metrics.v1";
    if (latest) {
        const ResourceSample& s = *latest;
        // nlohmann::json turns a brace list into an object when each element is a pair starting
        // with a string; one entry of another shape would make the whole list an array.
        out["latest"] = {
            {"timestamp", platform::format_rfc3339(s.observed_at)},
            {"cpu_percent", s.cpu_percent ? float_value(*s.cpu_percent) : Json(nullptr)},
            {"rss_bytes", optional_number(s.rss_bytes)},
            {"virtual_memory_bytes", optional_number(s.virtual_memory_bytes)},
            {"swap_bytes", optional_number(s.swap_bytes)},
            {"fd_count", optional_number(s.fd_count)},
            {"thread_count", optional_number(s.thread_count)},
            {"child_process_count", optional_number(s.child_process_count)},
            {"pty_count", s.pty_count},
            {"session_count", s.session_count},
            {"execution_count", s.execution_count},
            {"running_executions", s.running_executions},
            {"waiting_executions", s.waiting_executions},
            {"queue_depth", s.queue_depth},
            {"bytes_read", optional_number(s.bytes_read)},
            {"bytes_written", optional_number(s.bytes_written)},
        };
    } else {
        // The key stays present before the first sample, so readers can rely on finding it.
        out["latest"] = nullptr;
    }
    Json peaks = json::to_value(p);
    // Overrides the value from the field list, so that an infinite peak also comes out as null.
    peaks["peak_cpu_percent"] = float_value(p.peak_cpu_percent.value);
    out["peaks"] = std::move(peaks);
    out["counters"] = json::to_value(c);
    // Added by hand because CounterSnapshot has no such field; it must follow the assignment
    // above, which replaces the whole object.
    out["counters"]["unjournaled_denials"] = unjournaled_denials();
    out["transports"] = json::to_value(t);
    // RuntimeSnapshot has no field list, so a count added to it must also be added here to be
    // reported.
    out["runtime"] = {{"session_count", r.session_count},
                      {"execution_count", r.execution_count},
                      {"pty_count", r.pty_count},
                      {"running_executions", r.running_executions},
                      {"waiting_executions", r.waiting_executions},
                      {"interrupted_executions", r.interrupted_executions},
                      {"completed_executions", r.completed_executions},
                      {"failed_executions", r.failed_executions},
                      {"queue_depth", r.queue_depth},
                      {"checkpoint_count", r.checkpoint_count}};
    out["sample_count"] = sample_count();
    out["average_queue_depth"] = float_value(average_queue_depth());
    out["average_execution_ms"] = float_value(average_execution_ms());
    return out;
}

HealthReport MetricsRegistry::health_report(bool ready) const {
    return HealthReport::from_sample(latest_sample(), findings(), ready);
}

SecurityReport MetricsRegistry::security_report() const { return SecurityReport::from_findings(findings()); }

MonitorSnapshot MetricsRegistry::monitor_snapshot(double throughput_per_sec) const {
    MonitorSnapshot m;
    m.observed_at = platform::now_utc();
    // Before the first sample this block is skipped: the counts stay 0 and the CPU and memory
    // readings stay empty.
    if (auto s = latest_sample()) {
        m.cpu_percent = s->cpu_percent;
        m.rss_bytes = s->rss_bytes;
        m.sessions = s->session_count;
        m.ptys = s->pty_count;
        m.running_executions = s->running_executions;
        m.queue_depth = s->queue_depth;
    }
    m.throughput_per_sec = throughput_per_sec;
    m.retries = retries_.load(std::memory_order_relaxed);
    m.reconnects = reconnects_.load(std::memory_order_relaxed);
    return m;
}

// The finish is the moment of this call, so it belongs right after the run. Counters, peaks and
// telemetry are taken as they stand in the registry, without subtracting what was there before the
// run.
BenchmarkReport MetricsRegistry::build_benchmark_report(const std::string& runtime_version, std::uint64_t duration_ms,
                                                        std::uint64_t task_count, std::uint64_t concurrency) const {
    BenchmarkReport::Inputs in;
    for (const SecurityFinding& f : findings()) in.warnings.push_back(WarningEntry::from(f));
    in.counters = counters();
    in.meta.finished_at = platform::now_utc();
    in.meta.duration_ms = duration_ms;
    const std::int64_t finished_ms = platform::to_unix_millis(in.meta.finished_at);
    // Capped at the signed maximum, since a larger duration would turn negative in the cast and
    // place the start after the finish.
    const auto back = static_cast<std::int64_t>(
        std::min<std::uint64_t>(duration_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The start keeps the finish's sub-millisecond part.
    in.meta.started_at = platform::from_unix_millis(finished_ms - back);
    // Working in milliseconds cuts the finer digits off. A finish at .123456789 with a duration of
    // 100 ms gives .023, and adding 456789 ns makes the start .023456789, exactly 100 ms earlier.
    in.meta.started_at.nanos += in.meta.finished_at.nanos % 1000000;
    in.meta.benchmark_id = "bench_" + platform::uuid_v4();
    in.meta.runtime_version = runtime_version;
    in.meta.git_commit = source_revision();
    in.meta.machine = MachineInfo::capture();
    in.runtime = runtime_snapshot();
    in.peaks = peaks();
    in.transports = transports();
    in.average_execution_ms = average_execution_ms();
    in.average_queue_depth = average_queue_depth();
    in.sample_count = sample_count();
    in.p95_execution_ms = p95_execution_ms();
    in.task_count = task_count;
    in.concurrency = concurrency;
    return BenchmarkReport::build(std::move(in));
}

}  // namespace tavrin::metrics
