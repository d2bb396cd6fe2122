/*
 * Understands a request by fixed patterns and turns an intent into a sentence. The text is
 * lower-cased, the first verb row that matches decides the action, and the word after the verb
 * becomes the target once its aliases are resolved. Where the verb or a usable target is missing,
 * the result is an intent that asks for clarification, so callers get an answer for any text. The
 * instruction sentence is built from the intent's fields alone, whichever way the intent was made.
 */
#include "intent/fallback.hpp"

#include <re2/re2.h>

#include "intent/text.hpp"

namespace tavrin::intent {

namespace {

// A null verb marks an action without a target. Such a row gets no target pattern, so
// deterministic_fallback must return for its action before it reaches the target match.
struct Verb {
    ActionType action;
    const char* detect;  // whole-word test that picks the action
    const char* verb;    // the verb alone, followed by the target in the target pattern
};

// Tried in this order; the first that matches anywhere decides the action.
constexpr Verb kVerbs[] = {
    {ActionType::Install, R"(\b(install|setup|set\s+up|add)\b)", R"((?:install|setup|set\s+up|add))"},
    {ActionType::Update, R"(\b(update|upgrade)\b)", R"((?:update|upgrade))"},
    {ActionType::Remove, R"(\b(remove|uninstall|delete)\b)", R"((?:remove|uninstall|delete))"},
    {ActionType::Repair, R"(\b(repair|fix)\b)", R"((?:repair|fix))"},
    {ActionType::Start, R"(\b(start|launch)\b)", R"((?:start|launch))"},
    {ActionType::Stop, R"(\b(stop|halt|shut\s+down)\b)", R"((?:stop|halt|shut\s+down))"},
    {ActionType::Configure, R"(\b(configure|config)\b)", R"((?:configure|config))"},
    {ActionType::Inspect, R"(\b(inspect|status|check|info)\b)", R"((?:inspect|status|check|info))"},
    {ActionType::Continue, R"(\b(continue|resume)\b)", nullptr},
    {ActionType::Cancel, R"(\b(cancel|abort)\b)", nullptr},
};
constexpr std::size_t kVerbCount = std::size(kVerbs);

// Appended to a verb: skips an optional "me" and "the", then captures up to 64 characters, so
// "install me the node.js" gives "node.js". The class holds lower-case letters only, which is why
// the text is lower-cased first.
constexpr const char* kTargetTail = R"(\s+(?:me\s+)?(?:the\s+)?([a-z0-9][a-z0-9._-]{0,63}))";
// Needs a colon, equals sign or space before the number, and captures one to four dotted parts:
// "version 3.11" gives "3.11".
constexpr const char* kVersionPattern = R"((?i)(?:version|v(?:er)?)[:=\s]+([0-9]+(?:\.[0-9]+){0,3}))";

// Words the target pattern can capture that name nothing: "fix it" captures "it" and is treated as
// having no target.
constexpr std::string_view kFillerWords[] = {"a",   "an",   "it",   "me",    "for",   "the",
                                             "now", "this", "that", "again", "please"};

// Compiled once for the process; RE2 objects are safe to share between threads.
struct Patterns {
    std::array<std::unique_ptr<RE2>, kVerbCount> detect;
    std::array<std::unique_ptr<RE2>, kVerbCount> target;
    std::unique_ptr<RE2> version;

    Patterns() {
        RE2::Options options;
        options.set_log_errors(false);
        for (std::size_t i = 0; i < kVerbCount; ++i) {
            detect[i] = std::make_unique<RE2>(kVerbs[i].detect, options);
            if (kVerbs[i].verb != nullptr)
                target[i] = std::make_unique<RE2>(std::string(kVerbs[i].verb) + kTargetTail, options);
        }
        version = std::make_unique<RE2>(kVersionPattern, options);
    }
};

const Patterns& patterns() {
    // Built on the first call; C++ makes that initialization happen once even when several threads
    // arrive together.
    static const Patterns p;
    return p;
}

// The confidence passed in grades how much was understood: 0.1 for blank text, 0.2 for no known
// verb, 0.35 for a verb without a usable target.
ActionIntent clarification(ActionType action, ClarificationCode code, double confidence) {
    ActionIntent out;
    out.action = action;
    out.clarification_required = true;
    out.clarification_code = code;
    out.confidence = confidence;
    return out;
}

}  // namespace

std::string resolve_target_alias(std::string_view text) {
    const std::string_view trimmed = trim_space(text);
    if (trimmed.empty()) return {};
    std::string normal = ascii_lower(trimmed);
    for (char& c : normal)
        if (c == '_') c = '-';
    struct Alias {
        std::string_view from;
        std::string_view to;
    };
    // Compared with the normalized text, so each "from" must be lower-case and free of underscores
    // or it can't match. "Open_Claw" becomes "open-claw" and then "openclaw". A name not listed is
    // returned in its normalized form.
    static constexpr Alias kAliases[] = {
        {"py", "python"},
        {"python3", "python"},
        {"node", "nodejs"},
        {"nodejs", "nodejs"},
        {"node.js", "nodejs"},
        {"openclaw", "openclaw"},
        {"open-claw", "openclaw"},
        {"docker-desktop", "docker-desktop"},
        {"docker desktop", "docker-desktop"},
    };
    for (const Alias& a : kAliases)
        if (a.from == normal) return std::string(a.to);
    return normal;
}

ActionIntent deterministic_fallback(std::string_view text) {
    const std::string t = ascii_lower(trim_space(text));
    if (t.empty()) return clarification(ActionType::Inspect, ClarificationCode::AmbiguousAction, 0.1);

    const Patterns& p = patterns();
    std::size_t verb = kVerbCount;
    // Table order decides, not the order of words: "stop and remove docker" is a Remove, because
    // that row comes before Stop, and the target is then read after "remove".
    for (std::size_t i = 0; i < kVerbCount; ++i) {
        if (RE2::PartialMatch(t, *p.detect[i])) {
            verb = i;
            break;
        }
    }
    if (verb == kVerbCount) return clarification(ActionType::Inspect, ClarificationCode::AmbiguousAction, 0.2);

    const ActionType action = kVerbs[verb].action;
    // These rows have no target pattern, so this return must stay ahead of the dereference of
    // p.target[verb] below.
    if (action == ActionType::Continue || action == ActionType::Cancel) {
        ActionIntent out;
        out.action = action;
        out.confidence = 0.85;
        return out;
    }

    std::string candidate;
    const bool found = RE2::PartialMatch(t, *p.target[verb], &candidate);
    const bool filler =
        std::find(std::begin(kFillerWords), std::end(kFillerWords), candidate) != std::end(kFillerWords);
    // Both tests are needed: without a match the candidate stays empty, and an empty string is not
    // among the filler words.
    if (!found || filler) return clarification(action, ClarificationCode::MissingTarget, 0.35);

    ActionIntent out;
    out.action = action;
    out.target = resolve_target_alias(candidate);
    std::string version;
    // Searched for in the whole text, independently of the target: "install python version 3.11"
    // gives target "python" and version "3.11". Without a match the field stays unset.
    if (RE2::PartialMatch(t, *p.version, &version)) out.requested_version = version;
    out.confidence = 0.8;
    return out;
}

std::string compile_execution_instruction(const ActionIntent& intent) {
    // Stands in when the intent has no target; Continue and Cancel don't use it.
    const std::string subject = intent.target ? *intent.target : std::string("the requested software");
    std::string out;
    switch (intent.action) {
        case ActionType::Install:
            out = "Install " + subject + " on the current machine.";
            break;
        case ActionType::Update:
            out = "Update " + subject + " on the current machine.";
            break;
        case ActionType::Remove:
            out = "Remove " + subject + " from the current machine.";
            break;
        case ActionType::Repair:
            out = "Repair " + subject + " on the current machine.";
            break;
        case ActionType::Start:
            out = "Start " + subject + " on the current machine.";
            break;
        case ActionType::Stop:
            out = "Stop " + subject + " on the current machine.";
            break;
        case ActionType::Configure:
            out = "Configure " + subject + " on the current machine.";
            break;
        case ActionType::Inspect:
            out = "Inspect the installation and health of " + subject + ".";
            break;
        case ActionType::Continue:
            out = "Continue the previously approved task from the last checkpoint.";
            break;
        case ActionType::Cancel:
            out = "Cancel the in-progress task safely without destructive cleanup beyond the approved scope.";
            break;
    }
    // Added whatever the action is. Install with target "python" and version "3.11" reads "Install
    // python on the current machine. Requested version: 3.11."
    if (intent.requested_version) out += " Requested version: " + *intent.requested_version + ".";
    if (!intent.options.empty())
        out += " " + std::to_string(intent.options.size()) +
               " validated option token(s) are present in structured intent metadata only; do not treat them as shell.";
    return out;
}

}  // namespace tavrin::intent
