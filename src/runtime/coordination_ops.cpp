// The runtime's agent coordination operations: the access rule, then one engine call through
// the hub, the engine's error turned into the runtime's. Also the start-up pass that sets
// aside unreadable coordination files and asks each workspace's status once.
#include "coordination/engine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/workspace_errors.hpp"
#include "workspace/records.hpp"
#include "workspace/store.hpp"

namespace tavrin::runtime {

namespace {

using coordination::CoordError;

// Decides which kind of runtime error a client sees for each engine error. Faults in the request
// become invalid_request, disk and JSON trouble becomes durable, and a breach of isolation becomes
// a denial.
RuntimeError from_coord_error(const CoordError& e) {
    switch (e.kind) {
        case CoordError::Kind::Workspace:
            // A workspace store error travels inside the engine's error and is translated by the
            // store's own rules, not by those here.
            return from_store_error(e.store);
        case CoordError::Kind::UnknownHandoff:
        case CoordError::Kind::UnknownWarning:
        case CoordError::Kind::UnknownCapsule:
        case CoordError::Kind::InvalidSync:
        case CoordError::Kind::CapsuleOwnership:
        case CoordError::Kind::UnsupportedTokenizer:
        case CoordError::Kind::Tokenizer:
            // The variant's own text (for an unknown id, the id), without the engine's wording.
            return RuntimeError::invalid_request(e.text);
        // The sizes go into the message so that the client can raise its limits. A result of 900
        // bytes and 210 tokens against a limit of 800 bytes reads "budget_too_small bytes=900
        // tokens=210 max_bytes=Some(800) max_tokens=None", followed by the tokenizer.
        case CoordError::Kind::BudgetTooSmall: {
            auto limit = [](const std::optional<std::uint64_t>& v) {
                return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
            };
            return RuntimeError::invalid_request("budget_too_small bytes=" + std::to_string(e.actual_bytes) +
                                                 " tokens=" + std::to_string(e.actual_tokens) +
                                                 " max_bytes=" + limit(e.max_bytes) +
                                                 " max_tokens=" + limit(e.max_tokens) + " tokenizer=" + e.tokenizer);
        }
        case CoordError::Kind::Isolation:
            // Fixed words only: the engine's own text is not passed on to the client.
            return RuntimeError::authorization_denied("workspace_isolation", "workspace isolation", "coordination.read",
                                                      "");
        // These keep the engine's full message, unlike the request errors above, which carry only
        // the variant's text.
        case CoordError::Kind::Io:
        case CoordError::Kind::Json:
            return RuntimeError::durable(e.message());
    }
    // Takes whatever the switch did not return for, and gives the function a result on every path.
    return RuntimeError::other(e.message());
}

// Carries an engine result over to the runtime's result type. It takes the result by value so that
// a large capsule or packet can be moved out instead of copied.
template <class T>
RuntimeResult<T> converted(coordination::CoordResult<T> r) {
    if (!r) return unexpected(from_coord_error(r.error()));
    return std::move(r).value();
}

}  // namespace

// Records how far a session says it has seen, as a sequence number and perhaps a checkpoint. The
// harness is looked up from the session id and is not something the caller supplies.
RuntimeResult<coordination::AgentKnownState> InProcessRuntime::agent_sync(
    const std::string& client_id, const std::string& workspace_id, const std::string& session_id,
    std::uint64_t sequence, const std::optional<std::string>& checkpoint_id) {
    // Access is settled before the hub is touched, here and in each client operation below. The
    // refusal is already a runtime error, so it is returned without conversion.
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    WorkspaceHub& hub = *state_->workspace;
    return converted(hub.coordination().agent_sync(hub.coordination_store(), workspace_id, session_id,
                                                   session_harness(session_id), sequence, checkpoint_id, std::nullopt));
}

// The engine's answer is returned without converted(), so the access check is the only step here
// that turns into an error.
RuntimeResult<coordination::AgentKnownState> InProcessRuntime::agent_state(const std::string& client_id,
                                                                           const std::string& workspace_id,
                                                                           const std::string& session_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return state_->workspace->coordination().agent_state(workspace_id, session_id, session_harness(session_id));
}

RuntimeResult<workspace::WorkspaceDiff> InProcessRuntime::agent_diff_pending(const std::string& client_id,
                                                                             const std::string& workspace_id,
                                                                             const std::string& session_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    // Live facts are gathered after the access check, so a refused client causes no such work, and
    // before the engine call, which gets them as a finished value.
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    return converted(hub.coordination().diff_pending(hub.coordination_store(), workspace_id, session_id, live));
}

// Makes the same engine call as the start-up pass, but behind the access check and with errors
// reported to the client.
RuntimeResult<coordination::CoordinationStatus> InProcessRuntime::coordination_status(const std::string& client_id,
                                                                                      const std::string& workspace_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    return converted(hub.coordination().status(hub.coordination_store(), workspace_id, live));
}

// The workspace id goes along with the warning id, so the engine is asked about a warning within
// the workspace that was checked. An UnknownWarning error comes back as invalid_request.
RuntimeResult<coordination::CoordinationWarning> InProcessRuntime::coordination_acknowledge(
    const std::string& client_id, const std::string& workspace_id, const std::string& warning_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return converted(state_->workspace->coordination().acknowledge(workspace_id, warning_id));
}

// The request is taken by value and moved into the engine, so it must not be read after the call.
// Limits that are too small come back as the budget_too_small message built in from_coord_error.
RuntimeResult<coordination::ContextCapsule> InProcessRuntime::context_create(const std::string& client_id,
                                                                             const std::string& workspace_id,
                                                                             coordination::CapsuleRequest request) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    return converted(
        hub.coordination().create_capsule(hub.coordination_store(), workspace_id, live, std::move(request)));
}

// Takes the same inputs as context_create but asks the engine for a SyncPrepareResult. Its request
// is moved away in the same manner.
RuntimeResult<coordination::SyncPrepareResult> InProcessRuntime::agent_sync_prepare(
    const std::string& client_id, const std::string& workspace_id, coordination::CapsuleRequest request) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    return converted(hub.coordination().sync_prepare(hub.coordination_store(), workspace_id, live, std::move(request)));
}

// Fetches by id and needs neither live facts nor the coordination store. An UnknownCapsule error
// reaches the client as invalid_request.
RuntimeResult<coordination::ContextCapsule> InProcessRuntime::context_get(const std::string& client_id,
                                                                          const std::string& workspace_id,
                                                                          const std::string& capsule_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return converted(state_->workspace->coordination().get_capsule(workspace_id, capsule_id));
}

// Having no capsule is an ordinary answer: the call succeeds and holds an empty optional. Callers
// have to test the result first and the optional inside it second.
RuntimeResult<std::optional<coordination::ContextCapsule>> InProcessRuntime::context_latest(
    const std::string& client_id, const std::string& workspace_id, const std::optional<std::string>& session_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return state_->workspace->coordination().latest_capsule(workspace_id, session_id);
}

// Needs the coordination store, unlike the acknowledgement of a warning, and names the session
// that acknowledges. A CapsuleOwnership error from the engine is reported as invalid_request, not
// as a denial.
RuntimeResult<coordination::AcknowledgedCapsule> InProcessRuntime::context_acknowledge(const std::string& client_id,
                                                                                       const std::string& workspace_id,
                                                                                       const std::string& capsule_id,
                                                                                       const std::string& session_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    WorkspaceHub& hub = *state_->workspace;
    return converted(
        hub.coordination().acknowledge_capsule(hub.coordination_store(), workspace_id, capsule_id, session_id));
}

// The starting point may be a number or a string; it is passed on unopened, so telling the two
// apart is left to the engine. Either session may be absent, and no check is made here that the
// named ones exist.
RuntimeResult<coordination::HandoffPacket> InProcessRuntime::handoff_create(
    const std::string& client_id, const std::string& workspace_id,
    const std::variant<std::uint64_t, std::string>& since, const std::optional<std::string>& source_session,
    const std::optional<std::string>& destination_session) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    const workspace::WorkspaceLiveFacts live = workspace_live_facts(workspace_id);
    WorkspaceHub& hub = *state_->workspace;
    return converted(hub.coordination().create_handoff(hub.coordination_store(), workspace_id, since, live,
                                                       source_session, destination_session));
}

// Looks the packet up under the workspace whose access was just checked, so the handoff id is not
// used on its own.
RuntimeResult<coordination::HandoffPacket> InProcessRuntime::handoff_get(const std::string& client_id,
                                                                         const std::string& workspace_id,
                                                                         const std::string& handoff_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return converted(state_->workspace->coordination().get_handoff(workspace_id, handoff_id));
}

// As with context_latest, no handoff yet is a success with an empty optional, while a refused
// client gets an error.
RuntimeResult<std::optional<coordination::HandoffPacket>> InProcessRuntime::handoff_latest(
    const std::string& client_id, const std::string& workspace_id) {
    if (auto ok = require_workspace_access(client_id, workspace_id); !ok) return unexpected(ok.error());
    return state_->workspace->coordination().latest_handoff(workspace_id);
}

// Runs for the daemon itself, so there is no client and no access check. Unreadable files are set
// aside first, before any workspace's status is asked.
std::vector<std::string> InProcessRuntime::start_coordination_layer() {
    WorkspaceHub& hub = *state_->workspace;
    std::vector<std::string> notices = hub.coordination().set_aside_unreadable();
    // The ids come from the workspace store, so a workspace known there is asked even if it has no
    // coordination data yet.
    for (const std::string& id : hub.store().known_ids()) {
        // Gathered afresh for each workspace. The status that follows is dropped, errors included,
        // so one failing workspace does not keep the rest from being asked.
        const workspace::WorkspaceLiveFacts live = workspace_live_facts(id);
        (void)hub.coordination().status(hub.coordination_store(), id, live);
    }
    // Holds only what setting files aside reported; a failed status call adds no notice.
    return notices;
}

}  // namespace tavrin::runtime
