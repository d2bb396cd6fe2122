// JSON-RPC on standard input and output (`serve --stdio`): one request per line in, one answer
// per line out, either served here from a dispatcher or forwarded to a live daemon's socket.
// Both loops block their thread; they take descriptors and never change how those are set up.
#pragma once
#include <cstddef>
#include <filesystem>

#include "platform/expected.hpp"
#include "server/dispatcher.hpp"

namespace tavrin::server {

/// Answers the lines read from `in_fd` on `out_fd`, one request at a time, until end of input
/// or an accepted shutdown. Lines longer than the dispatcher's max_jsonrpc_line_bytes are
/// discarded to their line feed and answered "payload too large"; a last line without a line
/// feed is answered. Fails on a read or write error ("read standard input: ...").
Result<void> serve_jsonrpc_lines(const JsonRpcDispatcher& dispatcher, int in_fd, int out_fd);

/// Opens an in-process runtime on `data_dir` and serves it with `serve_jsonrpc_lines`.
Result<void> serve_stdio_in_process(const std::filesystem::path& data_dir, int in_fd, int out_fd);

/// Forwards the lines of `in_fd` to the daemon connection `daemon_fd` and everything the daemon
/// sends to `out_fd`, until input and daemon are both done. A "shutdown" request ends the front,
/// not the daemon: it is not forwarded; once the daemon has answered everything sent before it,
/// it is answered {"ok": true} here (unless it was a notification). `daemon_fd` is switched to
/// non-blocking mode. Lines over `max_line_bytes` are forwarded without being looked at.
Result<void> proxy_jsonrpc_lines(int in_fd, int out_fd, int daemon_fd, std::size_t max_line_bytes);

}  // namespace tavrin::server
