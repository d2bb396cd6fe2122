// `tavrin model`: readiness of request understanding, a test inference, repair of the managed
// model files and a description of the built-in model. No daemon is involved; the managed
// files are those of this command's data directory.
#include "cli/commands/model.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "intent/backend.hpp"
#include "intent/model.hpp"
#include "intent/model_assets.hpp"
#include "intent/validate.hpp"
#include "platform/version.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Runs the four `model` diagnostics in this process. decode_model maps the subcommand word to an
// empty variant alternative, and model_command visits it to pick the function. Status and verify
// work through a production backend; info and repair work through ModelAssetManager on the data
// directory. Each function returns 0 after printing, and the failures it detects come back as a
// CommandError built by `failed`.
constexpr CommandSpec kModelCommands[] = {
    leaf("status", nullptr),
    leaf("verify", nullptr),
    leaf("repair", nullptr),
    leaf("info", nullptr),
};

}  // namespace
}  // namespace grammar

namespace {

using nlohmann::ordered_json;

CommandResult failed(std::string message) { return unexpected(CommandError{std::move(message), {}}); }

// The readiness members come in their declaration order, then the platform facts.
CommandResult model_status(const RunContext& context) {
    auto backend = intent::create_production_backend(std::nullopt);
    const intent::InferenceReadiness readiness = (*backend)->readiness(context.data_dir);
    // Writing the struct to text and parsing it into an ordered_json keeps the members in the
    // written order; a default nlohmann::json would sort its keys. The platform facts set
    // afterwards land at the end.
    ordered_json out = ordered_json::parse(json::to_compact(readiness));
    out["platform"] = "linux";
    out["platform_supported"] = true;
    print_line(json::to_pretty(out));
    return 0;
}

CommandResult model_verify() {
    auto backend = intent::create_production_backend(std::nullopt);
    const std::string request = "install nodejs";
    // The context `ask` gives: this machine, no harnesses, no workspace or locale.
    intent::InferenceContext inference_context;
    inference_context.platform = "linux";
    auto inferred = (*backend)->infer(request, inference_context);
    if (!inferred) return failed(inferred.error().message());
    // An inferred intent still has to pass validation, so both steps must succeed before `passed`
    // is written; a failure of either ends the command with an error and no JSON.
    if (auto valid = intent::validate_action_intent(*inferred); !valid) return failed(valid.error().message());

    json::StringSink sink;
    // The streaming writer emits members in call order, giving passed, request, intent; each key
    // must be followed by its value.
    json::Writer w(sink, json::Writer::Layout::Pretty);
    w.begin_object();
    w.key("passed");
    w.boolean(true);
    w.key("request");
    w.string(request);
    w.key("intent");
    json::Codec<intent::ActionIntent>::write(w, *inferred);
    w.end_object();
    print_line(sink.out);
    return 0;
}

CommandResult model_info(const RunContext& context) {
    auto record = intent::ModelAssetManager(context.data_dir).load_record();
    if (!record) return failed(record.error().message());
    const std::optional<std::filesystem::path> helper = intent::resolve_inference_helper();

    ordered_json out;
    out["model_id"] = intent::SpecialisedIntentModel::kModelId;
    out["backend"] = "embedded";
    out["runtime_version"] = std::string(platform::kProgramVersion);
    // A helper that was not found is no error here and is printed as JSON null.
    out["helper"] = helper ? ordered_json(helper->string()) : ordered_json(nullptr);
    out["record"] = ordered_json(intent::model_record_value(*record));
    print_line(json::to_pretty(out));
    return 0;
}

// Damaged: already marked corrupted, or the installed file no longer matches (or is gone).
CommandResult model_repair(const RunContext& context) {
    const intent::ModelAssetManager assets(context.data_dir);
    auto record = assets.load_record();
    if (!record) return failed(record.error().message());
    bool damaged = record->installation_status == intent::InstallationStatus::Corrupted;
    // A record already marked corrupted settles the question, so the checksum step is skipped.
    if (!damaged) {
        auto valid = assets.managed_checksum_valid();
        if (!valid) {
            // Missing is the one error that counts as damage; any other ends the command before a
            // rollback is tried.
            if (valid.error().kind != intent::ModelAssetError::Kind::Missing) return failed(valid.error().message());
            damaged = true;
        } else {
            // The result has two layers: an empty optional is no verdict and counts as undamaged,
            // a held false is a mismatch and counts as damaged, a held true is a match.
            damaged = valid->has_value() && !**valid;
        }
    }
    if (!damaged) {
        print_line("nothing to repair");
        return 0;
    }
    // Reached only for damaged files. The record printed is the one the rollback returned, not the
    // one loaded above.
    auto restored = assets.rollback_to_last_known_good();
    if (!restored) return failed(restored.error().message());
    print_json(intent::model_record_value(*restored));
    return 0;
}

}  // namespace

static CommandResult model_command(CliCommand& command, const RunContext& context) {
    const ModelCommand& model = std::get<CliCommand::Model>(command.value).command;
    return std::visit(
        [&](const auto& sub) -> CommandResult {
            using S = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<S, ModelCommand::Status>) {
                return model_status(context);
            } else if constexpr (std::is_same_v<S, ModelCommand::Verify>) {
                return model_verify();
            } else if constexpr (std::is_same_v<S, ModelCommand::Repair>) {
                return model_repair(context);
            } else {
                // Info is handled by the final else, so a new alternative needs its own branch
                // above it or it would print the model description.
                return model_info(context);
            }
        },
        model.value);
}

namespace {

Result<void> decode_model(ArgReader& r, CliCommand& out) {
    return decode_group<CliCommand::Model, ModelCommand>(
        r, out, [](const std::string& name, ArgReader&) -> Result<ModelCommand> {
            if (name == "status") return ModelCommand{ModelCommand::Status{}};
            if (name == "verify") return ModelCommand{ModelCommand::Verify{}};
            if (name == "repair") return ModelCommand{ModelCommand::Repair{}};
            if (name == "info") return ModelCommand{ModelCommand::Info{}};
            return unrecognized(name);
        });
}

}  // namespace

constinit const CommandDef commands::model{
    grammar::group("model", "Embedded model diagnostics (optional NL path)", grammar::kModelCommands), decode_model,
    model_command};

}  // namespace tavrin::cli
