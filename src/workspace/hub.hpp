// WorkspaceHub: the runtime's workspace layer. It owns the workspace store and the
// coordination engine, remembers which client opened which workspace, and is where the runtime
// reports sessions, processes and commands. Every workspace it touches is ensured (created on
// first use) and offered to the watch starter once; the hooks never report failures, and
// neither do the engine's drains they run.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "workspace/errors.hpp"

namespace tavrin::coordination {
class CoordinationEngine;
class CoordStore;
}  // namespace tavrin::coordination

namespace tavrin::workspace {

class WorkspaceStore;

class WorkspaceHub {
public:
    /// What keeps a started watcher alive; dropped with the hub.
    using WatchGuard = std::shared_ptr<void>;
    /// Starts watching one workspace; null when it could not be started.
    using WatchStarter = std::function<WatchGuard(WorkspaceStore&, const std::string& workspace_id)>;

    /// Opens the store of `data_dir` (see WorkspaceStore::open), then the coordination engine
    /// over the same directory. A read-only hub writes nothing and starts no watcher. Fails
    /// with "open workspace store: ..." or "open coordination engine: ...".
    static Expected<std::shared_ptr<WorkspaceHub>, std::string> open(const std::filesystem::path& data_dir,
                                                                     bool read_only);

    WorkspaceHub(const WorkspaceHub&) = delete;
    WorkspaceHub& operator=(const WorkspaceHub&) = delete;
    ~WorkspaceHub();

    WorkspaceStore& store() const { return *store_; }
    coordination::CoordinationEngine& coordination() const { return *coordination_; }
    /// The store as the engine reads it.
    coordination::CoordStore& coordination_store() const { return *coordination_store_; }
    /// Brings the engine up to date with the workspace's events; a failure is discarded.
    void drain(const std::string& workspace_id);
    /// Writes every workspace's snapshot that is behind its log (see
    /// WorkspaceStore::write_snapshots): when the daemon stops, and when the hub goes.
    void write_snapshots();
    /// Installs the watcher; workspaces already watched are not offered again.
    void set_watch_starter(WatchStarter starter);

    /// Opens or creates the workspace of `root` and starts its watcher the first time; its id.
    StoreResult<std::string> ensure_watched(const std::filesystem::path& root);

    /// A new session in `workspace`: session.attached, and harness.attached when it names one.
    void observe_session_start(const std::filesystem::path& workspace, const std::string& session_id,
                               const std::optional<std::string>& harness);
    /// A session event of a known workspace (session.completed, harness.activity).
    StoreResult<std::uint64_t> observe_session(const std::string& workspace_id, WorkspaceEventKind kind,
                                               const std::string& session_id, const std::optional<std::string>& label);
    /// A process of a session started or exited in `workspace`; an exit with its exit code when
    /// it has one.
    void observe_process(const std::filesystem::path& workspace, WorkspaceEventKind kind, const std::string& session_id,
                         std::optional<std::uint32_t> pid, const std::optional<std::string>& harness,
                         std::optional<std::int32_t> exit_code = std::nullopt);
    /// observe_process of a process.started without a harness, then observe_command of the
    /// command it runs (`harness` is the command's), with one drain and one save of the
    /// coordination files between them.
    void observe_process_start(const std::filesystem::path& workspace, const std::string& session_id, std::uint32_t pid,
                               const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, const std::optional<std::string>& harness);
    /// A command a session started (with its exit code when it has already ended), for the
    /// coordination engine.
    void observe_command(const std::filesystem::path& workspace, const std::string& session_id,
                         const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, std::optional<std::uint32_t> pid,
                         const std::optional<std::string>& harness,
                         std::optional<std::int32_t> exit_code = std::nullopt);

    /// Records that `client_id` opened the workspace; bindings are never removed.
    void bind_client(const std::string& client_id, const std::string& workspace_id);
    bool is_bound(const std::string& client_id, const std::string& workspace_id) const;

private:
    WorkspaceHub(std::shared_ptr<WorkspaceStore> store, std::shared_ptr<coordination::CoordinationEngine> engine,
                 bool read_only);

    std::shared_ptr<WorkspaceStore> store_;
    std::shared_ptr<coordination::CoordinationEngine> coordination_;
    std::unique_ptr<coordination::CoordStore> coordination_store_;
    bool read_only_;
    mutable std::mutex bindings_mu_;
    std::map<std::string, std::set<std::string>> client_bindings_;
    std::mutex guards_mu_;
    std::vector<WatchGuard> watch_guards_;
    std::mutex watched_mu_;
    std::set<std::string> watched_ids_;
    WatchStarter starter_;
};

}  // namespace tavrin::workspace
