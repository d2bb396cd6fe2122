// Turning a model's JSON answer into an ActionIntent: a strict parse, and a forgiving entry
// that first strips a Markdown code fence and trailing commas.
#pragma once
#include <string_view>

#include "intent/types.hpp"
#include "platform/expected.hpp"

namespace tavrin::intent {

using IntentParseResult = Expected<ActionIntent, IntentParseError>;

/// Strict about shape and vocabulary; keeps trimmed texts, canonical target names and no
/// empty options; refuses shell-like content. Lengths, URLs and the like are the validator's.
IntentParseResult parse_action_intent(std::string_view text);

/// parse_action_intent, and when that fails, once more on the text with a code fence and
/// trailing commas removed (only the second outcome is reported).
IntentParseResult repair_and_parse(std::string_view text);

}  // namespace tavrin::intent
