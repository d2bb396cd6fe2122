/*
 * Turns failures into the protocol's error envelope, and envelopes into what each transport sends.
 * map_err chooses an error code from the runtime error's kind, then decides whether a retry makes
 * sense; the small builders at the end make envelopes for failures found before or outside the
 * runtime. envelope_to_jsonrpc and http_status_for read the code back from its name, so both
 * transports start from the same envelope and differ just in the number they give it.
 */
#include "server/errors.hpp"

#include "platform/ids.hpp"

namespace tavrin::server {

using protocol::ErrorCode;
using Kind = runtime::RuntimeError::Kind;

std::string random_correlation_id() { return platform::new_id("corr_"); }

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A denial for a grant that lapsed is told apart from a plain denial by its code, or failing
// that by the reason's wording.
ErrorCode denial_code(const runtime::RuntimeError& e) {
    // Either sign is enough, and the wording match is case-sensitive. Expiry is tested first, so a
    // reason that contains both "expired" and "revoked" gives GrantExpired.
    if (e.code == "grant_expired" || contains(e.reason, "expired")) return ErrorCode::GrantExpired;
    if (e.code == "grant_revoked" || contains(e.reason, "revoked")) return ErrorCode::GrantRevoked;
    return ErrorCode::AuthorizationDenied;
}

// Whether the same request may succeed when it is asked again. A refusal that names something
// unknown, a binding or an integrity that does not match, or a program that cannot be started
// never will; a runtime that is not ready yet and a failure of the machine (I/O, a full disk,
// a time limit) may.
bool retryable(const runtime::RuntimeError& e, ErrorCode code) {
    // The error's own mark wins over everything below, even over a rate limit that would otherwise
    // be worth retrying.
    if (e.not_retryable) return false;
    if (code == ErrorCode::DaemonNotReady || code == ErrorCode::RateLimited) return true;
    // From here on just InternalError is left, which map_err gives to every kind it does not name.
    // The four kinds below are among those, so they are singled out here to keep them from being
    // retried.
    if (code != ErrorCode::InternalError) return false;
    switch (e.kind) {
        case Kind::UnknownLane:
        case Kind::UnknownCheckpoint:
        case Kind::CheckpointIntegrity:
        case Kind::UnknownGrant:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Details stay null except for the kinds that have something to name, such as the client, the
// denial or the idempotency key. A new kind without a case becomes InternalError, and retryable
// unless it is marked otherwise.
protocol::TavrinErrorEnvelope map_err(const runtime::RuntimeError& e, std::string correlation_id) {
    ErrorCode code = ErrorCode::InternalError;
    nlohmann::json details = nullptr;
    switch (e.kind) {
        case Kind::UnknownClient:
            code = ErrorCode::ClientNotRegistered;
            details = {{"client_id", e.text}};
            break;
        case Kind::UnknownSession:
        // An unknown session and one the client may not see share a code, so the code does not
        // tell which of the two it was.
        case Kind::SessionNotFoundOrNotVisible:
            code = ErrorCode::SessionNotFoundOrNotVisible;
            break;
        case Kind::UnknownExecution:
            code = ErrorCode::ExecutionNotFoundOrNotVisible;
            break;
        case Kind::Policy:
        case Kind::LaneAccessDenied:
            code = ErrorCode::AuthorizationDenied;
            break;
        case Kind::AuthorizationDenied:
            code = denial_code(e);
            details = {{"reason", e.reason}, {"action", e.action}, {"session_id", e.session_id}, {"code", e.code}};
            break;
        case Kind::GrantExpired:
            code = ErrorCode::GrantExpired;
            break;
        case Kind::GrantRevoked:
            code = ErrorCode::GrantRevoked;
            break;
        case Kind::InvalidTransition:
            code = ErrorCode::InvalidStateTransition;
            break;
        case Kind::IdempotencyConflict:
            code = ErrorCode::IdempotencyConflict;
            details = {{"scope", e.scope}, {"key", e.key}};
            break;
        case Kind::ClientIdentityMismatch:
            code = ErrorCode::ClientIdentityMismatch;
            details = {{"authenticated_client_id", e.authenticated_client_id},
                       {"requested_client_id", e.requested_client_id}};
            break;
        case Kind::UnsupportedProtocolVersion:
            code = ErrorCode::UnsupportedProtocolVersion;
            break;
        case Kind::PayloadTooLarge:
            code = ErrorCode::PayloadTooLarge;
            break;
        case Kind::InvalidRequest:
            code = ErrorCode::InvalidRequest;
            break;
        case Kind::NotReady:
            code = ErrorCode::DaemonNotReady;
            break;
        default:
            code = ErrorCode::InternalError;
            break;
    }
    // A limit of the daemon's own, met for now, is answered as the connection limits are.
    if (e.limit_reached) code = ErrorCode::RateLimited;
    return protocol::make_error_envelope(code, e.message(), retryable(e, code), std::move(correlation_id),
                                         std::move(details));
}

// Codes without a case share -32000, AuthorizationDenied for instance. The full envelope goes
// along as the error's data, so a client can still tell them apart by the code's name.
protocol::JsonRpcError envelope_to_jsonrpc(const protocol::TavrinErrorEnvelope& envelope) {
    std::int64_t number = -32000;
    switch (protocol::error_code_from_name(envelope.code)) {
        case ErrorCode::RateLimited:
            number = -32005;
            break;
        case ErrorCode::InvalidRequest:
            number = -32602;
            break;
        case ErrorCode::DaemonNotReady:
            number = -32003;
            break;
        case ErrorCode::PayloadTooLarge:
            number = -32004;
            break;
        case ErrorCode::UnsupportedProtocolVersion:
            number = -32001;
            break;
        default:
            break;
    }
    return protocol::JsonRpcError{number, envelope.message, protocol::error_envelope_value(envelope)};
}

// Takes the code's name as it stands in an envelope. InternalError and other codes without a case
// give 500.
int http_status_for(std::string_view code) {
    switch (protocol::error_code_from_name(code)) {
        case ErrorCode::InvalidRequest:
            return 400;
        case ErrorCode::HttpUnauthorized:
        // A client that has not registered gets 401, as it has yet to identify itself; one that is
        // known but asks as another client gets 403 below.
        case ErrorCode::ClientNotRegistered:
            return 401;
        case ErrorCode::GrantExpired:
        case ErrorCode::GrantRevoked:
        case ErrorCode::AuthorizationDenied:
        case ErrorCode::ClientIdentityMismatch:
            return 403;
        case ErrorCode::SessionNotFoundOrNotVisible:
        case ErrorCode::ExecutionNotFoundOrNotVisible:
            return 404;
        case ErrorCode::IdempotencyConflict:
        case ErrorCode::InvalidStateTransition:
            return 409;
        case ErrorCode::PayloadTooLarge:
            return 413;
        case ErrorCode::UnsupportedProtocolVersion:
            return 422;
        case ErrorCode::RateLimited:
        case ErrorCode::SlowConsumer:
            return 429;
        case ErrorCode::DaemonNotReady:
            return 503;
        default:
            return 500;
    }
}

// Marked as not retryable, because the same request would be refused again.
protocol::TavrinErrorEnvelope invalid_request_error(std::string message, std::string correlation_id,
                                                    nlohmann::json details) {
    return protocol::make_error_envelope(ErrorCode::InvalidRequest, std::move(message), false,
                                         std::move(correlation_id), std::move(details));
}

// Marked as retryable, unlike the other two builders. dispatch uses it for an exception caught
// from a handler, with the exception's text as the message.
protocol::TavrinErrorEnvelope http_internal_error(std::string message, std::string correlation_id) {
    return protocol::make_error_envelope(ErrorCode::InternalError, std::move(message), true, std::move(correlation_id));
}

// Not retryable as it stands: the client has to register first, and repeating the call alone would
// meet the same refusal.
protocol::TavrinErrorEnvelope registration_required_error(std::string_view method, std::string correlation_id) {
    return protocol::make_error_envelope(ErrorCode::ClientNotRegistered,
                                         "client registration required for " + std::string(method), false,
                                         std::move(correlation_id));
}

}  // namespace tavrin::server
