/*
 * Turns reports about sessions, processes and commands into workspace events and coordination
 * updates. A hook that is given a path first calls ensure_watched, which yields the workspace id
 * and offers a new workspace to the watch starter. Process hooks then record in the store before
 * they call the engine, because a drain can only take in events the store already holds. The
 * engine reads them back through StoreView, a thin adapter over the same store. Three mutexes
 * guard separate state: the client bindings, the watch guards, and the watched ids together with
 * the starter.
 */
#include "workspace/hub.hpp"

#include "coordination/engine.hpp"
#include "workspace/store.hpp"

namespace tavrin::workspace {

namespace {

// The engine's four queries, answered by the store.
class StoreView final : public coordination::CoordStore {
public:
    explicit StoreView(WorkspaceStore& store) : store_(store) {}
    StoreResult<std::vector<WorkspaceEvent>> events_since(const std::string& id, std::uint64_t after) override {
        return store_.events_since(id, after);
    }
    StoreResult<std::uint64_t> sequence(const std::string& id) override { return store_.sequence(id); }
    StoreResult<WorkspaceFacts> state(const std::string& id, const WorkspaceLiveFacts& live) override {
        return store_.state(id, live);
    }
    StoreResult<WorkspaceDiff> diff_since(const std::string& id, const DiffSince& since,
                                          const WorkspaceLiveFacts& live) override {
        return store_.diff_since(id, since, live);
    }

private:
    // Not owned. The hub declares store_ ahead of coordination_store_, so the view is destroyed
    // first and the reference stays valid; keep that member order.
    WorkspaceStore& store_;
};

}  // namespace

// The view is built from the member store_, not from the parameter `store`, which has already been
// moved from by then.
WorkspaceHub::WorkspaceHub(std::shared_ptr<WorkspaceStore> store,
                           std::shared_ptr<coordination::CoordinationEngine> engine, bool read_only)
    : store_(std::move(store)),
      coordination_(std::move(engine)),
      coordination_store_(std::make_unique<StoreView>(*store_)),
      read_only_(read_only) {
    // Default starter. A failed start becomes a null guard, so ensure_watched stores nothing and
    // still returns the id.
    starter_ = [](WorkspaceStore& s, const std::string& id) -> WatchGuard {
        auto guard = s.start_watch(id);
        if (!guard) return nullptr;
        // workspace::WatchGuard is the store's own type; the unqualified name here is the hub's
        // shared_ptr<void> alias. The shared pointer remembers the real type, so dropping the last
        // copy still runs its destructor.
        return std::make_shared<workspace::WatchGuard>(std::move(guard).value());
    };
}

// The body runs before any member is destroyed, so the store and the watch guards still exist
// while the snapshots are written.
WorkspaceHub::~WorkspaceHub() { write_snapshots(); }

void WorkspaceHub::write_snapshots() {
    // The result is dropped because the destructor, one of the callers, has nobody to report it
    // to.
    if (!read_only_) (void)store_->write_snapshots();
}

Expected<std::shared_ptr<WorkspaceHub>, std::string> WorkspaceHub::open(const std::filesystem::path& data_dir,
                                                                        bool read_only) {
    auto store = WorkspaceStore::open(data_dir, read_only);
    if (!store) return unexpected("open workspace store: " + store.error().message());
    coordination::CoordinationEngine::Options options;
    options.read_only = read_only;
    auto engine = coordination::CoordinationEngine::open(data_dir, "o200k_base", std::move(options));
    if (!engine) return unexpected("open coordination engine: " + engine.error().message());
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<WorkspaceHub>(
        new WorkspaceHub(std::move(store).value(), std::move(engine).value(), read_only));
}

void WorkspaceHub::drain(const std::string& workspace_id) {
    (void)coordination_->drain_workspace(*coordination_store_, workspace_id);
}

void WorkspaceHub::set_watch_starter(WatchStarter starter) {
    std::lock_guard lk(watched_mu_);
    starter_ = std::move(starter);
}

StoreResult<std::string> WorkspaceHub::ensure_watched(const std::filesystem::path& root) {
    auto id = store_->ensure(root);
    if (!id) return id;
    // Held while the starter runs, so a second caller for the same workspace waits until the first
    // attempt is over. A starter must therefore not call ensure_watched or set_watch_starter on
    // this hub, which would lock the same mutex again. guards_mu_ is taken inside this lock; keep
    // that order.
    std::lock_guard lk(watched_mu_);
    // The id is inserted even when the hub is read-only or has no starter, so a starter installed
    // later is not offered this workspace.
    if (!watched_ids_.insert(*id).second) return id;
    // One attempt per workspace: a watcher that fails to start is not retried.
    if (!read_only_ && starter_) {
        if (WatchGuard guard = starter_(*store_, *id)) {
            std::lock_guard g(guards_mu_);
            watch_guards_.push_back(std::move(guard));
        }
    }
    return id;
}

// Only records events and does not drain; the engine is not called here.
void WorkspaceHub::observe_session_start(const std::filesystem::path& workspace, const std::string& session_id,
                                         const std::optional<std::string>& harness) {
    auto id = ensure_watched(workspace);
    if (!id) return;
    (void)store_->observe_session(*id, WorkspaceEventKind::SessionAttached, session_id, harness);
    if (harness) (void)store_->observe_session(*id, WorkspaceEventKind::HarnessAttached, session_id, harness);
}

// Takes an id instead of a path, so nothing is ensured or watched, and the store's result goes
// back to the caller.
StoreResult<std::uint64_t> WorkspaceHub::observe_session(const std::string& workspace_id, WorkspaceEventKind kind,
                                                         const std::string& session_id,
                                                         const std::optional<std::string>& label) {
    return store_->observe_session(workspace_id, kind, session_id, label);
}

void WorkspaceHub::observe_process(const std::filesystem::path& workspace, WorkspaceEventKind kind,
                                   const std::string& session_id, std::optional<std::uint32_t> pid,
                                   const std::optional<std::string>& harness, std::optional<std::int32_t> exit_code) {
    auto id = ensure_watched(workspace);
    if (!id) return;
    (void)store_->observe_process(*id, kind, session_id, pid, harness);
    if (kind == WorkspaceEventKind::ProcessExited) {
        // Read after the exit event was recorded, so the number normally covers it; events from
        // other threads may push it higher. If the sequence cannot be read, 0 is passed instead.
        auto seq = store_->sequence(*id);
        (void)coordination_->observe_process_exit_and_drain(*coordination_store_, *id, session_id, pid, exit_code,
                                                            seq ? *seq : 0);
        // The engine call above drains as well, so falling through would drain a second time.
        // exit_code is used on this path alone.
        return;
    }
    drain(*id);
}

void WorkspaceHub::observe_process_start(const std::filesystem::path& workspace, const std::string& session_id,
                                         std::uint32_t pid, const std::string& program,
                                         const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                         const std::optional<std::string>& harness) {
    auto id = ensure_watched(workspace);
    if (!id) return;
    (void)store_->observe_process(*id, WorkspaceEventKind::ProcessStarted, session_id, pid, std::nullopt);
    // An empty cwd is passed on as no directory rather than as an empty string.
    std::optional<std::string> dir;
    if (!cwd.empty()) dir = cwd.string();
    // The command's own drain takes in the process event: one save for both.
    (void)coordination_->observe_command(*coordination_store_, *id, session_id, harness, program, args, dir, pid,
                                         std::nullopt);
}

// Records no process event in the store; the command goes to the engine only. An absent exit_code
// means the command has not been reported as ended.
void WorkspaceHub::observe_command(const std::filesystem::path& workspace, const std::string& session_id,
                                   const std::string& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd, std::optional<std::uint32_t> pid,
                                   const std::optional<std::string>& harness, std::optional<std::int32_t> exit_code) {
    auto id = ensure_watched(workspace);
    if (!id) return;
    std::optional<std::string> dir;
    if (!cwd.empty()) dir = cwd.string();
    (void)coordination_->observe_command(*coordination_store_, *id, session_id, harness, program, args, dir, pid,
                                         exit_code);
}

void WorkspaceHub::bind_client(const std::string& client_id, const std::string& workspace_id) {
    std::lock_guard lk(bindings_mu_);
    // Creates the client's set on first use. Binding the same pair again changes nothing, since it
    // is a set.
    client_bindings_[client_id].insert(workspace_id);
}

bool WorkspaceHub::is_bound(const std::string& client_id, const std::string& workspace_id) const {
    std::lock_guard lk(bindings_mu_);
    // Uses find so that asking about an unknown client answers false without adding an empty entry
    // for it.
    auto it = client_bindings_.find(client_id);
    return it != client_bindings_.end() && it->second.count(workspace_id) != 0;
}

}  // namespace tavrin::workspace
