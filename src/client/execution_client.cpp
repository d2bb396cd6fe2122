/*
 * Finds or starts a daemon, registers a client with it, and turns typed operations into JSON-RPC
 * calls on the client's transport. connect yields a client whose daemon has answered a probe but
 * which has no client id yet; register_or_resume obtains that id and stores it in a mutex-guarded
 * slot. Operations that put the client id into their parameters read it through require_bound and
 * fail before sending when it is missing, whereas those that take a request object send it as the
 * caller filled it.
 */
#include "client/execution_client.hpp"

#include <thread>

#include "platform/base64.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::client {
namespace {

// Goes with each call_typed request; client/resume and the call_value operations are sent without
// it.
constexpr RetryPolicy kPolicy{3, 50};

// Decodes a call's result; "decode json-rpc result" over the reader's message on failure.
template <class T>
ClientResult<T> decode_result(const nlohmann::json& value) {
    auto decoded = json::decode<T>(value);
    if (!decoded)
        return unexpected(
            ExecutionClientError::other(ErrorChain(decoded.error().message).context("decode json-rpc result")));
    return std::move(*decoded);
}

// A failed call keeps its whole chain of causes under Kind::Other, while a reply that arrives but
// does not fit T gets the extra "decode json-rpc result" link.
template <class T>
ClientResult<T> call_typed(JsonRpcTransport& t, const std::string& method, const nlohmann::json& params) {
    auto raw = t.call_raw_with_retry(method, params, kPolicy);
    if (!raw) return unexpected(ExecutionClientError::other(raw.error()));
    return decode_result<T>(*raw);
}

// Replaces the encoder's message with a fixed text; grant and register_or_resume call try_to_value
// themselves and pass its message on.
template <class T>
ClientResult<nlohmann::json> encode_request(const T& request) {
    auto value = json::try_to_value(request);
    if (!value) return unexpected(ExecutionClientError::json("path contains invalid UTF-8 characters"));
    return std::move(*value);
}

}  // namespace

// register_or_resume does not return Rejected as an outcome: a refusal comes back as an error
// instead.
std::string_view outcome_name(RegistrationOutcome o) {
    switch (o) {
        case RegistrationOutcome::Registered:
            return "Registered";
        case RegistrationOutcome::Resumed:
            return "Resumed";
        case RegistrationOutcome::ReRegistered:
            return "ReRegistered";
        case RegistrationOutcome::Rejected:
            return "Rejected";
    }
    // Reached only by a value outside the enumerators.
    return "Rejected";
}

// Defined here because error.hpp only forward-declares DiscoverError, and calling message() needs
// the full type.
ExecutionClientError ExecutionClientError::discover(const DiscoverError& e) {
    return {Kind::Discover, ErrorChain(e.message())};
}

// The id slot sits behind a pointer because a mutex cannot be moved, while connect returns the
// client by move. A moved-from client has lost its slot and must not be asked for its id.
UnixExecutionClient::UnixExecutionClient(std::filesystem::path socket_path)
    : transport_(std::move(socket_path)), client_id_(std::make_shared<IdSlot>()) {}

// Returns a copy made under the lock, so the result stays valid when register_or_resume stores
// another id.
std::optional<std::string> UnixExecutionClient::bound_client_id() const {
    std::lock_guard lock(client_id_->mutex);
    return client_id_->id;
}

ClientResult<std::string> UnixExecutionClient::require_bound() const {
    auto id = bound_client_id();
    if (!id) return unexpected(ExecutionClientError::other(ErrorChain("register_or_resume first")));
    return std::move(*id);
}

// Connecting, writing, reading and decoding can each fail, and the first failure is returned.
// wait_until_ready takes any of them as "not ready yet".
Expected<nlohmann::json, ErrorChain> probe_runtime_ready(
    const std::filesystem::path& socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto conn = open_connection(socket);
    if (!conn) return unexpected(conn.error());
    if (auto w = (*conn)->write_all(request_line("runtime/ready", nullptr)); !w) return unexpected(w.error());
    auto line = (*conn)->read_line(deadline);
    if (!line) return unexpected(line.error());
    return decode_reply(*line);
}

// When probes fail at once they run at about 0, 20, 60, 140, 300 and 550 ms. Elapsed time is
// checked before each probe, so a zero timeout fails without probing. The pause is not shortened
// to fit, so the error can come up to one pause after the timeout.
ClientResult<void> wait_until_ready(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= timeout)
            return unexpected(ExecutionClientError::readiness_timeout(socket.string()));
        // Each probe gets the same deadline, so that a daemon which accepts the connection but
        // does not reply cannot hold the loop past the timeout.
        if (probe_runtime_ready(socket, deadline)) return {};
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
}

// Success means only that the command exited with status 0. Whether the daemon answers is a
// separate question, which connect settles with wait_until_ready.
ClientResult<void> start_daemon(const std::filesystem::path& tavrin_bin,
                                const std::optional<std::filesystem::path>& data_dir) {
    std::vector<std::string> args;
    if (data_dir) {
        args.push_back("--data-dir");
        args.push_back(data_dir->string());
    }
    args.push_back("daemon");
    args.push_back("start");
    // The command's output is discarded, so a failure is described by its exit alone, such as
    // "exit status: 3".
    auto run = run_child(tavrin_bin, args, false);
    if (!run) return unexpected(ExecutionClientError::io(run.error()));
    if (!run->success())
        return unexpected(
            ExecutionClientError::other(ErrorChain("tavrin daemon start failed with " + run->describe())));
    return {};
}

ClientResult<std::pair<UnixExecutionClient, DiscoveredEndpoint>> UnixExecutionClient::connect(
    const std::optional<std::filesystem::path>& tavrin_bin, const std::optional<std::filesystem::path>& data_dir) {
    auto found = discover_endpoint(tavrin_bin, data_dir);
    if (!found) return unexpected(ExecutionClientError::discover(found.error()));
    DiscoveredEndpoint endpoint = std::move(*found);
    // The fallback is a bare name, which run_child searches for on PATH. Discovery above still
    // receives the caller's optional, so it can tell that no path was given.
    const std::filesystem::path bin = tavrin_bin ? *tavrin_bin : std::filesystem::path("tavrin");
    // Holds endpoint by reference, so it may only be called before endpoint is moved into the
    // result.
    auto start_and_wait = [&]() -> ClientResult<void> {
        if (auto s = start_daemon(bin, data_dir); !s) return s;
        return wait_until_ready(endpoint.unix_socket, std::chrono::seconds(10));
    };
    if (endpoint.daemon_running) {
        // daemon_running is what discovery reported, so a probe confirms it; if that fails,
        // connect starts a daemon just as if none had been reported.
        if (!probe_runtime_ready(endpoint.unix_socket)) {
            if (auto s = start_and_wait(); !s) return unexpected(s.error());
        }
    } else {
        if (auto s = start_and_wait(); !s) return unexpected(s.error());
        endpoint.daemon_running = true;
    }
    UnixExecutionClient client(endpoint.unix_socket);
    client.tavrin_bin_ = bin;
    client.data_dir_ = data_dir;
    // Runs on each path, even after an earlier probe succeeded, so the client is handed out only
    // once the socket has answered again.
    if (auto ready = wait_until_ready(endpoint.unix_socket, std::chrono::seconds(5)); !ready)
        return unexpected(ready.error());
    return std::pair<UnixExecutionClient, DiscoveredEndpoint>(std::move(client), std::move(endpoint));
}

ClientResult<RegistrationResult> UnixExecutionClient::register_or_resume(ClientIdentity identity) {
    if (identity.protocol_version != kClientProtocolVersion)
        return unexpected(ExecutionClientError::protocol("unsupported protocol " + identity.protocol_version));
    protocol::RegisterClientRequest request;
    request.protocol_version = std::string(kClientProtocolVersion);
    request.client_name = client_name_;
    request.client_version = std::string(platform::kProgramVersion);
    request.client_instance_id = identity.client_instance_id;
    // The request carries the instance id but not this client id, which is kept to compare with
    // the reply. With "c1" remembered, a resume reply of "c1" gives Resumed and "c2" gives
    // ReRegistered; with none remembered it gives Registered.
    const std::optional<std::string> remembered = identity.client_id;

    // Must precede client/resume, so that registration goes over the bound connection.
    if (auto b = transport_.bind(); !b) return unexpected(ExecutionClientError::other(b.error()));

    auto params = json::try_to_value(request);
    if (!params) return unexpected(ExecutionClientError::json(params.error().message));

    protocol::RegisterClientResponse response;
    RegistrationOutcome outcome;
    auto resumed = transport_.call_raw("client/resume", *params);
    if (resumed) {
        // A resume reply that cannot be decoded ends the call; it does not fall back to
        // client/register.
        auto decoded = json::decode<protocol::RegisterClientResponse>(*resumed);
        if (!decoded) return unexpected(ExecutionClientError::json(decoded.error().message));
        response = std::move(*decoded);
        if (!remembered)
            outcome = RegistrationOutcome::Registered;
        else if (response.client_id == *remembered)
            outcome = RegistrationOutcome::Resumed;
        else
            outcome = RegistrationOutcome::ReRegistered;
    } else {
        const std::string text = resumed.error().plain();
        // With a remembered id, only a "method not found" text leads on to client/register. Other
        // failures are returned, so that a lost connection, say, does not get a known client
        // registered anew. Without a remembered id, every resume failure falls through to
        // registration.
        if (text.find("method not found") == std::string::npos && remembered)
            return unexpected(
                ExecutionClientError::registration("client/resume failed for existing identity: " + text));
        auto registered = call_typed<protocol::RegisterClientResponse>(transport_, "client/register", *params);
        if (!registered) return unexpected(registered.error());
        response = std::move(*registered);
        outcome = RegistrationOutcome::Registered;
    }
    // Checked before the identity and the slot are written, so a mismatch leaves a previously
    // stored id in force.
    if (response.negotiated_protocol_version != kClientProtocolVersion)
        return unexpected(ExecutionClientError::protocol(response.negotiated_protocol_version));

    identity.client_id = response.client_id;
    identity.last_connected_at = platform::now_utc();
    {
        std::lock_guard lock(client_id_->mutex);
        client_id_->id = response.client_id;
    }
    return RegistrationResult{response.client_id, std::move(identity), response.negotiated_protocol_version,
                              response.runtime_version, outcome};
}

ClientResult<protocol::RuntimeReadyResponse> UnixExecutionClient::runtime_ready() {
    return call_typed<protocol::RuntimeReadyResponse>(transport_, "runtime/ready", nullptr);
}

// Does not call require_bound: a client id that the request needs must already be filled in by the
// caller.
ClientResult<protocol::SessionV1> UnixExecutionClient::create_session(protocol::CreateSessionRequestV1 request) {
    auto params = encode_request(request);
    if (!params) return unexpected(params.error());
    return call_typed<protocol::SessionV1>(transport_, "session/create", *params);
}

ClientResult<protocol::SessionV1> UnixExecutionClient::get_session(const std::string& session_id) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    return call_typed<protocol::SessionV1>(transport_, "session/get", {{"client_id", *id}, {"session_id", session_id}});
}

ClientResult<std::vector<protocol::SessionV1>> UnixExecutionClient::list_sessions() {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    // One braced pair with a string key makes nlohmann::json build an object, not an array.
    return call_typed<std::vector<protocol::SessionV1>>(transport_, "session/list", {{"client_id", *id}});
}

ClientResult<void> UnixExecutionClient::write_input(const std::string& session_id, std::string data) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    // JSON strings hold Unicode text while input may be arbitrary bytes, hence the base64: "ls"
    // and a newline travel as "bHMK". The reply matters only as success or failure.
    auto r = transport_.call_value(
        "session/write", {{"client_id", *id}, {"session_id", session_id}, {"data", platform::base64_encode(data)}});
    if (!r) return unexpected(ExecutionClientError::other(r.error()));
    return {};
}

ClientResult<void> UnixExecutionClient::close_session(const std::string& session_id) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    auto r = transport_.call_value("session/close", {{"client_id", *id}, {"session_id", session_id}});
    if (!r) return unexpected(ExecutionClientError::other(r.error()));
    return {};
}

// As with create_session, the request is sent without a check that this client has registered.
ClientResult<protocol::ExecutionHandle> UnixExecutionClient::execute(protocol::ExecuteRequest request) {
    auto params = encode_request(request);
    if (!params) return unexpected(params.error());
    return call_typed<protocol::ExecutionHandle>(transport_, "execution/start", *params);
}

// The caller cannot choose the signal; the fixed "platform_default" is sent.
ClientResult<protocol::InterruptResult> UnixExecutionClient::interrupt(const std::string& execution_id) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    return call_typed<protocol::InterruptResult>(
        transport_, "execution/interrupt",
        {{"client_id", *id}, {"execution_id", execution_id}, {"signal", "platform_default"}});
}

ClientResult<protocol::EventReplayResult> UnixExecutionClient::events(const std::string& session_id,
                                                                      std::optional<std::uint64_t> since) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    // A missing since is sent as 0, which is also where EventConsumer's cursor starts, so a new
    // consumer's cursor gives the same request.
    auto r = transport_.call_value("events/replay",
                                   {{"client_id", *id}, {"session_id", session_id}, {"since", since.value_or(0)}});
    if (!r) return unexpected(ExecutionClientError::other(r.error()));
    // A result that does not decode is Kind::Json here, not Kind::Other as from call_typed.
    auto decoded = json::decode<protocol::EventReplayResult>(*r);
    if (!decoded) return unexpected(ExecutionClientError::json(decoded.error().message));
    return std::move(*decoded);
}

ClientResult<protocol::SessionGrant> UnixExecutionClient::grant(protocol::GrantSessionAccessRequest request) {
    auto params = json::try_to_value(request);
    if (!params) return unexpected(ExecutionClientError::json(params.error().message));
    return call_typed<protocol::SessionGrant>(transport_, "session/grant", *params);
}

// An error means that no decision was obtained; it says nothing about whether the action is
// allowed.
ClientResult<protocol::AuthorizationDecision> UnixExecutionClient::can(const std::string& session_id,
                                                                       protocol::SessionAction action) {
    auto id = require_bound();
    if (!id) return unexpected(id.error());
    return call_typed<protocol::AuthorizationDecision>(
        transport_, "session/can",
        {{"action", std::string(json::enum_name(action))}, {"client_id", *id}, {"session_id", session_id}});
}

}  // namespace tavrin::client
