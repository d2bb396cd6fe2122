// The narrow interfaces through which the runtime tells its neighbours what happened: the
// workspace layer (session and process notices, workspace/hub.hpp) and the metrics registry
// (counters, runtime counts, samples; metrics/registry.hpp).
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

#include "metrics/registry.hpp"
#include "platform/time.hpp"
#include "runtime/error.hpp"
#include "workspace/hub.hpp"

namespace tavrin::runtime {

// The workspace layer: its hub and the kinds of workspace event the runtime reports.
using workspace::WorkspaceEventKind;
using workspace::WorkspaceHub;

// The metrics registry and its records live in src/metrics; the runtime names them here.
using RuntimeCounts = metrics::RuntimeSnapshot;
using HostSampler = metrics::ProcessStats;
using MetricsSample = metrics::ResourceSample;
using metrics::ExecutionTelemetry;
using metrics::MetricsRegistry;

}  // namespace tavrin::runtime
