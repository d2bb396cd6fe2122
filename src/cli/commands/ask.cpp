// `tavrin ask`: one natural-language request through the request pipeline in this process (no
// daemon), printed as its decision.
#include "cli/commands/ask.hpp"

#include <cstdio>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "intent/pipeline.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// `text` may be missing only when `request_id` is given, which is why the decoder reads it as
// optional: `ask --approve --request-id r1` parses without any text.
constexpr ArgSpec kAskArgs[] = {
    positional("text", Text)
        .req()
        .unless("request_id")
        .with_help("Natural-language request. Optional when `--request-id` resumes a checkpoint"),
    option("workspace", Text).with_default("."),
    option("harness", Text)
        .with_default("none")
        .with_help("Deprecated: Tavrin no longer selects AI harnesses. Kept for CLI compatibility"),
    flag("approve").with_help("Grant policy approval for this request. Does not start execution by itself"),
    option("request_id", Text)
        .with_help("Resume a prior ask checkpoint waiting for approval (H16). Requires `--approve`"),
    flag("local_only"),
    flag("require_resume"),
    flag("allow_fallback").with_help("Deprecated and ignored: Tavrin no longer selects AI harnesses"),
    flag("no_fallback").with_help("Deprecated and ignored: Tavrin no longer selects AI harnesses"),
};

constexpr CommandSpec kAsk =
    leaf("ask",
         "Understand a natural-language request into a typed intent (path A). Does not select or launch AI "
         "harnesses. Use `--approve` only to grant policy approval; execution still waits for an external harness "
         "or `tavrin exec`",
         kAskArgs);

}  // namespace
}  // namespace grammar

namespace {

// There is no subcommand, so the value is stored directly and not through decode_group. store()
// succeeds even if a read found nothing; that error stays in `r` for the caller to look at. The
// last four reads are all bools filled by position, so their order must match AskCommand.
Result<void> decode_ask(ArgReader& r, CliCommand& out) {
    return store(out, AskCommand{r.opt_text("text"), r.text("workspace"), r.text("harness"), r.flag("approve"),
                                 r.opt_text("request_id"), r.flag("local_only"), r.flag("require_resume"),
                                 r.flag("allow_fallback"), r.flag("no_fallback")});
}

CommandResult failed(std::string message) { return unexpected(CommandError{std::move(message), {}}); }

// Writes by length, since a string_view need not end in a null character.
void warn(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

CommandResult ask_command(CliCommand& command, const RunContext& context) {
    const CliCommand::Ask& ask = std::get<CliCommand::Ask>(command.value);
    // Refused before anything is read or written.
    if (ask.request_id && !ask.approve) return failed("resuming a waiting checkpoint requires --approve");

    // Standard output stays the decision alone.
    if (ask.allow_fallback)
        warn("warning: --allow-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses");
    if (ask.no_fallback)
        warn("warning: --no-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses");
    // Comes on top of the two warnings above, so giving both flags prints three lines.
    if (ask.allow_fallback && ask.no_fallback)
        warn("warning: --allow-fallback and --no-fallback conflict; the conflict is ignored");

    auto backend = intent::create_production_backend(std::nullopt);
    if (!backend) return failed("inference error: " + backend.error().message());

    intent::RequestPipeline pipeline;
    // Moves the backend out of the result, so `backend` must not be used after this line.
    pipeline.inference = std::shared_ptr<const intent::IntentInferenceBackend>(std::move(*backend));
    pipeline.policy = std::make_shared<intent::PolicyEngine>(intent::PolicyConfig::default_config());
    pipeline.quorlen = std::make_shared<intent::InProcessQuorlen>();
    // Rooted in the data directory and not in the workspace: a later `ask --request-id` finds the
    // same store if it runs with the same data directory.
    pipeline.checkpoints = std::make_shared<intent::CheckpointStore>(context.data_dir / "checkpoints");
    pipeline.data_dir = context.data_dir;

    intent::PipelineRequest request;
    // Empty text is the resuming case, as the grammar lets `text` be absent only beside
    // `request_id`.
    request.text = ask.text.value_or("");
    request.workspace = ask.workspace;
    request.context.platform = "linux";
    // "none", the default, and "auto" both leave the field as it was constructed; any other word
    // is passed on unchanged.
    if (ask.harness != "none" && ask.harness != "auto") request.harness = ask.harness;
    request.request_id = ask.request_id;
    request.approve = ask.approve;
    request.require_resume = ask.require_resume;
    request.local_only = ask.local_only;
    // `--no-fallback` wins: the result is true for `--allow-fallback` alone, and false for both
    // flags or neither.
    request.allow_fallback = ask.allow_fallback && !ask.no_fallback;

    auto decision = pipeline.run(request);
    if (!decision) return failed(decision.error().message());
    // The whole decision is rendered before the first byte is written, so a failure here leaves
    // standard output empty.
    auto text = json::try_to_pretty(*decision);
    if (!text) return failed(text.error().message);
    return write_stdout(std::move(*text));
}

}  // namespace

constinit const CommandDef commands::ask{grammar::kAsk, decode_ask, ask_command};

}  // namespace tavrin::cli
