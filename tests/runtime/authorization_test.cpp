// Session authorization, its audit events, and access grants.
#include "runtime/authorization.hpp"

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;
using protocol::SessionAction;
using protocol::SessionPermission;

// Each test starts with two registered clients and one session that belongs to owner, with no
// grants yet. Only other has a named instance id, which the instance grant test depends on.
class Authorization : public RuntimeTest {
protected:
    void SetUp() override {
        // Has to come first, since the lines after it use rt and workspace from the base class.
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
        other = register_client(*rt, "other", "inst-other");
        session = make_session(*rt, owner, workspace);
    }

    // What the service layer does for events/replay.
    RuntimeResult<std::vector<protocol::TavrinEvent>> read_as(const std::string& client) {
        // replay_events receives a session and a cursor but no client, so it cannot judge the
        // caller. The right to read must therefore be checked before it.
        if (auto ok = rt->assert_action(client, session, SessionAction::ReadEvents); !ok)
            return unexpected(std::move(ok).error());
        return rt->replay_events(session, 0);
    }

    // Issues a grant on the fixture's session and hands it back. The key is an idempotency key, so
    // each new grant in a test needs its own. A refusal is recorded with EXPECT, because ASSERT
    // cannot be used in a function that returns a value; the caller then goes on with an empty
    // grant.
    protocol::SessionGrant grant(const std::string& by, protocol::ClientPrincipal to,
                                 std::optional<protocol::SessionRole> role,
                                 std::optional<protocol::PermissionSet> permissions, const std::string& key) {
        protocol::GrantSessionAccessRequest r{by, session, std::move(to), role, permissions, std::nullopt, key};
        auto g = rt->grant_session_access(r);
        EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
        return g ? *g : protocol::SessionGrant{};
    }

    std::string owner;
    std::string other;
    std::string session;
};

TEST_F(Authorization, StrangerIsRefusedAndTheOwnerSeesTheAttempt) {
    auto refused = read_as(other);
    ASSERT_FALSE(refused.has_value());
    // A stranger gets the same kind of error as for a session that does not exist, so the answer
    // does not reveal that this one does.
    EXPECT_EQ(refused.error().kind, RuntimeError::Kind::SessionNotFoundOrNotVisible);

    auto events = rt->replay_events(session, 0);
    // The refusal is appended to the session's own stream, where the owner reads it as the last
    // event.
    ASSERT_EQ(events->back().kind, EventKind::UnauthorizedOperationAttempted);
    const auto& p = events->back().payload;
    EXPECT_EQ(p["actor_client_id"], other);
    // Actions and reasons appear in events as lower-cased variant names without separators, so
    // ReadEvents becomes readevents.
    EXPECT_EQ(p["action"], "readevents");
    EXPECT_EQ(p["reason_code"], "sessionnotfoundornotvisible");
    EXPECT_EQ(p["allowed"], false);
    // No grant matched the stranger, so there is none to name.
    EXPECT_TRUE(p["grant_id"].is_null());
    // Stamped with the owner, whoever caused it.
    EXPECT_EQ(events->back().client_id, owner);

    // The owner's reads are not audited; a stranger's write on the same session is refused
    // as missing permission, since it is no mere look.
    const auto before = events->size();
    ASSERT_TRUE(read_as(owner).has_value());
    EXPECT_EQ(rt->replay_events(session, 0)->size(), before);
    auto write = rt->assert_action(other, session, SessionAction::WriteInput);
    EXPECT_EQ(write.error().reason, "missingpermission");
}

TEST_F(Authorization, ReaderGrantReadsButCannotCloseAndRevocationIsNamed) {
    // The grant's life is followed through its revisions: creation gives 1 and revocation gives 2,
    // and the session reports the latest of them.
    const auto g =
        grant(owner, protocol::ClientPrincipal::client_id(other), protocol::SessionRole::Reader, std::nullopt, "g1");
    EXPECT_EQ(g.revision, 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(g.grant_id.rfind("grant_", 0), 0u);
    ASSERT_TRUE(read_as(other).has_value());
    // Reader covers reading but not closing. Since the grantee may see the session, the refusal
    // names the missing permission instead of claiming that the session is not found.
    auto close = rt->close_session(other, session);
    ASSERT_FALSE(close.has_value());
    EXPECT_EQ(close.error().kind, RuntimeError::Kind::AuthorizationDenied);
    EXPECT_EQ(close.error().reason, "missingpermission");
    EXPECT_EQ(close.error().action, "close");
    EXPECT_EQ(close.error().code, "authorization_denied");

    auto revoked = rt->revoke_session_access({owner, session, g.grant_id, "r1"});
    ASSERT_TRUE(revoked.has_value());
    EXPECT_EQ(revoked->revision, 2u);
    EXPECT_TRUE(revoked->revoked_at.has_value());
    EXPECT_EQ(rt->session_permissions(owner, session)->grant_revision, 2u);

    // The revoked grant is still on record, so the former reader is told grantrevoked. A client
    // that never had a grant gets the not-visible error instead.
    auto after = read_as(other);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, RuntimeError::Kind::AuthorizationDenied);
    EXPECT_EQ(after.error().reason, "grantrevoked");

    const auto kinds = kinds_of(*rt, session);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::AccessGrantCreated), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::AccessGrantRevoked), 1);
    // Listed with the revoked ones, and the revision survives a restart.
    EXPECT_EQ(rt->list_session_grants(owner, session)->size(), 1u);
    // From here the answers must come from what was stored. The owner's client id is used again
    // without a new registration.
    restart();
    EXPECT_EQ(rt->session_permissions(owner, session)->grant_revision, 2u);
    EXPECT_EQ(rt->list_session_grants(owner, session)->front().revision, 2u);
}

// authorize_session is a question, so an unknown session yields a decision with allowed false, not
// an error. An unknown client is still an error, and session_permissions fails for an unknown
// session because it has no permissions to report.
TEST_F(Authorization, CanAnswersForUnknownSessionsWithoutFailing) {
    auto d = rt->authorize_session(owner, "sess_missing", SessionAction::Discover);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->allowed);
    EXPECT_EQ(d->reason_code, protocol::AuthorizationReason::SessionNotFoundOrNotVisible);
    EXPECT_TRUE(d->effective_permissions.empty());
    EXPECT_EQ(rt->authorize_session("cli_ghost", session, SessionAction::Discover).error().kind,
              RuntimeError::Kind::UnknownClient);
    EXPECT_EQ(rt->session_permissions(owner, "sess_missing").error().kind,
              RuntimeError::Kind::SessionNotFoundOrNotVisible);
}

TEST_F(Authorization, GrantsToInstanceIdsAndGrantsOnlyOnDisk) {
    // Given without a role, so the explicit set is all the grantee receives. It matches because
    // other was registered with the instance id inst-other.
    grant(owner, protocol::ClientPrincipal::client_instance_id("inst-other"), std::nullopt,
          protocol::PermissionSet{SessionPermission::Discover, SessionPermission::WriteInput}, "g-inst");
    EXPECT_TRUE(rt->assert_action(other, session, SessionAction::WriteInput).has_value());
    // Discover in the granted set makes the session appear in the grantee's list.
    ASSERT_EQ(rt->list_sessions(other).size(), 1u);
    // Registered without naming an instance id, so the grant to inst-other must not reach this
    // client.
    const std::string anonymous = register_client(*rt, "anon");
    EXPECT_FALSE(rt->authorize_session(anonymous, session, SessionAction::Discover)->allowed);

    // A grant written to the store by someone else counts at the next check.
    protocol::SessionGrant stored;
    stored.grant_id = "grant_zz-disk";
    stored.session_id = session;
    stored.granted_to = protocol::ClientPrincipal::client_id(anonymous);
    stored.permissions = protocol::PermissionSet{SessionPermission::ReadMetadata};
    stored.issued_by = owner;
    // A number well away from the 1 of the grant made above, so that a reported 9 can come only
    // from the stored record.
    stored.revision = 9;
    // Writes straight to the store, past grant_session_access, so the runtime has to notice the
    // new file by itself.
    ASSERT_TRUE(rt->store().raw().save_grant(stored).has_value());
    auto d = rt->authorize_session(anonymous, session, SessionAction::ReadMetadata);
    EXPECT_TRUE(d->allowed);
    EXPECT_EQ(d->matched_grant_id, "grant_zz-disk");
    EXPECT_EQ(rt->session_permissions(anonymous, session)->grant_revision, 9u);
}

// The stored grants are listed once and kept while the grants directory is unchanged; a grant
// file replaced behind the runtime's back still counts at the next check, either way.
TEST_F(Authorization, KeptGrantListingFollowsTheDirectory) {
    const auto g = grant(owner, protocol::ClientPrincipal::client_id(other), protocol::SessionRole::Reader,
                         std::nullopt, "g-kept");
    // A listing made in the same clock tick as a change could miss a second change with an equal
    // time stamp. The wait rules that out, and the read then takes a listing that may be kept. A
    // failed ASSERT in here leaves only the lambda, not the test.
    auto settle = [&] {
        // Past the clock tick that stamped the last change, so that the listing is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_TRUE(read_as(other).has_value());
    };
    settle();
    // This read can use the kept listing, so the store changes below are made against a filled
    // cache.
    ASSERT_TRUE(read_as(other).has_value());

    // Same grant id, so saving it replaces the existing grant instead of adding a second one.
    protocol::SessionGrant revoked = g;
    revoked.revoked_at = platform::now_utc();
    ASSERT_TRUE(rt->store().raw().save_grant(revoked).has_value());
    auto refused = rt->authorize_session(other, session, SessionAction::ReadEvents);
    EXPECT_FALSE(refused->allowed);
    EXPECT_EQ(refused->reason_code, protocol::AuthorizationReason::GrantRevoked);

    // Putting the unrevoked grant back restores access: the stored state decides, and the earlier
    // revocation is not remembered.
    ASSERT_TRUE(rt->store().raw().save_grant(g).has_value());
    EXPECT_TRUE(rt->authorize_session(other, session, SessionAction::ReadEvents)->allowed);
    ASSERT_TRUE(rt->revoke_session_access({owner, session, g.grant_id, "r-kept"}).has_value());
    EXPECT_EQ(rt->authorize_session(other, session, SessionAction::ReadEvents)->reason_code,
              protocol::AuthorizationReason::GrantRevoked);
}

TEST_F(Authorization, GrantRequestsAreCheckedAndIdempotent) {
    // The permission set is present but empty, and there is no role. An empty set counts as no
    // permissions, so the request is refused.
    protocol::GrantSessionAccessRequest bare{
        owner,        session, protocol::ClientPrincipal::client_id(other), std::nullopt, protocol::PermissionSet{},
        std::nullopt, "g-bare"};
    auto refused = rt->grant_session_access(bare);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RuntimeError::Kind::InvalidRequest);
    EXPECT_EQ(refused.error().text, "grant requires role or permissions");

    // Role and explicit permissions add up: AttachReadOnly comes from Reader and Terminate from
    // the set.
    const auto g = grant(owner, protocol::ClientPrincipal::client_id(other), protocol::SessionRole::Reader,
                         protocol::PermissionSet{SessionPermission::Terminate}, "g2");
    EXPECT_EQ(g.revision, 1u);  // the refused request consumed no revision
    EXPECT_TRUE(g.permissions.contains(SessionPermission::AttachReadOnly));
    EXPECT_TRUE(g.permissions.contains(SessionPermission::Terminate));

    // Matches the request that the helper sent under key g2 field by field, so it counts as a
    // repeat and returns the first grant.
    protocol::GrantSessionAccessRequest same{owner,
                                             session,
                                             protocol::ClientPrincipal::client_id(other),
                                             protocol::SessionRole::Reader,
                                             protocol::PermissionSet{SessionPermission::Terminate},
                                             std::nullopt,
                                             "g2"};
    EXPECT_EQ(rt->grant_session_access(same)->grant_id, g.grant_id);
    // The same key with different content is a conflict, not a new grant or a change to the old
    // one. The count below stays at 1.
    same.role = protocol::SessionRole::Controller;
    EXPECT_EQ(rt->grant_session_access(same).error().kind, RuntimeError::Kind::IdempotencyConflict);
    EXPECT_EQ(rt->list_session_grants(owner, session)->size(), 1u);

    // Without manage_grants the grantee cannot grant further.
    protocol::GrantSessionAccessRequest onward{other,
                                               session,
                                               protocol::ClientPrincipal::client_id(other),
                                               protocol::SessionRole::Controller,
                                               std::nullopt,
                                               std::nullopt,
                                               "g3"};
    EXPECT_EQ(rt->grant_session_access(onward).error().reason, "missingpermission");

    // A grant is revoked only through its own session.
    const std::string second = make_session(*rt, owner, workspace);
    auto wrong = rt->revoke_session_access({owner, second, g.grant_id, "r-wrong"});
    EXPECT_EQ(wrong.error().reason, "grant_wrong_session");
    EXPECT_EQ(rt->revoke_session_access({owner, session, "grant_none", "r-none"}).error().kind,
              RuntimeError::Kind::UnknownGrant);
}

TEST_F(Authorization, WorkerBackedSessionsKeepNoAuthorizationEvents) {
    {
        // Sets the flag directly in the live record under the slot's lock. The enclosing block
        // frees the lock before the runtime is called again, since a call that locks the same slot
        // would otherwise hang.
        auto slot = rt->state().find_session(session);
        std::lock_guard lk(slot->mu);
        slot->record.worker_backed = true;
    }
    // The cursor would move with any appended event. It must stay put for the allowed write and
    // also for the refused one, which on an ordinary session leaves an audit event.
    const auto before = rt->get_session(owner, session)->event_cursor;
    EXPECT_TRUE(rt->assert_action(owner, session, SessionAction::WriteInput).has_value());
    EXPECT_FALSE(rt->assert_action(other, session, SessionAction::WriteInput).has_value());
    EXPECT_EQ(rt->get_session(owner, session)->event_cursor, before);
}

}  // namespace
}  // namespace tavrin::runtime::testing
