#include "cli/dispatch.hpp"

#include "cli/handlers.hpp"
#include "platform/process.hpp"
#include "server/daemon.hpp"

namespace tavrin::cli {
namespace {

struct HandlerEntry {
    std::string_view word;
    CommandHandler handler;  // null: not built yet
};

// One entry per CliCommand variant, in variant order. `serve` is routed by mode below.
constexpr HandlerEntry kHandlers[] = {
    {"create", legacy_command}, {"run", legacy_command}, {"start", legacy_command},
    {"get", legacy_command}, {"list", legacy_command}, {"events", legacy_command},
    {"output", legacy_command}, {"attach", legacy_command}, {"compact", legacy_command},
    {"replay", legacy_command}, {"cancel", legacy_command}, {"input", legacy_command},
    {"close-input", legacy_command}, {"resize", legacy_command}, {"ping", legacy_command},
    {"ask", ask_command}, {"model", model_command}, {"harness", harness_command},
    {"exec", exec_command}, {"session", session_command}, {"workspace", workspace_command},
    {"handoff", handoff_command}, {"coordination", coordination_command}, {"agent", agent_command},
    {"context", context_command}, {"execution", execution_command}, {"serve", nullptr},
    {"http", http_command}, {"transport", transport_command}, {"daemon", daemon_command},
    {"recovery", recovery_command}, {"endpoint", endpoint_command}, {"capabilities", capabilities_command},
    {"doctor", doctor_command}, {"metrics", metrics_command}, {"health", health_command},
    {"monitor", monitor_command}, {"diagnose", diagnose_command}, {"top", top_command},
    {"benchmark", benchmark_command}, {"security-report", security_report_command}, {"security", security_command},
    {"legal", legal_command}, {"version", version_command}, {"init", init_command},
    {"upgrade", upgrade_command}, {"state", state_command}, {"backup", backup_command},
    {"uninstall", uninstall_command}, {"support", support_command}, {"feedback", feedback_command},
    {"protect", protect_command},
};
static_assert(std::size(kHandlers) == std::variant_size_v<CliCommand::Value>);

struct ServeEntry {
    std::string_view name;
    ServeHandler handler;
};

// Indexed by ServeMode.
constexpr ServeEntry kServeHandlers[] = {
    {"serve --unix",
     [](const CliCommand::Serve&, const RunContext& context) -> CommandResult {
         auto served = server::serve_unix_command(context.data_dir);
         if (!served) return unexpected(CommandError{served.error().message, served.error().causes});
         return *served;
     }},
    {"serve --mcp", serve_mcp_command},
    {"serve --stdio", serve_stdio_command},
    {"serve --http", serve_http_command},
};

}  // namespace

std::filesystem::path resolve_data_dir(const std::filesystem::path& given, const std::optional<std::string>& home) {
    if (given.native() != ".tavrin") return given;
    if (home && !home->empty()) return std::filesystem::path(*home) / ".tavrin";
    return std::filesystem::path(".") / ".tavrin";
}

Result<ServeMode> select_serve_mode(const CliCommand::Serve& serve) {
    if (serve.unix) return ServeMode::Unix;
    if (serve.mcp) return ServeMode::Mcp;
    if (serve.stdio) return ServeMode::Stdio;
    if (serve.http) return ServeMode::Http;
    return unexpected(Error{"specify --stdio, --mcp, --unix, or --http"});
}

std::string_view command_word(const CliCommand& command) { return kHandlers[command.value.index()].word; }

CommandError not_available(std::string_view command) {
    return CommandError{std::string(command) + " is not available in this build", {}};
}

std::vector<std::string> unavailable_commands() {
    std::vector<std::string> out;
    for (const HandlerEntry& entry : kHandlers) {
        if (entry.handler == nullptr && entry.word != "serve") out.emplace_back(entry.word);
    }
    for (const ServeEntry& entry : kServeHandlers) {
        if (entry.handler == nullptr) out.emplace_back(entry.name);
    }
    return out;
}

CommandResult run_command(Args& args, const EnvLookup& env, std::string version) {
    RunContext context{resolve_data_dir(args.data_dir, env ? env("HOME") : std::nullopt), args.socket,
                       std::move(version), env};
    if (const auto* serve = std::get_if<CliCommand::Serve>(&args.command.value)) {
        Result<ServeMode> mode = select_serve_mode(*serve);
        if (!mode) return unexpected(CommandError{std::move(mode.error().message), {}});
        const ServeEntry& entry = kServeHandlers[static_cast<std::size_t>(*mode)];
        if (entry.handler == nullptr) return unexpected(not_available(entry.name));
        platform::limit_heap_arenas();
        return entry.handler(*serve, context);
    }
    const HandlerEntry& entry = kHandlers[args.command.value.index()];
    if (entry.handler == nullptr) return unexpected(not_available(entry.word));
    return entry.handler(args.command, context);
}

}  // namespace tavrin::cli
