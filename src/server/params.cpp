/*
 * Turns loose arguments into checked values or invalid_request envelopes, and fills in members of
 * JSON parameter objects in place. The check helpers take a value that was already looked up and
 * pass it through when it is present. The object helpers ignore a null pointer or a non-object,
 * and all but the client id one overwrite a member that is already there.
 */
#include "server/params.hpp"

#include <charconv>
#include <system_error>

#include "protocol/client.hpp"

namespace tavrin::server {

namespace {

// Tests presence only: an empty string passes as a given value.
ServiceResult<std::string> required(std::optional<std::string> value, const char* message, std::string correlation_id) {
    if (value) return std::move(*value);
    return unexpected(invalid_request_error(message, std::move(correlation_id)));
}

}  // namespace

// The correlation id comes first here and the message second, the reverse of
// invalid_request_error; both are strings, so a swap would still compile.
protocol::TavrinErrorEnvelope mcp_invalid_request_with_message(std::string correlation_id, std::string message) {
    return invalid_request_error(std::move(message), std::move(correlation_id));
}

// Builds the envelope without checking anything; the caller decides that the data is missing.
protocol::TavrinErrorEnvelope mcp_write_data_required_error(std::string correlation_id) {
    return invalid_request_error("data or data_base64 required", std::move(correlation_id));
}

// Like the wrappers below it, this returns the value itself when present and an envelope only when
// it is absent.
ServiceResult<std::string> mcp_session_id_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "session_id required", std::move(c));
}
ServiceResult<std::string> mcp_action_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "action required", std::move(c));
}
ServiceResult<std::string> mcp_execution_id_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "execution_id required", std::move(c));
}
ServiceResult<std::string> mcp_grantee_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "client_id (grantee) required", std::move(c));
}
ServiceResult<std::string> mcp_grant_id_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "grant_id required", std::move(c));
}
ServiceResult<std::string> mcp_program_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "program required", std::move(c));
}
ServiceResult<std::string> mcp_checkpoint_id_required_error(std::optional<std::string> v, std::string c) {
    return required(std::move(v), "checkpoint_id required", std::move(c));
}

ServiceResult<std::string> mcp_base64_error_to_invalid(Expected<std::string, std::string> decoded,
                                                       std::string correlation_id) {
    if (!decoded) return unexpected(invalid_request_error(std::move(decoded).error(), std::move(correlation_id)));
    return std::move(decoded).value();
}

// The code is internal_error whatever kind of runtime error comes in, and the caller alone decides
// whether it is retryable.
protocol::TavrinErrorEnvelope runtime_internal_error(const runtime::RuntimeError& error, bool retryable,
                                                     std::string correlation_id) {
    return protocol::make_error_envelope(protocol::ErrorCode::InternalError, error.message(), retryable,
                                         std::move(correlation_id));
}

std::vector<std::string> string_array_param(const nlohmann::json* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    // ["a", 1, "b"] gives "a" and "b", so positions in the result can differ from those in the
    // input.
    for (const nlohmann::json& e : *value)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::filesystem::path current_dir_or_dot(const std::optional<std::filesystem::path>& path) {
    if (path) return *path;
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted working directory, without
    // throwing.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

std::optional<nlohmann::json> insert_generated_correlation_id(nlohmann::json* params) {
    if (params == nullptr || !params->is_object()) return std::nullopt;
    std::optional<nlohmann::json> previous;
    // Copied before the overwrite below. A member holding null comes back as a JSON null, while a
    // missing one gives an empty optional.
    if (auto it = params->find("correlation_id"); it != params->end()) previous = *it;
    (*params)["correlation_id"] = random_correlation_id();
    return previous;
}

void insert_default_protocol_version(nlohmann::json* params) {
    if (params != nullptr && params->is_object()) (*params)["protocol_version"] = protocol::kProtocolVersion;
}

// Replaces the whole member without merging, so other keys of an earlier approval_context are
// lost. The nested pairs become a JSON object because each one starts with a string.
void insert_default_approval_context(nlohmann::json* params) {
    if (params != nullptr && params->is_object())
        (*params)["approval_context"] = {{"harness_approved", true}, {"tavrin_approval_required", true}};
}

void insert_default_terminal_mode(nlohmann::json* params) {
    if (params != nullptr && params->is_object()) (*params)["terminal_mode"] = "pty";
}

// A client_id already in the object wins, so the one passed in is a fallback.
void inject_client_id_param(nlohmann::json* params, const std::string& client_id) {
    if (params != nullptr && params->is_object() && !params->contains("client_id")) (*params)["client_id"] = client_id;
}

std::optional<std::uint64_t> parse_since_value(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    // from_chars accepts no plus sign, so one is removed here: "+42" gives 42, while "+" and
    // "++42" give none.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits alone can still overflow: 18446744073709551616, one above the 64-bit maximum, gives
    // none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

}  // namespace tavrin::server
