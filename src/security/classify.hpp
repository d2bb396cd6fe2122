// Text-only checks of a command line and of a requested environment. They read no files,
// keep no state and cannot fail; patterns are substrings of the whole lower-cased line, so
// they also match inside paths and quoted text.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/environment.hpp"
#include "security/decision.hpp"

namespace tavrin::security {

struct CommandClassification {
    std::string rule_id;  // "cmd.<name>"; also the key of scoped approvals
    std::string message;
    bool shell = false;  // a shell invocation, whatever the verdict
    SecurityVerdict verdict = SecurityVerdict::Allow;

    bool operator==(const CommandClassification&) const = default;
};

/// Rates a program and its arguments: destructive patterns are denied, high-risk ones need
/// explicit approval, a shell invocation is allowed with a warning, anything else is allowed.
CommandClassification classify_command(std::string_view program, const std::vector<std::string>& args);

/// A Deny decision for the first allowlisted name or set variable that can redirect
/// loaders/interpreters or hold credentials, or whose value looks like a literal secret;
/// none when the environment passes.
std::optional<SecurityDecision> evaluate_environment(const std::vector<std::string>& allowlist,
                                                     const std::map<std::string, std::string>& set);
std::optional<SecurityDecision> evaluate_environment(const protocol::EnvironmentSpec& environment);

/// Whether an upper-cased variable name is one the environment check treats as sensitive.
bool is_sensitive_env_name(std::string_view upper_name);
/// Whether a value, trimmed, looks like a vendor token or a private key.
bool is_secret_like_value(std::string_view value);

}  // namespace tavrin::security
