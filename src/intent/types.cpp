/*
 * Converts between the words of a request or a model's answer and the typed action and
 * clarification values, and words the errors and debugging forms of those types. Reading is
 * lenient about case and outer white space, then demands an exact match. Each error type has a
 * message, a sentence for people, and a diagnostic, which names the variant; a validation error
 * that wraps a parse error hands both jobs to the inner one. Several name tables are indexed by
 * enum value, so they must change together with the enums.
 */
#include "intent/types.hpp"

#include "intent/text.hpp"
#include "protocol/diagnostic.hpp"

namespace tavrin::intent {

namespace {

// Pairs one accepted spelling with the action it means; several spellings may share an action.
struct Word {
    std::string_view word;
    ActionType action;
};

// Entries must be lower case, because the input is folded before an exact comparison. Every
// action's own name is listed along with its synonyms, so what action_name returns can be read
// back. The first match wins, so a word should appear once.
constexpr Word kActionWords[] = {
    {"install", ActionType::Install},     {"setup", ActionType::Install},    {"add", ActionType::Install},
    {"update", ActionType::Update},       {"upgrade", ActionType::Update},   {"remove", ActionType::Remove},
    {"delete", ActionType::Remove},       {"uninstall", ActionType::Remove}, {"repair", ActionType::Repair},
    {"fix", ActionType::Repair},          {"start", ActionType::Start},      {"launch", ActionType::Start},
    {"run", ActionType::Start},           {"stop", ActionType::Stop},        {"halt", ActionType::Stop},
    {"configure", ActionType::Configure}, {"config", ActionType::Configure}, {"inspect", ActionType::Inspect},
    {"status", ActionType::Inspect},      {"check", ActionType::Inspect},    {"info", ActionType::Inspect},
    {"continue", ActionType::Continue},   {"resume", ActionType::Continue},  {"cancel", ActionType::Cancel},
    {"abort", ActionType::Cancel},
};

// Variant names of the debugging form ("Install", "LowConfidence").
constexpr std::string_view kActionVariantNames[] = {"Install", "Update",    "Remove",  "Repair",   "Start",
                                                    "Stop",    "Configure", "Inspect", "Continue", "Cancel"};
// Indexed by the numeric value of ClarificationCode: LowConfidence is 3 and finds the fourth
// entry. A code inserted or moved in the enum needs the same change here, since the lookup has no
// range check.
constexpr std::string_view kCodeVariantNames[] = {"AmbiguousTarget", "AmbiguousAction", "MissingTarget",
                                                  "LowConfidence", "UnsupportedAction"};

}  // namespace

// The whole trimmed text must be one table word: " Setup " becomes "setup" and gives Install,
// while "install now" gives none.
std::optional<ActionType> parse_action_type(std::string_view text) {
    const std::string word = ascii_lower(trim_space(text));
    if (word.empty()) return std::nullopt;
    for (const Word& w : kActionWords)
        if (w.word == word) return w.action;
    return std::nullopt;
}

std::optional<ClarificationCode> parse_clarification_code(std::string_view text) {
    const std::string word = ascii_lower(trim_space(text));
    if (word.empty()) return std::nullopt;
    // Unlike actions, codes have no synonyms; the names come from the same list that serves JSON.
    // "LOW_CONFIDENCE" is accepted after folding, "low confidence" with a space is not.
    return json::enum_from_name<ClarificationCode>(word);
}

std::string_view action_name(ActionType action) { return json::enum_name(action); }
std::string_view clarification_name(ClarificationCode code) { return json::enum_name(code); }

// Detail is used by the three kinds that carry one: UnknownFields, MissingField and
// SchemaValidation. The empty result after the switch is for values outside the enumeration.
std::string IntentParseError::message() const {
    switch (kind) {
        case Kind::InvalidJson:
            return "model output was not valid JSON";
        case Kind::UnknownFields:
            return "model output contained unknown fields: " + detail;
        case Kind::MissingField:
            return "model output missing required field: " + detail;
        case Kind::UnknownAction:
            return "unknown action value";
        case Kind::ConfidenceOutOfBounds:
            return "confidence out of bounds";
        case Kind::ShellLikeContent:
            return "model output contained shell-like content";
        case Kind::SchemaValidation:
            return "model output failed schema validation: " + detail;
    }
    return {};
}

// The same three kinds are written as a tuple around the quoted detail, the others as a bare name.
// A new Kind needs a branch both here and in message.
std::string IntentParseError::diagnostic() const {
    using protocol::diag_str;
    using protocol::diag_tuple;
    using protocol::diag_unit;
    switch (kind) {
        case Kind::InvalidJson:
            return diag_unit("InvalidJson");
        case Kind::UnknownFields:
            return diag_tuple("UnknownFields", diag_str(detail));
        case Kind::MissingField:
            return diag_tuple("MissingField", diag_str(detail));
        case Kind::UnknownAction:
            return diag_unit("UnknownAction");
        case Kind::ConfidenceOutOfBounds:
            return diag_unit("ConfidenceOutOfBounds");
        case Kind::ShellLikeContent:
            return diag_unit("ShellLikeContent");
        case Kind::SchemaValidation:
            return diag_tuple("SchemaValidation", diag_str(detail));
    }
    return {};
}

// For Parse the inner error's sentence is returned unchanged, with nothing to show that validation
// produced it.
std::string IntentValidationError::message() const {
    switch (kind) {
        case Kind::Parse:
            return parse.message();
        case Kind::UnsafeTarget:
            return "target too long or contains unsafe characters";
        case Kind::InvalidVersion:
            return "version format is invalid or too long";
        case Kind::UnsafeOptions:
            return "options are unbounded or unsafe";
        case Kind::ContainsUrl:
            return "model output contained a URL";
        case Kind::ContainsCredentials:
            return "model output contained credentials";
        case Kind::PromptInjection:
            return "model output contained prompt-injection markers";
        case Kind::InconsistentClarification:
            return "clarification fields are inconsistent";
    }
    return {};
}

std::string IntentValidationError::diagnostic() const {
    // The order must be that of Kind, because the value is the index: UnsafeTarget is 1 and
    // InconsistentClarification 7. The entry "Parse" is never looked up, as that kind returns
    // earlier, but removing it would shift all the others by one.
    constexpr std::string_view names[] = {
        "Parse",       "UnsafeTarget",        "InvalidVersion",  "UnsafeOptions",
        "ContainsUrl", "ContainsCredentials", "PromptInjection", "InconsistentClarification"};
    if (kind == Kind::Parse) return protocol::diag_tuple("Parse", parse.diagnostic());
    return protocol::diag_unit(names[static_cast<std::size_t>(kind)]);
}

// Fields are listed in the order ActionIntent declares them. Action and code use the capitalised
// variant names, not the lower-case JSON names, so parse_clarification_code would not read
// "LowConfidence" back from this form.
std::string diagnostic(const ActionIntent& intent) {
    using namespace protocol;
    // Formatter handed to the optional and list helpers, which apply it to the strings they hold.
    const auto str = [](const std::string& s) { return diag_str(s); };
    return diag_record(
        "ActionIntent",
        {{"action", diag_unit(kActionVariantNames[static_cast<std::size_t>(intent.action)])},
         {"target", diag_opt(intent.target, str)},
         {"requested_version", diag_opt(intent.requested_version, str)},
         {"options", diag_list(intent.options, str)},
         {"clarification_required", diag_bool(intent.clarification_required)},
         {"clarification_code",
          diag_opt(intent.clarification_code,
                   [](ClarificationCode c) { return diag_unit(kCodeVariantNames[static_cast<std::size_t>(c)]); })},
         {"confidence", diag_f64(intent.confidence)}});
}

}  // namespace tavrin::intent
