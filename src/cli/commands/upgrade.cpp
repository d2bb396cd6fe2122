// `upgrade check|apply`: this build against a local release manifest; nothing is replaced.
#include "cli/commands/upgrade.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "platform/fs.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Compares the version of this build with the one in a manifest file on disk and prints the
// outcome as JSON. `check` reads and parses the file if one is given, then hands it to
// upgrade_report, which does no file access itself. `apply` changes nothing and ends with
// instructions as an error. Versions are compared as lists of numbers made by parse_version_parts.
constexpr ArgSpec kManifestJson[] = {option("manifest", Path), kJson};
constexpr ArgSpec kManifestOnly[] = {option("manifest", Path)};
constexpr CommandSpec kUpgradeCommands[] = {
    leaf("check", nullptr, kManifestJson),
    leaf("apply", "Reserved — M7 does not auto-replace the running binary", kManifestOnly),
};

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

constexpr std::string_view kApplyDeferred =
    "`tavrin upgrade apply` is deferred in M7.\n"
    "Stop the daemon, install the new binary via the install script or package manager, then start again.\n"
    "Use `tavrin upgrade check --manifest <manifest.json>` first.";

// Accepts decimal digits with at most one leading plus, so `+5` gives 5, while `+`, an empty piece
// and `rc1` give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value from wrapping: it is at most UINT32_MAX
        // before the next multiplication by ten. 4294967295 is accepted and 4294967296 is not.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

CommandResult upgrade_check(const std::optional<fs::path>& manifest_path) {
    // Stays empty when no path was given, which the report treats differently from a manifest that
    // was read but lacks a version.
    std::optional<Json> manifest;
    if (manifest_path) {
        auto text = read_user_file(*manifest_path);
        if (!text) return unexpected(std::move(text).error());
        auto parsed = json::parse(*text);
        // Unreadable or malformed files end the command here, before any report is printed.
        if (!parsed) return unexpected(CommandError{"parse " + manifest_path->string(), {parsed.error().message}});
        manifest = std::move(*parsed);
    }
    return print_json_pretty(upgrade_report(manifest, manifest_path ? manifest_path->string() : std::string()));
}

}  // namespace

namespace ops {

// Splits at dots and hyphens after dropping leading `v` characters, and keeps only the pieces that
// are numbers. `v1.4.0-rc1` gives 1, 4, 0, because `rc1` is skipped rather than counted as zero.
std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    // The index runs one past the last character so that the final piece, which has no separator
    // after it, is also closed.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.' || text[i] == '-') {
            if (auto n = parse_u32(text.substr(start, i - start))) out.push_back(*n);
            start = i + 1;
        }
    }
    return out;
}

// Parts compare as numbers, not text, so 1.10.0 is newer than 1.9.0. Equal lists are not an
// upgrade.
Json upgrade_report(const std::optional<Json>& manifest, const std::string& manifest_path) {
    Json check;
    if (!manifest) {
        check = Json{{"available", false},
                     {"message", "No remote channel configured; pass --manifest <release-manifest.json>"}};
    } else {
        // Kept when the manifest is not an object or its version is missing or not a string. It
        // yields no numeric parts, and an empty list is never greater, so no upgrade is reported.
        std::string candidate = "unknown";
        if (manifest->is_object()) {
            if (auto it = manifest->find("version"); it != manifest->end() && it->is_string())
                candidate = it->get<std::string>();
        }
        // Lexicographic over the parts; a list that is a prefix of the other is the smaller.
        const bool available = parse_version_parts(candidate) > parse_version_parts(platform::kProgramVersion);
        // A manifest that names no protocol counts as compatible. One that does must give a string
        // exactly equal to this build's; a number there makes it incompatible.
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
    // The build's own version and schema are included with or without a manifest, so callers can
    // rely on these four keys.
    return Json{
        {"apply", "deferred — use install script / package manager; `tavrin upgrade apply` is not automatic in M7"},
        {"check", std::move(check)},
        {"current_version", std::string(platform::kProgramVersion)},
        {"durable_schema", platform::kDurableSchema}};
}

}  // namespace ops

static CommandResult upgrade_command(CliCommand& command, const RunContext&) {
    const auto& upgrade = std::get<CliCommand::Upgrade>(command.value).command;
    if (const auto* check = std::get_if<UpgradeCommand::Check>(&upgrade.value)) return upgrade_check(check->manifest);
    // Apply is the only other alternative. Returning the text as an error keeps a script from
    // taking the command for a finished upgrade.
    return unexpected(CommandError{std::string(kApplyDeferred), {}});
}

namespace {

Result<void> decode_upgrade(ArgReader& r, CliCommand& out) {
    using U = UpgradeCommand;
    // The names tested here must match the leaves in kUpgradeCommands; another name ends in the
    // unrecognized error.
    return decode_group<CliCommand::Upgrade, U>(r, out, [](const std::string& name, ArgReader& r) -> Result<U> {
        if (name == "check") return U{U::Check{r.opt_path("manifest"), r.flag("json")}};
        if (name == "apply") return U{U::Apply{r.opt_path("manifest")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::upgrade{
    grammar::group("upgrade", "Check for upgrades against a local release manifest", grammar::kUpgradeCommands),
    decode_upgrade, upgrade_command};

}  // namespace tavrin::cli
