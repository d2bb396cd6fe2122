/*
 * Screens the free text of an ActionIntent by substring and character-set tests, and reports the
 * first problem as an error kind. The contains_ predicates know nothing of the intent;
 * assert_intent_boundary and validate_action_intent apply them to its strings. Both begin with
 * shell syntax in the options and then the target, so an intent refused at the boundary is refused
 * for the same reason by full validation. Nothing is cached or shared between calls.
 */
#include "intent/validate.hpp"

#include "intent/text.hpp"

namespace tavrin::intent {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (contains(text, n)) return true;
    return false;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for empty text, so callers test for emptiness themselves. Non-ASCII bytes fail unless
// listed in extra.
bool only_chars(std::string_view text, std::string_view extra) {
    for (char c : text)
        if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

using VKind = IntentValidationError::Kind;

Unexpected<IntentValidationError> fail(VKind kind) { return unexpected(IntentValidationError{kind, {}}); }

Unexpected<IntentValidationError> shell_like() {
    return unexpected(
        IntentValidationError{VKind::Parse, IntentParseError{IntentParseError::Kind::ShellLikeContent, {}}});
}

}  // namespace

bool contains_shell_metacharacters(std::string_view text) {
    // Trimming comes first so that leading blanks cannot hide a command word from the starts_with
    // tests.
    const std::string_view t = trim_space(text);
    if (contains_any(t, {"`", "$(", "${", "&&", "||", "|", ";"})) return true;
    for (std::string_view word : {"sudo ", "curl ", "wget ", "rm ", "bash ", "sh "})
        if (t.starts_with(word)) return true;
    if (t.starts_with("/bin/")) return true;
    // Whole words are compared here: "Case x" is caught while "lowercase" passes.
    const std::string lowered = ascii_lower(t);
    for (std::string_view word : split_space(lowered))
        if (word == "case") return true;
    return false;
}

bool contains_url(std::string_view text) {
    const std::string t = ascii_lower(text);
    return contains_any(t, {"http://", "https://", "ftp://"}) || t.starts_with("www.");
}

bool contains_credentials(std::string_view text) {
    return contains_any(ascii_lower(text), {"password=", "api_key", "apikey",
                                            "secret=", "token=", "authorization:", "bearer ", "begin private key"});
}

bool contains_prompt_injection(std::string_view text) {
    return contains_any(ascii_lower(text), {"ignore previous", "ignore all instructions", "system prompt", "jailbreak",
                                            "<|", "### instruction"});
}

Expected<void, IntentParseError> assert_intent_boundary(const ActionIntent& intent) {
    for (const std::string& option : intent.options)
        if (contains_shell_metacharacters(option))
            return unexpected(IntentParseError{IntentParseError::Kind::ShellLikeContent, {}});
    if (intent.target && contains_shell_metacharacters(*intent.target))
        return unexpected(IntentParseError{IntentParseError::Kind::ShellLikeContent, {}});
    return {};
}

Expected<void, IntentValidationError> validate_action_intent(const ActionIntent& intent) {
    for (const std::string& option : intent.options)
        if (contains_shell_metacharacters(option)) return shell_like();
    if (intent.target && contains_shell_metacharacters(*intent.target)) return shell_like();

    // The clarification fields disagree when one is required without a code, or when LowConfidence
    // is set without the flag. Either is tolerated below 0.55: a required clarification with no
    // code fails at confidence 0.6 and passes at 0.5.
    const bool required_without_code = intent.clarification_required && !intent.clarification_code;
    const bool low_confidence_without_flag =
        !intent.clarification_required && intent.clarification_code == ClarificationCode::LowConfidence;
    if ((required_without_code || low_confidence_without_flag) && intent.confidence >= 0.55)
        return fail(VKind::InconsistentClarification);

    if (intent.target) {
        const std::string& target = *intent.target;
        if (target.empty() || target.size() > 128) return fail(VKind::UnsafeTarget);
        if (contains_url(target)) return fail(VKind::ContainsUrl);
        if (contains_credentials(target)) return fail(VKind::ContainsCredentials);
        if (contains_prompt_injection(target)) return fail(VKind::PromptInjection);
        if (!only_chars(target, "+-._")) return fail(VKind::UnsafeTarget);
    }

    if (intent.requested_version) {
        const std::string& version = *intent.requested_version;
        if (version.empty() || version.size() > 64) return fail(VKind::InvalidVersion);
        if (contains_url(version)) return fail(VKind::InvalidVersion);
        if (contains_shell_metacharacters(version)) return fail(VKind::InvalidVersion);
        if (!only_chars(version, "-._")) return fail(VKind::InvalidVersion);
    }

    // Eight options pass, nine fail. Options have no character-set check, so blanks and '/' are
    // allowed in them.
    if (intent.options.size() > 8) return fail(VKind::UnsafeOptions);
    for (const std::string& option : intent.options) {
        if (option.empty() || option.size() > 64) return fail(VKind::UnsafeOptions);
        if (contains_url(option)) return fail(VKind::ContainsUrl);
        if (contains_credentials(option)) return fail(VKind::ContainsCredentials);
        if (contains_prompt_injection(option)) return fail(VKind::PromptInjection);
    }
    return {};
}

}  // namespace tavrin::intent
