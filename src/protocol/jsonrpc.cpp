/*
 * Connects the envelope records to the JSON codec: request lines are read into a record, responses
 * and error envelopes are written out as text or as a value.
 */
#include "protocol/jsonrpc.hpp"

namespace tavrin::protocol {

ErrorCode error_code_from_name(std::string_view name) {
    return json::enum_from_name<ErrorCode>(name).value_or(ErrorCode::InternalError);
}

TavrinErrorEnvelope make_error_envelope(ErrorCode code, std::string message, bool retryable, std::string correlation_id,
                                        nlohmann::json details) {
    // The envelope stores the wire name, so ErrorCode::RateLimited travels as "rate_limited" and
    // error_code_from_name can turn it back.
    return TavrinErrorEnvelope{std::string(json::enum_name(code)), std::move(message), retryable,
                               std::move(correlation_id), std::move(details)};
}

json::ReadResult<JsonRpcRequest> read_request_line(std::string_view line) {
    return json::read_text<JsonRpcRequest>(line);
}

std::string write_response(const JsonRpcResponse& response) { return json::to_compact(response); }

std::string error_envelope_text(const TavrinErrorEnvelope& e) { return json::to_compact(e); }

nlohmann::json error_envelope_value(const TavrinErrorEnvelope& e) { return json::to_value(e); }

}  // namespace tavrin::protocol
