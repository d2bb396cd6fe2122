// `tavrin ask`: one natural-language request through the request pipeline in this process (no
// daemon), printed as its decision; and `tavrin harness`, which only says where harness
// selection went.
#include <cstdio>

#include "cli/handlers.hpp"
#include "intent/pipeline.hpp"

namespace tavrin::cli {

namespace {

// Puts the message in the error side of CommandResult and leaves the second member of CommandError
// value-initialized.
CommandResult failed(std::string message) { return unexpected(CommandError{std::move(message), {}}); }

constexpr std::string_view kHarnessNotice =
    "harness registry and selection are no longer part of Tavrin; connect a harness via MCP, JSON-RPC, Unix "
    "socket, or HTTP, or run work with `tavrin exec`";

// Writes by length because a string_view need not end in a zero byte. Going to stderr keeps
// warnings out of the printed decision.
void warn(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

// Expects command to hold the Ask alternative; std::get throws for any other. Each failing step
// returns early, and the decision is written only after both the pipeline run and its conversion
// to JSON have succeeded.
CommandResult ask_command(CliCommand& command, const RunContext& context) {
    const CliCommand::Ask& ask = std::get<CliCommand::Ask>(command.value);
    // Refused before anything is read or written.
    if (ask.request_id && !ask.approve) return failed("resuming a waiting checkpoint requires --approve");

    // Standard output stays the decision alone.
    if (ask.allow_fallback)
        warn("warning: --allow-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses");
    if (ask.no_fallback)
        warn("warning: --no-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses");
    // With both flags given, this line comes in addition to the two above, so three warnings
    // appear.
    if (ask.allow_fallback && ask.no_fallback)
        warn("warning: --allow-fallback and --no-fallback conflict; the conflict is ignored");

    // Created first, so a backend failure returns before the policy engine and checkpoint store
    // are built.
    auto backend = intent::create_production_backend(std::nullopt);
    if (!backend) return failed("inference error: " + backend.error().message());

    intent::RequestPipeline pipeline;
    pipeline.inference = std::shared_ptr<const intent::IntentInferenceBackend>(std::move(*backend));
    pipeline.policy = std::make_shared<intent::PolicyEngine>(intent::PolicyConfig::default_config());
    pipeline.quorlen = std::make_shared<intent::InProcessQuorlen>();
    // The store's path comes from the data directory, so running with another data directory means
    // working with another set of checkpoints.
    pipeline.checkpoints = std::make_shared<intent::CheckpointStore>(context.data_dir / "checkpoints");
    pipeline.data_dir = context.data_dir;

    intent::PipelineRequest request;
    request.text = ask.text.value_or("");
    request.workspace = ask.workspace;
    request.context.platform = "linux";
    // "none" and "auto" leave request.harness as it was default-constructed; any other word is
    // passed on unchanged.
    if (ask.harness != "none" && ask.harness != "auto") request.harness = ask.harness;
    request.request_id = ask.request_id;
    request.approve = ask.approve;
    request.require_resume = ask.require_resume;
    request.local_only = ask.local_only;
    // True only when --allow-fallback is given alone; adding --no-fallback makes it false.
    request.allow_fallback = ask.allow_fallback && !ask.no_fallback;

    auto decision = pipeline.run(request);
    if (!decision) return failed(decision.error().message());
    auto text = json::try_to_pretty(*decision);
    if (!text) return failed(text.error().message);
    return write_stdout(std::move(*text));
}

CommandResult harness_command(CliCommand& command, const RunContext&) {
    const HarnessCommand& harness = std::get<CliCommand::Harness>(command.value).command;
    // Rebuilds the subcommand as typed so that the notice can name it.
    const std::string typed = std::visit(
        [](const auto& sub) -> std::string {
            using S = std::decay_t<decltype(sub)>;
            // if constexpr discards the branches that do not match S, so sub.id is compiled only
            // for alternatives whose branch uses it. The last else takes whatever type remains, so
            // a new subcommand without a for_request member would fail to compile there until it
            // gets its own branch.
            if constexpr (std::is_same_v<S, HarnessCommand::List>) return "list";
            else if constexpr (std::is_same_v<S, HarnessCommand::Discover>) return "discover";
            else if constexpr (std::is_same_v<S, HarnessCommand::Status>) return "status " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Doctor>) return "doctor " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Capabilities>) return "capabilities " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Register>) return "register " + display_path(sub.manifest);
            else if constexpr (std::is_same_v<S, HarnessCommand::Unregister>) return "unregister " + sub.id;
            else return "select --for " + sub.for_request;
        },
        harness.value);
    // For a status subcommand with id x the output starts "harness status x: harness registry and
    // selection"; no registry is consulted.
    return write_stdout("harness " + typed + ": " + std::string(kHarnessNotice));
}

}  // namespace tavrin::cli
