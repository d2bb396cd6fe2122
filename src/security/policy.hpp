// The operator's security policy file `<data dir>/security-policy.json` and the two
// built-in policies. Nothing in the system writes the file; a file that exists but cannot
// be accepted makes the engine fall back to the fail-closed policy.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "protocol/json/codec.hpp"
#include "security/decision.hpp"

namespace tavrin::security {

inline constexpr std::string_view kPolicySchema = "tavrin.security.policy.v1";
inline constexpr std::string_view kPolicyFileName = "security-policy.json";

enum class EnforcementMode { WarnAndRequireApproval, StrictDeny };
constexpr std::array<json::EnumName<EnforcementMode>, 2> json_enum_names(EnforcementMode) {
    return {{{"warn_and_require_approval", EnforcementMode::WarnAndRequireApproval},
             {"strict_deny", EnforcementMode::StrictDeny}}};
}
/// "WarnAndRequireApproval", "StrictDeny": the form the status commands show.
std::string_view printed_name(EnforcementMode m);

/// The declared network stance; nothing here filters traffic.
enum class NetworkPolicy { Denied, LoopbackOnly, AllowlistedHosts, UnrestrictedWithApproval };
constexpr std::array<json::EnumName<NetworkPolicy>, 4> json_enum_names(NetworkPolicy) {
    using E = NetworkPolicy;
    return {{{"denied", E::Denied},
             {"loopback_only", E::LoopbackOnly},
             {"allowlisted_hosts", E::AllowlistedHosts},
             {"unrestricted_with_approval", E::UnrestrictedWithApproval}}};
}
std::string_view printed_name(NetworkPolicy n);

/// Carried and printed; no check of the execution engine consults them.
struct ResourceThresholds {
    std::uint64_t max_child_processes = 256;
    std::uint64_t max_open_fds = 4096;
    std::uint64_t max_rss_bytes = 2147483648ull;
    std::uint64_t max_execution_duration_ms = 3600000;
    std::uint64_t max_concurrent_sessions = 128;
    std::uint64_t max_concurrent_executions = 64;
    std::uint64_t max_output_bytes = 268435456ull;
    std::uint64_t max_transport_connections = 256;
    std::uint64_t max_event_backlog = 100000;
    std::uint64_t retry_storm_threshold = 50;
    std::uint64_t reconnect_storm_threshold = 50;

    bool operator==(const ResourceThresholds&) const = default;

    static constexpr std::string_view json_name = "ResourceThresholds";
    template <class = void>
    static const auto& json_fields() {
        using T = ResourceThresholds;
        static const auto f =
            json::fields(json::field("max_child_processes", &T::max_child_processes),
                         json::field("max_open_fds", &T::max_open_fds), json::field("max_rss_bytes", &T::max_rss_bytes),
                         json::field("max_execution_duration_ms", &T::max_execution_duration_ms),
                         json::field("max_concurrent_sessions", &T::max_concurrent_sessions),
                         json::field("max_concurrent_executions", &T::max_concurrent_executions),
                         json::field("max_output_bytes", &T::max_output_bytes),
                         json::field("max_transport_connections", &T::max_transport_connections),
                         json::field("max_event_backlog", &T::max_event_backlog),
                         json::field("retry_storm_threshold", &T::retry_storm_threshold),
                         json::field("reconnect_storm_threshold", &T::reconnect_storm_threshold));
        return f;
    }
};

/// The content of the policy file; written back in this field order when printed.
/// A key present with null is a parse error, not the absent value.
struct SecurityPolicyConfig {
    std::string schema{kPolicySchema};
    std::string policy_version = "1";
    EnforcementMode mode = EnforcementMode::WarnAndRequireApproval;
    std::vector<std::filesystem::path> allowed_workspace_roots;
    NetworkPolicy network = NetworkPolicy::Denied;
    std::vector<std::string> environment_allowlist;
    ResourceThresholds resource_thresholds;
    std::uint32_t audit_retention_days = 30;  // a file without the key reads 0
    bool require_structured_execution = false;

    bool operator==(const SecurityPolicyConfig&) const = default;

    static constexpr std::string_view json_name = "SecurityPolicyConfig";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityPolicyConfig;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("policy_version", &T::policy_version),
                         json::field("mode", &T::mode).defaults(EnforcementMode::WarnAndRequireApproval),
                         json::field("allowed_workspace_roots", &T::allowed_workspace_roots).defaults({}),
                         json::field("network", &T::network).defaults(NetworkPolicy::Denied),
                         json::field("environment_allowlist", &T::environment_allowlist).defaults({}),
                         json::field("resource_thresholds", &T::resource_thresholds).defaults(ResourceThresholds{}),
                         json::field("audit_retention_days", &T::audit_retention_days).defaults(0u),
                         json::field("require_structured_execution", &T::require_structured_execution).defaults(false));
        return f;
    }

    /// Used when there is no data directory or no policy file.
    static SecurityPolicyConfig default_policy();
    /// Used when a policy file exists but cannot be accepted: strict deny, structured
    /// execution required, network denied.
    static SecurityPolicyConfig fail_closed_policy();
};

/// `<data dir>/security-policy.json`.
std::filesystem::path security_policy_path(const std::filesystem::path& data_dir);

/// The policy in effect for an optional file path: the default policy when no path is
/// given or the file's status cannot be had; otherwise the parsed file, or a Deny decision
/// ("config.read", "config.parse", "config.unknown_schema") saying why it cannot be accepted.
/// No side effects.
Expected<SecurityPolicyConfig, SecurityDecision> load_security_policy(const std::optional<std::filesystem::path>& path);

/// What a daemon says when it starts while the data directory's policy file is refused: the
/// file, why, and that the fail-closed policy applies. None when the file is absent or accepted.
/// Every evaluation reads the file again, so this is what holds at start, not for good.
std::optional<std::string> rejected_policy_notice(const std::filesystem::path& data_dir);

}  // namespace tavrin::security
