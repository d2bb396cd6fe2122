// The narrow interfaces through which the runtime tells its neighbours what happened: the
// workspace layer (session and process notices) and the metrics registry (counters, runtime
// counts, samples). The workspace hooks here are the simplest real ones and record nothing.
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

namespace tavrin::runtime {

/// The workspace events the runtime reports.
enum class WorkspaceEventKind { SessionAttached, SessionCompleted, HarnessActivity, ProcessStarted, ProcessExited };

/// "session.attached", "session.completed", "harness.activity", "process.started", "process.exited".
std::string_view workspace_event_name(WorkspaceEventKind kind);

/// The runtime's view of the workspace layer. Every notice is best effort: the runtime ignores
/// failures, so the hooks never throw.
class WorkspaceHub {
public:
    virtual ~WorkspaceHub() = default;

    /// The hub of a data directory; opening cannot fail.
    static std::shared_ptr<WorkspaceHub> open(const std::filesystem::path& data_dir);

    /// Makes sure the workspace is known and watched; its id, or the reason it cannot be.
    /// The id is "ws_" and the first 8 bytes of the SHA-256 of the canonical root, in hex.
    virtual RuntimeResult<std::string> ensure_watched(const std::filesystem::path& workspace);

    /// A new session in `workspace`; `harness` is its display name when it gave one.
    virtual void observe_session_start(const std::filesystem::path& workspace, std::string_view session_id,
                                       const std::optional<std::string>& harness) {}

    /// A session event of a known workspace (session.completed, harness.activity).
    virtual RuntimeResult<void> observe_session(std::string_view workspace_id, WorkspaceEventKind kind,
                                                std::string_view session_id,
                                                const std::optional<std::string>& label) {
        return {};
    }

    /// A process of a session started or exited in `workspace`.
    virtual void observe_process(const std::filesystem::path& workspace, WorkspaceEventKind kind,
                                 std::string_view session_id, std::optional<std::uint32_t> pid,
                                 const std::optional<std::string>& harness) {}

    /// A command a session started, for the coordination engine.
    virtual void observe_command(const std::filesystem::path& workspace, std::string_view session_id,
                                 std::string_view program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, std::optional<std::uint32_t> pid,
                                 const std::optional<std::string>& harness) {}
};

// The metrics registry and its records live in src/metrics; the runtime names them here.
using RuntimeCounts = metrics::RuntimeSnapshot;
using HostSampler = metrics::ProcessStats;
using MetricsSample = metrics::ResourceSample;
using metrics::ExecutionTelemetry;
using metrics::MetricsRegistry;

}  // namespace tavrin::runtime
