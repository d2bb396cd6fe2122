/*
 * Stamps incoming requests with a time and ids, records which client a connection is bound to, and
 * refuses requests that name a different one. ConnectionAuth guards its state with a mutex and
 * hands out copies; check_client_binding judges such a copy without locking, so a later bind or
 * revoke shows only in snapshots taken after it.
 */
#include "server/context.hpp"

#include <limits>

#include "platform/ids.hpp"

namespace tavrin::server {

RequestContext RequestContext::make(TransportKind transport, std::string connection_id) {
    RequestContext ctx;
    ctx.received_at = platform::now_utc();
    ctx.connection_id = std::move(connection_id);
    // Made from `received_at` rather than a second clock reading, so the id and the recorded time
    // agree.
    ctx.correlation_id = new_correlation_id(ctx.received_at);
    ctx.transport = transport;
    return ctx;
}

std::string new_connection_id() { return platform::new_id("conn_"); }

std::string new_correlation_id(platform::Timestamp now) {
    // One second below the limit leaves room for the nanoseconds added afterwards. 5 s and 20 ns
    // give "corr_5000000020"; times before 1970 keep 0.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    std::uint64_t nanos = 0;
    if (now.seconds >= 0 && now.seconds <= kMaxSeconds) {
        nanos = static_cast<std::uint64_t>(now.seconds) * 1'000'000'000u + now.nanos;
    }
    return "corr_" + std::to_string(nanos);
}

AuthSnapshot ConnectionAuth::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

void ConnectionAuth::bind(std::string client_id, std::optional<std::string> client_instance_id) {
    std::lock_guard lock(mu_);
    state_.client_id = std::move(client_id);
    // Assigned even when empty, so an instance id from an earlier binding does not survive.
    state_.client_instance_id = std::move(client_instance_id);
    state_.revoked = false;
}

void ConnectionAuth::revoke() {
    std::lock_guard lock(mu_);
    // The client id stays, which lets a later refusal still report who was bound.
    state_.revoked = true;
}

ServiceResult<void> check_client_binding(const std::string& correlation_id, const AuthSnapshot& snapshot,
                                         const std::string& requested_client_id) {
    if (!snapshot.revoked && snapshot.client_id && *snapshot.client_id == requested_client_id) return {};

    nlohmann::json details = {
        {"authenticated_client_id", snapshot.client_id ? nlohmann::json(*snapshot.client_id) : nlohmann::json()},
        {"requested_client_id", requested_client_id}};
    using protocol::ErrorCode;
    // Tested first because a revoked binding can still hold a client id, even the requested one,
    // and would otherwise be reported as a mismatch.
    if (snapshot.revoked) {
        return unexpected(protocol::make_error_envelope(ErrorCode::ClientIdentityMismatch,
                                                        "client registration revoked on this connection", false,
                                                        correlation_id, std::move(details)));
    }
    if (!snapshot.client_id) {
        return unexpected(protocol::make_error_envelope(ErrorCode::ClientNotRegistered,
                                                        "client registration required on this connection", false,
                                                        correlation_id, std::move(details)));
    }
    return unexpected(protocol::make_error_envelope(ErrorCode::ClientIdentityMismatch,
                                                    "request client_id does not match connection identity", false,
                                                    correlation_id, std::move(details)));
}

}  // namespace tavrin::server
