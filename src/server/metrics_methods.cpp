/*
 * Answers questions about the running daemon from the runtime's metrics registry. The gauges are
 * refreshed before the registry is read, except for the security report, and the result is
 * returned as JSON. Only the benchmark answer reads parameters and can return an error envelope.
 */
#include "server/metrics_methods.hpp"

#include <algorithm>

#include "metrics/registry.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::server {

using Json = nlohmann::json;

namespace {

std::uint64_t lenient_count(const Json& params, const char* name) {
    if (!params.is_object()) return 0;
    auto it = params.find(name);
    if (it == params.end()) return 0;
    // The JSON parser stores non-negative integers as unsigned, but values built in code may be
    // signed, hence the two tests. 7 gives 7; -3, 2.0 and "7" give 0.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

}  // namespace

void note_unix_connection(runtime::InProcessRuntime* rt) {
    if (rt != nullptr) rt->metrics().count_unix_connection();
}

ServiceResult<Json> metrics_answer(runtime::InProcessRuntime& rt) {
    rt.refresh_metrics_gauges();
    return rt.metrics().metrics_json();
}

ServiceResult<Json> health_answer(runtime::InProcessRuntime& rt) {
    rt.refresh_metrics_gauges();
    return json::to_value(rt.metrics().health_report(rt.is_ready()));
}

ServiceResult<Json> monitor_answer(runtime::InProcessRuntime& rt) {
    rt.refresh_metrics_gauges();
    const metrics::MetricsRegistry& m = rt.metrics();
    // The floor of 1 avoids a division by zero: 3 completed of 4 started gives 0.75, and 0 of 0
    // gives 0.
    const double throughput =
        static_cast<double>(m.tasks_completed()) / static_cast<double>(std::max<std::uint64_t>(m.tasks_started(), 1));
    return json::to_value(m.monitor_snapshot(throughput));
}

ServiceResult<Json> security_report_answer(runtime::InProcessRuntime& rt) {
    return json::to_value(rt.metrics().security_report());
}

ServiceResult<Json> benchmark_snapshot_answer(runtime::InProcessRuntime& rt, const RequestContext& ctx,
                                              const Json& params) {
    const std::uint64_t duration_ms = lenient_count(params, "duration_ms");
    const std::int64_t now_ms = platform::to_unix_millis(platform::now_utc());
    // The negative test comes first because the cast would turn such a clock value into a huge
    // bound. A duration equal to now_ms passes, as it reaches exactly the epoch.
    if (now_ms < 0 || duration_ms > static_cast<std::uint64_t>(now_ms))
        return unexpected(invalid_request_error("duration_ms out of range", ctx.correlation_id));
    rt.refresh_metrics_gauges();
    const metrics::BenchmarkReport report = rt.metrics().build_benchmark_report(
        rt.runtime_version(), duration_ms, lenient_count(params, "task_count"), lenient_count(params, "concurrency"));
    return json::to_value(report);
}

}  // namespace tavrin::server
