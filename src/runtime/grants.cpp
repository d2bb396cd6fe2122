// Access grants: granting, revoking and listing them.
#include "protocol/grants.hpp"

#include "platform/ids.hpp"
#include "platform/saturating.hpp"
#include "protocol/events.hpp"
#include "protocol/idempotency.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

using protocol::SessionGrant;

namespace {

// The outcome of an idempotency look-up: a stored grant to answer with, or go on.
RuntimeResult<std::optional<SessionGrant>> check_stored_grant(const RuntimeStore& store, const std::string& scope,
                                                              const std::string& key, const std::string& hash) {
    // The caller sees three outcomes: an error that ends its request, a stored grant to return as
    // it is, or an empty optional that means the work is still to be done.
    auto check = store.check_idempotency(key, scope, hash);
    if (!check) return unexpected(RuntimeError::from_durable(check.error()));
    switch (check->kind) {
        case durable::IdempotencyCheck::Kind::Conflict:
            return unexpected(RuntimeError::idempotency_conflict(scope, key));
        case durable::IdempotencyCheck::Kind::Stored:
            // A stored result that does not read back as a grant is ignored.
            if (auto stored = json::decode<SessionGrant>(check->result)) return std::optional<SessionGrant>(*stored);
            break;
        case durable::IdempotencyCheck::Kind::None:
            break;
    }
    return std::optional<SessionGrant>();
}

// Turns the set into the text names that the grant-created event carries.
std::vector<std::string> permission_names(const protocol::PermissionSet& set) {
    std::vector<std::string> names;
    for (auto p : set.items()) names.emplace_back(json::enum_name(p));
    return names;
}

// A new or changed grant: its file, the session record, the in-memory map and the answer kept
// for its idempotency key, in that order; the first failure is the caller's answer.
RuntimeResult<void> commit_grant(InProcessRuntime& runtime, const SessionGrant& grant, const std::string& scope,
                                 const std::string& idempotency_key, const std::string& hash) {
    RuntimeState& st = runtime.state();
    // Saving the file first means that a failed write leaves the in-memory map as it was. Later
    // failures do not undo the steps before them.
    if (auto saved = st.store.save_grant(grant); !saved) return unexpected(RuntimeError::from_durable(saved.error()));
    if (auto ok = runtime.persist_session_snapshot(grant.session_id); !ok) return unexpected(std::move(ok).error());
    // Serves both callers: a new grant is added, and a revoked one replaces its entry with the
    // copy that carries revoked_at and the new revision.
    st.grants.lock()->insert_or_assign(grant.grant_id, grant);
    auto value = json::try_to_value(grant);
    if (!value) return unexpected(RuntimeError::json(value.error().message));
    // Saved last, so an answer is stored only when the earlier steps succeeded. A retry with the
    // same key after an earlier failure finds no answer from that attempt and does the work again.
    if (auto saved = st.store.save_idempotency_with_hash(scope, idempotency_key, hash, *value); !saved)
        return unexpected(RuntimeError::from_durable(saved.error()));
    return {};
}

}  // namespace

// The Grant right is checked before the look-up of a stored answer, so a repeated request needs it
// too.
RuntimeResult<SessionGrant> InProcessRuntime::grant_session_access(const protocol::GrantSessionAccessRequest& request) {
    RuntimeState& st = *state_;
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::Grant); !ok)
        return unexpected(std::move(ok).error());

    const std::string scope = protocol::grant_scope(request.client_id);
    const std::string hash = protocol::grant_idempotency_hash(request);
    // The reservation lives until this method returns, past commit_grant. A second request with
    // the same key and hash therefore waits and then finds the stored answer; if the look-up came
    // before the reservation, both could find nothing and each create a grant.
    auto reserved = st.idempotency_gate.reserve(scope, request.idempotency_key, hash);
    if (!reserved) return unexpected(RuntimeError::idempotency_conflict(scope, request.idempotency_key));
    auto stored = check_stored_grant(st.store, scope, request.idempotency_key, hash);
    if (!stored) return unexpected(std::move(stored).error());
    // A repeat returns here, before the revision is raised, so it takes no new number and pushes
    // no second event.
    if (*stored) return std::move(**stored);

    // Checked before the session is touched, so a refused permission set uses up no revision.
    auto permissions = protocol::granted_permissions(request);
    if (!permissions) return unexpected(RuntimeError::invalid_request(permissions.error().message));

    SessionGrant grant;
    {
        auto slot = st.find_session(request.session_id);
        if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
        std::lock_guard lk(slot->mu);
        // Grants and revokes of a session draw on one counter: at 4, a new grant takes 5, and
        // revoking it next makes its revision 6. Raising and reading it under one lock keeps
        // concurrent requests from picking up each other's value.
        slot->record.grant_revision = platform::sat_add(slot->record.grant_revision, 1);
        grant.revision = slot->record.grant_revision;
        grant.lane_id = slot->record.view.lane_id;
    }
    grant.grant_id = platform::new_id("grant_");
    grant.session_id = request.session_id;
    grant.granted_to = request.principal;
    grant.permissions = *permissions;
    grant.issued_by = request.client_id;
    grant.created_at = platform::now_utc();
    grant.expires_at = request.expires_at;

    if (auto ok = commit_grant(*this, grant, scope, request.idempotency_key, hash); !ok)
        return unexpected(std::move(ok).error());

    // The event follows the commit, so it does not announce a grant that failed to be stored. If
    // the session is no longer found, the event is skipped and the grant is still returned.
    if (auto slot = st.find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        push_event(
            slot->record, protocol::EventKind::AccessGrantCreated, std::nullopt,
            protocol::access_grant_created_payload(grant.grant_id, grant.issued_by, json::to_value(grant.granted_to),
                                                   permission_names(grant.permissions), grant.revision));
    }
    return grant;
}

// Revoking keeps the grant and stamps it with revoked_at and a new revision. Key reservation and
// stored answers work as in grant_session_access.
RuntimeResult<SessionGrant> InProcessRuntime::revoke_session_access(
    const protocol::RevokeSessionAccessRequest& request) {
    RuntimeState& st = *state_;
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::Revoke); !ok)
        return unexpected(std::move(ok).error());

    const std::string scope = protocol::revoke_scope(request.client_id);
    const std::string hash = protocol::revoke_idempotency_hash(request);
    auto reserved = st.idempotency_gate.reserve(scope, request.idempotency_key, hash);
    if (!reserved) return unexpected(RuntimeError::idempotency_conflict(scope, request.idempotency_key));
    auto stored = check_stored_grant(st.store, scope, request.idempotency_key, hash);
    if (!stored) return unexpected(std::move(stored).error());
    if (*stored) return std::move(**stored);

    SessionGrant grant;
    {
        auto grants = st.grants.lock();
        if (auto it = grants->find(request.grant_id); it != grants->end()) {
            grant = it->second;
        } else {
            // A grant absent from the map is looked for in the store; a failed load and a missing
            // grant give the same answer. One loaded here enters the map only through
            // commit_grant.
            auto loaded = st.store.load_grant(request.grant_id);
            if (!loaded || !loaded->has_value()) return unexpected(RuntimeError::unknown_grant(request.grant_id));
            grant = std::move(**loaded);
        }
    }
    // The Revoke right was checked for the session named in the request. Without this comparison,
    // that right would reach grants of other sessions by their id.
    if (grant.session_id != request.session_id)
        return unexpected(RuntimeError::authorization_denied("authorization_denied", "grant_wrong_session", "revoke",
                                                             request.session_id));

    {
        auto slot = st.find_session(request.session_id);
        if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
        std::lock_guard lk(slot->mu);
        slot->record.grant_revision = platform::sat_add(slot->record.grant_revision, 1);
        // Only the local copy changes here; the map keeps the unrevoked entry until commit_grant
        // replaces it.
        grant.revision = slot->record.grant_revision;
    }
    grant.revoked_at = platform::now_utc();

    if (auto ok = commit_grant(*this, grant, scope, request.idempotency_key, hash); !ok)
        return unexpected(std::move(ok).error());

    if (auto slot = st.find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        push_event(slot->record, protocol::EventKind::AccessGrantRevoked, std::nullopt,
                   protocol::access_grant_revoked_payload(grant.grant_id, request.client_id, grant.revision));
    }
    return grant;
}

// Reads the in-memory map and compares session ids only, so revoked and expired grants are listed
// as well. A session without grants gives an empty list.
RuntimeResult<std::vector<SessionGrant>> InProcessRuntime::list_session_grants(const std::string& client_id,
                                                                               const std::string& session_id) {
    if (auto ok = assert_action(client_id, session_id, protocol::SessionAction::Grant); !ok)
        return unexpected(std::move(ok).error());
    std::vector<SessionGrant> out;
    auto grants = state_->grants.lock();
    for (const auto& [id, g] : *grants)
        if (g.session_id == session_id) out.push_back(g);
    return out;
}

}  // namespace tavrin::runtime
