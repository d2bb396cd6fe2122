// Session authorization: decisions, the gate with its audit event, effective permissions.
#include "runtime/authorization.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "metrics/registry.hpp"
#include "protocol/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

using protocol::AuthorizationDecision;
using protocol::AuthorizationReason;
using protocol::AuthorizationSubject;
using protocol::SessionAction;

namespace {

// Called with the session's lock held. The stored grants are as current as the grants directory
// (the store re-reads it whenever it changed): a grant the expiry sweep or a revocation wrote
// counts at once, and a stored copy wins over the one in memory.
SessionAuthorizationContext build_context(RuntimeState& st, const SessionRecord& session,
                                          const std::vector<protocol::SessionGrant>* stored_grants = nullptr) {
    // Keyed by grant id, so a grant found both in memory and in the store is counted once, and the
    // context lists grants in id order whichever source they came from.
    std::map<std::string, protocol::SessionGrant> grants;
    {
        // The inner scope releases the grants lock before the store is read. It is taken while the
        // session's lock is held, so code that takes both must keep that order.
        auto in_memory = st.grants.lock();
        for (const auto& [id, g] : *in_memory)
            if (g.session_id == session.session_id()) grants.insert_or_assign(id, g);
    }
    // Overwrites by id: if a grant is active in memory but revoked in the store, the revoked copy
    // remains. A grant known only in memory stays as it is.
    auto merge = [&](const std::vector<protocol::SessionGrant>& stored) {
        for (const auto& g : stored)
            if (g.session_id == session.session_id()) grants.insert_or_assign(g.grant_id, g);
    };
    // A caller that already has the list passes it and spares a read of the store; an empty list
    // still counts as given. If the read fails, the decision rests on the grants in memory.
    if (stored_grants) {
        merge(*stored_grants);
    } else if (auto stored = st.store.stored_grants()) {
        merge(**stored);
    }

    SessionAuthorizationContext ctx;
    ctx.session_id = session.session_id();
    ctx.owner_client_id = session.owner_client_id;
    ctx.shared = session.visibility == protocol::SessionVisibility::Shared;
    ctx.grant_revision = session.grant_revision;
    ctx.grants.reserve(grants.size());
    for (auto& [id, g] : grants) {
        // The highest revision among the session and its grants: a session at 3 with grants at 5
        // and 4 reports 5. Grants of any state count, revoked or expired ones included.
        ctx.grant_revision = std::max(ctx.grant_revision, g.revision);
        ctx.grants.push_back(std::move(g));
    }
    return ctx;
}

AuthorizationSubject subject_of(const InProcessRuntime& rt, const std::string& client_id) {
    return AuthorizationSubject{client_id, rt.client_instance_id_of(client_id)};
}

}  // namespace

// Keeps no state and reads the clock on each call, so a grant's expiry is judged at the moment of
// the decision, not when the context was built.
AuthorizationDecision DefaultSessionAuthorizer::authorize(const AuthorizationSubject& subject, SessionAction action,
                                                          const SessionAuthorizationContext& context) const {
    return protocol::authorize(subject, action, context.owner_client_id, context.shared, context.grants,
                               platform::now_utc());
}

// An owner gets the full set without a look at the grants; anyone else gets the union of what
// applies to them. Nothing is refused here: `session_permissions` checks that the subject may read
// the session before it calls this.
protocol::SessionPermissionsView effective_permissions_for(const SessionAuthorizer& authorizer,
                                                           const AuthorizationSubject& subject,
                                                           const SessionAuthorizationContext& context) {
    const AuthorizationDecision decision = authorizer.authorize(subject, SessionAction::ReadMetadata, context);
    protocol::SessionPermissionsView view;
    view.session_id = context.session_id;
    view.grant_revision = context.grant_revision;
    if (decision.allowed && decision.reason_code == AuthorizationReason::Owner) {
        view.is_owner = true;
        view.permissions = protocol::PermissionSet::all();
        return view;
    }
    // Read once, so that every grant in the loop is judged against the same instant.
    const platform::Timestamp now = platform::now_utc();
    for (const auto& g : context.grants) {
        if (!protocol::principal_matches(g.granted_to, subject.client_id, subject.instance_id)) continue;
        if (protocol::grant_state(g, now) != protocol::GrantState::Active) continue;
        // Permissions add up across grants: one that allows reading and another that allows input
        // together give both. A grant that is inactive or made to someone else is skipped and
        // takes nothing away.
        view.permissions |= g.permissions;
    }
    if (decision.allowed) view.permissions |= decision.effective_permissions;
    return view;
}

// A session the client may not see yields an error without its id or the action, the same one
// `session_permissions` gives for an id that does not exist. The caller therefore cannot learn
// from the error that the session is there.
RuntimeError authorization_denied_error(const std::string& session_id, SessionAction action,
                                        const AuthorizationDecision& decision) {
    if (decision.reason_code == AuthorizationReason::SessionNotFoundOrNotVisible)
        return RuntimeError::session_not_found_or_not_visible();
    return RuntimeError::authorization_denied("authorization_denied",
                                              std::string(protocol::audit_text(decision.reason_code)),
                                              std::string(protocol::audit_text(action)), session_id);
}

// The caller must hold the session's lock and have checked the client already. Nothing is audited
// here, so a caller that needs a trail must see to it.
AuthorizationDecision InProcessRuntime::authorize_loaded_session(
    const std::string& client_id, const SessionRecord& session, SessionAction action,
    const std::vector<protocol::SessionGrant>* stored_grants) {
    const AuthorizationSubject subject = subject_of(*this, client_id);
    const SessionAuthorizationContext context = build_context(*state_, session, stored_grants);
    return DefaultSessionAuthorizer().authorize(subject, action, context);
}

// An unknown client is an error, but an unknown session comes back as a decision, so
// `assert_action` handles it on the same path as a refusal. The lock ends with the return: the
// session may change before the caller acts, so state that matters must be checked again under the
// lock.
RuntimeResult<AuthorizationDecision> InProcessRuntime::authorize_session(const std::string& client_id,
                                                                         const std::string& session_id,
                                                                         SessionAction action) {
    if (auto ok = require_client(client_id); !ok) return unexpected(std::move(ok).error());
    auto slot = state_->find_session(session_id);
    if (!slot) return AuthorizationDecision::session_not_found();
    std::lock_guard lk(slot->mu);
    return authorize_loaded_session(client_id, slot->record, action);
}

// Takes the session's lock itself, so it must not be called with that lock held. A session that no
// longer exists has no journal to write to, and the call does nothing.
void InProcessRuntime::audit_authorization(const std::string& client_id, const std::string& session_id,
                                           SessionAction action, const AuthorizationDecision& decision, bool hold) {
    auto slot = state_->find_session(session_id);
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    // Order matters: `admit` is asked only about denials in sessions without a worker, so allowed
    // actions and worker-backed sessions never use up its allowance. A denial it turns away is
    // counted in the metrics instead of journaled. The steady clock keeps changes of the wall
    // clock out of the limit.
    if (!decision.allowed && !slot->record.worker_backed &&
        !slot->denial_audits.admit(client_id, protocol::audit_text(action), std::chrono::steady_clock::now())) {
        metrics().count_unjournaled_denial();
        return;
    }
    auto payload =
        protocol::authorization_payload(client_id, session_id, protocol::audit_text(action), decision.allowed,
                                        protocol::audit_text(decision.reason_code), decision.matched_grant_id);
    const auto kind = protocol::authorization_event_kind(decision.allowed);
    if (hold)
        hold_event(slot->record, kind, std::nullopt, std::move(payload));
    else
        push_event(slot->record, kind, std::nullopt, std::move(payload));
}

RuntimeResult<void> InProcessRuntime::assert_action(const std::string& client_id, const std::string& session_id,
                                                    SessionAction action, bool hold_audit) {
    auto decision = authorize_session(client_id, session_id, action);
    if (!decision) return unexpected(std::move(decision).error());
    // Depends on the order of `SessionAction`: values declared before `Attach` pass without an
    // event, so the place of a new action in the enum decides whether its use is audited.
    if (decision->allowed) {
        // Looking at a session is not audited; acting on it is.
        if (action >= SessionAction::Attach) audit_authorization(client_id, session_id, action, *decision, hold_audit);
        return {};
    }
    // Denials are audited whatever the action, reads included. `hold_audit` is not passed on, so
    // it affects allowed actions only.
    audit_authorization(client_id, session_id, action, *decision);
    return unexpected(authorization_denied_error(session_id, action, *decision));
}

RuntimeResult<protocol::SessionPermissionsView> InProcessRuntime::session_permissions(const std::string& client_id,
                                                                                      const std::string& session_id) {
    if (auto ok = require_client(client_id); !ok) return unexpected(std::move(ok).error());
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
    std::lock_guard lk(slot->mu);
    const AuthorizationSubject subject = subject_of(*this, client_id);
    // One context, built under the session's lock, serves both the check and the view, so the
    // permissions reported rest on the same grants that let the client in.
    const SessionAuthorizationContext context = build_context(*state_, slot->record);
    const DefaultSessionAuthorizer authorizer;
    const AuthorizationDecision decision = authorizer.authorize(subject, SessionAction::ReadMetadata, context);
    if (!decision.allowed)
        return unexpected(authorization_denied_error(session_id, SessionAction::ReadMetadata, decision));
    return effective_permissions_for(authorizer, subject, context);
}

}  // namespace tavrin::runtime
