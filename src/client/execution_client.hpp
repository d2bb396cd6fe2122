// The client library's handle on one daemon: connecting (starting a daemon when none answers),
// registration on a bound connection, and the typed operations of the protocol.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/discovery.hpp"
#include "client/error.hpp"
#include "client/identity.hpp"
#include "client/transport.hpp"
#include "protocol/client.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/session.hpp"

namespace tavrin::client {

enum class RegistrationOutcome { Registered, Resumed, ReRegistered, Rejected };
std::string_view outcome_name(RegistrationOutcome o);

struct RegistrationResult {
    std::string client_id;
    ClientIdentity identity;  // updated, not yet saved
    std::string negotiated_protocol_version;
    std::string runtime_version;
    RegistrationOutcome outcome = RegistrationOutcome::Registered;
};

template <class T>
using ClientResult = Expected<T, ExecutionClientError>;

/// The operations a program drives executions through.
class TavrinExecutionClient {
public:
    virtual ~TavrinExecutionClient() = default;
    virtual ClientResult<protocol::SessionV1> create_session(protocol::CreateSessionRequestV1 request) = 0;
    virtual ClientResult<protocol::EventReplayResult> events(const std::string& session_id,
                                                             std::optional<std::uint64_t> since) = 0;
    virtual ClientResult<protocol::ExecutionHandle> execute(protocol::ExecuteRequest request) = 0;
};

class UnixExecutionClient final : public TavrinExecutionClient {
public:
    explicit UnixExecutionClient(std::filesystem::path socket_path);

    /// Discovery, then a daemon that answers: started with `daemon start` when none does.
    static ClientResult<std::pair<UnixExecutionClient, DiscoveredEndpoint>> connect(
        const std::optional<std::filesystem::path>& tavrin_bin, const std::optional<std::filesystem::path>& data_dir);

    void set_client_name(std::string name) { client_name_ = std::move(name); }
    const std::string& client_name() const { return client_name_; }
    const std::filesystem::path& tavrin_bin() const { return tavrin_bin_; }
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    JsonRpcTransport& transport() { return transport_; }
    std::optional<std::string> bound_client_id() const;

    /// Binds a connection and sends "client/resume", falling back to "client/register".
    ClientResult<RegistrationResult> register_or_resume(ClientIdentity identity);
    ClientResult<protocol::RuntimeReadyResponse> runtime_ready();

    ClientResult<protocol::SessionV1> create_session(protocol::CreateSessionRequestV1 request) override;
    ClientResult<protocol::SessionV1> get_session(const std::string& session_id);
    ClientResult<std::vector<protocol::SessionV1>> list_sessions();
    ClientResult<void> write_input(const std::string& session_id, std::string data);
    ClientResult<void> close_session(const std::string& session_id);
    ClientResult<protocol::ExecutionHandle> execute(protocol::ExecuteRequest request) override;
    ClientResult<protocol::InterruptResult> interrupt(const std::string& execution_id);
    ClientResult<protocol::EventReplayResult> events(const std::string& session_id,
                                                     std::optional<std::uint64_t> since) override;
    ClientResult<protocol::SessionGrant> grant(protocol::GrantSessionAccessRequest request);
    ClientResult<protocol::AuthorizationDecision> can(const std::string& session_id, protocol::SessionAction action);

private:
    ClientResult<std::string> require_bound() const;

    JsonRpcTransport transport_;
    std::filesystem::path tavrin_bin_ = "tavrin";
    std::optional<std::filesystem::path> data_dir_;
    std::string client_name_ = "tavrin-client";
    struct IdSlot {
        mutable std::mutex mutex;
        std::optional<std::string> id;
    };
    std::shared_ptr<IdSlot> client_id_;
};

/// One "runtime/ready" exchange on a connection of its own; the answer is not examined.
/// A `deadline` cuts a probe that would wait past it.
Expected<nlohmann::json, ErrorChain> probe_runtime_ready(
    const std::filesystem::path& socket, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

/// Probes with pauses of 20, 40, 80, 160, then 250 ms until one answers or `timeout` passes.
ClientResult<void> wait_until_ready(const std::filesystem::path& socket, std::chrono::milliseconds timeout);

/// Runs `<tavrin_bin> [--data-dir D] daemon start` and waits for it.
ClientResult<void> start_daemon(const std::filesystem::path& tavrin_bin,
                                const std::optional<std::filesystem::path>& data_dir);

}  // namespace tavrin::client
