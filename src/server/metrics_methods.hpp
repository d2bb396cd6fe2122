// The daemon's answers about itself: metrics, health, monitor snapshot, security report and
// benchmark snapshot, built from the runtime's metrics registry.
#pragma once
#include <nlohmann/json.hpp>

#include "server/context.hpp"
#include "server/errors.hpp"

namespace tavrin::runtime {
class InProcessRuntime;
}

namespace tavrin::server {

/// Counts one accepted Unix-socket connection (nothing without a runtime).
void note_unix_connection(runtime::InProcessRuntime* rt);

/// `metrics` and `runtime/metrics`: the registry's metrics object, gauges refreshed first.
ServiceResult<nlohmann::json> metrics_answer(runtime::InProcessRuntime& rt);
/// `runtime/health`: the health report with the runtime's readiness.
ServiceResult<nlohmann::json> health_answer(runtime::InProcessRuntime& rt);
/// `runtime/monitor`: a fresh monitor snapshot; throughput is completed over started tasks.
ServiceResult<nlohmann::json> monitor_answer(runtime::InProcessRuntime& rt);
/// `runtime/security-report`: the report of the registry's current findings.
ServiceResult<nlohmann::json> security_report_answer(runtime::InProcessRuntime& rt);
/// `runtime/benchmark-snapshot`: `duration_ms`, `task_count` and `concurrency` each a
/// non-negative integer, else 0; a duration reaching before the Unix epoch is refused.
/// Runs git: never call it on a thread that serves sockets.
ServiceResult<nlohmann::json> benchmark_snapshot_answer(runtime::InProcessRuntime& rt, const RequestContext& ctx,
                                                        const nlohmann::json& params);

}  // namespace tavrin::server
