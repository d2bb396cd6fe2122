// Small argument and error helpers shared by the fronts that build requests from loose input
// (MCP tool arguments, HTTP headers and bodies) before they reach the service.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/codec.hpp"
#include "runtime/error.hpp"
#include "server/errors.hpp"

namespace tavrin::server {

// ---- Errors ------------------------------------------------------------------------------

/// invalid_request with `message`, not retryable, no details.
protocol::TavrinErrorEnvelope mcp_invalid_request_with_message(std::string correlation_id, std::string message);
/// invalid_request "data or data_base64 required".
protocol::TavrinErrorEnvelope mcp_write_data_required_error(std::string correlation_id);

/// The given text, or invalid_request with the "... required" message of the parameter.
ServiceResult<std::string> mcp_session_id_required_error(std::optional<std::string> value, std::string correlation_id);
ServiceResult<std::string> mcp_action_required_error(std::optional<std::string> value, std::string correlation_id);
ServiceResult<std::string> mcp_execution_id_required_error(std::optional<std::string> value,
                                                           std::string correlation_id);
ServiceResult<std::string> mcp_grantee_required_error(std::optional<std::string> value, std::string correlation_id);
ServiceResult<std::string> mcp_grant_id_required_error(std::optional<std::string> value, std::string correlation_id);
ServiceResult<std::string> mcp_program_required_error(std::optional<std::string> value, std::string correlation_id);
ServiceResult<std::string> mcp_checkpoint_id_required_error(std::optional<std::string> value,
                                                            std::string correlation_id);

/// The decoded bytes, or invalid_request with the decoder's text.
ServiceResult<std::string> mcp_base64_error_to_invalid(Expected<std::string, std::string> decoded,
                                                       std::string correlation_id);

/// The record read, or invalid_request with the reader's text (which carries its position
/// when it read text).
template <class T>
ServiceResult<T> mcp_params_error(json::ReadResult<T> read, std::string correlation_id) {
    if (!read) return unexpected(invalid_request_error(std::move(read.error().message), std::move(correlation_id)));
    return std::move(read).value();
}
template <class T>
ServiceResult<T> params_error_grant_access(json::ReadResult<T> read, std::string correlation_id) {
    return mcp_params_error(std::move(read), std::move(correlation_id));
}
template <class T>
ServiceResult<T> params_error_report_facts(json::ReadResult<T> read, std::string correlation_id) {
    return mcp_params_error(std::move(read), std::move(correlation_id));
}

/// internal_error with the runtime error's text and no details: not retryable for the usage
/// and facts reports, retryable for the event reads.
protocol::TavrinErrorEnvelope runtime_internal_error(const runtime::RuntimeError& error, bool retryable,
                                                     std::string correlation_id);
template <class T>
ServiceResult<T> mcp_report_usage_internal_error(runtime::RuntimeResult<T> result, std::string correlation_id) {
    if (!result) return unexpected(runtime_internal_error(result.error(), false, std::move(correlation_id)));
    return std::move(result).value();
}
template <class T>
ServiceResult<T> mcp_report_facts_internal_error(runtime::RuntimeResult<T> result, std::string correlation_id) {
    return mcp_report_usage_internal_error(std::move(result), std::move(correlation_id));
}
template <class T>
ServiceResult<T> mcp_client_events_internal_error(runtime::RuntimeResult<T> result, std::string correlation_id) {
    if (!result) return unexpected(runtime_internal_error(result.error(), true, std::move(correlation_id)));
    return std::move(result).value();
}

// ---- Arguments ---------------------------------------------------------------------------

/// The string elements of an array, in order, others skipped; empty for anything else.
std::vector<std::string> string_array_param(const nlohmann::json* value);

/// The given path, else the current working directory, else ".".
std::filesystem::path current_dir_or_dot(const std::optional<std::filesystem::path>& path);

/// Sets `correlation_id` to "corr_" and a fresh UUID v4; the value it replaced, if any.
/// Nothing happens to a value that is not an object.
std::optional<nlohmann::json> insert_generated_correlation_id(nlohmann::json* params);
/// Sets `protocol_version` to "tavrin.execution.v1".
void insert_default_protocol_version(nlohmann::json* params);
/// Sets `approval_context` to {harness_approved: true, tavrin_approval_required: true}.
void insert_default_approval_context(nlohmann::json* params);
/// Sets `terminal_mode` to "pty".
void insert_default_terminal_mode(nlohmann::json* params);
/// Adds `client_id` only when the object has no member of that name (null counts as one).
void inject_client_id_param(nlohmann::json* params, const std::string& client_id);

/// An unsigned 64-bit decimal: an optional "+", then digits only. None for anything else.
std::optional<std::uint64_t> parse_since_value(std::optional<std::string_view> value);

}  // namespace tavrin::server
