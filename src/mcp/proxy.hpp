// The MCP server as a thin front of a live daemon: tool calls become JSON-RPC requests on
// the daemon's Unix socket, one outstanding at a time; the protocol methods are answered here.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server_loop.hpp"
#include "mcp/tool_params.hpp"
#include "platform/fs.hpp"

namespace tavrin::protocol {
enum class McpToolKind : std::uint8_t;
}

namespace tavrin::mcp {

/// One Unix stream connection to the daemon: requests go out as one line each, replies are
/// read line by line. Closing shuts the sending direction down first.
class DaemonRpcConnection {
public:
    DaemonRpcConnection() = default;
    static Result<DaemonRpcConnection> connect(const std::filesystem::path& socket_path);

    bool open() const { return fd_.valid(); }

    /// Writes `line` and a line feed. On failure, `delivered_any` tells whether some of it
    /// may have reached the daemon.
    Result<void> send_line(std::string_view line, bool& delivered_any);

    enum class ReadFailure : std::uint8_t { Closed, TimedOut, Io };
    struct LineError {
        ReadFailure kind;
        std::string message;  // the system's text for Io
    };
    /// The next line (without its line feed), waiting until `deadline` (none: as long as it
    /// takes).
    Expected<std::string, LineError> read_line(std::optional<std::chrono::steady_clock::time_point> deadline);

    /// Without waiting: drops what the daemon has sent (late replies) and says why the
    /// connection is no longer usable, if it is not.
    std::optional<std::string> drop_waiting();

    void close();

private:
    explicit DaemonRpcConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
    std::string buffer_;
};

/// Connects, retrying every 50 ms doubling up to 500 ms, until an attempt fails after `span`;
/// the last connect error then.
Result<DaemonRpcConnection> connect_daemon_with_retry(std::chrono::milliseconds span,
                                                      const std::filesystem::path& socket_path);

/// True for a JSON integer equal to `id`, or a string holding its decimal text.
bool jsonrpc_id_matches(const nlohmann::json& value, std::uint64_t id);

/// The daemon method and params of one tool call.
struct ProxyRequest {
    std::string method;
    nlohmann::json params;
};

/// Maps a tool call onto its daemon request; invalid_request "unknown tool: <name>" for a
/// name that has no daemon method. `data_dir` supplies the default client instance id; a
/// session or execution without a `workspace` gets this process's working directory, and an
/// execution without a `terminal_mode` runs on pipes unless `detach` is true.
server::ServiceResult<ProxyRequest> map_tool_call(std::string_view name, nlohmann::json arguments,
                                                  const std::optional<std::string>& bound_client,
                                                  const std::filesystem::path& data_dir);

/// How long the proxy waits; the defaults are the product's, tests shorten them.
struct ProxyTimings {
    std::chrono::milliseconds connect_span{15000};    // first connection
    std::chrono::milliseconds reconnect_span{30000};  // after the daemon went away
    std::chrono::milliseconds reply_wait{30000};      // a reply, beyond any execution timeout
};

/// The proxy's state: the daemon connection, the request counter and the client it acts as.
/// Every new connection is first identified with client/resume. A request that was written
/// is never sent again: when its reply does not come, the call fails (retryable) and the
/// connection is replaced before the next call.
class McpProxy {
public:
    /// Messages about dropped connections go to `log_fd`.
    McpProxy(std::filesystem::path socket_path, int log_fd, ProxyTimings timings = {});
    ~McpProxy();
    McpProxy(const McpProxy&) = delete;
    McpProxy& operator=(const McpProxy&) = delete;

    /// Connects (within connect_span) and identifies; fails with the connect error or when
    /// the identification cannot be written.
    Result<void> start();

    ToolOutcome call_tool(const std::string& name, nlohmann::json arguments);

    const std::optional<std::string>& bound_client() const { return bound_client_; }

    void close();

private:
    ToolOutcome forward(protocol::McpToolKind tool, ProxyRequest request, const nlohmann::json& arguments);
    // Replaces the connection after `reason`; the envelope of a failed reconnect.
    std::optional<protocol::TavrinErrorEnvelope> reconnect(const std::string& reason);
    // Sends client/resume on a fresh connection; false when that connection failed meanwhile.
    Result<void> identify();
    Expected<nlohmann::json, protocol::TavrinErrorEnvelope> await_reply(
        std::uint64_t id, std::optional<std::chrono::steady_clock::time_point> deadline);

    std::filesystem::path socket_path_;
    std::filesystem::path data_dir_;
    int log_fd_;
    ProxyTimings timings_;
    DaemonRpcConnection connection_;
    std::uint64_t next_id_ = 1;
    std::optional<std::string> bound_client_;
    std::optional<std::string> instance_id_;    // sent by the last successful register/resume tool
    std::optional<std::string> broken_reason_;  // why the connection must be replaced
};

/// Runs the proxy on `in_fd`/`out_fd` until end of input, shutdown or exit.
Result<void> serve_mcp_proxy(const std::filesystem::path& socket_path, int in_fd, int out_fd, int log_fd,
                             ProxyTimings timings = {});

}  // namespace tavrin::mcp
