/*
 * Forwards MCP tool calls to a daemon as JSON-RPC lines over a Unix socket and turns the answers
 * into tool outcomes. DaemonRpcConnection handles the framing, and McpProxy adds the request ids,
 * the client identity and the recovery from lost connections. start must succeed before calls are
 * made; then each call is mapped to a method and params, sent, and matched to its reply by id.
 * broken_reason_ links one call to the next: a failure while sending or waiting sets it, and the
 * next call reconnects and identifies itself again before sending.
 */
#include "mcp/proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "mcp/in_process.hpp"
#include "mcp/tool_params.hpp"
#include "platform/base64.hpp"
#include "platform/ids.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/operations.hpp"
#include "server/params.hpp"

namespace tavrin::mcp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using server::ServiceResult;

namespace {

protocol::TavrinErrorEnvelope transport_error(std::string message) {
    return server::http_internal_error(std::move(message), server::random_correlation_id());
}

// How long the reply to a request may take: a foreground execution may run as long as its
// own timeout (or without one, as long as it runs).
std::optional<Clock::time_point> reply_deadline(protocol::McpToolKind tool, const Json& arguments,
                                                std::chrono::milliseconds wait) {
    // Only a foreground execution gets a special deadline; a detached one is answered under the
    // ordinary wait, like the other tools.
    if (tool == protocol::McpToolKind::Execute) {
        const Json* detach = nullptr;
        const Json* timeout = nullptr;
        if (arguments.is_object()) {
            if (auto it = arguments.find("detach"); it != arguments.end()) detach = &*it;
            if (auto it = arguments.find("timeout_ms"); it != arguments.end()) timeout = &*it;
        }
        const bool detached = detach != nullptr && detach->is_boolean() && detach->get<bool>();
        if (!detached) {
            // No deadline at all is returned when the timeout is missing or is no non-negative
            // integer, so the proxy then waits until the reply comes or the connection fails.
            if (timeout == nullptr ||
                !(timeout->is_number_unsigned() || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)))
                return std::nullopt;
            const auto ms = timeout->get<std::uint64_t>();
            constexpr std::uint64_t kCap = std::uint64_t{1} << 40;  // beyond any real run; keeps the sum in range
            // The ordinary wait is added on top, so that the daemon has time to report a run that
            // used its whole timeout: with 5000 ms and a wait of 2000 ms the limit is 7000 ms from
            // now.
            return Clock::now() + std::chrono::milliseconds(std::min(ms, kCap)) + wait;
        }
    }
    return Clock::now() + wait;
}

// Logging is best effort: a failed write is ignored and does not affect the call.
void log_line(int fd, const std::string& text) { (void)platform::write_all(fd, text); }

}  // namespace

// ---- Connection ------------------------------------------------------------------------------

Result<DaemonRpcConnection> DaemonRpcConnection::connect(const fs::path& socket_path) {
    auto fd = platform::connect_unix_socket(socket_path);
    if (!fd) {
        if (fd.error().kind == platform::UnixConnectError::Kind::PathTooLong)
            return unexpected(Error{"socket path too long: " + socket_path.string()});
        return unexpected(Error{fd.error().text()});
    }
    return DaemonRpcConnection(std::move(*fd));
}

Result<void> DaemonRpcConnection::send_line(std::string_view line, bool& delivered_any) {
    // Tells the caller whether any byte went out before a failure. forward relies on it: false
    // means that the request can be sent again without the risk of running twice.
    delivered_any = false;
    if (!fd_) return unexpected(Error{"unix daemon closed"});
    std::string frame(line);
    frame.push_back('\n');
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // send may accept only part of the frame, so the loop continues from the bytes already
        // taken. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would
        // otherwise end the process.
        const ssize_t n = ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error{platform::os_error_text(errno)});
        }
        sent += static_cast<std::size_t>(n);
        delivered_any = true;
    }
    return {};
}

Expected<std::string, DaemonRpcConnection::LineError> DaemonRpcConnection::read_line(
    std::optional<Clock::time_point> deadline) {
    if (!fd_) return unexpected(LineError{ReadFailure::Closed, "unix daemon closed"});
    char chunk[8192];
    for (;;) {
        // Buffered data is searched before the deadline is looked at, so a complete line that has
        // already arrived is returned even when time is up. Bytes after the line feed stay for the
        // next call, as does a partial line after a timeout.
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        int wait_ms = -1;
        if (deadline) {
            // The remainder is cut to whole milliseconds, so less than one millisecond left counts
            // as expired. Without this, poll would be called with 0 and the loop would spin until
            // the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return unexpected(LineError{ReadFailure::TimedOut, ""});
            // poll takes an int, so long waits are split into pieces of at most a minute. A wait
            // of 150 seconds takes three rounds: 60, 60 and 30.
            wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd pfd{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return unexpected(LineError{ReadFailure::Io, platform::os_error_text(errno)});
        }
        if (ready == 0) continue;  // the deadline is checked above
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return unexpected(LineError{ReadFailure::Io, platform::os_error_text(errno)});
        }
        if (n == 0) return unexpected(LineError{ReadFailure::Closed, "unix daemon closed"});
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Clears out replies that arrived too late for earlier calls and at the same time tests the
// connection. nullopt means that it is still open with nothing left to read; a text is the reason
// it can no longer be used.
std::optional<std::string> DaemonRpcConnection::drop_waiting() {
    buffer_.clear();
    if (!fd_) return std::string("unix daemon closed");
    char chunk[8192];
    for (;;) {
        // MSG_DONTWAIT keeps this from blocking when the socket is idle, which is the normal state
        // between calls and ends the loop with EAGAIN.
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return std::string("unix daemon closed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return platform::os_error_text(errno);
    }
}

void DaemonRpcConnection::close() {
    // Can be called repeatedly, since the descriptor is tested first and is empty afterwards.
    // Clearing the buffer keeps half a line of the old connection from being joined to data of a
    // new one.
    if (fd_) ::shutdown(fd_.get(), SHUT_WR);
    fd_.reset();
    buffer_.clear();
}

Result<DaemonRpcConnection> connect_daemon_with_retry(std::chrono::milliseconds span, const fs::path& socket_path) {
    const auto deadline = Clock::now() + span;
    std::chrono::milliseconds delay(50);
    for (;;) {
        auto connection = DaemonRpcConnection::connect(socket_path);
        if (connection) return connection;
        // The time is checked after an attempt, so even a span of zero tries once, and the last
        // failure is what the caller gets. The pauses run 50, 100, 200, 400 and then 500 ms, and
        // the last may end past the deadline before a final try.
        if (Clock::now() >= deadline) return connection;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(500));
    }
}

bool jsonrpc_id_matches(const Json& value, std::uint64_t id) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) == id;
    // An id echoed as text is accepted in its plain decimal form: "7" matches 7, but "07" and the
    // number 7.0 do not.
    if (value.is_string()) return value.get<std::string>() == std::to_string(id);
    return false;
}

// ---- Mapping ---------------------------------------------------------------------------------

ServiceResult<ProxyRequest> map_tool_call(std::string_view name, Json arguments,
                                          const std::optional<std::string>& bound_client, const fs::path& data_dir) {
    const protocol::McpTool* tool = protocol::find_mcp_tool(name);
    if (tool == nullptr)
        return unexpected(
            server::invalid_request_error("unknown tool: " + std::string(name), server::random_correlation_id()));
    auto params = tool_params(*tool, std::move(arguments), bound_client, data_dir);
    if (!params) return unexpected(std::move(params).error());
    return ProxyRequest{std::string(tool->method), std::move(params).value()};
}

// ---- Proxy -----------------------------------------------------------------------------------

McpProxy::McpProxy(fs::path socket_path, int log_fd, ProxyTimings timings)
    : socket_path_(std::move(socket_path)), log_fd_(log_fd), timings_(timings) {
    // The instance id file is looked for beside the socket: a/b.sock gives a, and a bare b.sock
    // has no parent path and gives the current directory.
    data_dir_ = socket_path_.has_parent_path() ? socket_path_.parent_path() : fs::path(".");
}

McpProxy::~McpProxy() { close(); }

void McpProxy::close() { connection_.close(); }

Result<void> McpProxy::start() {
    auto connection = connect_daemon_with_retry(timings_.connect_span, socket_path_);
    if (!connection) return unexpected(std::move(connection).error());
    connection_ = std::move(connection).value();
    return identify();
}

Result<void> McpProxy::identify() {
    // An id that a client registered or resumed with through this proxy takes precedence over the
    // stored one, so a reconnection resumes that client and not the default one.
    const std::string instance = instance_id_ ? *instance_id_ : stable_mcp_instance_id(data_dir_);
    const std::uint64_t id = next_id_++;
    Json request = {{"id", id},
                    {"jsonrpc", "2.0"},
                    {"method", std::string(protocol::method::kClientResume)},
                    {"params",
                     {{"protocol_version", "tavrin.execution.v1"},
                      {"client_name", "mcp-client"},
                      {"client_instance_id", instance},
                      {"requested_capabilities", Json::array()},
                      {"metadata", Json::object()}}}};
    bool delivered = false;
    if (auto sent = connection_.send_line(json::to_compact(request), delivered); !sent) {
        broken_reason_ = sent.error().message;
        return unexpected(std::move(sent).error());
    }
    // A refused or missing answer leaves the proxy without a bound client; it goes on.
    auto reply = await_reply(id, Clock::now() + timings_.reply_wait);
    if (!reply) {
        // The connection is marked broken though the result is success, so starting up goes on and
        // the next call reconnects first.
        broken_reason_ = reply.error().message;
        return {};
    }
    if (auto result = reply->find("result"); result != reply->end() && result->is_object()) {
        if (auto client = result->find("client_id"); client != result->end() && client->is_string())
            bound_client_ = client->get<std::string>();
    }
    return {};
}

Expected<Json, protocol::TavrinErrorEnvelope> McpProxy::await_reply(std::uint64_t id,
                                                                    std::optional<Clock::time_point> deadline) {
    // The deadline is a fixed point in time, so lines that are skipped do not extend the wait.
    // Blank lines, text that is no JSON object and replies with another id are passed over.
    for (;;) {
        auto line = connection_.read_line(deadline);
        if (!line) {
            const auto& failure = line.error();
            if (failure.kind == DaemonRpcConnection::ReadFailure::TimedOut)
                return unexpected(transport_error("timed out waiting for unix rpc id=" + std::to_string(id)));
            return unexpected(transport_error(failure.message));
        }
        if (platform::trim_unicode_space(*line).empty()) continue;
        auto parsed = json::parse(*line);
        if (!parsed || !parsed->is_object()) continue;
        auto found = parsed->find("id");
        if (found == parsed->end() || !jsonrpc_id_matches(*found, id)) continue;  // a late reply
        return std::move(parsed).value();
    }
}

std::optional<protocol::TavrinErrorEnvelope> McpProxy::reconnect(const std::string& reason) {
    log_line(log_fd_, "tavrin mcp unix dropped (" + reason + "); reconnecting to " + socket_path_.string() + "\n");
    connection_.close();
    auto connection = connect_daemon_with_retry(timings_.reconnect_span, socket_path_);
    if (!connection) {
        broken_reason_ = reason;
        return transport_error("unix daemon reconnect failed: " + connection.error().message);
    }
    connection_ = std::move(connection).value();
    // Cleared before identify, which sets it again on a failed send or a missing reply. That is
    // how the failure is noticed below, although the return value of identify is ignored.
    broken_reason_.reset();
    (void)identify();
    if (broken_reason_) return transport_error("unix daemon reconnect failed: " + *broken_reason_);
    return std::nullopt;
}

ToolOutcome McpProxy::call_tool(const std::string& name, Json arguments) {
    // arguments is passed as a copy because forward still needs the original to work out the reply
    // deadline.
    auto request = map_tool_call(name, arguments, bound_client_, data_dir_);
    if (!request) return unexpected(std::move(request).error());
    // The lookup cannot give null here: map_tool_call has already refused a name that is not in
    // the table.
    return forward(protocol::find_mcp_tool(name)->kind, std::move(request).value(), arguments);
}

ToolOutcome McpProxy::forward(protocol::McpToolKind tool, ProxyRequest request, const Json& arguments) {
    // A connection known to be gone, or found gone now, is replaced before anything is sent.
    std::optional<std::string> gone = broken_reason_;
    // Reading off old data also reveals a daemon that closed the connection while the proxy was
    // idle, before a request is lost on it.
    if (!gone) gone = connection_.drop_waiting();
    if (gone) {
        if (auto failed = reconnect(*gone)) return unexpected(std::move(*failed));
    }

    std::uint64_t id = 0;
    // At most two sends are made. If the first fails with nothing delivered, the proxy reconnects
    // and tries once more under a new id; a second failure, or a partial delivery, goes back to
    // the caller.
    for (int attempt = 0;; ++attempt) {
        id = next_id_++;
        const Json line = {{"id", id}, {"jsonrpc", "2.0"}, {"method", request.method}, {"params", request.params}};
        bool delivered = false;
        auto sent = connection_.send_line(json::to_compact(line), delivered);
        if (sent) break;
        // Only a request that never reached the daemon may go out again.
        if (delivered || attempt > 0) {
            broken_reason_ = sent.error().message;
            return unexpected(transport_error(sent.error().message));
        }
        if (auto failed = reconnect(sent.error().message)) return unexpected(std::move(*failed));
    }

    auto reply = await_reply(id, reply_deadline(tool, arguments, timings_.reply_wait));
    if (!reply) {
        // The request is not repeated, since the daemon may have carried it out. Marking the
        // connection as broken, after a timeout too, makes the next call start on a new one.
        broken_reason_ = reply.error().message;
        return unexpected(std::move(reply).error());
    }
    const Json& answer = *reply;
    if (auto error = answer.find("error"); error != answer.end()) {
        // These defaults stand for whatever the error leaves out. The code comes from
        // error.data.code and not from the numeric JSON-RPC code, so {"message": "no", "data":
        // {"code": "x"}} gives code x, message no, and the whole data object as details.
        std::string code = "internal_error";
        std::string message = "unix rpc error";
        Json details = nullptr;
        if (error->is_object()) {
            if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
            if (auto data = error->find("data"); data != error->end()) {
                details = *data;
                if (data->is_object()) {
                    if (auto c = data->find("code"); c != data->end() && c->is_string()) code = c->get<std::string>();
                }
            }
        }
        protocol::TavrinErrorEnvelope envelope;
        envelope.code = code;
        envelope.message = std::move(message);
        envelope.retryable = false;
        envelope.correlation_id = server::random_correlation_id();
        envelope.details = std::move(details);
        return unexpected(std::move(envelope));
    }
    // A reply with neither error nor result counts as a success with a null value.
    Json result = answer.contains("result") ? answer.at("result") : Json(nullptr);
    if ((tool == protocol::McpToolKind::ClientRegister || tool == protocol::McpToolKind::ClientResume) &&
        result.is_object()) {
        if (auto client = result.find("client_id"); client != result.end() && client->is_string()) {
            // Later calls are mapped with this client. The instance id is taken from the params
            // that were sent, because that is what must be presented again after a reconnection.
            bound_client_ = client->get<std::string>();
            if (request.params.is_object()) {
                if (auto sent = request.params.find("client_instance_id");
                    sent != request.params.end() && sent->is_string())
                    instance_id_ = sent->get<std::string>();
            }
        }
    }
    return result;
}

Result<void> serve_mcp_proxy(const fs::path& socket_path, int in_fd, int out_fd, int log_fd, ProxyTimings timings) {
    McpProxy proxy(socket_path, log_fd, timings);
    // If the daemon cannot be reached within the connect span, this returns before any input is
    // read.
    if (auto started = proxy.start(); !started) return started;
    McpInput input(in_fd, "early eof");
    McpServerHooks hooks;
    hooks.server_version = "mcp-unix-proxy";
    hooks.call_tool = [&](const std::string& name, Json arguments) {
        return proxy.call_tool(name, std::move(arguments));
    };
    auto served = run_mcp_loop(input, out_fd, hooks);
    // The loop's outcome is kept first and returned after the connection is closed; the
    // destructor's second close then finds nothing to do.
    proxy.close();
    return served;
}

}  // namespace tavrin::mcp
