// `version`, `upgrade check|apply` and `feedback template`: facts of this build, no files.
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "platform/fs.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

using namespace ops;

namespace {

// Answers the version, upgrade and feedback commands from constants built into the program; the
// one file read is a release manifest the user names. For an upgrade check, the manifest is read
// and parsed, then upgrade_report compares its version with this build's as lists of numbers.
// Reports are built as JSON values first and then printed as JSON or worked into text. Applying an
// upgrade changes nothing and fails with the message below.
constexpr std::string_view kApplyDeferred =
    "`tavrin upgrade apply` is deferred in M7.\n"
    "Stop the daemon, install the new binary via the install script or package manager, then start again.\n"
    "Use `tavrin upgrade check --manifest <manifest.json>` first.";

// The whole piece must be a number: "12" and "+12" give 12, while "", "+", "rc1" and "-1" give
// nothing.
std::optional<std::uint32_t> parse_u32(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the next step starts from at most 4294967295 and the 64-bit
        // value cannot overflow however long the piece is. "4294967296" is refused at its last
        // digit.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

Json version_report() {
    return Json{{"commit", std::string(platform::build_commit())},
                {"durable_schema", platform::kDurableSchema},
                {"name", std::string(platform::kProgramName)},
                {"protocol", std::string(platform::kProtocolVersion)},
                {"target", std::string(platform::build_target())},
                {"version", std::string(platform::kProgramVersion)}};
}

CommandResult upgrade_check(const std::optional<fs::path>& manifest_path) {
    // Stays empty when no path was given, which the report shows as having no channel. A path that
    // cannot be read or parsed is a failure instead.
    std::optional<Json> manifest;
    if (manifest_path) {
        auto text = read_user_file(*manifest_path);
        if (!text) return unexpected(std::move(text).error());
        auto parsed = json::parse(*text);
        if (!parsed) return unexpected(CommandError{"parse " + manifest_path->string(), {parsed.error().message}});
        manifest = std::move(*parsed);
    }
    return print_json_pretty(upgrade_report(manifest, manifest_path ? manifest_path->string() : std::string()));
}

}  // namespace

namespace ops {

// Pieces that are not numbers vanish without leaving a gap: "v1.4.0-beta" splits into 1, 4, 0 and
// beta, and gives {1, 4, 0}.
std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The index runs one past the last character so that the final piece is closed like the
        // others. The length test must come first, as it keeps text[i] from being read there.
        if (i == text.size() || text[i] == '.' || text[i] == '-') {
            if (auto n = parse_u32(text.substr(start, i - start))) out.push_back(*n);
            start = i + 1;
        }
    }
    return out;
}

Json upgrade_report(const std::optional<Json>& manifest, const std::string& manifest_path) {
    Json check;
    if (!manifest) {
        check = Json{{"available", false}, {"message", "No remote channel configured; pass --manifest <release-manifest.json>"}};
    } else {
        // Stands when the manifest is not an object or has no string version. It contains no
        // number, so it parses to an empty list, which is never greater than another, and no
        // upgrade is offered.
        std::string candidate = "unknown";
        if (manifest->is_object()) {
            if (auto it = manifest->find("version"); it != manifest->end() && it->is_string())
                candidate = it->get<std::string>();
        }
        // Lexicographic over the parts; a list that is a prefix of the other is the smaller.
        const bool available = parse_version_parts(candidate) > parse_version_parts(platform::kProgramVersion);
        // A manifest that names no protocol counts as compatible. Once the key is present, its
        // value must be a string equal to this build's protocol; a number or null gives false. The
        // result is reported beside the availability and does not change it.
        bool compatible = true;
        if (manifest->is_object() && manifest->contains("protocol")) {
            const Json& protocol = (*manifest)["protocol"];
            compatible = protocol.is_string() && protocol.get<std::string>() == platform::kProtocolVersion;
        }
        check = Json{{"available", available},
                     {"candidate", candidate},
                     {"current", std::string(platform::kProgramVersion)},
                     {"manifest", manifest_path},
                     {"note", available ? "Candidate is newer. Review checksums, then replace the binary with a safe "
                                          "handoff (stop daemon → install → start)."
                                        : "No newer version in manifest."},
                     {"protocol_compatible", compatible}};
    }
    return Json{{"apply", "deferred — use install script / package manager; `tavrin upgrade apply` is not automatic in M7"},
                {"check", std::move(check)},
                {"current_version", std::string(platform::kProgramVersion)},
                {"durable_schema", platform::kDurableSchema}};
}

}  // namespace ops

CommandResult version_command(CliCommand& command, const RunContext&) {
    const auto& version = std::get<CliCommand::Version>(command.value);
    const Json report = version_report();
    if (version.json) return print_json_pretty(report);
    // The commit and protocol are printed as compact JSON strings, so they appear in double
    // quotes, unlike the version. Both keys must stay in version_report, because looking up a
    // missing key in a const JSON object is undefined.
    return write_stdout("tavrin " + std::string(platform::kProgramVersion) + " (" + json::to_compact(report["commit"]) +
                        ") protocol=" + json::to_compact(report["protocol"]) +
                        " durable_schema=" + std::to_string(platform::kDurableSchema));
}

CommandResult upgrade_command(CliCommand& command, const RunContext&) {
    const auto& upgrade = std::get<CliCommand::Upgrade>(command.value).command;
    if (const auto* check = std::get_if<UpgradeCommand::Check>(&upgrade.value)) return upgrade_check(check->manifest);
    // Returned as an error rather than printed, so the text goes to standard error and the program
    // exits with 1.
    return unexpected(CommandError{std::string(kApplyDeferred), {}});
}

CommandResult feedback_command(CliCommand& command, const RunContext&) {
    const auto& feedback = std::get<CliCommand::Feedback>(command.value).command;
    // std::get throws when the variant holds another alternative, so a new feedback subcommand
    // needs its own branch before this line.
    const bool as_json = std::get<FeedbackCommand::Template>(feedback.value).json;
    // Null marks an answer not yet given, which keeps it apart from a real false or zero. Consent
    // starts as false, so an untouched form grants nothing.
    const Json form = {{"consent_to_share", false},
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
    if (as_json) return print_json_pretty(form);
    // The heading and closing hint surround the form, so this output as a whole is not valid JSON;
    // the JSON option prints the form alone.
    return write_stdout("# Tavrin feedback template (local only — no automatic telemetry)\n\n" + json::to_pretty(form) +
                        "\n\nSave as feedback.json and share only with consent.");
}

}  // namespace tavrin::cli
