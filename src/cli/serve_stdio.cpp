// `tavrin serve --stdio`: JSON-RPC on standard input and output, forwarded to the data
// directory's live daemon when one answers, else served from an in-process runtime.
#include <signal.h>
#include <unistd.h>

#include "cli/handlers.hpp"
#include "protocol/client.hpp"
#include "server/stdio_server.hpp"

namespace tavrin::cli {

CommandResult serve_stdio_command(const CliCommand::Serve&, const RunContext& context) {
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

}  // namespace tavrin::cli
