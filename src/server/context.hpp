// Per-request context and the per-connection record of the bound client.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/time.hpp"
#include "server/errors.hpp"

namespace tavrin::server {

/// The transport a request came in on; the numbers are part of the protocol.
enum class TransportKind : std::uint8_t { Unix = 0, Stdio = 1, Mcp = 2, Http = 4 };

/// Who is on the other end of a local socket, as the kernel reports it.
struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

/// What a transport knows about one request.
struct RequestContext {
    std::string connection_id;
    std::string correlation_id;  // "corr_" and the Unix time in nanoseconds
    std::optional<std::string> client_id;
    std::optional<std::string> client_instance_id;
    platform::Timestamp received_at;
    TransportKind transport = TransportKind::Unix;
    std::optional<std::string> peer;
    std::optional<PeerCredentials> peer_credentials;
    /// Set by the transport once the caller has gone (its connection closed) while the request
    /// runs; none where the transport does not watch for that.
    std::shared_ptr<const std::atomic<bool>> caller_gone;

    /// Received now, no client, no peer.
    static RequestContext make(TransportKind transport, std::string connection_id);
};

/// "conn_" and a fresh UUID v4.
std::string new_connection_id();

/// "corr_" and the Unix time in nanoseconds (0 when it does not fit in 64 bits).
std::string new_correlation_id(platform::Timestamp now);

/// A copy of a connection's binding, taken at the start of an operation.
struct AuthSnapshot {
    std::optional<std::string> client_id;
    std::optional<std::string> client_instance_id;
    bool revoked = false;

    friend bool operator==(const AuthSnapshot&, const AuthSnapshot&) = default;
};

/// One per connection, shared by the connection's handlers. Registration and resumption
/// bind it; every operation works on a snapshot.
class ConnectionAuth {
public:
    AuthSnapshot snapshot() const;
    /// Binds the connection to `client_id` and clears the revoked mark.
    void bind(std::string client_id, std::optional<std::string> client_instance_id);
    /// Marks the binding revoked; requests are refused until the connection binds again.
    void revoke();

private:
    mutable std::mutex mu_;
    AuthSnapshot state_;
};

/// Passes when the bound client is `requested_client_id`, byte for byte. Otherwise, with
/// details {authenticated_client_id, requested_client_id}: client_identity_mismatch "client
/// registration revoked on this connection" when revoked; client_not_registered "client
/// registration required on this connection" when nothing is bound; client_identity_mismatch
/// "request client_id does not match connection identity" for another client.
ServiceResult<void> check_client_binding(const std::string& correlation_id, const AuthSnapshot& snapshot,
                                         const std::string& requested_client_id);

}  // namespace tavrin::server
