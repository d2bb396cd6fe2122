// The typed meaning of a natural-language request, the looser form a model's answer is first
// read in, and the two error types of reading and judging it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/codec.hpp"

namespace tavrin::intent {

/// The order is the order in which the rule-based fallback tries its verbs.
enum class ActionType : std::uint8_t {
    Install,
    Update,
    Remove,
    Repair,
    Start,
    Stop,
    Configure,
    Inspect,
    Continue,
    Cancel
};
constexpr std::array<json::EnumName<ActionType>, 10> json_enum_names(ActionType) {
    using E = ActionType;
    return {{{"install", E::Install},
             {"update", E::Update},
             {"remove", E::Remove},
             {"repair", E::Repair},
             {"start", E::Start},
             {"stop", E::Stop},
             {"configure", E::Configure},
             {"inspect", E::Inspect},
             {"continue", E::Continue},
             {"cancel", E::Cancel}}};
}

enum class ClarificationCode : std::uint8_t {
    AmbiguousTarget,
    AmbiguousAction,
    MissingTarget,
    LowConfidence,
    UnsupportedAction,
};
constexpr std::array<json::EnumName<ClarificationCode>, 5> json_enum_names(ClarificationCode) {
    using E = ClarificationCode;
    return {{{"ambiguous_target", E::AmbiguousTarget},
             {"ambiguous_action", E::AmbiguousAction},
             {"missing_target", E::MissingTarget},
             {"low_confidence", E::LowConfidence},
             {"unsupported_action", E::UnsupportedAction}}};
}

/// Lenient reading of a model's action word: trimmed, ASCII-lower-cased, then a table of
/// words and synonyms ("setup" is install, "run" is start, ...). None for anything else.
std::optional<ActionType> parse_action_type(std::string_view text);
/// Trimmed and lower-cased like the action, then one of the five names exactly.
std::optional<ClarificationCode> parse_clarification_code(std::string_view text);

/// "install" ... "cancel".
std::string_view action_name(ActionType action);
std::string_view clarification_name(ClarificationCode code);

/// Written with all seven keys in this order (none as null, a non-finite confidence as null);
/// read with the same keys in any order, four of them required, other keys ignored.
struct ActionIntent {
    ActionType action = ActionType::Inspect;
    std::optional<std::string> target;
    std::optional<std::string> requested_version;
    std::vector<std::string> options;
    bool clarification_required = false;
    std::optional<ClarificationCode> clarification_code;
    double confidence = 0.0;

    bool operator==(const ActionIntent&) const = default;

    static constexpr std::string_view json_name = "ActionIntent";
    template <class = void>
    static const auto& json_fields() {
        using T = ActionIntent;
        static const auto f = json::fields(
            json::field("action", &T::action), json::field("target", &T::target).null_when_none(),
            json::field("requested_version", &T::requested_version).null_when_none(),
            json::field("options", &T::options), json::field("clarification_required", &T::clarification_required),
            json::field("clarification_code", &T::clarification_code).null_when_none(),
            json::field("confidence", &T::confidence));
        return f;
    }
};

/// A model's answer before it is checked: only these seven keys are allowed.
struct RawIntent {
    std::string action;
    std::optional<std::string> target;
    std::optional<std::string> requested_version;
    std::vector<std::string> options;
    bool clarification_required = false;
    std::optional<std::string> clarification_code;
    double confidence = 0.0;

    static constexpr std::string_view json_name = "RawIntent";
    template <class = void>
    static const auto& json_fields() {
        using T = RawIntent;
        static const auto f = json::fields(
            json::field("action", &T::action), json::field("target", &T::target),
            json::field("requested_version", &T::requested_version), json::field("options", &T::options).defaults({}),
            json::field("clarification_required", &T::clarification_required).defaults(false),
            json::field("clarification_code", &T::clarification_code), json::field("confidence", &T::confidence));
        return f;
    }
};

/// Why model output cannot become an ActionIntent.
struct IntentParseError {
    enum class Kind : std::uint8_t {
        InvalidJson,
        UnknownFields,
        MissingField,
        UnknownAction,
        ConfidenceOutOfBounds,
        ShellLikeContent,
        SchemaValidation,
    };
    Kind kind = Kind::InvalidJson;
    std::string detail;  // UnknownFields, MissingField, SchemaValidation

    bool operator==(const IntentParseError&) const = default;
    std::string message() const;
    std::string diagnostic() const;
};

/// Why an ActionIntent is not safe to act on. `Parse` carries ShellLikeContent only.
struct IntentValidationError {
    enum class Kind : std::uint8_t {
        Parse,
        UnsafeTarget,
        InvalidVersion,
        UnsafeOptions,
        ContainsUrl,
        ContainsCredentials,
        PromptInjection,
        InconsistentClarification,
    };
    Kind kind = Kind::Parse;
    IntentParseError parse{};  // Parse only

    bool operator==(const IntentValidationError&) const = default;
    std::string message() const;
    std::string diagnostic() const;
};

/// ActionIntent { action: Install, target: Some("x"), ... }: for debugging only.
std::string diagnostic(const ActionIntent& intent);

}  // namespace tavrin::intent
