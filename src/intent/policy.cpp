/*
 * Turns an intent into either the first refusal it earns or a decision that carries the configured
 * grants. Text checks search for substrings, so each side is first brought to one spelling:
 * fullwidth characters folded, letters lower-cased, and "~/" also tried with HOME filled in. An
 * action that needs approval is still a success here, so a caller must read approval_required
 * before acting. Nothing is kept between calls except the configuration, which validate only
 * reads.
 */
#include "intent/policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "intent/text.hpp"
#include "intent/validate.hpp"
#include "platform/utf8.hpp"

namespace tavrin::intent {

namespace {

using Kind = PolicyError::Kind;

Unexpected<PolicyError> refuse(Kind kind, std::string detail = {}) {
    return unexpected(PolicyError{kind, std::move(detail)});
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Needles must be written in lower case, because the callers pass text that ascii_lower has
// already folded. The views may point into such a temporary: it lives until the call has returned.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}

// "~/rest" under HOME, lower-cased; anything else (or no HOME) unchanged. HOME is read here,
// at each call, so a changed environment takes effect at once.
std::string expand_home(const std::string& text) {
    // Only the exact prefix "~/" counts, so a bare "~" or "~name/x" comes back as it was.
    if (text.size() < 2 || text.compare(0, 2, "~/") != 0) return text;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return text;
    const std::filesystem::path joined = std::filesystem::path(home) / text.substr(2);
    // The rest was lower-cased by the caller but HOME was not. Without folding the joined path,
    // HOME=/home/Dev would never match a candidate that spells out /home/dev.
    return ascii_lower(platform::from_utf8_lossy(joined.native()));
}

// Tries the folded texts as written, then again with "~/" expanded on both sides. For entry
// "~/.ssh", HOME=/home/dev and candidate "/home/Dev/.ssh/id", the first test fails, then
// "/home/dev/.ssh" is found inside "/home/dev/.ssh/id". The match may sit anywhere in the
// candidate, so "/home/usr" hits the entry "/usr", and an empty entry would hit every candidate.
bool matches_protected(const std::string& candidate, const std::string& entry) {
    const std::string c = normalize_policy_text(candidate);
    const std::string p = normalize_policy_text(entry);
    if (contains(c, p)) return true;
    const std::string c2 = expand_home(c);
    const std::string p2 = expand_home(p);
    // Equality and "entry/" prefixes are both contained in the substring test, kept for clarity
    // of the rule.
    return c2 == p2 || c2.starts_with(p2 + "/") || contains(c2, p2);
}

}  // namespace

// Start, stop, inspect, continue and cancel are the allowed actions that go ahead without
// approval.
PolicyConfig PolicyConfig::default_config() {
    using A = ActionType;
    PolicyConfig c;
    c.allowed_actions = {A::Install, A::Update,    A::Remove,  A::Repair,   A::Start,
                         A::Stop,    A::Configure, A::Inspect, A::Continue, A::Cancel};
    // Mixed case and "~/" are fine in these entries, since matches_protected folds and expands
    // them at each comparison.
    c.protected_paths = {"/etc", "/System", "/usr", "~/.ssh", "~/.gnupg"};
    c.approval_required_actions = {A::Install, A::Update, A::Remove, A::Repair, A::Configure};
    c.min_confidence = 0.55;
    c.network_allowed = false;
    c.privilege_allowed = false;
    return c;
}

// Detail appears in the text for ActionNotAllowed and ProtectedPath alone. The switch has no
// default branch, so compilers that warn about unhandled enumerators will point here when a Kind
// is added; the empty string after it is for values outside the enumeration.
std::string PolicyError::message() const {
    switch (kind) {
        case Kind::ClarificationRequired:
            return "clarification required before execution";
        case Kind::LowConfidence:
            return "low confidence intent rejected";
        case Kind::ActionNotAllowed:
            return "action not allowed: " + detail;
        case Kind::UnknownAction:
            return "unknown or unsupported action";
        case Kind::ProtectedPath:
            return "protected path access denied: " + detail;
        case Kind::NetworkDenied:
            return "network access not granted by policy";
        case Kind::PrivilegeDenied:
            return "privilege escalation not allowed";
        case Kind::CredentialsRejected:
            return "embedded credentials rejected";
        case Kind::ApprovalRequired:
            return "approval required";
        case Kind::Boundary:
            return "intent failed boundary checks";
        case Kind::InvalidTarget:
            return "invalid target identity";
    }
    return {};
}

// Works on bytes, not decoded characters. Anything outside the fullwidth range is copied byte by
// byte, with only ASCII letters changed, so other UTF-8 sequences and malformed bytes pass through
// intact.
std::string normalize_policy_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // U+FF01..U+FF3F are EF BC 81..BF, U+FF40..U+FF5E are EF BD 80..9E.
        if (b0 == 0xEF && i + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            unsigned code = 0;
            if (b1 == 0xBC && b2 >= 0x81 && b2 <= 0xBF) code = 0xFF00 + (b2 - 0x80);
            if (b1 == 0xBD && b2 >= 0x80 && b2 <= 0x9E) code = 0xFF40 + (b2 - 0x80);
            if (code != 0) {
                // The fullwidth block mirrors ASCII at a distance of 0xFEE0. The bytes EF BC 8F
                // give 0xFF00 + 0x0F = 0xFF0F, and less 0xFEE0 that is 0x2F, a slash. The loop's
                // own increment adds the third byte to the two skipped here.
                out.push_back(ascii_lower(static_cast<char>(code - 0xFEE0)));
                i += 2;
                continue;
            }
        }
        out.push_back(ascii_lower(text[i]));
    }
    return out;
}

// The order decides which reason the caller sees when several apply, so moving a check changes the
// reported error.
Expected<PolicyDecision, PolicyError> PolicyEngine::validate(const ActionIntent& intent) const {
    const PolicyConfig& c = config_;

    for (const std::string& option : intent.options)
        if (contains_shell_metacharacters(option)) return refuse(Kind::Boundary);
    if (intent.target && contains_shell_metacharacters(*intent.target)) return refuse(Kind::Boundary);

    // The LowConfidence code counts as a request for clarification even when the flag is false, so
    // such an intent is reported as ClarificationRequired and not as LowConfidence.
    if (intent.clarification_required || intent.clarification_code == ClarificationCode::LowConfidence)
        return refuse(Kind::ClarificationRequired);

    // A confidence equal to the minimum passes: with 0.55 configured, 0.55 is accepted and 0.54
    // refused.
    if (c.min_confidence > intent.confidence) return refuse(Kind::LowConfidence);

    if (std::find(c.allowed_actions.begin(), c.allowed_actions.end(), intent.action) == c.allowed_actions.end())
        return refuse(Kind::ActionNotAllowed, std::string(action_name(intent.action)));

    // Pointers avoid copying the strings; they stay valid because the intent is not changed during
    // the call.
    std::vector<const std::string*> target_first;
    if (intent.target) target_first.push_back(&*intent.target);
    for (const std::string& option : intent.options) target_first.push_back(&option);
    for (const std::string* candidate : target_first) {
        if (contains_any(ascii_lower(*candidate), {"password=", "api_key", "secret=", "token=", "begin private key"}))
            return refuse(Kind::CredentialsRejected);
    }

    // Here the order shows in the result, because the refusal carries a detail: a bad option is
    // named before a bad target.
    std::vector<const std::string*> options_first;
    for (const std::string& option : intent.options) options_first.push_back(&option);
    if (intent.target) options_first.push_back(&*intent.target);
    for (const std::string* candidate : options_first) {
        // All entries are tried before the ".." test, so "/etc/../x" is reported with the entry
        // "/etc", while "../x" is reported with its own text. The entry is given as configured,
        // not in its folded form.
        for (const std::string& entry : c.protected_paths)
            if (matches_protected(*candidate, entry)) return refuse(Kind::ProtectedPath, entry);
        if (contains(*candidate, "..")) return refuse(Kind::ProtectedPath, *candidate);
    }

    for (const std::string& option : intent.options)
        if (contains_any(ascii_lower(option), {"allow_network", "network=true", "--grant-network"}))
            return refuse(Kind::NetworkDenied);
    for (const std::string& option : intent.options)
        if (contains_any(ascii_lower(option), {"sudo", "as_root", "privilege=true"}))
            return refuse(Kind::PrivilegeDenied);

    // A missing target is accepted; one that is present but holds nothing except white space is
    // not.
    if (intent.target && trim_space(*intent.target).empty()) return refuse(Kind::InvalidTarget);

    PolicyDecision decision;
    decision.allowed = true;
    decision.approval_required = std::find(c.approval_required_actions.begin(), c.approval_required_actions.end(),
                                           intent.action) != c.approval_required_actions.end();
    // Both grants are copied from the configuration; nothing in the intent can raise them. The
    // reasons list stays empty.
    decision.network_allowed = c.network_allowed;
    decision.privilege_allowed = c.privilege_allowed;
    return decision;
}

}  // namespace tavrin::intent
