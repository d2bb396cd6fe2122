/*
 * Turns JSON text into a checked ActionIntent. The strict parse goes from syntax to keys, then
 * types, range and vocabulary, then cleans the texts and ends with a boundary check on the
 * finished intent; the first failure stops it and decides the error kind. The repair entry runs
 * that parse up to twice, the second time on cleaned text, so repaired input meets the same rules.
 */
#include "intent/parse.hpp"

#include <set>

#include "intent/fallback.hpp"
#include "intent/text.hpp"
#include "intent/validate.hpp"

namespace tavrin::intent {

namespace {

using Kind = IntentParseError::Kind;

Unexpected<IntentParseError> fail(Kind kind, std::string detail = {}) {
    return unexpected(IntentParseError{kind, std::move(detail)});
}

// These are the only keys accepted. A field added to RawIntent must be added here as well, or
// input that uses it is refused as unknown.
constexpr std::string_view kRawKeys[] = {
    "action", "target", "requested_version", "options", "clarification_required", "clarification_code", "confidence"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Drops every "," whose next non-white-space character is "]" or "}". Blind to strings.
std::string drop_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the comma is dropped and the white space after it stays: "[1,2, ]" becomes "[1,2
        // ]". In "[1,,]" the first comma is followed by another comma and is kept, so the result
        // "[1,]" still fails to parse.
        if (text[i] == ',') {
            std::size_t j = i + 1;
            while (j < text.size() && is_ascii_space(text[j])) ++j;
            if (j < text.size() && (text[j] == ']' || text[j] == '}')) continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

IntentParseResult parse_action_intent(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(Kind::InvalidJson);
    if (!value->is_object()) return fail(Kind::SchemaValidation, "expected object");

    // The parsed object holds each key once, in ascending byte order.
    std::string unknown;
    // Collects all unknown keys before failing, so one error names them together: "foo" and "bar"
    // give "bar,foo".
    for (const auto& [key, _] : value->items()) {
        if (std::find(std::begin(kRawKeys), std::end(kRawKeys), key) != std::end(kRawKeys)) continue;
        if (!unknown.empty()) unknown += ",";
        unknown += key;
    }
    if (!unknown.empty()) return fail(Kind::UnknownFields, std::move(unknown));

    auto raw = json::decode<RawIntent>(*value);
    if (!raw) return fail(Kind::SchemaValidation, std::move(raw.error().message));

    // Written as a negated range test so that a NaN, for which every comparison is false, is
    // refused too. Both 0.0 and 1.0 are accepted.
    if (!(raw->confidence >= 0.0 && raw->confidence <= 1.0)) return fail(Kind::ConfidenceOutOfBounds);

    const std::optional<ActionType> action = parse_action_type(raw->action);
    if (!action) return fail(Kind::UnknownAction);

    std::optional<ClarificationCode> code;
    if (raw->clarification_code) {
        code = parse_clarification_code(*raw->clarification_code);
        if (!code) return fail(Kind::SchemaValidation, "unknown clarification_code: " + *raw->clarification_code);
    }

    std::optional<std::string> target;
    if (raw->target) {
        const std::string_view trimmed = trim_space(*raw->target);
        // A target of white space only counts as no target. The shell check runs on the resolved
        // name, since that is what the intent will carry.
        if (!trimmed.empty()) {
            target = resolve_target_alias(trimmed);
            if (contains_shell_metacharacters(*target)) return fail(Kind::ShellLikeContent);
        }
    }

    // One bad option refuses the whole intent; it is not dropped from the list.
    for (const std::string& option : raw->options)
        if (contains_shell_metacharacters(option)) return fail(Kind::ShellLikeContent);

    std::optional<std::string> version;
    if (raw->requested_version) {
        const std::string_view trimmed = trim_space(*raw->requested_version);
        if (!trimmed.empty()) version = std::string(trimmed);
    }

    std::vector<std::string> options;
    for (const std::string& option : raw->options) {
        const std::string_view trimmed = trim_space(option);
        if (!trimmed.empty()) options.emplace_back(trimmed);
    }

    ActionIntent intent;
    intent.action = *action;
    intent.target = std::move(target);
    intent.requested_version = std::move(version);
    intent.options = std::move(options);
    intent.clarification_required = raw->clarification_required;
    intent.clarification_code = code;
    intent.confidence = raw->confidence;

    if (auto boundary = assert_intent_boundary(intent); !boundary) return unexpected(std::move(boundary.error()));
    return intent;
}

IntentParseResult repair_and_parse(std::string_view text) {
    if (auto first = parse_action_intent(text)) return first;

    // The outer trim brings the fence to the very start and end, where the prefix and suffix tests
    // look. The longer "```json" must go first, because removing the bare fence would leave "json"
    // in front of the object.
    std::string_view cleaned = trim_space(text);
    while (cleaned.starts_with("```json")) cleaned.remove_prefix(7);
    while (cleaned.starts_with("```")) cleaned.remove_prefix(3);
    while (cleaned.ends_with("```")) cleaned.remove_suffix(3);
    cleaned = trim_space(cleaned);
    return parse_action_intent(drop_trailing_commas(cleaned));
}

}  // namespace tavrin::intent
