#include "runtime/hooks.hpp"

#include <system_error>

#include "platform/digest.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

std::string_view workspace_event_name(WorkspaceEventKind kind) {
    switch (kind) {
        case WorkspaceEventKind::SessionAttached: return "session.attached";
        case WorkspaceEventKind::SessionCompleted: return "session.completed";
        case WorkspaceEventKind::HarnessActivity: return "harness.activity";
        case WorkspaceEventKind::ProcessStarted: return "process.started";
        case WorkspaceEventKind::ProcessExited: return "process.exited";
    }
    return {};
}

std::shared_ptr<WorkspaceHub> WorkspaceHub::open(const fs::path&) { return std::make_shared<WorkspaceHub>(); }

RuntimeResult<std::string> WorkspaceHub::ensure_watched(const fs::path& workspace) {
    const std::string shown = platform::from_utf8_lossy(workspace.native());
    std::error_code ec;
    const auto status = fs::status(workspace, ec);
    if (ec || !fs::exists(status)) return unexpected(RuntimeError::invalid_request("workspace root does not exist: " + shown));
    if (!fs::is_directory(status))
        return unexpected(RuntimeError::invalid_request("workspace root is not a directory: " + shown));
    const fs::path canonical = fs::canonical(workspace, ec);
    if (ec)
        return unexpected(
            RuntimeError::invalid_request("cannot canonicalize workspace root " + shown + ": " + ec.message()));
    return "ws_" + platform::sha256_hex(canonical.native()).substr(0, 16);
}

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

}  // namespace tavrin::runtime
