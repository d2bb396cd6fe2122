// The runtime's workspace layer: live rows of a workspace from the runtime's own sessions, the
// access rule, the workspace operations the transports reach, and the start-up pass.
//
// Locks: runtime maps are taken one at a time (one session's mutex, then executions),
// and none is held while the store or the hub is called.
#include <algorithm>
#include <set>

#include "platform/utf8.hpp"
#include "protocol/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/workspace_errors.hpp"
#include "workspace/identity.hpp"
#include "workspace/paths.hpp"
#include "workspace/records.hpp"
#include "workspace/store.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using workspace::StoreError;

// The switch has no default case. The return after it is reached only by a kind without a case of
// its own, which then becomes a generic `other` error with the store's message.
RuntimeError from_store_error(const StoreError& e) {
    switch (e.kind) {
        case StoreError::Kind::Identity:
        case StoreError::Kind::Path:
        case StoreError::Kind::UnknownWorkspace:
            return RuntimeError::invalid_request(e.message());
        case StoreError::Kind::UnknownCheckpoint:
            return RuntimeError::unknown_checkpoint(e.text);
        case StoreError::Kind::Isolation:
            return RuntimeError::authorization_denied("workspace_isolation", "workspace isolation", "workspace.read",
                                                      "");
        case StoreError::Kind::Io:
        case StoreError::Kind::Json: {
            // The store's `permanent` flag is copied on separately because durable() is given only
            // the message. Without it, a caller could not tell an error that retrying will not
            // cure.
            RuntimeError r = RuntimeError::durable(e.message());
            r.not_retryable = e.permanent;
            return r;
        }
    }
    return RuntimeError::other(e.message());
}

RuntimeResult<void> check_workspace_root(const fs::path& root) {
    // Only whether an id can be computed matters here; the id itself is dropped. The identity
    // error is first wrapped as a StoreError so that it goes through the same mapping as a failure
    // inside the store.
    if (auto identity = workspace::workspace_id_for(root); !identity)
        return unexpected(from_store_error(StoreError::of(identity.error())));
    return {};
}

namespace {

// Takes the result by value so that its value can be moved out rather than copied. A void result
// has no value to move, hence the separate overload below.
template <class T>
RuntimeResult<T> converted(workspace::StoreResult<T> r) {
    if (!r) return unexpected(from_store_error(r.error()));
    return std::move(r).value();
}

RuntimeResult<void> converted(workspace::StoreResult<void> r) {
    if (!r) return unexpected(from_store_error(r.error()));
    return {};
}

// What the live rows need of one session, copied under its lock.
struct SessionSnapshot {
    std::string session_id;
    std::string owner;
    fs::path workspace;
    std::optional<std::string> display_name;
    protocol::SessionState state = protocol::SessionState::Ready;
    protocol::TerminalMode mode = protocol::TerminalMode::Auto;
    platform::Timestamp created_at;
    std::optional<platform::Timestamp> last_seen_at;
};

// Each slot's mutex is held only while that session is copied, so the list is not a picture of one
// instant: an early session may change before the last is read. The copies own their data, which
// lets callers go on to the store without a session lock.
std::vector<SessionSnapshot> snapshot_sessions(RuntimeState& st) {
    std::vector<SessionSnapshot> out;
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        const SessionRecord& r = slot->record;
        out.push_back(SessionSnapshot{r.session_id(), r.owner_client_id, r.view.workspace, r.view.display_name,
                                      r.view.state, r.terminal.mode, r.view.created_at, r.view.last_seen_at});
    }
    return out;
}

}  // namespace

// Joins sessions to the workspace by path and executions to those sessions by id. A workspace
// whose root the store cannot give yields empty facts, not an error. Access is not checked here;
// workspace_state and workspace_diff_since do that before calling.
workspace::WorkspaceLiveFacts InProcessRuntime::workspace_live_facts(const std::string& workspace_id) {
    workspace::WorkspaceLiveFacts facts;
    auto root = state_->workspace->store().canonical_root(workspace_id);
    if (!root) return facts;
    const platform::Timestamp now = platform::now_utc();

    std::vector<SessionSnapshot> matching;
    for (SessionSnapshot& s : snapshot_sessions(*state_)) {
        auto canonical = workspace::canonical_path(s.workspace);
        // Two paths that lie under each other are the same directory, so this is an equality test.
        // With root /w, a session in /w/sub is under the root, but the root is not under it, and
        // the session is left out. A path that cannot be made canonical is skipped too.
        if (!canonical || !workspace::is_under(*root, *canonical) || !workspace::is_under(*canonical, *root)) continue;
        matching.push_back(std::move(s));
    }

    // A process runs while its execution does: a terminal session keeps its worker's entry
    // after the run has ended.
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> running;
    {
        // The ids are collected before the executions lock is taken, and the enclosing braces
        // release that lock before the facts are built.
        std::set<std::string> sessions;
        for (const SessionSnapshot& s : matching) sessions.insert(s.session_id);
        auto executions = state_->executions.lock();
        for (const auto& [id, e] : *executions) {
            if (protocol::is_final(e.state()) || sessions.count(e.session_id()) == 0) continue;
            std::optional<std::uint32_t> pid = e.pid;
            // The pid in the recorded process identity wins over the plain pid field when both are
            // present.
            if (e.process_identity) pid = e.process_identity->pid;
            if (pid) running.emplace_back(e.session_id(), pid);  // none yet: still starting
        }
    }

    for (const SessionSnapshot& s : matching) {
        // A session with no last-seen time is dated by its creation, so every fact has a time.
        const platform::Timestamp last = s.last_seen_at.value_or(s.created_at);
        facts.sessions.push_back(workspace::SessionFact{s.session_id, s.display_name,
                                                        std::string(json::enum_name(s.mode)),
                                                        std::string(json::enum_name(s.state)), last});
        if (s.display_name) {
            // Any last-seen time counts as connected, whatever the state. Without one, only Ready
            // and Running do.
            const bool connected = s.last_seen_at.has_value() || s.state == protocol::SessionState::Ready ||
                                   s.state == protocol::SessionState::Running;
            facts.harnesses.push_back(workspace::HarnessFact{*s.display_name, s.session_id, connected, last});
        }
        // Adds one fact per live execution, so a session with two of them running is listed with
        // two processes.
        for (const auto& [session_id, pid] : running) {
            if (session_id != s.session_id) continue;
            facts.processes.push_back(workspace::ProcessFact{
                s.session_id, pid, "running", platform::from_utf8_lossy(s.workspace.native()), now, std::nullopt});
        }
    }
    return facts;
}

// Watches the roots the store knows together with those of the runtime's sessions, then brings
// each known workspace up to date. Failures to watch or reconcile are dropped, so one bad
// workspace does not keep the others from starting.
void InProcessRuntime::start_workspace_layer() {
    WorkspaceHub& hub = *state_->workspace;
    workspace::WorkspaceStore& store = hub.store();
    store.set_aside_unreadable();
    std::vector<fs::path> roots;
    for (const std::string& id : store.known_ids())
        if (auto root = store.canonical_root(id)) roots.push_back(*root);
    for (const SessionSnapshot& s : snapshot_sessions(*state_)) roots.push_back(s.workspace);
    // std::unique removes only neighbouring duplicates, so the sort has to come first: /w, /x, /w
    // becomes /w, /w, /x and then /w, /x. Session paths are compared as stored, so two spellings
    // of one directory both stay.
    std::stable_sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (const fs::path& root : roots) {
        std::error_code ec;
        // The error_code overload reports a missing or unreadable root as false instead of
        // throwing, and that root is skipped.
        if (fs::is_directory(root, ec)) (void)hub.ensure_watched(root);
    }
    // The ids are read afresh, not reused from above, so that any the watching loop added to the
    // store are covered as well.
    for (const std::string& id : store.known_ids()) {
        (void)store.reconcile(id);
        hub.drain(id);
    }
}

RuntimeResult<void> InProcessRuntime::require_workspace_access(const std::string& client_id,
                                                               const std::string& workspace_id) {
    if (auto known = require_client(client_id); !known) return known;
    // A malformed id names no workspace, and is never joined into a path.
    if (!workspace::is_workspace_id(workspace_id))
        return unexpected(from_store_error(StoreError::unknown_workspace(workspace_id)));
    // workspace_open binds the client, which then passes here without having a session in the
    // workspace.
    if (state_->workspace->is_bound(client_id, workspace_id)) return {};
    // For an unbound client the store decides, from the directories of that client's own sessions.
    // The list may be empty.
    std::vector<std::string> candidates;
    for (const SessionSnapshot& s : snapshot_sessions(*state_))
        if (s.owner == client_id) candidates.push_back(s.workspace.native());
    return converted(state_->workspace->store().authorize(workspace_id, candidates));
}

// An id wins over a path, which is then ignored, and is returned as given;
// require_workspace_access is what tests it. A path is put under watch as a side effect of finding
// its id.
RuntimeResult<std::string> InProcessRuntime::resolve_workspace_id(const std::optional<std::string>& workspace_id,
                                                                  const std::optional<fs::path>& workspace) {
    if (workspace_id) return *workspace_id;
    if (workspace) return converted(state_->workspace->ensure_watched(*workspace));
    return unexpected(RuntimeError::invalid_request("workspace or workspace_id required"));
}

RuntimeResult<std::string> InProcessRuntime::workspace_open(const std::string& client_id, const fs::path& root) {
    if (auto known = require_client(client_id); !known) return unexpected(known.error());
    auto id = converted(state_->workspace->ensure_watched(root));
    if (!id) return id;
    // What a partial watch misses is found on disk instead.
    if (state_->workspace->store().partly_watched(*id)) (void)state_->workspace->store().reconcile(*id);
    // Binding comes last, so a root that cannot be watched leaves the client unbound.
    state_->workspace->bind_client(client_id, *id);
    return id;
}

RuntimeResult<workspace::WorkspaceFacts> InProcessRuntime::workspace_state(const std::string& client_id,
                                                                           const std::string& workspace_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    // The hub is drained before the store answers, so that changes it still holds are counted. The
    // live facts are gathered earlier, and no runtime lock is held by now.
    hub.drain(workspace_id);
    return converted(hub.store().state(workspace_id, live));
}

RuntimeResult<workspace::WorkspaceCheckpoint> InProcessRuntime::workspace_checkpoint(const std::string& client_id,
                                                                                     const std::string& workspace_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return converted(state_->workspace->store().checkpoint(workspace_id));
}

// Keeps the order of workspace_state: access, live facts, drain, then the store. `since` is passed
// on as it came, number or string, and the store resolves it.
RuntimeResult<workspace::WorkspaceDiff> InProcessRuntime::workspace_diff_since(
    const std::string& client_id, const std::string& workspace_id,
    const std::variant<std::uint64_t, std::string>& since) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    hub.drain(workspace_id);
    return converted(hub.store().diff_since(workspace_id, since, live));
}

// Takes no client id, so unlike the operations above it applies no access rule; that is left to
// the caller. The same holds for workspace_canonical_root.
RuntimeResult<std::uint64_t> InProcessRuntime::workspace_sequence(const std::string& workspace_id) {
    return converted(state_->workspace->store().sequence(workspace_id));
}

RuntimeResult<fs::path> InProcessRuntime::workspace_canonical_root(const std::string& workspace_id) {
    return converted(state_->workspace->store().canonical_root(workspace_id));
}

}  // namespace tavrin::runtime
