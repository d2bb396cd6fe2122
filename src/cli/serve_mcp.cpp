// `tavrin serve --mcp`: MCP on standard input and output, proxied to the data directory's live
// daemon when one answers, else served from an in-process runtime. It never starts a daemon.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/handlers.hpp"
#include "mcp/in_process.hpp"
#include "mcp/proxy.hpp"
#include "platform/fs.hpp"
#include "runtime/runtime.hpp"
#include "server/startup.hpp"

namespace tavrin::cli {

namespace {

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

}  // namespace

CommandResult serve_mcp_command(const CliCommand::Serve&, const RunContext& context) {
    // A client that goes away must end the server through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path socket = daemon_socket(context.data_dir);
    bool live = server::daemon_socket_is_live(socket);
    for (int probe = 0; probe < 20 && !live; ++probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        live = server::daemon_socket_is_live(socket);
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
    auto served = mcp::serve_mcp_in_process(std::move(opened), STDIN_FILENO, STDOUT_FILENO);
    if (!served) return unexpected(CommandError{served.error().message, {}});
    return 0;
}

}  // namespace tavrin::cli
