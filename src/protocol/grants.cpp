/*
 * Decides what a client may do with a session, and reads and writes the JSON forms of permission
 * sets and grantees. authorize lets the owner through at once; for others it filters the grants
 * with principal_matches and grant_state, joins the permissions of the live ones and looks for the
 * one that required_permission names. The decision functions keep no state and take the time as an
 * argument, so equal inputs give equal answers. The codecs below pull from a Reader, whose failure
 * calls are relied on not to return.
 */
#include "protocol/grants.hpp"

#include <bit>

namespace tavrin::protocol {

PermissionSet PermissionSet::all() {
    PermissionSet s;
    // Walks the name table, so a new permission reaches the owner's full set only once it has an
    // entry there. Its 12 entries set bits 0 to 11, giving 0x0FFF.
    for (const auto& e : json_enum_names(SessionPermission{})) s.insert(e.value);
    return s;
}

// Counts set bits; a permission inserted twice shares one bit and counts once.
std::size_t PermissionSet::size() const { return static_cast<std::size_t>(std::popcount(bits_)); }

std::vector<SessionPermission> PermissionSet::items() const {
    std::vector<SessionPermission> out;
    // The name table gives the order, not the order of insertion: a set filled with Resize, then
    // Discover, lists Discover first.
    for (const auto& e : json_enum_names(SessionPermission{}))
        if (contains(e.value)) out.push_back(e.value);
    return out;
}

PermissionSet role_permissions(SessionRole role) {
    using P = SessionPermission;
    // The base of both roles, so a controller can do whatever a reader can. These are bits 0 to 3,
    // or 0x000F.
    PermissionSet s{P::Discover, P::ReadMetadata, P::ReadEvents, P::AttachReadOnly};
    if (role == SessionRole::Controller) {
        // Adds bits 4, 5, 6, 9 and 10, which makes nine permissions, or 0x067F.
        s |= PermissionSet{P::WriteInput, P::Resize, P::Interrupt, P::CreateCheckpoint, P::Resume};
    }
    return s;
}

SessionPermission required_permission(SessionAction action) {
    using A = SessionAction;
    using P = SessionPermission;
    // Has no default label, so compilers that check switches over enums can point out an action
    // added without a case.
    switch (action) {
        case A::Discover:
            return P::Discover;
        case A::ReadMetadata:
            return P::ReadMetadata;
        case A::ReadEvents:
            return P::ReadEvents;
        case A::Attach:
            return P::AttachReadOnly;
        case A::WriteInput:
            return P::WriteInput;
        case A::Resize:
            return P::Resize;
        case A::Interrupt:
            return P::Interrupt;
        case A::Terminate:
            return P::Terminate;
        case A::Close:
            return P::Close;
        case A::CreateCheckpoint:
            return P::CreateCheckpoint;
        case A::Resume:
            return P::Resume;
        case A::Grant:
        case A::Revoke:
            return P::ManageGrants;
    }
    // Reached only by a value outside the enum; it then needs ManageGrants, which neither role
    // includes.
    return P::ManageGrants;
}

std::string_view audit_text(SessionAction action) {
    // Indexed by the enum's position, so the order must follow SessionAction exactly:
    // CreateCheckpoint is 9 and finds "createcheckpoint". A new action needs its text at the same
    // place and a larger array.
    static constexpr std::array<std::string_view, 13> texts = {
        "discover",  "readmetadata", "readevents",       "attach", "writeinput", "resize", "interrupt",
        "terminate", "close",        "createcheckpoint", "resume", "grant",      "revoke"};
    return texts[static_cast<std::size_t>(action)];
}

std::string_view audit_text(AuthorizationReason reason) {
    // Indexed like the table above, in the order of AuthorizationReason: GrantExpired is 4 and
    // finds "grantexpired".
    static constexpr std::array<std::string_view, 8> texts = {
        "owner",        "grantmatched",  "missingpermission",           "grantrevoked",
        "grantexpired", "unknownclient", "sessionnotfoundornotvisible", "notowner"};
    return texts[static_cast<std::size_t>(reason)];
}

bool principal_matches(const ClientPrincipal& principal, std::string_view client_id,
                       const std::optional<std::string>& instance_id) {
    switch (principal.kind) {
        case ClientPrincipal::Kind::ClientId:
            return principal.value == client_id;
        case ClientPrincipal::Kind::ClientInstanceId:
            // A client without an instance id does not match such a grant, and its client id is
            // not considered, so the grant does not carry over to another instance of the same
            // client.
            return instance_id && *instance_id == principal.value;
    }
    return false;
}

GrantState grant_state(const SessionGrant& grant, platform::Timestamp now) {
    // Comes before the expiry test, so a grant both revoked and past its time counts as revoked.
    if (grant.revoked_at) return GrantState::Revoked;
    // The end is exclusive: with expires_at at 100, a grant is active at 99 and expired at 100.
    // Without expires_at it does not run out.
    if (grant.expires_at && now >= *grant.expires_at) return GrantState::Expired;
    return GrantState::Active;
}

Result<PermissionSet> granted_permissions(const std::optional<SessionRole>& role,
                                          const std::optional<PermissionSet>& permissions) {
    // Absent permissions and an empty list are treated alike. A role always adds at least the four
    // reader permissions, so the refusal below is met only without a role.
    PermissionSet s = permissions.value_or(PermissionSet{});
    if (role) s |= role_permissions(*role);
    if (s.empty()) return unexpected(Error{std::string(kGrantNeedsPermissions)});
    return s;
}

AuthorizationDecision AuthorizationDecision::session_not_found() {
    AuthorizationDecision d;
    d.allowed = false;
    // The same reason that authorize gives for an unshared session the subject cannot discover, so
    // the reason does not tell a hidden session from a missing one.
    d.reason_code = AuthorizationReason::SessionNotFoundOrNotVisible;
    return d;
}

AuthorizationDecision authorize(const AuthorizationSubject& subject, SessionAction action,
                                std::string_view owner_client_id, bool shared, std::span<const SessionGrant> grants,
                                platform::Timestamp now) {
    AuthorizationDecision d;
    // Comes before the grants are looked at, so a revoked or expired grant to the owner has no
    // effect, and no matched grant is named.
    if (subject.client_id == owner_client_id) {
        d.allowed = true;
        d.reason_code = AuthorizationReason::Owner;
        d.effective_permissions = PermissionSet::all();
        return d;
    }
    const SessionPermission required = required_permission(action);
    // Both flags only explain a refusal; a live grant with the required permission still wins over
    // them.
    bool revoked_seen = false;
    bool expired_seen = false;
    for (const auto& g : grants) {
        if (!principal_matches(g.granted_to, subject.client_id, subject.instance_id)) continue;
        // The continue statements go on to the next grant, while break only leaves the switch, so
        // just active grants reach the lines below.
        switch (grant_state(g, now)) {
            case GrantState::Revoked:
                revoked_seen = true;
                continue;
            case GrantState::Expired:
                expired_seen = true;
                continue;
            case GrantState::Active:
                break;
        }
        d.effective_permissions |= g.permissions;
        // A later match replaces an earlier one: if the first and third grants hold the
        // permission, the third is named.
        if (g.permissions.contains(required)) d.matched_grant_id = g.grant_id;
    }
    if (d.effective_permissions.contains(required)) {
        d.allowed = true;
        d.reason_code = AuthorizationReason::GrantMatched;
        return d;
    }
    d.allowed = false;
    // A refusal names no grant, but effective_permissions still shows what the live grants give.
    d.matched_grant_id.reset();
    const bool looks_only = action == SessionAction::Discover || action == SessionAction::ReadMetadata ||
                            action == SessionAction::ReadEvents || action == SessionAction::Attach;
    // The flags do not record what the old grant held: a subject with an expired reader grant who
    // asks for Terminate is told GrantExpired.
    if (revoked_seen)
        d.reason_code = AuthorizationReason::GrantRevoked;
    else if (expired_seen)
        d.reason_code = AuthorizationReason::GrantExpired;
    else if (shared)
        d.reason_code = AuthorizationReason::MissingPermission;
    else if (!d.effective_permissions.contains(SessionPermission::Discover) && looks_only)
        d.reason_code = AuthorizationReason::SessionNotFoundOrNotVisible;
    else
        d.reason_code = AuthorizationReason::MissingPermission;
    return d;
}

namespace {

[[noreturn]] void fail_past_next_byte(json::Reader& r, std::string message) {
    // A syntax error reported where the offending byte has been looked at, as the text
    // reader reports its own; only called while a byte remains.
    r.fail_at_next(std::move(message));
    // Undefined behaviour if reached, so this relies on fail_at_next leaving by an exception or
    // otherwise not returning.
    __builtin_unreachable();
}

ClientPrincipal::Kind kind_from_name(json::Reader& r, const std::string& name) {
    if (auto k = json::enum_from_name<ClientPrincipal::Kind>(name)) return *k;
    const auto& names = json::Codec<ClientPrincipal::Kind>::names;
    // Fails at the reader's present position, so call this directly after the name has been read.
    r.fail("unknown variant `" + name + "`, expected " + json::expected_list(names));
    __builtin_unreachable();
}

}  // namespace

ClientPrincipal::Kind read_principal_kind(json::Reader& r) {
    using Next = json::Reader::Next;
    // A reader over a parsed value has no byte positions to report, so the general enum codec
    // serves there.
    if (!r.is_text()) return json::Codec<ClientPrincipal::Kind>::read(r);
    switch (r.peek()) {
        case Next::String:
        // End of input goes the same way as a string, so that the string read reports it;
        // fail_past_next_byte may be called only while a byte remains.
        case Next::End:
            return kind_from_name(r, r.string("variant identifier"));
        case Next::Object: {
            r.begin_object("string or map");
            auto key = r.next_key();
            if (!key) fail_past_next_byte(r, "expected value");
            auto kind = kind_from_name(r, *key);
            // The object form carries no data: {"client_id": null} is accepted, {"client_id": 1}
            // is not.
            if (!r.null_if_present()) r.invalid_type("unit");
            // Taken before looking for a second key, so that the error for an extra one is raised
            // from just after the first value and not from beyond that key.
            auto after_value = r.mark();
            if (r.next_key()) {
                r.reset(after_value);
                r.peek();
                r.fail("expected value");
            }
            r.end_object();
            return kind;
        }
        default:
            fail_past_next_byte(r, "expected value");
    }
}

}  // namespace tavrin::protocol

namespace tavrin::json {

using protocol::ClientPrincipal;
using protocol::PermissionSet;
using protocol::SessionPermission;

PermissionSet Codec<PermissionSet>::read(Reader& r) {
    PermissionSet s;
    // An empty array gives an empty set, and repeated names fold into one bit.
    r.begin_array("a sequence");
    while (r.next_element()) s.insert(Codec<SessionPermission>::read(r));
    r.end_array();
    return s;
}

void Codec<PermissionSet>::write(Writer& w, const PermissionSet& v) {
    w.begin_array();
    // Goes through items(), so ["resize","discover"] is written back as ["discover","resize"].
    for (auto p : v.items()) Codec<SessionPermission>::write(w, p);
    w.end_array();
}

nlohmann::json Codec<PermissionSet>::to_value(const PermissionSet& v) {
    // Made an array explicitly, because a default json value is null and an empty set must come
    // out as [].
    auto a = nlohmann::json::array();
    for (auto p : v.items()) a.push_back(std::string(enum_name(p)));
    return a;
}

ClientPrincipal Codec<ClientPrincipal>::read(Reader& r) {
    const std::string desc = expected();
    ClientPrincipal out;
    if (r.begin_record(desc) == Reader::Form::Array) {
        for (std::size_t i = 0; i < 2; ++i) {
            // Fewer than two elements is an error that counts those found: ["client_id"] fails
            // with invalid length 1.
            if (!r.next_element()) {
                r.end_array();
                r.fail("invalid length " + std::to_string(i) + ", expected " + desc);
            }
            if (i == 0)
                out.kind = protocol::read_principal_kind(r);
            else
                out.value = r.string("a string");
        }
        r.end_array();
        return out;
    }
    bool kind_seen = false;
    bool value_seen = false;
    // A value met before the kind is held and checked once the object is read.
    std::optional<nlohmann::json> early_value;
    while (auto key = r.next_key()) {
        if (*key == "kind") {
            if (kind_seen) detail::fail_duplicate(r, "kind");
            kind_seen = true;
            out.kind = protocol::read_principal_kind(r);
        } else if (*key == "value") {
            if (value_seen) detail::fail_duplicate(r, "value");
            value_seen = true;
            // With the kind known, the string is read in place, so a wrong type is reported where
            // it stands.
            if (kind_seen)
                out.value = r.string("a string");
            else
                early_value = r.value();
        } else {
            r.skip();
        }
    }
    r.end_object();
    // Missing keys are reported before a held value is checked: {"value": 5} fails for the missing
    // kind, not for the number.
    if (!kind_seen) detail::fail_missing(r, "kind");
    if (!value_seen) detail::fail_missing(r, "value");
    if (early_value) {
        if (!early_value->is_string()) r.fail("invalid type: " + describe(*early_value) + ", expected a string");
        out.value = early_value->get<std::string>();
    }
    return out;
}

void Codec<ClientPrincipal>::write(Writer& w, const ClientPrincipal& v) {
    w.begin_object();
    // Kind goes first, so reading this output back takes the direct path without holding the
    // value.
    w.key("kind");
    Codec<ClientPrincipal::Kind>::write(w, v.kind);
    w.key("value");
    w.string(v.value);
    w.end_object();
}

nlohmann::json Codec<ClientPrincipal>::to_value(const ClientPrincipal& v) {
    // Two pairs that each start with a string make nlohmann build an object here, not an array of
    // arrays.
    return nlohmann::json{{"kind", std::string(enum_name(v.kind))}, {"value", v.value}};
}

}  // namespace tavrin::json
