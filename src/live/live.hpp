// The live transport harness: starts `tavrin` as a child on one transport in a scratch data
// directory, drives a scripted scenario through one client interface per transport, and
// stops (kills and reaps) whatever it started. One thread, blocking calls.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/error.hpp"
#include "platform/expected.hpp"
#include "platform/fs.hpp"
#include "protocol/client.hpp"
#include "protocol/events.hpp"

namespace tavrin::live {

using client::ErrorChain;
template <class T>
using LiveResult = Expected<T, ErrorChain>;

// ---- Finding the main program ----------------------------------------------------

/// TAVRIN_BIN when set, else the build tree's `tavrin` when it exists, else the bare name (or
/// this program's own executable, after `use_own_executable_as_fallback`). Read at every call.
std::filesystem::path tavrin_bin();
/// The main program itself calls this: its own executable replaces the build tree and PATH.
void use_own_executable_as_fallback();

// ---- Children -----------------------------------------------------------------------------

/// A started child: its pid, its wait status once collected, and the parent's pipe ends.
struct ChildProcess {
    pid_t pid = -1;
    std::optional<int> wait_status;
    platform::UniqueFd stdin_pipe;
    platform::UniqueFd stdout_pipe;

    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept
        : pid(std::exchange(o.pid, -1)),
          wait_status(o.wait_status),
          stdin_pipe(std::move(o.stdin_pipe)),
          stdout_pipe(std::move(o.stdout_pipe)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        pid = std::exchange(o.pid, -1);
        wait_status = o.wait_status;
        stdin_pipe = std::move(o.stdin_pipe);
        stdout_pipe = std::move(o.stdout_pipe);
        return *this;
    }
    /// Collects the exit status without waiting when the child has ended.
    bool exited();
};

/// SIGKILL unless already collected, close the input pipe, then a blocking wait (retried on
/// EINTR). Never fails.
void kill_and_reap_child(ChildProcess& child);

/// One reply line: the result (null when absent or not an object), or the reply's error as
/// "{message} ({code})" or "json-rpc error: {error}"; unparsable: "decode json-rpc line".
LiveResult<nlohmann::json> decode_jsonrpc(std::string_view line);

/// Polls `runtime.sock` every 25 ms; the request and reply are bounded by the same deadline.
/// With `server`, fails as soon as that child has ended: "tavrin ended before it was ready
/// (exit status: N)" (or "(signal: N (SIGX))").
LiveResult<void> wait_for_unix_ready(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                                     ChildProcess* server = nullptr);
/// Reads `http-listen` once, then retries a TCP connect to it; both phases have `timeout`, and
/// both end as soon as `server`, when given, has ended.
LiveResult<std::string> wait_for_http_listen(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout,
                                             ChildProcess* server = nullptr);

/// `tavrin --data-dir D serve --unix`; dropping it kills and reaps the daemon and removes the socket.
class UnixServer {
public:
    static LiveResult<UnixServer> spawn(const std::filesystem::path& data_dir);
    UnixServer(UnixServer&& other) noexcept = default;
    UnixServer& operator=(UnixServer&&) = delete;
    ~UnixServer() { shutdown(); }
    void shutdown();

    std::filesystem::path data_dir;
    std::filesystem::path socket_path;
    std::filesystem::path stderr_path;
    ChildProcess child;

private:
    UnixServer() = default;
};

/// `tavrin --data-dir D serve --http --http-bind 127.0.0.1:0` after a token rotation; dropping
/// it kills and reaps the child.
class HttpServer {
public:
    static LiveResult<HttpServer> spawn(const std::filesystem::path& data_dir);
    HttpServer(HttpServer&&) noexcept = default;
    HttpServer& operator=(HttpServer&&) = delete;
    ~HttpServer() { kill_and_reap_child(child); }

    std::filesystem::path data_dir;
    std::string base_url;
    std::string token;
    std::filesystem::path stderr_path;
    ChildProcess child;

private:
    HttpServer() = default;
};

// ---- Live clients -------------------------------------------------------------------------

enum class LiveTransportKind { Unix = 0, Stdio = 1, Mcp = 2, Acp = 3, Http = 4 };
std::string_view kind_name(LiveTransportKind kind);

/// One interface for the four transports, so that scenarios stay transport-blind.
class LiveTransportClient {
public:
    virtual ~LiveTransportClient() = default;
    virtual LiveTransportKind kind() const = 0;
    virtual LiveResult<protocol::InitializeResponse> initialize() = 0;
    virtual LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest request) = 0;
    virtual LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest request) = 0;
    virtual LiveResult<nlohmann::json> call_json(const std::string& method, nlohmann::json params) = 0;
    virtual LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& client_id,
                                                                         const std::string& session_id,
                                                                         std::optional<std::uint64_t> since) = 0;
};

/// A buffered line reader over one descriptor; bytes read ahead stay for the next line.
class LineReader {
public:
    LineReader() = default;
    explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    /// Up to and including the next line feed, or to the end of the stream (empty at once).
    LiveResult<std::string> read_line(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    /// Exactly `n` bytes; "early eof" when the stream ends first.
    LiveResult<std::string> read_exact(std::size_t n);

private:
    platform::UniqueFd fd_;
    std::string buffer_;
};

/// Newline-delimited JSON-RPC on the daemon's Unix socket.
class LiveUnixJsonRpcClient final : public LiveTransportClient {
public:
    /// "connect {path}" over the operating system's error.
    static LiveResult<std::unique_ptr<LiveUnixJsonRpcClient>> connect(const std::filesystem::path& socket);
    LiveResult<nlohmann::json> request(const std::string& method, const nlohmann::json& params);
    void close() { stream_.reset(); }

    LiveTransportKind kind() const override { return LiveTransportKind::Unix; }
    LiveResult<protocol::InitializeResponse> initialize() override;
    LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest request) override;
    LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest request) override;
    LiveResult<nlohmann::json> call_json(const std::string& method, nlohmann::json params) override;
    LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& client_id,
                                                                 const std::string& session_id,
                                                                 std::optional<std::uint64_t> since) override;

private:
    explicit LiveUnixJsonRpcClient(std::filesystem::path path) : path_(std::move(path)) {}
    std::unique_ptr<LineReader> stream_;
    std::filesystem::path path_;
};

/// A front started on the child's standard streams (`serve --stdio`, `serve --mcp`). Dropping
/// it closes the child's input, gives it 5 s to end, then kills and reaps it.
class PipedChild {
public:
    static LiveResult<PipedChild> spawn(const std::filesystem::path& data_dir, const char* mode, const char* label);
    PipedChild(PipedChild&&) noexcept = default;
    PipedChild& operator=(PipedChild&&) = delete;
    ~PipedChild() { release(); }
    LiveResult<void> write_line(std::string_view line);
    LiveResult<std::string> read_line() { return reader_.read_line(); }
    /// SIGKILL unless it has ended, then reap.
    void kill();
    /// Closes the input and reaps within 5 s, else kills.
    void release();

private:
    PipedChild() = default;
    ChildProcess child_;
    LineReader reader_;
};

/// JSON-RPC on the standard streams of `serve --stdio`.
class LiveStdioJsonRpcClient final : public LiveTransportClient {
public:
    static LiveResult<std::unique_ptr<LiveStdioJsonRpcClient>> spawn(const std::filesystem::path& data_dir);
    LiveResult<nlohmann::json> request(const std::string& method, const nlohmann::json& params);
    /// "shutdown", then SIGKILL and reap; errors ignored.
    void close();

    LiveTransportKind kind() const override { return LiveTransportKind::Stdio; }
    LiveResult<protocol::InitializeResponse> initialize() override;
    LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest request) override;
    LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest request) override;
    LiveResult<nlohmann::json> call_json(const std::string& method, nlohmann::json params) override;
    LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& client_id,
                                                                 const std::string& session_id,
                                                                 std::optional<std::uint64_t> since) override;

private:
    explicit LiveStdioJsonRpcClient(PipedChild child) : child_(std::move(child)) {}
    PipedChild child_;
};

/// The MCP tool and the shaped arguments a protocol method travels as; "mcp live client does
/// not map method {}" for a method without a tool.
LiveResult<std::pair<std::string, nlohmann::json>> mcp_tool_call_for(const std::string& method, nlohmann::json params);
/// What a tools/call result means: the structured content (a lone wrapped non-object unwrapped),
/// or "{message} ({code})" / "mcp tool error: {}" when it reports an error.
LiveResult<nlohmann::json> unwrap_tool_result(const nlohmann::json& result);

/// MCP over the standard streams of `serve --mcp`, line framing; protocol methods become tools.
class LiveMcpClient final : public LiveTransportClient {
public:
    /// Starts the child and sends `initialize` (id 1).
    static LiveResult<std::unique_ptr<LiveMcpClient>> spawn(const std::filesystem::path& data_dir);
    LiveResult<nlohmann::json> mcp_request(const std::string& method, const nlohmann::json& params);
    LiveResult<nlohmann::json> call_tool(const std::string& name, const nlohmann::json& arguments);
    void close();

    LiveTransportKind kind() const override { return LiveTransportKind::Mcp; }
    LiveResult<protocol::InitializeResponse> initialize() override;
    LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest request) override;
    LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest request) override;
    LiveResult<nlohmann::json> call_json(const std::string& method, nlohmann::json params) override;
    LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& client_id,
                                                                 const std::string& session_id,
                                                                 std::optional<std::uint64_t> since) override;

private:
    explicit LiveMcpClient(PipedChild child) : child_(std::move(child)) {}
    PipedChild child_;
    std::uint64_t next_id_ = 1;
};

/// Host, port (8790 when none parses) and request target of a URL.
struct HttpTarget {
    std::string host;
    std::uint16_t port = 8790;
    std::string target;
};
HttpTarget http_target(const std::string& url, bool also_https);

/// REST over loopback HTTP/1.1, one connection per request, written by hand.
class LiveHttpClient final : public LiveTransportClient {
public:
    LiveHttpClient(std::string base_url, std::string token);

    /// The request head (CR LF lines, ending in an empty line).
    std::string request_head(const std::string& verb, const HttpTarget& target, std::size_t body_length) const;
    std::string replay_head(const HttpTarget& target, std::uint64_t since) const;
    LiveResult<nlohmann::json> http_request(const std::string& verb, const std::string& path,
                                            const std::optional<nlohmann::json>& body);

    LiveTransportKind kind() const override { return LiveTransportKind::Http; }
    LiveResult<protocol::InitializeResponse> initialize() override;
    LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest request) override;
    LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest request) override;
    LiveResult<nlohmann::json> call_json(const std::string& method, nlohmann::json params) override;
    LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& client_id,
                                                                 const std::string& session_id,
                                                                 std::optional<std::uint64_t> since) override;

    std::string base_url;
    std::string token;
    std::optional<std::string> client_id;
    std::optional<std::string> client_session;
    std::optional<std::string> client_instance;

private:
    LiveResult<protocol::RegisterClientResponse> enrol(const std::string& path,
                                                       protocol::RegisterClientRequest request);
};

// ---- Scenarios ----------------------------------------------------------------------------

/// The first code of the vocabulary found in the error's plain text, else "unknown".
std::string err_code(const ErrorChain& error);

struct IdempotencyObservation {
    std::string operation;
    std::string outcome;
};

struct ParitySnapshot {
    std::string recovery_status_text;
    std::vector<std::string> replayed_event_kinds;
    std::vector<std::string> error_codes;
    std::vector<IdempotencyObservation> idempotency_results;
    bool owner_registered = false;
    bool private_hidden = false;
    bool reader_replay_allowed = false;
    bool reader_write_denied = false;
    bool granted_write_allowed = false;
    bool revoked_write_denied = false;
    bool checkpoint_created = false;
    bool interrupt_delivered = false;
    bool cleanup_completed = false;
    LiveTransportKind transport_kind = LiveTransportKind::Unix;

    /// The ten transport-independent members.
    nlohmann::json semantic_core() const;
};

/// Session ids a scenario created, so that their workers can be stopped whatever happened.
using SessionLog = std::vector<std::string>;

LiveResult<void> run_smoke_scenario(LiveTransportClient& client, const std::filesystem::path& workspace,
                                    SessionLog* sessions = nullptr);
LiveResult<ParitySnapshot> run_parity_scenario(LiveTransportClient& owner, LiveTransportClient& reader,
                                               const std::filesystem::path& workspace, SessionLog* sessions = nullptr);
/// Starts the front of `kind` on `directory` (its data directory and the smoke's workspace),
/// runs the smoke, stops everything it started and the workers of the sessions it made.
LiveResult<void> run_live_wire_smoke(LiveTransportKind kind, const std::filesystem::path& directory);

/// For each session, the worker recorded in `<data_dir>/workers/<id>.identity.json`: when it
/// still runs, SIGKILL its child's process group, then the worker, each only while its recorded
/// start time matches.
void stop_session_workers(const std::filesystem::path& data_dir, const SessionLog& sessions);

}  // namespace tavrin::live
