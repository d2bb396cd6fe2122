/*
 * Covers access grants for sessions, from their JSON forms to the decision they lead to. A role
 * stands for a fixed permission set, granted_permissions joins it with explicitly listed
 * permissions, and a SessionGrant carries the resulting set for one principal. authorize then maps
 * an action to its required permission and weighs ownership, matching grants, expiry and
 * revocation. JSON is read along two paths, directly from text or through a parsed value, and
 * their errors differ: text errors carry a line and column, and duplicate keys are detected only
 * there.
 */
#include "protocol/grants.hpp"

#include "protocol/decode_support.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;
using tavrin::platform::Timestamp;
using P = SessionPermission;

using namespace tavrin::protocol::decode_support::outcome;

namespace {

// Reads straight from text, so messages keep their line and column. Success returns the marker
// "<ok>", which makes an unexpected success show up as a plain string mismatch. T cannot be
// deduced and must be named by the caller.
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::read_text<T>(text);
    return r ? std::string("<ok>") : r.error().message;
}

// Turns a set into its JSON array, so a single string comparison checks both the members and their
// order.
std::string names(const PermissionSet& s) { return json::to_compact(s); }

// ----------------------------------------------------------------------------------------
// Roles, actions, permission sets

TEST(Roles, PermissionTables) {
    EXPECT_EQ(names(role_permissions(SessionRole::Reader)),
              R"(["discover","read_metadata","read_events","attach_read_only"])");
    EXPECT_EQ(names(role_permissions(SessionRole::Controller)),
              R"(["discover","read_metadata","read_events","attach_read_only","write_input","resize","interrupt",)"
              R"("create_checkpoint","resume"])");
    // Terminate, Close and ManageGrants belong to neither role, so a grant can carry them only
    // through its explicit permission list.
    for (auto role : {SessionRole::Reader, SessionRole::Controller}) {
        for (auto p : {P::Terminate, P::Close, P::ManageGrants}) EXPECT_FALSE(role_permissions(role).contains(p));
    }
    // The controller's nine permissions plus the three excluded above make up these twelve.
    EXPECT_EQ(PermissionSet::all().size(), 12u);
}

TEST(Roles, ActionsRequireOnePermission) {
    // Lists thirteen actions against twelve permissions: Grant and Revoke both need ManageGrants.
    // Attach asks only for AttachReadOnly, which a reader has.
    const std::pair<SessionAction, SessionPermission> table[] = {
        {SessionAction::Discover, P::Discover},     {SessionAction::ReadMetadata, P::ReadMetadata},
        {SessionAction::ReadEvents, P::ReadEvents}, {SessionAction::Attach, P::AttachReadOnly},
        {SessionAction::WriteInput, P::WriteInput}, {SessionAction::Resize, P::Resize},
        {SessionAction::Interrupt, P::Interrupt},   {SessionAction::Terminate, P::Terminate},
        {SessionAction::Close, P::Close},           {SessionAction::CreateCheckpoint, P::CreateCheckpoint},
        {SessionAction::Resume, P::Resume},         {SessionAction::Grant, P::ManageGrants},
        {SessionAction::Revoke, P::ManageGrants},
    };
    for (const auto& [action, perm] : table) EXPECT_EQ(required_permission(action), perm) << json::enum_name(action);
    // Audit text is the enumerator name in lower case with no separators, so it differs from the
    // JSON name create_checkpoint.
    EXPECT_EQ(audit_text(SessionAction::CreateCheckpoint), "createcheckpoint");
    EXPECT_EQ(audit_text(AuthorizationReason::SessionNotFoundOrNotVisible), "sessionnotfoundornotvisible");
    EXPECT_EQ(decode_error<SessionAction>(R"("delete")"),
              "unknown variant `delete`, expected one of `discover`, `read_metadata`, `read_events`, `attach`, "
              "`write_input`, `resize`, `interrupt`, `terminate`, `close`, `create_checkpoint`, `resume`, `grant`, "
              "`revoke`");
}

TEST(PermissionSets, ReadAnyOrderWrittenInDeclarationOrder) {
    // The repeated "resize" collapses, giving a size of 2, and "discover" is written first
    // whatever the input order was.
    auto s = json::read_text<PermissionSet>(R"(["resize", "discover", "resize"])");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 2u);
    EXPECT_EQ(names(*s), R"(["discover","resize"])");
    EXPECT_EQ(json::to_value(*s), nlohmann::json({"discover", "resize"}));
    EXPECT_EQ(names(PermissionSet{}), "[]");
    // Names are case-sensitive. Column 11 is the closing quote of "Discover": the bracket is
    // column 1 and the string fills columns 2 to 11.
    EXPECT_EQ(text_error<PermissionSet>(R"(["Discover"])"),
              "unknown variant `Discover`, expected one of `discover`, `read_metadata`, `read_events`, "
              "`attach_read_only`, `write_input`, `resize`, `interrupt`, `terminate`, `close`, `create_checkpoint`, "
              "`resume`, `manage_grants` at line 1 column 11");
    // A bare string is not taken as a set of one.
    EXPECT_EQ(decode_error<PermissionSet>(R"("discover")"), "invalid type: string \"discover\", expected a sequence");
}

TEST(GrantedSet, RoleJoinedWithPermissions) {
    // Discover is already part of the reader role, so joining adds Close alone: four role
    // permissions become five.
    auto reader_plus = granted_permissions(SessionRole::Reader, PermissionSet{P::Close, P::Discover});
    ASSERT_TRUE(reader_plus);
    EXPECT_EQ(names(*reader_plus), R"(["discover","read_metadata","read_events","attach_read_only","close"])");

    auto controller = granted_permissions(SessionRole::Controller, std::nullopt);
    ASSERT_TRUE(controller);
    EXPECT_EQ(*controller, role_permissions(SessionRole::Controller));

    // Without a role, an absent list and an empty list are refused alike, so a grant that permits
    // nothing cannot come out of this function.
    for (const auto& perms : {std::optional<PermissionSet>{}, std::optional<PermissionSet>{PermissionSet{}}}) {
        auto none = granted_permissions(std::nullopt, perms);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "grant requires role or permissions");
    }

    auto req = decode_ok<GrantSessionAccessRequest>(
        R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},)"
        R"("role":"reader","permissions":["close","discover"],"idempotency_key":"k"})");
    // The overload that takes a whole request must give the same union as the call with separate
    // arguments above.
    auto from_request = granted_permissions(req);
    ASSERT_TRUE(from_request);
    EXPECT_EQ(names(*from_request), R"(["discover","read_metadata","read_events","attach_read_only","close"])");
    // A null role with an empty list still decodes; the refusal comes later, from
    // granted_permissions.
    auto empty = decode_ok<GrantSessionAccessRequest>(
        R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},)"
        R"("role":null,"permissions":[],"idempotency_key":"k"})");
    EXPECT_FALSE(granted_permissions(empty));
}

// ----------------------------------------------------------------------------------------
// ClientPrincipal

TEST(ClientPrincipal, ReadsInEitherOrder) {
    // All four spellings mean the same principal. The third places an unknown member with nested
    // content first, which must be skipped, and writes the kind as a one-key object holding null.
    // The last is the positional form, kind then value.
    const char* forms[] = {
        R"({"kind":"client_instance_id","value":"inst-1"})",
        R"({"value":"inst-1","kind":"client_instance_id"})",
        R"({"note":[1,{"a":2}],"value":"inst-1","kind":{"client_instance_id":null}})",
        R"(["client_instance_id","inst-1"])",
    };
    for (const char* text : forms) {
        // Both reading paths are run for each form. A parsed value holds its keys sorted, with
        // kind ahead of value, so the reversed order is really exercised only when reading from
        // text.
        for (bool from_text : {false, true}) {
            auto p =
                from_text ? json::read_text<ClientPrincipal>(text) : json::decode<ClientPrincipal>(*json::parse(text));
            ASSERT_TRUE(p) << text << ": " << p.error().message;
            EXPECT_EQ(*p, ClientPrincipal::client_instance_id("inst-1")) << text;
        }
    }
    const auto p = ClientPrincipal::client_id("c2");
    EXPECT_EQ(json::to_compact(p), R"({"kind":"client_id","value":"c2"})");
    EXPECT_EQ(json::to_value(p), (nlohmann::json{{"kind", "client_id"}, {"value", "c2"}}));
}

TEST(ClientPrincipal, ValueFailures) {
    // These inputs are parsed into a value first, so messages have no position. With neither key
    // present, kind is the one reported. In the array form one element is too few and three are
    // too many, each with its own message.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"client_id"})", "missing field `value`"},
        {R"({"value":"x"})", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":"client_id","kind":"client_id","value":"x"})", "<ok>"},  // the parsed value keeps the last
        {R"({"kind":"Client_Id","value":"x"})",
         "unknown variant `Client_Id`, expected `client_id` or `client_instance_id`"},
        {R"({"kind":{"client_id":1},"value":"x"})", "invalid type: integer `1`, expected unit"},
        {R"({"kind":5,"value":"x"})", "invalid type: integer `5`, expected string or map"},
        {R"({"kind":"client_id","value":5})", "invalid type: integer `5`, expected a string"},
        {R"({"value":5,"kind":"client_id"})", "invalid type: integer `5`, expected a string"},
        {R"(["client_id"])", "invalid length 1, expected adjacently tagged enum ClientPrincipal"},
        {R"([])", "invalid length 0, expected adjacently tagged enum ClientPrincipal"},
        {R"(["client_id","x","y"])", "invalid length 3, expected fewer elements in array"},
        {R"("client_id")", "invalid type: string \"client_id\", expected adjacently tagged enum ClientPrincipal"},
    };
    for (const auto& [text, err] : cases) EXPECT_EQ(decode_error<ClientPrincipal>(text), err) << text;
}

TEST(ClientPrincipal, TextFailures) {
    // Here errors carry positions and repeated keys are refused; column 38 is the closing quote of
    // the second "kind". When value comes before kind, its type error surfaces at column 30, the
    // closing brace, and not at the 5 in column 10. A kind of 5 is a syntax error on this path,
    // but a type error when decoded from a value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"client_id","value":"a","kind":"client_id"})", "duplicate field `kind` at line 1 column 38"},
        {R"({"kind":"client_id","value":"a","value":"b"})", "duplicate field `value` at line 1 column 39"},
        {R"({"kind":"client_id"})", "missing field `value` at line 1 column 20"},
        {R"({"value":5,"kind":"client_id"})", "invalid type: integer `5`, expected a string at line 1 column 30"},
        {R"({"kind":"CLIENT_ID","value":"a"})",
         "unknown variant `CLIENT_ID`, expected `client_id` or `client_instance_id` at line 1 column 19"},
        // The grantee kind is a name or a one-key object; any other text is a syntax error.
        {R"({"kind":5,"value":"a"})", "expected value at line 1 column 9"},
        {R"({"kind":{},"value":"a"})", "expected value at line 1 column 10"},
        {R"({"kind":{"client_id":null,"x":null},"value":"a"})", "expected value at line 1 column 25"},
        {R"({"kind":)", "EOF while parsing a value at line 1 column 8"},
    };
    for (const auto& [text, err] : cases) EXPECT_EQ(text_error<ClientPrincipal>(text), err) << text;
}

TEST(ClientPrincipal, Matching) {
    const auto by_id = ClientPrincipal::client_id("c2");
    const auto by_instance = ClientPrincipal::client_instance_id("inst-1");
    EXPECT_TRUE(principal_matches(by_id, "c2", std::nullopt));
    // The instance id equals the granted client id, yet there is no match: each kind of principal
    // is compared with its own identifier only.
    EXPECT_FALSE(principal_matches(by_id, "c3", std::string("c2")));
    EXPECT_TRUE(principal_matches(by_instance, "c9", std::string("inst-1")));
    // A caller without an instance id cannot match an instance grant, even when its client id has
    // the same text.
    EXPECT_FALSE(principal_matches(by_instance, "inst-1", std::nullopt));
}

// ----------------------------------------------------------------------------------------
// SessionGrant

SessionGrant sample_grant() {
    SessionGrant g;
    g.grant_id = "grant_4b1c2d3e-5f60-4718-8a9b-0c1d2e3f4a5b";
    g.session_id = "sess_1";
    g.lane_id = "lane_1";
    g.issued_by = "cli_owner";
    g.granted_to = ClientPrincipal::client_id("cli_other");
    g.permissions = role_permissions(SessionRole::Reader);
    g.created_at = Timestamp{1740830400, 0};
    g.revision = 3;
    return g;
}

TEST(SessionGrant, GrantFileRoundTrips) {
    auto g = sample_grant();
    auto pretty = json::try_to_pretty(g);
    ASSERT_TRUE(pretty);
    // The full indented text is pinned: two spaces per level, members in declaration order, no
    // trailing newline, and no keys for the unset expires_at and revoked_at.
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"grant_id\": \"grant_4b1c2d3e-5f60-4718-8a9b-0c1d2e3f4a5b\",\n"
              "  \"session_id\": \"sess_1\",\n"
              "  \"lane_id\": \"lane_1\",\n"
              "  \"issued_by\": \"cli_owner\",\n"
              "  \"granted_to\": {\n"
              "    \"kind\": \"client_id\",\n"
              "    \"value\": \"cli_other\"\n"
              "  },\n"
              "  \"permissions\": [\n"
              "    \"discover\",\n"
              "    \"read_metadata\",\n"
              "    \"read_events\",\n"
              "    \"attach_read_only\"\n"
              "  ],\n"
              "  \"created_at\": \"2025-03-01T12:00:00Z\",\n"
              "  \"revision\": 3\n"
              "}");
    auto back = json::read_text<SessionGrant>(*pretty);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, g);
    EXPECT_FALSE(back->expires_at);
    EXPECT_FALSE(back->revoked_at);

    // Expiry is 3600 seconds after creation, hence 13:00:00Z. Revocation is 600.5 seconds after
    // it, hence 12:10:00.500Z.
    g.expires_at = Timestamp{1740834000, 0};
    g.revoked_at = Timestamp{1740831000, 500000000};
    g.permissions = PermissionSet{};
    auto revoked = json::try_to_pretty(g);
    ASSERT_TRUE(revoked);
    // An empty set stays on one line as [], and the optional times appear between created_at and
    // revision.
    EXPECT_THAT(*revoked, testing::HasSubstr("  \"permissions\": [],\n  \"created_at\": \"2025-03-01T12:00:00Z\",\n"
                                             "  \"expires_at\": \"2025-03-01T13:00:00Z\",\n"
                                             "  \"revoked_at\": \"2025-03-01T12:10:00.500Z\",\n"
                                             "  \"revision\": 3\n}"));
    auto back2 = json::read_text<SessionGrant>(*revoked);
    ASSERT_TRUE(back2);
    // Writing the re-read grant again must give identical text, which also covers the half second
    // and the empty set.
    EXPECT_EQ(*json::try_to_pretty(*back2), *revoked);
}

TEST(SessionGrant, ValueFormRoundTrips) {
    auto g = sample_grant();
    g.granted_to = ClientPrincipal::client_instance_id("inst-7");
    // The value form sorts its keys, so schema_version moves from first place to nearly last.
    // Order inside the permissions array is unaffected, since sorting applies to keys only.
    const auto v = json::to_value(g);
    const std::string text = json::to_compact(v);
    EXPECT_EQ(
        text,
        R"({"created_at":"2025-03-01T12:00:00Z","grant_id":"grant_4b1c2d3e-5f60-4718-8a9b-0c1d2e3f4a5b",)"
        R"("granted_to":{"kind":"client_instance_id","value":"inst-7"},"issued_by":"cli_owner","lane_id":"lane_1",)"
        R"("permissions":["discover","read_metadata","read_events","attach_read_only"],"revision":3,)"
        R"("schema_version":1,"session_id":"sess_1"})");
    auto back = json::decode<SessionGrant>(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);

    // Changes the input without changing its meaning: a null expiry, a creation time with an
    // offset, and permissions shuffled with one repeated. Decoding and writing again must return
    // exactly the earlier text.
    auto with_null = v;
    with_null["expires_at"] = nullptr;
    with_null["created_at"] = "2025-03-01T14:00:00+02:00";
    with_null["permissions"] = {"read_events", "discover", "read_metadata", "attach_read_only", "discover"};
    auto normalised = json::decode<SessionGrant>(with_null);
    ASSERT_TRUE(normalised) << normalised.error().message;
    EXPECT_FALSE(normalised->expires_at);
    EXPECT_EQ(json::to_compact(json::to_value(*normalised)), text);
}

TEST(SessionGrant, Failures) {
    // Each case starts from a fresh valid value and breaks one thing, so the message can be tied
    // to that change.
    auto v = json::to_value(sample_grant());
    v.erase("revision");
    EXPECT_EQ(json::decode<SessionGrant>(v).error().message, "missing field `revision`");

    v = json::to_value(sample_grant());
    // A stored grant refuses unknown members, unlike the revoke and can-action requests, which
    // ignore them.
    v["state"] = "active";
    EXPECT_EQ(json::decode<SessionGrant>(v).error().message,
              "unknown field `state`, expected one of `schema_version`, `grant_id`, `session_id`, `lane_id`, "
              "`issued_by`, `granted_to`, `permissions`, `created_at`, `expires_at`, `revoked_at`, `revision`");

    v = json::to_value(sample_grant());
    // This is 2 to the power 32, one more than a u32 can hold. It must be reported rather than
    // wrapped to 0.
    v["schema_version"] = 4294967296ull;
    EXPECT_EQ(json::decode<SessionGrant>(v).error().message, "invalid value: integer `4294967296`, expected u32");

    v = json::to_value(sample_grant());
    v["granted_to"] = "cli_other";
    EXPECT_EQ(json::decode<SessionGrant>(v).error().message,
              "invalid type: string \"cli_other\", expected adjacently tagged enum ClientPrincipal");

    // The repeated key has to be given as text, because a parsed value could hold it only once.
    // The duplicate is reported ahead of the many missing members.
    EXPECT_THAT(text_error<SessionGrant>(R"({"schema_version":1,"schema_version":1})"),
                testing::StartsWith("duplicate field `schema_version` at line 1"));
}

TEST(SessionGrant, States) {
    auto g = sample_grant();
    const Timestamp now{1740834000, 0};
    EXPECT_EQ(grant_state(g, now), GrantState::Active);
    // One nanosecond after now is still active, while an expiry equal to now, tested next, already
    // counts as expired.
    g.expires_at = Timestamp{1740834000, 1};
    EXPECT_EQ(grant_state(g, now), GrantState::Active);
    g.expires_at = now;
    EXPECT_EQ(grant_state(g, now), GrantState::Expired);
    // The expiry from the previous step is still in place, so this shows that revocation takes
    // precedence over expiry.
    g.revoked_at = Timestamp{1740830000, 0};
    EXPECT_EQ(grant_state(g, now), GrantState::Revoked);
}

// ----------------------------------------------------------------------------------------
// Grant method params

TEST(GrantRequests, GrantRequestReadsAndRefusesUnknownKeys) {
    auto r = decode_ok<GrantSessionAccessRequest>(
        R"({"client_id":"c1","session_id":"s1","principal":{"value":"c2","kind":"client_id"},"role":"controller",)"
        R"("expires_at":"2025-03-01T12:00:00Z","idempotency_key":"k1"})");
    EXPECT_EQ(r.principal, ClientPrincipal::client_id("c2"));
    EXPECT_EQ(r.role, SessionRole::Controller);
    // An absent list is kept as "not given" instead of becoming an empty set.
    EXPECT_FALSE(r.permissions);
    EXPECT_EQ(r.expires_at, (Timestamp{1740830400, 0}));

    // Ends with a comma and has no closing brace, so every row built on it must add at least one
    // member and the brace.
    const char* base = R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},)";
    // A grant request refuses unknown keys, and its idempotency key may be neither absent nor
    // null. In array form that key is the seventh element, so six elements are too few even when
    // the optional ones are spelled out as null.
    const std::pair<std::string, const char*> cases[] = {
        {std::string(base) + R"("role":"reader","idempotency_key":"k","ttl":5})",
         "unknown field `ttl`, expected one of `client_id`, `session_id`, `principal`, `role`, `permissions`, "
         "`expires_at`, `idempotency_key`"},
        {std::string(base) + R"("role":"reader"})", "missing field `idempotency_key`"},
        {std::string(base) + R"("role":"reader","idempotency_key":null})", "invalid type: null, expected a string"},
        {std::string(base) + R"("role":"owner","idempotency_key":"k"})",
         "unknown variant `owner`, expected `reader` or `controller`"},
        {R"(["c1","s1",["client_id","c2"],"reader",null,null])",
         "invalid length 6, expected struct GrantSessionAccessRequest with 7 elements"},
        {R"(["c1","s1",["client_id","c2"],"reader",null,null,"k",1])",
         "invalid length 8, expected fewer elements in array"},
    };
    for (const auto& [text, err] : cases) EXPECT_EQ(decode_error<GrantSessionAccessRequest>(text.c_str()), err) << text;

    // Nulls hold the places of role and expires_at so that the key lands in seventh position. The
    // principal nested inside uses its own array form.
    auto arr = decode_ok<GrantSessionAccessRequest>(R"(["c1","s1",["client_id","c2"],null,["close"],null,"k"])");
    EXPECT_EQ(arr.permissions, PermissionSet{P::Close});
}

TEST(GrantRequests, RevokeAndCanIgnoreUnknownKeys) {
    // The extra "why" member is dropped silently, while the grant request above fails on an
    // unknown key.
    auto revoke = decode_ok<RevokeSessionAccessRequest>(
        R"({"client_id":"c1","session_id":"s1","grant_id":"g1","idempotency_key":"k","why":"done"})");
    EXPECT_EQ(revoke.grant_id, "g1");
    auto can = decode_ok<CanActionRequest>(R"({"client_id":"c1","session_id":"s1","action":"attach","extra":1})");
    EXPECT_EQ(can.action, SessionAction::Attach);

    EXPECT_EQ(decode_error<RevokeSessionAccessRequest>(R"({"client_id":"c1","session_id":"s1","grant_id":"g1"})"),
              "missing field `idempotency_key`");
    // The array forms of these two requests have no optional tail: every element must be present.
    EXPECT_EQ(decode_error<RevokeSessionAccessRequest>(R"(["c1","s1","g1"])"),
              "invalid length 3, expected struct RevokeSessionAccessRequest with 4 elements");
    EXPECT_EQ(decode_error<CanActionRequest>(R"(["c1","s1"])"),
              "invalid length 2, expected struct CanActionRequest with 3 elements");
    EXPECT_EQ(decode_error<CanActionRequest>(R"({"client_id":"c1","session_id":null,"action":"attach"})"),
              "invalid type: null, expected a string");
}

// ----------------------------------------------------------------------------------------
// Decisions and views

TEST(AuthorizationDecision, Forms) {
    // The refusal for an unseen session lists no permissions and omits matched_grant_id.
    const auto not_found = AuthorizationDecision::session_not_found();
    EXPECT_EQ(json::to_compact(json::to_value(not_found)),
              R"({"allowed":false,"effective_permissions":[],"reason_code":"session_not_found_or_not_visible"})");

    AuthorizationDecision matched;
    matched.allowed = true;
    matched.reason_code = AuthorizationReason::GrantMatched;
    matched.matched_grant_id = "grant_2";
    // The permissions are given in reverse of their declaration order; the expected text has
    // discover first.
    matched.effective_permissions = PermissionSet{P::WriteInput, P::Discover};
    const std::string text = json::to_compact(json::to_value(matched));
    EXPECT_EQ(text,
              R"({"allowed":true,"effective_permissions":["discover","write_input"],"matched_grant_id":"grant_2",)"
              R"("reason_code":"grant_matched"})");
    EXPECT_EQ(decode_ok<AuthorizationDecision>(text.c_str()), matched);
    // A null grant id and an unknown member are both accepted when a decision is read back.
    EXPECT_EQ(
        decode_ok<AuthorizationDecision>(
            R"({"allowed":false,"reason_code":"not_owner","matched_grant_id":null,"effective_permissions":[],"x":1})")
            .reason_code,
        AuthorizationReason::NotOwner);

    SessionPermissionsView view{"sess_1", false, PermissionSet{P::Close, P::ReadEvents}, 7};
    EXPECT_EQ(json::to_compact(json::to_value(view)),
              R"({"grant_revision":7,"is_owner":false,"permissions":["read_events","close"],"session_id":"sess_1"})");
}

// Varies the sample grant in id, principal and permissions. All else is shared, including the
// issuer cli_owner and the absence of expiry and revocation, so the result is active until a test
// sets one of those times.
SessionGrant grant(std::string id, ClientPrincipal to, PermissionSet perms) {
    auto g = sample_grant();
    g.grant_id = std::move(id);
    g.granted_to = std::move(to);
    g.permissions = perms;
    return g;
}

TEST(Authorize, OwnerAndGrants) {
    const Timestamp now{1740834000, 0};
    const AuthorizationSubject owner{"cli_owner", std::nullopt};
    const AuthorizationSubject other{"cli_other", std::string("inst-1")};

    // The owner needs no grant: with an empty list even Revoke is allowed, all permissions are
    // reported, and no grant id is given.
    auto d = authorize(owner, SessionAction::Revoke, "cli_owner", false, {}, now);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.reason_code, AuthorizationReason::Owner);
    EXPECT_EQ(d.effective_permissions, PermissionSet::all());
    EXPECT_FALSE(d.matched_grant_id);

    // The subject cli_other with instance inst-1 matches grant_a by client id and grant_b by
    // instance id. grant_c holds every permission but names another client, so it must not
    // influence any result below.
    std::vector<SessionGrant> grants = {
        grant("grant_a", ClientPrincipal::client_id("cli_other"), role_permissions(SessionRole::Reader)),
        grant("grant_b", ClientPrincipal::client_instance_id("inst-1"), PermissionSet{P::ReadEvents, P::Close}),
        grant("grant_c", ClientPrincipal::client_id("cli_third"), PermissionSet::all()),
    };
    d = authorize(other, SessionAction::ReadEvents, "cli_owner", false, grants, now);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.reason_code, AuthorizationReason::GrantMatched);
    EXPECT_EQ(d.matched_grant_id, "grant_b");  // the last qualifying grant in grant-id order
    // Effective permissions are the union over both matching grants, not just those of grant_b:
    // four from the reader role plus close.
    EXPECT_EQ(names(d.effective_permissions),
              R"(["discover","read_metadata","read_events","attach_read_only","close"])");

    // Neither matching grant includes write_input. The refusal names no grant but still reports
    // the five permissions the subject does hold.
    d = authorize(other, SessionAction::WriteInput, "cli_owner", false, grants, now);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason_code, AuthorizationReason::MissingPermission);
    EXPECT_FALSE(d.matched_grant_id);
    EXPECT_EQ(d.effective_permissions.size(), 5u);

    // The same client without its instance id loses the instance grant.
    d = authorize({"cli_other", std::nullopt}, SessionAction::Close, "cli_owner", false, grants, now);
    // Close came from grant_b alone. grant_a still matches by client id, but a reader may not
    // close.
    EXPECT_FALSE(d.allowed);
}

TEST(Authorize, RefusalReasons) {
    const Timestamp now{1740834000, 0};
    const AuthorizationSubject who{"cli_other", std::nullopt};
    const auto to = ClientPrincipal::client_id("cli_other");

    // One row of the refusal table. The name is printed on failure, and shared is passed as the
    // fourth argument of authorize.
    struct Case {
        const char* name;
        std::vector<SessionGrant> grants;
        bool shared;
        SessionAction action;
        AuthorizationReason reason;
    };
    auto reader = grant("grant_a", to, role_permissions(SessionRole::Reader));
    // The controller role includes write_input, so this grant would allow that action had it not
    // been revoked.
    auto controller_revoked = grant("grant_b", to, role_permissions(SessionRole::Controller));
    controller_revoked.revoked_at = Timestamp{1740830000, 0};
    // Holds every permission and expires exactly at now, so the time limit is the only thing that
    // can refuse it.
    auto expiring_now = grant("grant_c", to, PermissionSet::all());
    expiring_now.expires_at = now;

    // Without any grant, a look at a private session is answered as not found, while an attempt to
    // write, or a look at a shared session, gets MissingPermission. In the fourth row the active
    // reader grant lacks write_input and the revoked controller grant had it, so the revocation is
    // given as the reason. The last row offers a revoked and an expired grant, and the revoked one
    // decides the reason.
    const Case cases[] = {
        {"no grant, private, looking",
         {},
         false,
         SessionAction::ReadMetadata,
         AuthorizationReason::SessionNotFoundOrNotVisible},
        {"no grant, private, acting", {}, false, SessionAction::WriteInput, AuthorizationReason::MissingPermission},
        {"no grant, shared, looking", {}, true, SessionAction::ReadMetadata, AuthorizationReason::MissingPermission},
        {"revoked beats an active grant",
         {reader, controller_revoked},
         false,
         SessionAction::WriteInput,
         AuthorizationReason::GrantRevoked},
        {"expiry is inclusive", {expiring_now}, false, SessionAction::ReadEvents, AuthorizationReason::GrantExpired},
        {"revoked before expired",
         {controller_revoked, expiring_now},
         false,
         SessionAction::Close,
         AuthorizationReason::GrantRevoked},
    };
    for (const auto& c : cases) {
        auto d = authorize(who, c.action, "cli_owner", c.shared, c.grants, now);
        EXPECT_FALSE(d.allowed) << c.name;
        EXPECT_EQ(d.reason_code, c.reason) << c.name;
        // No refusal may name a grant, even when a revoked or expired one supplied the reason.
        EXPECT_FALSE(d.matched_grant_id) << c.name;
    }
    // An allowing grant wins over a revoked one.
    auto d =
        authorize(who, SessionAction::ReadEvents, "cli_owner", false, std::vector{reader, controller_revoked}, now);
    // Both grants cover read_events, but only grant_a is active, so it allows the action and is
    // the one named.
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.matched_grant_id, "grant_a");
}

}  // namespace
