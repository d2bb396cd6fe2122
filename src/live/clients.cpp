/*
 * Drives one runtime through four kinds of client: a Unix socket, a child process on standard
 * streams, an MCP child process and HTTP. Each offers the same calls, so a caller can initialize,
 * register or resume, call methods by name and replay events whatever the transport. The socket
 * and stdio clients send the method name and parameters unchanged, while MCP turns them into tool
 * calls and HTTP into routes. The first three write one line and block for one line in reply, so
 * calls on one client must not overlap. HTTP opens a connection for each request and keeps the
 * client's identity in members that enrolment fills and later request heads send.
 */
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <span>
#include <thread>

#include "live/live.hpp"
#include "live/spawn.hpp"
#include "platform/base64.hpp"
#include "platform/ids.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/jsonrpc.hpp"
#include "protocol/operations.hpp"

namespace tavrin::live {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The newline ends the message for a peer that reads by lines, and the compact form keeps the
// request itself on one line. Each request gets a fresh UUID as its id.
std::string jsonrpc_line(const std::string& method, const json& params) {
    json request = json::object();
    request["id"] = platform::uuid_v4();
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params;
    return tavrin::json::to_compact(request) + "\n";
}

// Turns a decoding failure into an ErrorChain that keeps only the decoder's message, so callers
// can pass it on like a transport error.
template <class T>
LiveResult<T> decode_as(const json& value) {
    auto decoded = tavrin::json::decode<T>(value);
    if (!decoded) return unexpected(ErrorChain(decoded.error().message));
    return std::move(*decoded);
}

LiveResult<std::vector<protocol::TavrinEvent>> replay_events_of(const json& value) {
    auto replay = decode_as<protocol::EventReplayResult>(value);
    if (!replay) return unexpected(std::move(replay).error());
    return std::move(replay->events);
}

// A missing since is sent as 0, not left out or sent as null.
json replay_params(const std::string& client_id, const std::string& session_id, std::optional<std::uint64_t> since) {
    return json{{"client_id", client_id}, {"session_id", session_id}, {"since", since.value_or(0)}};
}

// Neither MCP nor HTTP has an initialize method: the answer is made up from capabilities.
protocol::InitializeResponse synthesized_initialize(const json& capabilities, std::string runtime_version,
                                                    std::string connection_prefix,
                                                    protocol::AuthenticationState::Kind auth) {
    protocol::InitializeResponse r;
    r.protocol_versions = {std::string(protocol::kProtocolVersion)};
    r.runtime_version = std::move(runtime_version);
    r.connection_id = std::move(connection_prefix) + platform::uuid_v4();
    r.authentication_state.kind = auth;
    r.transport_limits = protocol::TransportLimits::defaults();
    // Capabilities that do not decode are no failure: the current set of this build stands in,
    // with native_resume turned off so that the answer does not promise resumption the server
    // never confirmed.
    if (auto caps = tavrin::json::decode<protocol::RuntimeCapabilities>(capabilities)) {
        r.capabilities = *caps;
    } else {
        r.capabilities = protocol::RuntimeCapabilities::current();
        r.capabilities.native_resume = false;
    }
    r.ready = true;
    return r;
}

}  // namespace

std::string_view kind_name(LiveTransportKind kind) {
    switch (kind) {
        case LiveTransportKind::Unix:
            return "unix";
        case LiveTransportKind::Stdio:
            return "stdio";
        case LiveTransportKind::Mcp:
            return "mcp";
        case LiveTransportKind::Acp:
            return "acp";
        case LiveTransportKind::Http:
            return "http";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new kind is left out of the switch.
    return "unknown";
}

// ---- Unix socket --------------------------------------------------------------------------

LiveResult<std::unique_ptr<LiveUnixJsonRpcClient>> LiveUnixJsonRpcClient::connect(const fs::path& socket) {
    // Connecting here makes a bad socket path fail at once, not on the first request. The path is
    // also stored, since request needs it to reconnect.
    auto fd = connect_unix(socket);
    if (!fd) return unexpected(std::move(fd).error().context("connect " + socket.string()));
    std::unique_ptr<LiveUnixJsonRpcClient> c(new LiveUnixJsonRpcClient(socket));
    c->stream_ = std::make_unique<LineReader>(std::move(*fd));
    return c;
}

LiveResult<json> LiveUnixJsonRpcClient::request(const std::string& method, const json& params) {
    const std::string line = jsonrpc_line(method, params);
    // A missing stream means an earlier read failed, so the connection is opened again from the
    // stored path. The caller sees an error only if that fails too.
    if (!stream_) {
        auto fd = connect_unix(path_);
        if (!fd) return unexpected(std::move(fd).error());
        stream_ = std::make_unique<LineReader>(std::move(*fd));
    }
    if (auto w = write_all_bytes(stream_->fd(), line); !w) return unexpected(std::move(w).error());
    auto reply = stream_->read_line();
    // After a failed read the position in the stream is unknown, so the stream is dropped and the
    // next request starts on a new connection. The failed request is not sent again, since the
    // server may already have acted on it.
    if (!reply) {
        stream_.reset();
        return unexpected(std::move(reply).error());
    }
    return decode_jsonrpc(*reply);
}

LiveResult<protocol::InitializeResponse> LiveUnixJsonRpcClient::initialize() {
    auto r = request("initialize", nullptr);
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::InitializeResponse>(*r);
}
LiveResult<protocol::RegisterClientResponse> LiveUnixJsonRpcClient::register_client(
    protocol::RegisterClientRequest req) {
    auto r = request(std::string(protocol::method::kClientRegister), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
LiveResult<protocol::RegisterClientResponse> LiveUnixJsonRpcClient::resume(protocol::RegisterClientRequest req) {
    auto r = request(std::string(protocol::method::kClientResume), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
LiveResult<json> LiveUnixJsonRpcClient::call_json(const std::string& method, json params) {
    return request(method, params);
}
LiveResult<std::vector<protocol::TavrinEvent>> LiveUnixJsonRpcClient::replay_events(
    const std::string& client_id, const std::string& session_id, std::optional<std::uint64_t> since) {
    auto r = request(std::string(protocol::method::kEventsReplay), replay_params(client_id, session_id, since));
    if (!r) return unexpected(std::move(r).error());
    return replay_events_of(*r);
}

// ---- Fronts on standard streams -----------------------------------------------------------

LiveResult<PipedChild> PipedChild::spawn(const fs::path& data_dir, const char* mode, const char* label) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is not an error. The failure is then worded with its system error number, like "...
    // (os error 13)".
    fs::create_directories(data_dir, ec);
    if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    SpawnRequest request;
    request.program = tavrin_bin();
    request.args = {"--data-dir", data_dir.string(), "serve", mode};
    // Both pipes are needed: requests go in through the child's stdin and replies come back on its
    // stdout.
    request.pipe_stdin = true;
    request.pipe_stdout = true;
    auto child = spawn_child(request);
    if (!child) return unexpected(std::move(child).error());
    if (!child->stdin_pipe.valid()) return unexpected(ErrorChain(std::string(label) + " stdin"));
    if (!child->stdout_pipe.valid()) return unexpected(ErrorChain(std::string(label) + " stdout"));
    PipedChild p;
    // The reader takes the stdout pipe before the rest of the child is moved. In the other order
    // the pipe would already have gone to child_ and the reader would get an empty handle.
    p.reader_ = LineReader(std::move(child->stdout_pipe));
    p.child_ = std::move(*child);
    return p;
}

LiveResult<void> PipedChild::write_line(std::string_view line) {
    // Once kill or release has closed the input, a write reports the same error text as a broken
    // pipe and touches no descriptor.
    if (!child_.stdin_pipe.valid()) return unexpected(ErrorChain(platform::os_error_text(EPIPE)));
    return write_all_bytes(child_.stdin_pipe.get(), line);
}

// Does nothing when no child was started. If the child has already ended, only its input pipe is
// left to close, and no signal is sent to a pid the system may have given to another process.
void PipedChild::kill() {
    if (child_.pid <= 0) return;
    if (child_.exited()) {
        child_.stdin_pipe.reset();
        return;
    }
    kill_and_reap_child(child_);
}

// The gentle counterpart of kill, skipped when an exit status is already recorded. It polls 250
// times with 20 ms between, so a child that does not end can hold the caller for about 5 seconds
// before it is killed.
void PipedChild::release() {
    if (child_.pid <= 0 || child_.wait_status) return;
    child_.stdin_pipe.reset();
    // The front ends by itself once its input closes; it gets a moment before it is killed.
    for (int i = 0; i < 250; ++i) {
        if (child_.exited()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_and_reap_child(child_);
}

LiveResult<std::unique_ptr<LiveStdioJsonRpcClient>> LiveStdioJsonRpcClient::spawn(const fs::path& data_dir) {
    auto child = PipedChild::spawn(data_dir, "--stdio", "stdio");
    if (!child) return unexpected(std::move(child).error());
    return std::unique_ptr<LiveStdioJsonRpcClient>(new LiveStdioJsonRpcClient(std::move(*child)));
}

// Writes one request line and takes the next line from the child as its reply. A second call
// before that line is read would mix up the answers.
LiveResult<json> LiveStdioJsonRpcClient::request(const std::string& method, const json& params) {
    if (auto w = child_.write_line(jsonrpc_line(method, params)); !w) return unexpected(std::move(w).error());
    auto reply = child_.read_line();
    if (!reply) return unexpected(std::move(reply).error());
    return decode_jsonrpc(*reply);
}

// The shutdown request is a courtesy whose result is ignored, because the child may already be
// gone. The kill that follows ends it in either case, but only after the reply arrives or the read
// fails.
void LiveStdioJsonRpcClient::close() {
    (void)request("shutdown", nullptr);
    child_.kill();
}

LiveResult<protocol::InitializeResponse> LiveStdioJsonRpcClient::initialize() {
    auto r = request("initialize", nullptr);
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::InitializeResponse>(*r);
}
LiveResult<protocol::RegisterClientResponse> LiveStdioJsonRpcClient::register_client(
    protocol::RegisterClientRequest req) {
    auto r = request(std::string(protocol::method::kClientRegister), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
LiveResult<protocol::RegisterClientResponse> LiveStdioJsonRpcClient::resume(protocol::RegisterClientRequest req) {
    auto r = request(std::string(protocol::method::kClientResume), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
// The method name goes out as given: the scenario aliases that operation_of resolves for MCP and
// HTTP are not translated here.
LiveResult<json> LiveStdioJsonRpcClient::call_json(const std::string& method, json params) {
    return request(method, params);
}
LiveResult<std::vector<protocol::TavrinEvent>> LiveStdioJsonRpcClient::replay_events(
    const std::string& client_id, const std::string& session_id, std::optional<std::uint64_t> since) {
    auto r = request(std::string(protocol::method::kEventsReplay), replay_params(client_id, session_id, since));
    if (!r) return unexpected(std::move(r).error());
    return replay_events_of(*r);
}

// ---- MCP ----------------------------------------------------------------------------------

namespace {

namespace m = protocol::method;

// The scenarios' names for an operation that are not its method's own.
std::string_view operation_of(std::string_view name) {
    // For example "grants/create" becomes the session grant operation, while an unknown name comes
    // back unchanged for the caller to refuse. The result may be a view of the argument, which
    // must therefore outlive it.
    if (name == "capabilities") return m::kRuntimeCapabilities;
    if (name == "grants/create") return m::kSessionGrant;
    if (name == "grants/revoke") return m::kSessionRevoke;
    return name;
}

// The operations the MCP client drives; each through the first tool the list announces for it.
constexpr std::string_view kMcpOperations[] = {
    m::kRuntimeCapabilities, m::kSessionCreate,         m::kSessionList,  m::kSessionGet,     m::kSessionWrite,
    m::kSessionResize,       m::kSessionClose,          m::kSessionGrant, m::kSessionRevoke,  m::kSessionCan,
    m::kSessionPermissions,  m::kSessionRecoveryStatus, m::kEventsReplay, m::kExecutionStart, m::kExecutionInterrupt,
    m::kExecutionTerminate,  m::kCheckpointCreate,
};

// The operations the HTTP client drives, each on the operation's own route.
constexpr std::string_view kHttpOperations[] = {
    m::kSessionCreate, m::kSessionList,   m::kExecutionStart,        m::kCheckpointCreate, m::kExecutionInterrupt,
    m::kSessionGet,    m::kSessionCan,    m::kSessionWrite,          m::kSessionResize,    m::kSessionClose,
    m::kSessionGrant,  m::kSessionRevoke, m::kSessionRecoveryStatus, m::kEventsReplay,
};

std::string tool_name(protocol::McpToolKind kind) { return std::string(protocol::mcp_tool(kind).name); }

// A linear search, which is enough for these short fixed tables. It compares operation names, so
// aliases must go through operation_of first.
bool drives(std::span<const std::string_view> operations, std::string_view method) {
    return std::find(operations.begin(), operations.end(), method) != operations.end();
}

}  // namespace

// Picks the tool for a method and reshapes the parameters where the tool's arguments differ from
// the method's. Parameters that lack the expected member or type pass through untouched, which
// leaves their refusal to the server.
LiveResult<std::pair<std::string, json>> mcp_tool_call_for(const std::string& method, json params) {
    const std::string_view operation = operation_of(method);
    // The table is asked before the tool list, so an operation outside the table is refused here
    // even if a tool exists for it. Adding an operation means extending kMcpOperations.
    const protocol::McpTool* listed = drives(kMcpOperations, operation) ? protocol::mcp_tool_for(operation) : nullptr;
    if (listed == nullptr) return unexpected(ErrorChain("mcp live client does not map method " + method));
    using K = protocol::McpToolKind;
    if (listed->kind == K::SessionGrant && params.is_object()) {
        // The grant tool gets the principal's value as client_id: {"principal": {"value": "c1"}}
        // gains "client_id": "c1". The principal itself stays in the parameters.
        if (auto p = params.find("principal"); p != params.end() && p->is_object()) {
            if (auto v = p->find("value"); v != p->end()) {
                json value = *v;
                params["client_id"] = std::move(value);
            }
        }
    } else if (listed->kind == K::WriteInput && params.is_object()) {
        // Input arrives in base64 but the tool takes plain text, so "bHMK" becomes "ls" and a
        // newline. Bytes that are not valid UTF-8 cannot stand in a JSON string, so such data
        // stays encoded, as does text that is not base64.
        if (auto d = params.find("data"); d != params.end() && d->is_string()) {
            auto decoded = platform::base64_decode(d->get<std::string>());
            if (decoded && platform::is_valid_utf8(*decoded)) *d = *decoded;
        }
    } else if (listed->kind == K::SessionEvents && params.is_object()) {
        // A cursor given as an object is reduced to its "0" entry: {"0": 5} becomes 5. Negative or
        // non-integer entries leave the object as it is.
        if (auto s = params.find("since"); s != params.end() && s->is_object()) {
            if (auto zero = s->find("0"); zero != s->end() && zero->is_number_integer() && *zero >= 0) {
                // Copied out first, because zero points into the object that the next assignment
                // replaces.
                json n = *zero;
                *s = std::move(n);
            }
        }
    }
    return std::make_pair(std::string(listed->name), std::move(params));
}

// Strips the MCP envelope from a tools/call result so that callers see the same value the other
// transports give. A failed tool arrives as a normal result with isError set, and is turned into
// an error here.
LiveResult<json> unwrap_tool_result(const json& result) {
    if (result.is_object()) {
        auto is_error = result.find("isError");
        if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
            // A structured error that decodes gives the short form "message (code)". Otherwise the
            // whole result is put into the error text so that no detail is lost.
            if (auto sc = result.find("structuredContent"); sc != result.end()) {
                if (auto envelope = tavrin::json::decode<protocol::TavrinErrorEnvelope>(*sc))
                    return unexpected(ErrorChain(envelope->message + " (" + envelope->code + ")"));
            }
            return unexpected(ErrorChain("mcp tool error: " + tavrin::json::to_compact(result)));
        }
        if (auto sc = result.find("structuredContent"); sc != result.end()) {
            // The server wraps a result that is not an object as {"result": value}.
            if (sc->is_object() && sc->size() == 1) {
                // Only a sole "result" member that is not an object is unwrapped: {"result": [1,
                // 2]} gives [1, 2]. If the member is an object, the server did not add the
                // wrapper, and the value is returned whole.
                if (auto inner = sc->find("result"); inner != sc->end() && !inner->is_object()) return *inner;
            }
            return *sc;
        }
    }
    return result;
}

LiveResult<std::unique_ptr<LiveMcpClient>> LiveMcpClient::spawn(const fs::path& data_dir) {
    auto child = PipedChild::spawn(data_dir, "--mcp", "mcp");
    if (!child) return unexpected(std::move(child).error());
    std::unique_ptr<LiveMcpClient> c(new LiveMcpClient(std::move(*child)));
    // MCP expects its initialize handshake before other requests, so it is done here, and a client
    // is handed out only if it succeeds. The initialize method below therefore does not send it
    // again.
    const json init{{"capabilities", json::object()},
                    {"clientInfo", {{"name", "live-mcp"}, {"version", std::string(platform::kProgramVersion)}}},
                    {"protocolVersion", "2024-11-05"}};
    if (auto r = c->mcp_request("initialize", init); !r) return unexpected(std::move(r).error());
    return c;
}

LiveResult<json> LiveMcpClient::mcp_request(const std::string& method, const json& params) {
    json request = json::object();
    // The ids count up within one client, unlike the UUIDs of the plain JSON-RPC lines.
    request["id"] = next_id_++;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params;
    if (auto w = child_.write_line(tavrin::json::to_compact(request) + "\n"); !w)
        return unexpected(std::move(w).error());
    auto line = child_.read_line();
    if (!line) return unexpected(std::move(line).error());
    auto reply = tavrin::json::parse(*line);
    if (!reply) return unexpected(ErrorChain(reply.error().message));
    if (reply->is_object()) {
        // An error member wins over a result. A reply with neither gives null, so an empty answer
        // counts as success at this level.
        if (auto err = reply->find("error"); err != reply->end())
            return unexpected(ErrorChain("mcp rpc error: " + tavrin::json::to_compact(*err)));
        if (auto result = reply->find("result"); result != reply->end()) return *result;
    }
    return json(nullptr);
}

// Two layers can fail here: the RPC error is caught by mcp_request, the tool's own error by
// unwrap_tool_result. Both reach the caller as an ErrorChain.
LiveResult<json> LiveMcpClient::call_tool(const std::string& name, const json& arguments) {
    auto result = mcp_request("tools/call", json{{"arguments", arguments}, {"name", name}});
    if (!result) return unexpected(std::move(result).error());
    return unwrap_tool_result(*result);
}

void LiveMcpClient::close() {
    (void)mcp_request("shutdown", nullptr);
    child_.kill();
}

LiveResult<protocol::InitializeResponse> LiveMcpClient::initialize() {
    // Asks the capabilities tool and builds the response from its answer. A failed call is an
    // error, while an answer that does not decode falls back to the built-in capabilities.
    auto caps = call_tool(tool_name(protocol::McpToolKind::Capabilities), json::object());
    if (!caps) return unexpected(std::move(caps).error());
    return synthesized_initialize(*caps, "live-mcp", "conn_mcp_", protocol::AuthenticationState::Kind::Anonymous);
}
LiveResult<protocol::RegisterClientResponse> LiveMcpClient::register_client(protocol::RegisterClientRequest req) {
    auto r = call_tool(tool_name(protocol::McpToolKind::ClientRegister), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
LiveResult<protocol::RegisterClientResponse> LiveMcpClient::resume(protocol::RegisterClientRequest req) {
    auto r = call_tool(tool_name(protocol::McpToolKind::ClientResume), tavrin::json::to_value(req));
    if (!r) return unexpected(std::move(r).error());
    return decode_as<protocol::RegisterClientResponse>(*r);
}
LiveResult<json> LiveMcpClient::call_json(const std::string& method, json params) {
    auto mapped = mcp_tool_call_for(method, std::move(params));
    if (!mapped) return unexpected(std::move(mapped).error());
    return call_tool(mapped->first, mapped->second);
}
// The client id is accepted for the common signature but not sent: the tool gets just the session
// and the starting point.
LiveResult<std::vector<protocol::TavrinEvent>> LiveMcpClient::replay_events(const std::string&,
                                                                            const std::string& session_id,
                                                                            std::optional<std::uint64_t> since) {
    auto r = call_tool(tool_name(protocol::McpToolKind::SessionEvents),
                       json{{"session_id", session_id}, {"since", since.value_or(0)}});
    if (!r) return unexpected(std::move(r).error());
    return replay_events_of(*r);
}

// ---- HTTP ---------------------------------------------------------------------------------

HttpTarget http_target(const std::string& url, bool also_https) {
    std::string_view rest(url);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (also_https && rest.starts_with("https://")) {
        rest.remove_prefix(8);
    }
    HttpTarget t;
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    while (path.starts_with('/')) path.remove_prefix(1);
    t.target = "/" + std::string(path);
    const auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (port.starts_with('+')) port.remove_prefix(1);
        unsigned value = 0;
        // Five digits at most keep the value under 100000, so the sum cannot overflow before the
        // range test. "+80" reads as 80, while "70000", "8a" or an empty port leave the default of
        // HttpTarget in place.
        bool ok = !port.empty() && port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9') ok = false;
            if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && value <= 65535) t.port = static_cast<std::uint16_t>(value);
    }
    return t;
}

LiveHttpClient::LiveHttpClient(std::string url, std::string bearer)
    : base_url(std::move(url)), token(std::move(bearer)) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
}

// Builds everything up to and including the blank line. The body length must be the byte count of
// the body that exchange sends after it. The identity headers appear only once enrol has set their
// members.
std::string LiveHttpClient::request_head(const std::string& verb, const HttpTarget& t, std::size_t body_length) const {
    std::string head = verb + " " + t.target + " HTTP/1.1\r\n";
    head += "Host: " + t.host + ":" + std::to_string(t.port) + "\r\n";
    head += "Authorization: Bearer " + token + "\r\n";
    // Each exchange uses its own connection, so the server is told not to keep it open.
    head += "Connection: close\r\n";
    if (client_id) head += "X-Tavrin-Client-Id: " + *client_id + "\r\n";
    if (client_session) head += "X-Tavrin-Client-Session: " + *client_session + "\r\n";
    if (client_instance) head += "X-Tavrin-Client-Instance: " + *client_instance + "\r\n";
    if (body_length > 0) {
        head += "Content-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body_length) + "\r\n";
    } else {
        head += "Content-Length: 0\r\n";
    }
    head += "\r\n";
    return head;
}

// The head of an event replay, with the starting point in a header of its own and no body. The two
// optional identity lines are put in afterwards, ahead of the Connection line.
std::string LiveHttpClient::replay_head(const HttpTarget& t, std::uint64_t since) const {
    std::string head = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                       "\r\nAuthorization: Bearer " + token + "\r\n";
    if (client_id) head += "X-Tavrin-Client-Id: " + *client_id + "\r\n";
    head += "X-Tavrin-Since: " + std::to_string(since) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    auto insert_before_connection = [&head](const std::string& line) {
        // Inserting at the line break before Connection leaves that break to end the new line.
        // "Since: 7, Connection" thus becomes "Since: 7, Session, Connection", and the instance
        // line, added second, lands between the session and Connection.
        const auto at = head.find("\r\nConnection:");
        if (at != std::string::npos) head.insert(at, "\r\n" + line);
    };
    if (client_session) insert_before_connection("X-Tavrin-Client-Session: " + *client_session);
    if (client_instance) insert_before_connection("X-Tavrin-Client-Instance: " + *client_instance);
    return head;
}

namespace {

struct HttpReply {
    std::string status_line;
    std::string body;
};

// The casts matter: std::isspace is undefined for a negative char, which bytes above 127 can be.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Runs one request on a fresh connection: head, body, status line, headers, then as many body
// bytes as Content-Length gives. The status is returned unjudged, so an error here means that the
// transport failed.
LiveResult<HttpReply> exchange(const HttpTarget& t, const std::string& head, const std::string& body) {
    auto fd = connect_tcp(t.host, t.port);
    if (!fd) return unexpected(std::move(fd).error());
    if (auto w = write_all_bytes(fd->get(), head); !w) return unexpected(std::move(w).error());
    if (!body.empty())
        if (auto w = write_all_bytes(fd->get(), body); !w) return unexpected(std::move(w).error());
    // The reader takes over the descriptor, so all writing must be finished before this point.
    LineReader reader(std::move(*fd));
    HttpReply reply;
    auto status = reader.read_line();
    if (!status) return unexpected(std::move(status).error());
    reply.status_line = std::move(*status);
    std::uint64_t length = 0;
    for (;;) {
        auto line = reader.read_line();
        if (!line) return unexpected(std::move(line).error());
        // Trimming removes the carriage return, so the blank line that ends the headers is
        // recognised as empty.
        const std::string_view text = trim_ascii(*line);
        if (text.empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string::npos) continue;
        if (!platform::ascii_iequals(std::string_view(*line).substr(0, colon), "content-length")) continue;
        std::string_view value = trim_ascii(std::string_view(*line).substr(colon + 1));
        if (value.starts_with('+')) value.remove_prefix(1);
        std::uint64_t parsed = 0;
        // Nineteen digits give at most 9999999999999999999, which still fits in 64 bits. A value
        // that is longer or not a number counts as 0, and a later Content-Length replaces an
        // earlier one.
        bool ok = !value.empty() && value.size() <= 19;
        for (char c : value) {
            if (c < '0' || c > '9') ok = false;
            if (ok) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
        }
        length = ok ? parsed : 0;
    }
    // Without a positive length no body is read and it stays empty. A connection that ends before
    // all the bytes arrive is an error, not a short body.
    if (length > 0) {
        auto bytes = reader.read_exact(static_cast<std::size_t>(length));
        if (!bytes) return unexpected(std::move(bytes).error());
        reply.body = std::move(*bytes);
    }
    return reply;
}

}  // namespace

// Sends JSON and judges the status. An absent body is sent as zero bytes, which is different from
// a body holding null, sent as the text "null".
LiveResult<json> LiveHttpClient::http_request(const std::string& verb, const std::string& path,
                                              const std::optional<json>& body) {
    const HttpTarget t = http_target(base_url + path, true);
    const std::string body_text = body ? tavrin::json::to_compact(*body) : std::string();
    auto reply = exchange(t, request_head(verb, t, body_text.size()), body_text);
    if (!reply) return unexpected(std::move(reply).error());
    json value = nullptr;
    // An empty body counts as null. Parsing precedes the status test, so a reply that is not JSON
    // gives a parse error whatever its status.
    if (!reply->body.empty()) {
        auto parsed = tavrin::json::parse(reply->body);
        if (!parsed) return unexpected(ErrorChain(parsed.error().message));
        value = std::move(*parsed);
    }
    // The blanks around the code make it match as a whole word, as in "HTTP/1.1 200 OK". Other
    // success codes, such as 204, are treated as errors.
    if (reply->status_line.find(" 200 ") != std::string::npos || reply->status_line.find(" 201 ") != std::string::npos)
        return value;
    if (auto envelope = tavrin::json::decode<protocol::TavrinErrorEnvelope>(value))
        return unexpected(ErrorChain(envelope->message + " (" + envelope->code + ")"));
    return unexpected(ErrorChain("http error: " + reply->status_line + tavrin::json::to_compact(value)));
}

LiveResult<protocol::InitializeResponse> LiveHttpClient::initialize() {
    auto caps = http_request("GET", "/v1/capabilities", std::nullopt);
    if (!caps) return unexpected(std::move(caps).error());
    // Stands in as the runtime version when the capabilities do not carry one as a string.
    std::string version = "http";
    if (caps->is_object())
        if (auto v = caps->find("runtime_version"); v != caps->end() && v->is_string()) version = v->get<std::string>();
    return synthesized_initialize(*caps, version, "conn_http_", protocol::AuthenticationState::Kind::BearerRequired);
}

LiveResult<protocol::RegisterClientResponse> LiveHttpClient::enrol(const std::string& path,
                                                                   protocol::RegisterClientRequest request) {
    // Set before the request so that the enrolment itself already carries the instance header. A
    // request without an instance id sets an empty string, which still sends the header, with an
    // empty value.
    client_instance = request.client_instance_id.value_or(std::string());
    auto body = http_request("POST", path, tavrin::json::to_value(request));
    if (!body) return unexpected(std::move(body).error());
    // The session is read from the raw reply and kept for the heads of later requests. If the
    // reply has none, the previous session stays.
    if (body->is_object())
        if (auto s = body->find("http_client_session"); s != body->end() && s->is_string())
            client_session = s->get<std::string>();
    auto decoded = decode_as<protocol::RegisterClientResponse>(*body);
    if (!decoded) return unexpected(std::move(decoded).error());
    // Stored last, so a reply that does not decode leaves the earlier client id in place.
    client_id = decoded->client_id;
    return decoded;
}

LiveResult<protocol::RegisterClientResponse> LiveHttpClient::register_client(protocol::RegisterClientRequest request) {
    return enrol("/v1/clients/register", std::move(request));
}
LiveResult<protocol::RegisterClientResponse> LiveHttpClient::resume(protocol::RegisterClientRequest request) {
    return enrol("/v1/clients/resume", std::move(request));
}

LiveResult<json> LiveHttpClient::call_json(const std::string& method, json params) {
    // Looks up a string parameter by name. A number or a missing member gives nothing, so it
    // cannot fill a place in a route.
    auto member = [&params](const char* name) -> std::optional<std::string> {
        if (!params.is_object()) return std::nullopt;
        auto it = params.find(name);
        if (it == params.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::string_view operation = operation_of(method);
    // The method must be in this client's own table and also have an HTTP route. An operation
    // without a verb is refused with the same message as an unknown one.
    const protocol::Operation* op = drives(kHttpOperations, operation) ? protocol::find_operation(operation) : nullptr;
    if (op == nullptr || op->http.verb.empty())
        return unexpected(ErrorChain("http live client does not map method " + method));
    // The route's path with each `{name}` replaced by the request's `name`.
    std::string path;
    std::string_view pattern = op->http.path;
    while (!pattern.empty()) {
        // With session_id "s1", "/v1/sessions/{session_id}/x" is built as "/v1/sessions/", "s1"
        // and "/x". When no brace is left, open is npos and the append takes the whole rest. Every
        // '{' in a route needs its '}', because close is used without a test.
        const std::size_t open = pattern.find('{');
        path.append(pattern.substr(0, open));
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open);
        const std::string name(pattern.substr(open + 1, close - open - 1));
        auto value = member(name.c_str());
        if (!value) return unexpected(ErrorChain(name + " required"));
        path += *value;
        pattern.remove_prefix(close + 1);
    }
    const std::string verb(op->http.verb);
    // A GET sends no body, so parameters outside its path are dropped. Other verbs send all the
    // parameters, including those already used in the path.
    return http_request(verb, path, verb == "GET" ? std::nullopt : std::optional<json>(params));
}

LiveResult<std::vector<protocol::TavrinEvent>> LiveHttpClient::replay_events(const std::string&,
                                                                             const std::string& session_id,
                                                                             std::optional<std::uint64_t> since) {
    // Goes around http_request because the starting point travels in a header that request_head
    // does not write.
    const HttpTarget t = http_target(base_url + "/v1/sessions/" + session_id + "/events", false);
    auto reply = exchange(t, replay_head(t, since.value_or(0)), std::string());
    if (!reply) return unexpected(std::move(reply).error());
    json value = nullptr;
    // A body that does not parse stays null, so that a bad status is reported with its status line
    // and not as a parse error. With status 200 the null goes on to the event decoder.
    if (!reply->body.empty())
        if (auto parsed = tavrin::json::parse(reply->body)) value = std::move(*parsed);
    if (reply->status_line.find(" 200 ") == std::string::npos)
        return unexpected(ErrorChain("events http error: " + reply->status_line + tavrin::json::to_compact(value)));
    return replay_events_of(value);
}

}  // namespace tavrin::live
