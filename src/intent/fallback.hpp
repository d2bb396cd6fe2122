// Deterministic pieces around an ActionIntent: understanding a request by a fixed table of
// patterns, the canonical form of a target name, and the instruction sentence handed on to
// the orchestration tool.
#pragma once
#include <string>
#include <string_view>

#include "intent/types.hpp"

namespace tavrin::intent {

/// Trimmed, ASCII-lower-cased, "_" turned into "-", then a short table of well-known aliases
/// ("python3" is "python", "node.js" is "nodejs"). Empty for empty or blank input.
std::string resolve_target_alias(std::string_view text);

/// Understands a request without a model; never fails and never yields options.
ActionIntent deterministic_fallback(std::string_view text);

/// One plain-English sentence for the intent; option values never enter it, only their count.
std::string compile_execution_instruction(const ActionIntent& intent);

}  // namespace tavrin::intent
