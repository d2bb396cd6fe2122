// The calls the workspace layer makes into agent coordination. Until the coordination engine
// exists, the hub holds this one, which does nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::workspace {

class WorkspaceStore;

class CoordinationHooks {
public:
    virtual ~CoordinationHooks() = default;
    /// Brings the engine's view of the workspace up to date with the store's events.
    virtual void drain_workspace(WorkspaceStore& store, const std::string& workspace_id) {}
    /// A session's process ended at `sequence` of the workspace.
    virtual void observe_process_exit(const std::string& workspace_id, const std::string& session_id,
                                      std::optional<std::uint32_t> pid, std::optional<std::int32_t> exit_code,
                                      std::uint64_t sequence) {}
    /// A command a session started (with its exit code when it has already ended).
    virtual void observe_command(WorkspaceStore& store, const std::string& workspace_id,
                                 const std::string& session_id, const std::optional<std::string>& harness,
                                 const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& cwd, std::optional<std::uint32_t> pid,
                                 std::optional<std::int32_t> exit_code) {}
};

}  // namespace tavrin::workspace
