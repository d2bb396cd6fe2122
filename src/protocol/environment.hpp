// What a client says about how a process may run: the child's environment with its named
// secrets, the caller's declarations for the security decision, who approved the run, and
// the free-form metadata map that several requests carry.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/tagged.hpp"

namespace tavrin::protocol {

/// Free-form caller data; written as an object with keys in byte order.
using Metadata = std::map<std::string, nlohmann::json>;

// The three kinds of secret reference share their one member, `name`.
struct EnvironmentVariableSecret {
    std::string name;
    bool operator==(const EnvironmentVariableSecret&) const = default;
    static constexpr std::string_view json_name = "EnvironmentVariable";
    static constexpr std::string_view json_variant_name = "environment_variable";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("name", &EnvironmentVariableSecret::name));
        return f;
    }
};

struct OsKeyringEntrySecret {
    std::string name;
    bool operator==(const OsKeyringEntrySecret&) const = default;
    static constexpr std::string_view json_name = "OsKeyringEntry";
    static constexpr std::string_view json_variant_name = "os_keyring_entry";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("name", &OsKeyringEntrySecret::name));
        return f;
    }
};

struct ExternalProviderSecret {
    std::string name;
    bool operator==(const ExternalProviderSecret&) const = default;
    static constexpr std::string_view json_name = "ExternalProvider";
    static constexpr std::string_view json_variant_name = "external_provider";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("name", &ExternalProviderSecret::name));
        return f;
    }
};

/// A named secret whose value reaches the child without travelling in the request.
/// Written {"kind": ..., "name": ...}; only environment_variable references are resolved.
struct SecretReference : std::variant<EnvironmentVariableSecret, OsKeyringEntrySecret, ExternalProviderSecret> {
    using variant::variant;
    static constexpr std::string_view json_name = "SecretReference";
    static constexpr std::string_view json_tag = "kind";

    static SecretReference make(SecretReferenceKind kind, std::string name);
    SecretReferenceKind kind() const;
    const std::string& name() const;
};

/// How the child's environment is built from the daemon's own: inherit, then remove
/// `unset`, then add `set`, then the resolved secrets.
struct EnvironmentSpec {
    EnvironmentInherit inherit = EnvironmentInherit::SafeDefaults;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::vector<std::string> allowlist;
    std::vector<SecretReference> secret_references;

    bool operator==(const EnvironmentSpec&) const = default;

    static constexpr std::string_view json_name = "EnvironmentSpec";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = EnvironmentSpec;
        static const auto f =
            json::fields(json::field("inherit", &T::inherit).defaults(EnvironmentInherit::SafeDefaults),
                         json::field("set", &T::set).defaults({}), json::field("unset", &T::unset).defaults({}),
                         json::field("allowlist", &T::allowlist).defaults({}),
                         json::field("secret_references", &T::secret_references).defaults({}));
        return f;
    }
};

/// What the caller declares about the run for the security decision.
struct PolicyContext {
    std::vector<std::filesystem::path> allowed_workspace_roots;
    bool network_required = false;
    bool elevated = false;
    Metadata metadata;

    bool operator==(const PolicyContext&) const = default;

    static constexpr std::string_view json_name = "PolicyContext";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = PolicyContext;
        static const auto f = json::fields(
            json::field("allowed_workspace_roots", &T::allowed_workspace_roots).defaults({}),
            json::field("network_required", &T::network_required).defaults(false),
            json::field("elevated", &T::elevated).defaults(false), json::field("metadata", &T::metadata).defaults({}));
        return f;
    }
};

/// Who has approved the run. Note the differing defaults: not approved by the harness,
/// and a stored approval is not consulted unless the caller says so.
struct ApprovalContext {
    bool harness_approved = false;
    bool tavrin_approval_required = true;
    std::optional<std::string> notes;

    bool operator==(const ApprovalContext&) const = default;

    static constexpr std::string_view json_name = "ApprovalContext";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = ApprovalContext;
        static const auto f =
            json::fields(json::field("harness_approved", &T::harness_approved).defaults(false),
                         json::field("tavrin_approval_required", &T::tavrin_approval_required).defaults(true),
                         json::field("notes", &T::notes).null_when_none().defaults(std::nullopt));
        return f;
    }
};

/// The fixed environment policy handed to request understanding; never written as JSON.
struct EnvironmentPolicy {
    std::vector<std::string> allowed_names;
    std::vector<std::string> extra_entries;
    bool restricted = false;

    /// PATH, HOME, USER, LANG, TERM, TMPDIR, TMP, TEMP; nothing extra; restricted.
    static EnvironmentPolicy restrictive_default();
};

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::EnvironmentVariableSecret);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::OsKeyringEntrySecret);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExternalProviderSecret);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::EnvironmentSpec);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::PolicyContext);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ApprovalContext);
