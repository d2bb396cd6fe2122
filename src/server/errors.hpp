// How failures become the protocol's error envelope, and how an envelope is carried by
// JSON-RPC and HTTP.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "protocol/jsonrpc.hpp"
#include "runtime/error.hpp"

namespace tavrin::server {

/// The value of a service operation, or the envelope that the transport sends instead.
template <class T>
using ServiceResult = Expected<T, protocol::TavrinErrorEnvelope>;

/// "corr_" and a fresh UUID v4: the correlation id of an envelope made outside any request.
std::string random_correlation_id();

/// The envelope of a runtime failure: its wire code, its message text, retryable for
/// daemon_not_ready and for an internal_error that asking again may mend (not for an unknown
/// lane, checkpoint or grant, a checkpoint that fails its checks, a terminal that cannot be
/// attached, or an error marked not retryable), code-specific details, and `correlation_id`.
protocol::TavrinErrorEnvelope map_err(const runtime::RuntimeError& error, std::string correlation_id);

/// The JSON-RPC error carrying `envelope`: -32005 rate_limited, -32602 invalid_request,
/// -32003 daemon_not_ready, -32004 payload_too_large, -32001 unsupported_protocol_version,
/// -32000 for every other code; `data` is the whole envelope as a value.
protocol::JsonRpcError envelope_to_jsonrpc(const protocol::TavrinErrorEnvelope& envelope);

/// The HTTP status of an error code; unknown codes are 500.
int http_status_for(std::string_view code);

/// invalid_request with `message`, not retryable.
protocol::TavrinErrorEnvelope invalid_request_error(std::string message, std::string correlation_id,
                                                    nlohmann::json details = nullptr);

/// internal_error with `message`, retryable, no details.
protocol::TavrinErrorEnvelope http_internal_error(std::string message, std::string correlation_id);

/// client_not_registered "client registration required for <method>", not retryable.
protocol::TavrinErrorEnvelope registration_required_error(std::string_view method, std::string correlation_id);

}  // namespace tavrin::server
