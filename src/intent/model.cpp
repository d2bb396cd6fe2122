/*
 * Answers intent questions by fixed rules, without running a model. Text that starts with a brace
 * is read as a JSON intent, other text is searched for one known request, and what neither path
 * settles goes to deterministic_fallback. Progress facts become one sentence chosen by phase. Both
 * functions are static and keep no state between calls.
 */
#include "intent/model.hpp"

#include <nlohmann/json.hpp>

#include "intent/fallback.hpp"
#include "intent/parse.hpp"
#include "intent/text.hpp"

namespace tavrin::intent {

ActionIntent SpecialisedIntentModel::extract(std::string_view text) {
    const std::string_view rest = trim_space(text);
    // trim_space also cuts the end; only the first character matters here.
    if (!rest.empty() && rest.front() == '{') {
        // A failed parse is not an error here: control leaves this branch and the same text goes
        // to the fallback below.
        if (auto repaired = repair_and_parse(text)) return std::move(*repaired);
        if (auto parsed = parse_action_intent(text)) return std::move(*parsed);
    } else {
        const std::string lowered = ascii_lower(trim_space(text));
        if (lowered.find("install") != std::string::npos && lowered.find("openclaw") != std::string::npos) {
            ActionIntent out;
            out.action = ActionType::Install;
            out.target = resolve_target_alias("openclaw");
            out.confidence = 0.98;
            return out;
        }
    }
    ActionIntent out = deterministic_fallback(text);
    // With the cap, 0.75 becomes 0.85, and 0.95 becomes 0.99 rather than 1.05, which would leave
    // the 0 to 1 range that the parser accepts. An answer that asks for clarification keeps its
    // confidence.
    if (out.confidence >= 0.75 && !out.clarification_required) out.confidence = std::min(out.confidence + 0.1, 0.99);
    return out;
}

std::string SpecialisedIntentModel::summarize_facts(const nlohmann::json& facts) {
    const auto progress = [](std::size_t completed, std::size_t pending, const std::string& phase) {
        return "Progress: " + std::to_string(completed) + " completed, " + std::to_string(pending) +
               " pending (phase: " + phase + ").";
    };
    if (!facts.is_object()) return progress(0, 0, "in_progress");

    // A missing key or a value that is not an array counts as zero steps.
    const auto count = [&](const char* key) -> std::size_t {
        auto it = facts.find(key);
        return it != facts.end() && it->is_array() ? it->size() : 0;
    };
    std::string phase = "in_progress";
    if (auto it = facts.find("phase"); it != facts.end() && it->is_string()) phase = it->get<std::string>();
    std::optional<std::string> required;
    if (auto it = facts.find("required_action"); it != facts.end() && it->is_string())
        required = it->get<std::string>();
    const std::size_t completed = count("completed_steps");
    const std::size_t pending = count("pending_steps");

    if (phase == "failed") return "The task failed. You can continue after reviewing the error category.";
    if (phase == "completed") return "Task completed after " + std::to_string(completed) + " step(s).";
    if (phase == "waiting_for_harness")
        return "The request is understood, but a supported coding harness is needed before execution can start.";
    // Without a required_action this phase falls through to the progress sentence at the end; with
    // one, "approve_install" is shown as "approve install".
    if (phase == "waiting_for_permission" && required) {
        std::string action = *required;
        std::replace(action.begin(), action.end(), '_', ' ');
        return "Setup is paused after " + std::to_string(completed) + " completed step(s). Required action: " + action +
               ".";
    }
    return progress(completed, pending, phase);
}

}  // namespace tavrin::intent
