// The built-in, rule-based intent model: answers when no inference helper is configured.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "intent/types.hpp"

namespace tavrin::intent {

class SpecialisedIntentModel {
public:
    static constexpr std::string_view kModelId = "intent-specialised-v1";

    /// A JSON intent given as text is taken as it stands; a request to install openclaw is
    /// known; anything else goes to the rule-based fallback, whose confident answers gain 0.1.
    static ActionIntent extract(std::string_view text);

    /// One sentence about a request's progress from its facts ("phase", "completed_steps",
    /// "pending_steps", "required_action"); any other shape gives the default sentence.
    static std::string summarize_facts(const nlohmann::json& facts);
};

}  // namespace tavrin::intent
