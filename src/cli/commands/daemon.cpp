// `tavrin daemon start|status|stop|install|uninstall`: the local daemon of the data directory.
#include "cli/commands/daemon.hpp"

#include <thread>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/reply_fields.hpp"
#include "platform/process.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr CommandSpec kDaemonCommands[] = {
    leaf("start", nullptr),
    leaf("status", nullptr, kJsonOnly),
    leaf("stop", nullptr),
    leaf("install", "Install user-scoped service (LaunchAgent on macOS, systemd --user on Linux)"),
    leaf("uninstall", "Uninstall user-scoped service (preserves durable state)"),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long `daemon stop` waits for the daemon's process to be gone once it has agreed: a
// daemon ending its pipe runs gives them 2 s and their followers 3 s more to record the end.
constexpr std::chrono::milliseconds kStopWait{10000};

}  // namespace

CommandResult daemon_start(const RunContext& context) {
    const fs::path socket = daemon_socket(context.data_dir);
    if (auto ready = ensure_daemon(socket, context.data_dir, context.env); !ready)
        return unexpected(std::move(ready).error());
    auto answer = rpc_call_with_timeout(socket, "runtime/ready", nullptr, rpc_timeout(context.env));
    if (!answer) return unexpected(std::move(answer).error());
    print_json(*answer);
    return 0;
}

// Never starts a daemon: a status that brought one up would always report a running daemon.
static CommandResult daemon_status(const RunContext& context) {
    const fs::path socket = daemon_socket(context.data_dir);
    auto ready = rpc_call_with_timeout(socket, "runtime/ready", nullptr, rpc_timeout(context.env));
    if (!ready) {
        std::vector<std::string> causes{ready.error().message};
        causes.insert(causes.end(), ready.error().causes.begin(), ready.error().causes.end());
        return unexpected(CommandError{"no daemon is answering on " + socket.string(), std::move(causes)});
    }
    auto client = resume_cli_client(context.data_dir, socket, context.env, context.version);
    if (!client) return unexpected(std::move(client).error());
    auto identity = rpc_call(*client, "runtime/identity", Json::object());
    if (!identity) return unexpected(std::move(identity).error());
    Json status = Json::object();
    status["identity"] = std::move(*identity);
    status["ready"] = std::move(*ready);
    status["running"] = true;
    status["socket"] = socket.string();
    print_json(status);
    return 0;
}

CommandResult daemon_stop(const RunContext& context) {
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    // Learnt before asking, so that the command can wait for the process to be gone and a
    // command run right after it never meets a daemon that is still letting go of its locks.
    std::optional<pid_t> pid;
    if (auto identity = rpc_call(*client, "runtime/identity", Json::object()); identity) {
        const std::uint64_t n = reply_count(*identity, "pid", 0);
        if (n > 1 && n <= static_cast<std::uint64_t>(INT32_MAX)) pid = static_cast<pid_t>(n);
    }
    auto answer = rpc_call(*client, "daemon/shutdown", Json::object());
    if (!answer)
        return unexpected(CommandError{"daemon stop failed: " + answer.error().message, answer.error().causes});

    const auto deadline = Clock::now() + kStopWait;
    client->connection.wait_closed(deadline);
    if (pid && *pid != ::getpid()) {
        while (platform::process_alive(*pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    print_json(*answer);
    return 0;
}

static CommandResult daemon_command(CliCommand& command, const RunContext& context) {
    const auto& daemon = std::get<CliCommand::Daemon>(command.value).command;
    return std::visit(
        [&](const auto& sub) -> CommandResult {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, DaemonCommand::Start>) {
                return daemon_start(context);
            } else if constexpr (std::is_same_v<T, DaemonCommand::Status>) {
                return daemon_status(context);
            } else if constexpr (std::is_same_v<T, DaemonCommand::Stop>) {
                return daemon_stop(context);
            } else if constexpr (std::is_same_v<T, DaemonCommand::Install>) {
                return service_install_command(context);
            } else {
                return service_uninstall_command(context);
            }
        },
        daemon.value);
}

namespace {

Result<void> decode_daemon(ArgReader& r, CliCommand& out) {
    using D = DaemonCommand;
    return decode_group<CliCommand::Daemon, D>(r, out, [](const std::string& name, ArgReader& r) -> Result<D> {
        if (name == "start") return D{D::Start{}};
        if (name == "status") return D{D::Status{r.flag("json")}};
        if (name == "stop") return D{D::Stop{}};
        if (name == "install") return D{D::Install{}};
        if (name == "uninstall") return D{D::Uninstall{}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::daemon{
    grammar::group("daemon", "Start/stop/status for the local Tavrin daemon (`tavrin daemon start`)",
                   grammar::kDaemonCommands),
    decode_daemon, daemon_command};

}  // namespace tavrin::cli
