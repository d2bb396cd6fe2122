// Access to sessions: permissions and their sets, roles, actions, grantees, the grant
// record, the grant method params and results, and the decision rules over them.
//
// The owner of a session holds every permission; anyone else reaches it only through
// grants, each giving one principal a permission set until it expires or is revoked.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

enum class SessionPermission {
    Discover,
    ReadMetadata,
    ReadEvents,
    AttachReadOnly,
    WriteInput,
    Resize,
    Interrupt,
    Terminate,
    Close,
    CreateCheckpoint,
    Resume,
    ManageGrants,
};
constexpr std::array<json::EnumName<SessionPermission>, 12> json_enum_names(SessionPermission) {
    using E = SessionPermission;
    return {{{"discover", E::Discover},
             {"read_metadata", E::ReadMetadata},
             {"read_events", E::ReadEvents},
             {"attach_read_only", E::AttachReadOnly},
             {"write_input", E::WriteInput},
             {"resize", E::Resize},
             {"interrupt", E::Interrupt},
             {"terminate", E::Terminate},
             {"close", E::Close},
             {"create_checkpoint", E::CreateCheckpoint},
             {"resume", E::Resume},
             {"manage_grants", E::ManageGrants}}};
}

/// A set of permissions, held and written in declaration order; read from names in any
/// order, repetitions kept once.
class PermissionSet {
public:
    constexpr PermissionSet() = default;
    PermissionSet(std::initializer_list<SessionPermission> ps) {
        for (auto p : ps) insert(p);
    }
    static PermissionSet all();

    bool contains(SessionPermission p) const { return (bits_ & bit(p)) != 0; }
    void insert(SessionPermission p) { bits_ |= bit(p); }
    PermissionSet& operator|=(const PermissionSet& o) {
        bits_ |= o.bits_;
        return *this;
    }
    bool empty() const { return bits_ == 0; }
    std::size_t size() const;
    /// The members in declaration order.
    std::vector<SessionPermission> items() const;

    bool operator==(const PermissionSet&) const = default;

private:
    static constexpr std::uint16_t bit(SessionPermission p) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(p));
    }
    std::uint16_t bits_ = 0;
};

enum class SessionRole { Reader, Controller };
constexpr std::array<json::EnumName<SessionRole>, 2> json_enum_names(SessionRole) {
    return {{{"reader", SessionRole::Reader}, {"controller", SessionRole::Controller}}};
}

/// reader: discover, read_metadata, read_events, attach_read_only; controller adds
/// write_input, resize, interrupt, create_checkpoint, resume. Neither holds terminate,
/// close or manage_grants.
PermissionSet role_permissions(SessionRole role);

enum class SessionAction {
    Discover,
    ReadMetadata,
    ReadEvents,
    Attach,
    WriteInput,
    Resize,
    Interrupt,
    Terminate,
    Close,
    CreateCheckpoint,
    Resume,
    Grant,
    Revoke,
};
constexpr std::array<json::EnumName<SessionAction>, 13> json_enum_names(SessionAction) {
    using E = SessionAction;
    return {{{"discover", E::Discover},
             {"read_metadata", E::ReadMetadata},
             {"read_events", E::ReadEvents},
             {"attach", E::Attach},
             {"write_input", E::WriteInput},
             {"resize", E::Resize},
             {"interrupt", E::Interrupt},
             {"terminate", E::Terminate},
             {"close", E::Close},
             {"create_checkpoint", E::CreateCheckpoint},
             {"resume", E::Resume},
             {"grant", E::Grant},
             {"revoke", E::Revoke}}};
}

/// The one permission an action requires: attach needs attach_read_only, grant and
/// revoke need manage_grants, the others the permission of the same name.
SessionPermission required_permission(SessionAction action);

/// The value name run together in lower case ("createcheckpoint"), as audit events show it.
std::string_view audit_text(SessionAction action);

/// The grantee of a grant: a client id or a client instance id. Written {"kind","value"}.
struct ClientPrincipal {
    enum class Kind { ClientId, ClientInstanceId } kind = Kind::ClientId;
    std::string value;

    static ClientPrincipal client_id(std::string id) { return {Kind::ClientId, std::move(id)}; }
    static ClientPrincipal client_instance_id(std::string id) { return {Kind::ClientInstanceId, std::move(id)}; }
    bool operator==(const ClientPrincipal&) const = default;
};
constexpr std::array<json::EnumName<ClientPrincipal::Kind>, 2> json_enum_names(ClientPrincipal::Kind) {
    return {{{"client_id", ClientPrincipal::Kind::ClientId},
             {"client_instance_id", ClientPrincipal::Kind::ClientInstanceId}}};
}

/// Reads a grantee kind where it stands. From a value: a name, or a one-key object whose
/// value is null. From text the same two forms; anything else is a syntax error there.
ClientPrincipal::Kind read_principal_kind(json::Reader& r);

/// Whether a grant to `principal` concerns the client `client_id` registered with
/// `instance_id`.
bool principal_matches(const ClientPrincipal& principal, std::string_view client_id,
                       const std::optional<std::string>& instance_id);

/// One access grant. Unknown keys are refused. The grant file is its pretty form.
struct SessionGrant {
    std::uint32_t schema_version = 1;
    std::string grant_id;
    std::string session_id;
    std::string lane_id;
    std::string issued_by;
    ClientPrincipal granted_to;
    PermissionSet permissions;
    platform::Timestamp created_at;
    std::optional<platform::Timestamp> expires_at;
    std::optional<platform::Timestamp> revoked_at;
    std::uint64_t revision = 0;

    bool operator==(const SessionGrant&) const = default;

    static constexpr std::string_view json_name = "SessionGrant";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = SessionGrant;
        static const auto f =
            json::fields(json::field("schema_version", &T::schema_version), json::field("grant_id", &T::grant_id),
                         json::field("session_id", &T::session_id), json::field("lane_id", &T::lane_id),
                         json::field("issued_by", &T::issued_by), json::field("granted_to", &T::granted_to),
                         json::field("permissions", &T::permissions), json::field("created_at", &T::created_at),
                         json::field("expires_at", &T::expires_at), json::field("revoked_at", &T::revoked_at),
                         json::field("revision", &T::revision));
        return f;
    }
};

enum class GrantState { Active, Expired, Revoked };

/// Revoked when `revoked_at` is set; else expired once `now` reaches `expires_at`.
GrantState grant_state(const SessionGrant& grant, platform::Timestamp now);

/// Params of "session/grant". Unknown keys are refused.
struct GrantSessionAccessRequest {
    std::string client_id;
    std::string session_id;
    ClientPrincipal principal;
    std::optional<SessionRole> role;
    std::optional<PermissionSet> permissions;
    std::optional<platform::Timestamp> expires_at;
    std::string idempotency_key;

    bool operator==(const GrantSessionAccessRequest&) const = default;

    static constexpr std::string_view json_name = "GrantSessionAccessRequest";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = GrantSessionAccessRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
                         json::field("principal", &T::principal), json::field("role", &T::role),
                         json::field("permissions", &T::permissions), json::field("expires_at", &T::expires_at),
                         json::field("idempotency_key", &T::idempotency_key));
        return f;
    }
};

inline constexpr std::string_view kGrantNeedsPermissions = "grant requires role or permissions";

/// The request's permissions joined with its role's set; refused when that is empty.
Result<PermissionSet> granted_permissions(const std::optional<SessionRole>& role,
                                          const std::optional<PermissionSet>& permissions);
inline Result<PermissionSet> granted_permissions(const GrantSessionAccessRequest& request) {
    return granted_permissions(request.role, request.permissions);
}

/// Params of "session/revoke".
struct RevokeSessionAccessRequest {
    std::string client_id;
    std::string session_id;
    std::string grant_id;
    std::string idempotency_key;

    bool operator==(const RevokeSessionAccessRequest&) const = default;

    static constexpr std::string_view json_name = "RevokeSessionAccessRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = RevokeSessionAccessRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
                         json::field("grant_id", &T::grant_id), json::field("idempotency_key", &T::idempotency_key));
        return f;
    }
};

/// Params of "session/can".
struct CanActionRequest {
    std::string client_id;
    std::string session_id;
    SessionAction action = SessionAction::Discover;

    bool operator==(const CanActionRequest&) const = default;

    static constexpr std::string_view json_name = "CanActionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = CanActionRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
                         json::field("action", &T::action));
        return f;
    }
};

enum class AuthorizationReason {
    Owner,
    GrantMatched,
    MissingPermission,
    GrantRevoked,
    GrantExpired,
    UnknownClient,
    SessionNotFoundOrNotVisible,
    NotOwner,
};
constexpr std::array<json::EnumName<AuthorizationReason>, 8> json_enum_names(AuthorizationReason) {
    using E = AuthorizationReason;
    return {{{"owner", E::Owner},
             {"grant_matched", E::GrantMatched},
             {"missing_permission", E::MissingPermission},
             {"grant_revoked", E::GrantRevoked},
             {"grant_expired", E::GrantExpired},
             {"unknown_client", E::UnknownClient},
             {"session_not_found_or_not_visible", E::SessionNotFoundOrNotVisible},
             {"not_owner", E::NotOwner}}};
}

/// "grantmatched", "sessionnotfoundornotvisible", ...
std::string_view audit_text(AuthorizationReason reason);

/// Result of "session/can".
struct AuthorizationDecision {
    bool allowed = false;
    AuthorizationReason reason_code = AuthorizationReason::MissingPermission;
    std::optional<std::string> matched_grant_id;
    PermissionSet effective_permissions;

    bool operator==(const AuthorizationDecision&) const = default;

    /// The answer for a session that does not exist: refused, nothing held.
    static AuthorizationDecision session_not_found();

    static constexpr std::string_view json_name = "AuthorizationDecision";
    template <class = void>
    static const auto& json_fields() {
        using T = AuthorizationDecision;
        static const auto f =
            json::fields(json::field("allowed", &T::allowed), json::field("reason_code", &T::reason_code),
                         json::field("matched_grant_id", &T::matched_grant_id),
                         json::field("effective_permissions", &T::effective_permissions));
        return f;
    }
};

/// Result of a permissions query.
struct SessionPermissionsView {
    std::string session_id;
    bool is_owner = false;
    PermissionSet permissions;
    std::uint64_t grant_revision = 0;

    bool operator==(const SessionPermissionsView&) const = default;

    static constexpr std::string_view json_name = "SessionPermissionsView";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionPermissionsView;
        static const auto f = json::fields(
            json::field("session_id", &T::session_id), json::field("is_owner", &T::is_owner),
            json::field("permissions", &T::permissions), json::field("grant_revision", &T::grant_revision));
        return f;
    }
};

/// Who asks: the client id and the instance id of its registration, if any.
struct AuthorizationSubject {
    std::string client_id;
    std::optional<std::string> instance_id;
};

/// The decision for a session that exists. The owner holds everything; otherwise the
/// grants that concern the subject and still count are joined, the match being the last
/// such grant (in the order given, ascending grant id) holding the required permission.
/// A refusal names, in this order of precedence: a revoked grant seen, an expired one
/// seen, missing_permission on a shared session, not-found when the subject cannot even
/// discover the session and asks to look at it, else missing_permission.
AuthorizationDecision authorize(const AuthorizationSubject& subject, SessionAction action,
                                std::string_view owner_client_id, bool shared, std::span<const SessionGrant> grants,
                                platform::Timestamp now);

}  // namespace tavrin::protocol

namespace tavrin::json {

template <>
struct Codec<protocol::PermissionSet> {
    static std::string expected() { return "a sequence"; }
    static protocol::PermissionSet read(Reader& r);
    static void write(Writer& w, const protocol::PermissionSet& v);
    static nlohmann::json to_value(const protocol::PermissionSet& v);
};

/// Adjacently tagged: {"kind": ..., "value": ...} in either order (other keys skipped),
/// or the array [kind, value].
template <>
struct Codec<protocol::ClientPrincipal> {
    static std::string expected() { return "adjacently tagged enum ClientPrincipal"; }
    static protocol::ClientPrincipal read(Reader& r);
    static void write(Writer& w, const protocol::ClientPrincipal& v);
    static nlohmann::json to_value(const protocol::ClientPrincipal& v);
};

}  // namespace tavrin::json

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::SessionGrant);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::GrantSessionAccessRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RevokeSessionAccessRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::CanActionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::AuthorizationDecision);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::SessionPermissionsView);
