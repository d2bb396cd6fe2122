// The policy an understood request must pass before anything acts on it: which actions are
// allowed, which need the user's approval, and which targets and options are refused outright.
// A pure function of its configuration and the intent; the only outside input is HOME, read at
// each check that expands "~/".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "intent/types.hpp"
#include "platform/expected.hpp"

namespace tavrin::intent {

struct PolicyConfig {
    std::vector<ActionType> allowed_actions;
    std::vector<std::string> protected_paths;
    std::vector<ActionType> approval_required_actions;
    double min_confidence = 0.55;
    bool network_allowed = false;
    bool privilege_allowed = false;

    /// All ten actions allowed; /etc, /System, /usr, ~/.ssh and ~/.gnupg protected; install,
    /// update, remove, repair and configure need approval; 0.55; no network, no privilege.
    static PolicyConfig default_config();
};

struct PolicyDecision {
    bool allowed = true;
    bool approval_required = false;
    bool network_allowed = false;
    bool privilege_allowed = false;
    std::vector<std::string> reasons;

    bool operator==(const PolicyDecision&) const = default;

    static constexpr std::string_view json_name = "PolicyDecision";
    template <class = void>
    static const auto& json_fields() {
        using T = PolicyDecision;
        static const auto f =
            json::fields(json::field("allowed", &T::allowed), json::field("approval_required", &T::approval_required),
                         json::field("network_allowed", &T::network_allowed),
                         json::field("privilege_allowed", &T::privilege_allowed), json::field("reasons", &T::reasons));
        return f;
    }
};

struct PolicyError {
    enum class Kind : std::uint8_t {
        ClarificationRequired,
        LowConfidence,
        ActionNotAllowed,  // detail: the action's name
        UnknownAction,
        ProtectedPath,  // detail: the configured entry, or the candidate that holds ".."
        NetworkDenied,
        PrivilegeDenied,
        CredentialsRejected,
        ApprovalRequired,
        Boundary,
        InvalidTarget,
    };
    Kind kind = Kind::Boundary;
    std::string detail;

    bool operator==(const PolicyError&) const = default;
    std::string message() const;
};

class PolicyEngine {
public:
    explicit PolicyEngine(PolicyConfig config) : config_(std::move(config)) {}

    const PolicyConfig& config() const { return config_; }

    /// The checks in a fixed order, the first refusal returned: shell syntax, clarification,
    /// confidence, allowed action, credentials, protected paths and "..", network and
    /// privilege options, a blank target.
    Expected<PolicyDecision, PolicyError> validate(const ActionIntent& intent) const;

private:
    PolicyConfig config_;
};

/// Fullwidth forms U+FF01..U+FF5E folded to ASCII, then ASCII letters lower-cased.
std::string normalize_policy_text(std::string_view text);

}  // namespace tavrin::intent
