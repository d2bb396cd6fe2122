// JSON-RPC 2.0 envelopes and the protocol's error envelope, shared by every transport.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

/// One request as read from a line; `params` stays generic until the method decodes it.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<nlohmann::json> id;  // none: a notification
    std::string method;
    nlohmann::json params;

    static constexpr std::string_view json_name = "JsonRpcRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = JsonRpcRequest;
        static const auto f =
            json::fields(json::field("jsonrpc", &T::jsonrpc), json::field("id", &T::id),
                         json::field("method", &T::method), json::field("params", &T::params).defaults(nullptr));
        return f;
    }
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static constexpr std::string_view json_name = "JsonRpcError";
    template <class = void>
    static const auto& json_fields() {
        using T = JsonRpcError;
        static const auto f = json::fields(json::field("code", &T::code), json::field("message", &T::message),
                                           json::field("data", &T::data));
        return f;
    }
};

/// Exactly one of `result` and `error` is set.
struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    std::optional<nlohmann::json> id;
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;

    static constexpr std::string_view json_name = "JsonRpcResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = JsonRpcResponse;
        static const auto f = json::fields(json::field("jsonrpc", &T::jsonrpc), json::field("id", &T::id),
                                           json::field("result", &T::result), json::field("error", &T::error));
        return f;
    }
};

/// The error codes every transport shares.
enum class ErrorCode {
    InvalidRequest,
    ClientNotRegistered,
    ClientIdentityMismatch,
    SessionNotFoundOrNotVisible,
    ExecutionNotFoundOrNotVisible,
    AuthorizationDenied,
    GrantExpired,
    GrantRevoked,
    IdempotencyConflict,
    InvalidStateTransition,
    UnsupportedProtocolVersion,
    PayloadTooLarge,
    RateLimited,
    SlowConsumer,
    HttpUnauthorized,
    DaemonNotReady,
    InternalError,
};

constexpr std::array<json::EnumName<ErrorCode>, 17> json_enum_names(ErrorCode) {
    using E = ErrorCode;
    return {{{"invalid_request", E::InvalidRequest},
             {"client_not_registered", E::ClientNotRegistered},
             {"client_identity_mismatch", E::ClientIdentityMismatch},
             {"session_not_found_or_not_visible", E::SessionNotFoundOrNotVisible},
             {"execution_not_found_or_not_visible", E::ExecutionNotFoundOrNotVisible},
             {"authorization_denied", E::AuthorizationDenied},
             {"grant_expired", E::GrantExpired},
             {"grant_revoked", E::GrantRevoked},
             {"idempotency_conflict", E::IdempotencyConflict},
             {"invalid_state_transition", E::InvalidStateTransition},
             {"unsupported_protocol_version", E::UnsupportedProtocolVersion},
             {"payload_too_large", E::PayloadTooLarge},
             {"rate_limited", E::RateLimited},
             {"slow_consumer", E::SlowConsumer},
             {"http_unauthorized", E::HttpUnauthorized},
             {"daemon_not_ready", E::DaemonNotReady},
             {"internal_error", E::InternalError}}};
}

/// The code for a wire name; a name outside the vocabulary counts as internal_error.
ErrorCode error_code_from_name(std::string_view name);

/// The protocol's error value. Text form: members in this order; value form: byte order.
struct TavrinErrorEnvelope {
    std::string code;
    std::string message;
    bool retryable = false;
    std::string correlation_id;
    nlohmann::json details;  // null or an object; read as null when absent

    static constexpr std::string_view json_name = "TavrinErrorEnvelope";
    template <class = void>
    static const auto& json_fields() {
        using T = TavrinErrorEnvelope;
        static const auto f = json::fields(
            json::field("code", &T::code), json::field("message", &T::message), json::field("retryable", &T::retryable),
            json::field("correlation_id", &T::correlation_id), json::field("details", &T::details).defaults(nullptr));
        return f;
    }
};

TavrinErrorEnvelope make_error_envelope(ErrorCode code, std::string message, bool retryable, std::string correlation_id,
                                        nlohmann::json details = nullptr);

/// Reads one request line (without its line feed); failures carry the position suffix.
json::ReadResult<JsonRpcRequest> read_request_line(std::string_view line);

/// The compact text of a response, without the line feed.
std::string write_response(const JsonRpcResponse& response);

/// The text form {"code":...,"message":...,"retryable":...,"correlation_id":...,"details":...}.
std::string error_envelope_text(const TavrinErrorEnvelope& e);
/// The value form (written later with its members in byte order).
nlohmann::json error_envelope_value(const TavrinErrorEnvelope& e);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::JsonRpcRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::JsonRpcError);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::JsonRpcResponse);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TavrinErrorEnvelope);
