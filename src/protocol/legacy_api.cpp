/*
 * Builds the request line of the legacy API and reads its reply. serialize writes the envelope by
 * hand and lets the type held in the command variant choose both the method name and the shape of
 * `params`. Replies go through the general record codec instead.
 */
#include "protocol/legacy_api.hpp"

#include <array>

namespace tavrin::protocol {

ExecutionRequest ExecutionRequest::make(AdapterType mode, std::optional<std::string> cwd,
                                        std::optional<std::uint64_t> timeout_seconds, bool shell, std::string command,
                                        std::vector<std::string> arguments) {
    ExecutionRequest r;
    // ExecutionRequest gives `schema` no default, so it would go out empty without this line.
    r.schema = std::string(kExecutionRequestSchema);
    r.command = std::move(command);
    r.arguments = std::move(arguments);
    r.cwd = std::move(cwd);
    r.mode = mode;
    r.timeout_seconds = timeout_seconds;
    r.shell = shell;
    return r;
}

std::string_view method_name(const ApiCommand& command) {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::method; }, command);
}

std::string ApiRequest::serialize() const {
    json::StringSink sink;
    json::Writer w(sink, json::Writer::Layout::Compact);
    // A ping with request_id "7" becomes
    // {"schema":"tavrin.api.v1","request_id":"7","method":"ping"}.
    w.begin_object();
    w.key("schema");
    w.string(schema);
    w.key("request_id");
    w.string(request_id);
    w.key("method");
    w.string(method_name(command));
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // The request itself becomes `params`, with no "request" layer around it.
            if constexpr (std::is_same_v<C, api::CreateSession>) {
                w.key("params");
                json::Codec<ExecutionRequest>::write(w, c.request);
            } else if constexpr (std::is_base_of_v<api::SessionParams, C>) {
                w.key("params");
                // Derived types such as StartSession add only a static method name, so the codec
                // of the base writes all their data.
                json::Codec<api::SessionParams>::write(w, c);
            } else if constexpr (std::is_base_of_v<api::ReadParams, C>) {
                w.key("params");
                json::Codec<api::ReadParams>::write(w, c);
            } else if constexpr (json::JsonRecord<C>) {
                w.key("params");
                json::Codec<C>::write(w, c);
            }
            // list_sessions and ping carry no params member at all.
        },
        command);
    w.end_object();
    return std::move(sink.out);
}

std::string_view variant_name(ApiErrorCode code) {
    // Indexed by the enumerator's value, so the order must match ApiErrorCode:
    // InvalidStateTransition is 1 and finds the second name. `code` must be one of the
    // enumerators.
    static constexpr std::array<std::string_view, 12> names = {
        "SessionNotFound",    "InvalidStateTransition", "AdapterNotSupported",
        "ProcessStartFailed", "PermissionDenied",       "Timeout",
        "CancelFailed",       "OutputNotAvailable",     "SequenceOutOfRange",
        "InvalidRequest",     "ResourceExhausted",      "Internal"};
    return names[static_cast<std::size_t>(code)];
}

std::string ApiError::text() const { return std::string(variant_name(code)) + ": " + message; }

json::ReadResult<ApiResponse> ApiResponse::deserialize(std::string_view text) {
    return json::read_text<ApiResponse>(text);
}

}  // namespace tavrin::protocol
