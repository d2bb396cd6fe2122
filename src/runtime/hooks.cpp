/*
 * Names the workspace event kinds and implements two hub calls: creating a hub, and turning a
 * workspace path into an id. ensure_watched first refuses a path that is missing or not a
 * directory. The id comes from the canonical path alone, and nothing is stored on the way.
 */
#include "runtime/hooks.hpp"

#include <algorithm>
#include <limits>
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
    // Reached only by a value outside the listed kinds, which gets an empty name.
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
    // Different spellings of one directory share an id, because the canonical path is hashed:
    // "ws_" plus 16 hex digits, 19 characters in all.
    return "ws_" + platform::sha256_hex(canonical.native()).substr(0, 16);
}

}  // namespace tavrin::runtime
