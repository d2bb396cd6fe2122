// `tavrin serve`: the daemon on the Unix socket, or one front on this process's standard streams
// (JSON-RPC, MCP) or on loopback HTTP. The stdio and MCP fronts forward to the data directory's
// live daemon when one answers, else serve from an in-process runtime; none starts a daemon.
#include "cli/commands/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "http/serve.hpp"
#include "mcp/in_process.hpp"
#include "mcp/proxy.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "protocol/client.hpp"
#include "runtime/runtime.hpp"
#include "server/daemon.hpp"
#include "server/maintenance.hpp"
#include "server/startup.hpp"
#include "server/stdio_server.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr ArgSpec kServeArgs[] = {
    flag("stdio"),
    flag("mcp"),
    flag("unix"),
    flag("http"),
    option("http_bind", Text).with_default("127.0.0.1:8790"),
    option("auth_token", Text),
    flag("allow_non_loopback"),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_serve(ArgReader& r, CliCommand& out) {
    return store(out, ServeCommand{r.flag("stdio"), r.flag("mcp"), r.flag("unix"), r.flag("http"), r.text("http_bind"),
                                   r.opt_text("auth_token"), r.flag("allow_non_loopback")});
}

// A daemon that is still starting holds runtime.lock before its socket accepts.
bool daemon_holds_lock(const std::filesystem::path& data_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(data_dir / "runtime.lock", ec)) return false;
    auto probe = platform::FileLock::try_lock_exclusive(data_dir / "runtime.lock");
    return probe && !probe->has_value();
}

CommandResult proxy_to(const std::filesystem::path& socket) {
    (void)platform::write_all(STDERR_FILENO, "tavrin mcp proxying to live unix daemon at " + socket.string() + "\n");
    auto served = mcp::serve_mcp_proxy(socket, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    if (!served) return unexpected(CommandError{served.error().message, {}});
    return 0;
}

CommandResult serve_mcp_command(const ServeCommand&, const RunContext& context) {
    // A client that goes away must end the server through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path socket = daemon_socket(context.data_dir);
    bool live = server::daemon_socket_is_live(socket);
    // `serve --http` hosts the runtime itself: there is no socket to wait for, nor may this
    // process open the directory beside it.
    if (!live) {
        if (auto refusal = http_server_refusal(context.data_dir)) return unexpected(std::move(*refusal));
    }
    for (int probe = 0; probe < 20 && !live; ++probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        live = server::daemon_socket_is_live(socket);
    }
    if (!live) {
        if (auto refusal = http_server_refusal(context.data_dir)) return unexpected(std::move(*refusal));
    }
    // An in-process runtime on a directory that a daemon holds would be read-only and keep
    // nothing: wait for that daemon's socket instead.
    if (live || daemon_holds_lock(context.data_dir)) return proxy_to(socket);

    auto open_result = runtime::InProcessRuntime::open(context.data_dir);
    if (!open_result) return unexpected(CommandError{"open runtime: " + open_result.error().message(), {}});
    std::shared_ptr<runtime::InProcessRuntime> opened = std::move(open_result).value();
    if (opened->read_only()) {
        // A daemon took the directory meanwhile.
        opened.reset();
        return proxy_to(socket);
    }
    const server::MaintenanceThread maintenance(opened);
    auto served = mcp::serve_mcp_in_process(std::move(opened), STDIN_FILENO, STDOUT_FILENO);
    if (!served) return unexpected(CommandError{served.error().message, {}});
    return 0;
}

CommandResult serve_stdio_command(const ServeCommand&, const RunContext& context) {
    // A client that goes away must end the front through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path socket = daemon_socket(context.data_dir);
    if (rpc_call_with_timeout(socket, "runtime/ready", nullptr, rpc_timeout(context.env))) {
        if (auto connection = LineConnection::connect(socket)) {
            const auto limit = protocol::TransportLimits::defaults().max_jsonrpc_line_bytes.value;
            auto proxied = server::proxy_jsonrpc_lines(STDIN_FILENO, STDOUT_FILENO, connection->fd(),
                                                       static_cast<std::size_t>(limit));
            if (!proxied) return unexpected(CommandError{proxied.error().message, {}});
            return 0;
        }
    }
    auto served = server::serve_stdio_in_process(context.data_dir, STDIN_FILENO, STDOUT_FILENO);
    if (!served) return unexpected(CommandError{served.error().message, {}});
    return 0;
}

CommandResult serve_http_command(const ServeCommand& serve, const RunContext& context) {
    // A client that goes away must end its connection through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    http::ServeHttpOptions options;
    options.data_dir = context.data_dir;
    options.bind = serve.http_bind;
    options.auth_token = serve.auth_token;
    if (context.env) {
        if (auto env_token = context.env("TAVRIN_HTTP_TOKEN"); env_token && platform::is_valid_utf8(*env_token))
            options.env_token = std::move(env_token);
    }
    options.allow_non_loopback = serve.allow_non_loopback;
    options.status = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    auto served = http::serve_http(options);
    if (!served) return unexpected(CommandError{served.error().message, served.error().causes});
    return *served;
}

CommandResult serve_unix_command(const ServeCommand&, const RunContext& context) {
    auto served = server::serve_unix_command(context.data_dir);
    if (!served) return unexpected(CommandError{served.error().message, served.error().causes});
    return *served;
}

struct ServeEntry {
    std::string_view name;
    CommandResult (*handler)(const ServeCommand& serve, const RunContext& context);
};

// Indexed by ServeMode.
constexpr ServeEntry kServeHandlers[] = {
    {"serve --unix", serve_unix_command},
    {"serve --mcp", serve_mcp_command},
    {"serve --stdio", serve_stdio_command},
    {"serve --http", serve_http_command},
};

CommandResult serve_command(CliCommand& command, const RunContext& context) {
    const auto& serve = std::get<ServeCommand>(command.value);
    Result<ServeMode> mode = select_serve_mode(serve);
    if (!mode) return unexpected(CommandError{std::move(mode.error().message), {}});
    const ServeEntry& entry = kServeHandlers[static_cast<std::size_t>(*mode)];
    if (entry.handler == nullptr) return unexpected(not_available(entry.name));
    platform::limit_heap_arenas();
    return entry.handler(serve, context);
}

}  // namespace

Result<ServeMode> select_serve_mode(const CliCommand::Serve& serve) {
    if (serve.unix) return ServeMode::Unix;
    if (serve.mcp) return ServeMode::Mcp;
    if (serve.stdio) return ServeMode::Stdio;
    if (serve.http) return ServeMode::Http;
    return unexpected(Error{"specify --stdio, --mcp, --unix, or --http"});
}

std::vector<std::string> unavailable_serve_modes() {
    std::vector<std::string> out;
    for (const ServeEntry& entry : kServeHandlers) {
        if (entry.handler == nullptr) out.emplace_back(entry.name);
    }
    return out;
}

constinit const CommandDef commands::serve{grammar::leaf("serve", nullptr, grammar::kServeArgs), decode_serve,
                                           serve_command};

}  // namespace tavrin::cli
