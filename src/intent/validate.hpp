// Checks an ActionIntent must pass before anything acts on it: bounded free text without shell
// syntax, URLs, credentials or prompt-injection markers, and clarification fields that agree
// with the confidence. Pure functions with fixed pattern lists.
#pragma once
#include <string_view>

#include "intent/types.hpp"
#include "platform/expected.hpp"

namespace tavrin::intent {

/// Backquotes, "$(", "${", "&&", "||", "|", ";", a leading shell command word followed by a
/// blank (case-sensitive), a leading "/bin/", or the word "case" in any letter case.
bool contains_shell_metacharacters(std::string_view text);
bool contains_url(std::string_view text);
bool contains_credentials(std::string_view text);
bool contains_prompt_injection(std::string_view text);

/// The parser's narrower check: options, then the target, free of shell syntax.
Expected<void, IntentParseError> assert_intent_boundary(const ActionIntent& intent);

/// The first failing check, in a fixed order.
Expected<void, IntentValidationError> validate_action_intent(const ActionIntent& intent);

}  // namespace tavrin::intent
