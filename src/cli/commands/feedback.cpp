// `tavrin feedback template`: a local feedback form; nothing is sent anywhere.
#include "cli/commands/feedback.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "platform/build_info.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Prints a blank feedback form built in this process, either as bare JSON or wrapped in a short
// text. decode_feedback carries the json flag into the Template alternative, and feedback_command
// builds the same form either way before choosing how to print it. The RunContext is left unnamed
// because nothing from it is used.
constexpr CommandSpec kFeedbackCommands[] = {leaf("template", nullptr, kJsonOnly)};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_feedback(ArgReader& r, CliCommand& out) {
    return decode_group<CliCommand::Feedback, FeedbackCommand>(
        r, out, [](const std::string& name, ArgReader& r) -> Result<FeedbackCommand> {
            if (name == "template") return FeedbackCommand{FeedbackCommand::Template{r.flag("json")}};
            return unrecognized(name);
        });
}

CommandResult feedback_command(CliCommand& command, const RunContext&) {
    const auto& feedback = std::get<CliCommand::Feedback>(command.value).command;
    const bool as_json = std::get<FeedbackCommand::Template>(feedback.value).json;
    // Only the architecture, system and program version are filled in, from build constants. A
    // null marks an answer still to be given, and consent starts as false so that sharing has to
    // be chosen explicitly.
    const Json form = {
        {"consent_to_share", false},
        {"failure_points", Json::array()},
        {"installation_success", nullptr},
        {"machine", {{"arch", std::string(platform::kBuildArch)}, {"os", std::string(platform::kBuildOs)}}},
        {"notes", ""},
        {"perceived_benefit", nullptr},
        {"schema", "tavrin.feedback.v1"},
        {"sdk_language", nullptr},
        {"task_type", nullptr},
        {"tavrin_version", std::string(platform::kProgramVersion)},
        {"time_to_first_execution_minutes", nullptr}};
    // The JSON form goes out with no surrounding text so that a program can parse it; the heading
    // and closing sentence below are for readers.
    if (as_json) return print_json_pretty(form);
    return write_stdout("# Tavrin feedback template (local only — no automatic telemetry)\n\n" + json::to_pretty(form) +
                        "\n\nSave as feedback.json and share only with consent.");
}

}  // namespace

constinit const CommandDef commands::feedback{
    grammar::group("feedback", "Local feedback template (no automatic telemetry)", grammar::kFeedbackCommands),
    decode_feedback, feedback_command};

}  // namespace tavrin::cli
