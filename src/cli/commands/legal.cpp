// The `legal` commands: the producer contracts `stelvane` consumes. The three exports reuse the
// security evidence export with their own default directories; the compatibility check looks
// for the product's schema files beside the source tree the program was built from.
#include "cli/commands/legal.hpp"

#include "cli/command.hpp"
#include "cli/decode.hpp"
#include "cli/handlers.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Parses the `legal` subcommands, runs them and maps their results to exit codes. decode_legal
// turns the two command words into nested variants, and legal_command visits that value. Three of
// the four groups end in security_evidence_export and differ in the default directory or in what
// is printed afterwards; the fourth looks for schema files and leaves the data directory alone.
// The tables here give the grammar, so a name added to them also needs a branch in decode_legal,
// or it comes back as unrecognized.
constexpr CommandSpec kLegalExportCommands[] = {leaf("export", nullptr, kOutputOnly)};
constexpr CommandSpec kLegalBundleCommands[] = {leaf("create", nullptr, kOutputOnly)};
constexpr CommandSpec kLegalCompatibilityCommands[] = {leaf("check", nullptr)};
constexpr CommandSpec kLegalCommands[] = {
    group("evidence", "Export producer evidence + stelvane.bundle/v2 + submitted claim", kLegalExportCommands),
    group("claim", "Export a submitted stelvane.claim/v2 (no Stelvane verdict)", kLegalExportCommands),
    group("bundle", "Create a Stelvane-native producer bundle directory", kLegalBundleCommands),
    group("compatibility", "Check presence of vendored Stelvane schemas", kLegalCompatibilityCommands),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// Each name serves twice: it is joined to the schema directory for the lookup, and it is what the
// `missing` list reports.
constexpr const char* kSchemaFiles[] = {"bundle-v2.json", "claim-v2.json", "certification-v2.json",
                                        "authority-v2.json"};

CommandResult compatibility_check() {
    // Climbs two levels from the build's source directory: /work/a/b becomes
    // /work/schemas/stelvane. The normalisation is purely textual, so symbolic links are not
    // resolved and the directory need not exist.
    const fs::path schema_dir =
        (fs::path(build_source_dir()) / ".." / ".." / "schemas" / "stelvane").lexically_normal();
    Json missing = Json::array();
    for (const char* name : kSchemaFiles) {
        std::error_code ec;
        // With the error_code overload a failed lookup returns false instead of throwing, so an
        // unreadable directory lists its files as missing.
        if (!fs::exists(schema_dir / name, ec)) missing.push_back(name);
    }
    const bool ok = missing.empty();
    auto written = print_json_pretty(Json{{"missing", missing}, {"ok", ok}, {"schema_dir", display_path(schema_dir)}});
    // The report is printed for both outcomes; a failed write takes precedence over the exit code,
    // which is 2 as soon as one file is missing.
    if (!written) return written;
    return ok ? 0 : 2;
}

}  // namespace

static CommandResult legal_command(CliCommand& command, const RunContext& context) {
    auto& group = std::get<CliCommand::Legal>(command.value).command;
    // The final else takes whatever is not named above it, now Compatibility; a new alternative in
    // LegalCommand without its own branch would silently run the schema check.
    return std::visit(
        [&](auto& c) -> CommandResult {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, LegalCommand::Evidence>) {
                const auto& output = std::get<LegalEvidenceCommand::Export>(c.command.value).output;
                return security_evidence_export(context.data_dir, output.value_or(fs::path("reports/legal/evidence")));
            } else if constexpr (std::is_same_v<C, LegalCommand::Claim>) {
                const auto& output = std::get<LegalClaimCommand::Export>(c.command.value).output;
                const fs::path dir = output.value_or(fs::path("reports/legal/evidence"));
                auto exported = security_evidence_export(context.data_dir, dir);
                // The claim path is printed only after an export that returned 0; an error or
                // another exit code goes back unchanged.
                if (!exported || *exported != 0) return exported;
                return write_stdout("claim " + display_path(dir / "claim-v2.json"));
            } else if constexpr (std::is_same_v<C, LegalCommand::Bundle>) {
                const auto& output = std::get<LegalBundleCommand::Create>(c.command.value).output;
                return security_evidence_export(context.data_dir, output.value_or(fs::path("reports/legal/bundle")));
            } else {
                return compatibility_check();
            }
        },
        group.value);
}

namespace {

Result<void> decode_legal(ArgReader& r, CliCommand& out) {
    using L = LegalCommand;
    // `name` is the word after `legal`; decode_nested then reads the next word from the matches,
    // and wrap puts the inner result into the matching alternative of LegalCommand.
    return decode_group<CliCommand::Legal, L>(r, out, [](const std::string& name, ArgReader& r) -> Result<L> {
        if (name == "evidence") {
            using E = LegalEvidenceCommand;
            return wrap<L, L::Evidence>(
                decode_nested<E>(r.matches(), [](const std::string& inner, ArgReader& ir) -> Result<E> {
                    if (inner == "export") return E{E::Export{ir.opt_path("output")}};
                    return unrecognized(inner);
                }));
        }
        if (name == "claim") {
            using C = LegalClaimCommand;
            return wrap<L, L::Claim>(
                decode_nested<C>(r.matches(), [](const std::string& inner, ArgReader& ir) -> Result<C> {
                    if (inner == "export") return C{C::Export{ir.opt_path("output")}};
                    return unrecognized(inner);
                }));
        }
        if (name == "bundle") {
            using B = LegalBundleCommand;
            return wrap<L, L::Bundle>(
                decode_nested<B>(r.matches(), [](const std::string& inner, ArgReader& ir) -> Result<B> {
                    if (inner == "create") return B{B::Create{ir.opt_path("output")}};
                    return unrecognized(inner);
                }));
        }
        if (name == "compatibility") {
            using C = LegalCompatibilityCommand;
            return wrap<L, L::Compatibility>(
                decode_nested<C>(r.matches(), [](const std::string& inner, ArgReader&) -> Result<C> {
                    if (inner == "check") return C{C::Check{}};
                    return unrecognized(inner);
                }));
        }
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::legal{
    grammar::group("legal", "Emit Stelvane-native producer contracts (evidence/claims; Stelvane owns verdicts)",
                   grammar::kLegalCommands),
    decode_legal, legal_command};

}  // namespace tavrin::cli
