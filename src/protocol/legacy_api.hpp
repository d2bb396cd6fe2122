// The envelopes of the older request-and-response session API "tavrin.api.v1": the request
// the command line writes (one compact line per connection) and the response it reads.
// The program only writes requests and only reads responses.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/legacy.hpp"

namespace tavrin::protocol {

// The default schema of the outer envelope. A create_session line carries both constants: this one
// at the top and the other inside `params`.
inline constexpr std::string_view kApiSchema = "tavrin.api.v1";
inline constexpr std::string_view kExecutionRequestSchema = "tavrin.execution_request.v1";

/// What "create_session" asks for; every member is written, absent ones as null.
struct ExecutionRequest {
    // Empty unless set: make fills it, and code that builds the struct by hand has to do the same.
    std::string schema;
    std::optional<std::string> correlation_id;
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> cwd;
    // Not optional, so an empty map is written as an empty object rather than null; the same goes
    // for `metadata`.
    std::map<std::string, std::string> environment;
    AdapterType mode = AdapterType::Subprocess;
    std::optional<std::uint64_t> timeout_seconds;
    std::map<std::string, nlohmann::json> metadata;
    // Written by its own codec, so untouched limits still appear as an object with three nulls and
    // `enforced` false.
    ResourceLimits resource_limits;
    bool shell = false;

    /// The request the command line builds: no correlation id, environment, metadata or
    /// limits.
    static ExecutionRequest make(AdapterType mode, std::optional<std::string> cwd,
                                 std::optional<std::uint64_t> timeout_seconds, bool shell, std::string command,
                                 std::vector<std::string> arguments);

    // Compares member by member, limits included, so a NaN in `cpu_percent` makes a request
    // unequal even to itself.
    bool operator==(const ExecutionRequest&) const = default;

    static constexpr std::string_view json_name = "ExecutionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = ExecutionRequest;
        // Built once, on the first call, and shared by reference afterwards. The order here is the
        // order on the wire. null_when_none keeps an empty optional in the text as null; without
        // the mark the member would be left out.
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("correlation_id", &T::correlation_id).null_when_none(),
            json::field("command", &T::command), json::field("arguments", &T::arguments),
            json::field("cwd", &T::cwd).null_when_none(), json::field("environment", &T::environment),
            json::field("mode", &T::mode), json::field("timeout_seconds", &T::timeout_seconds).null_when_none(),
            json::field("metadata", &T::metadata), json::field("resource_limits", &T::resource_limits),
            json::field("shell", &T::shell));
        return f;
    }
};

// The methods of the API and their parameters. Each names its method; those with parameters
// declare them as a record, written in this order.
namespace api {

// Not a record itself, so ApiRequest::serialize has a branch just for it. Without that branch the
// type would match none of the others and lose its `params` with no compile error.
struct CreateSession {
    static constexpr std::string_view method = "create_session";
    ExecutionRequest request;
};

// Base of the methods that need nothing but a session id. A new one derives from it, names its
// method and joins ApiCommand; serialize recognises the base and needs no new branch.
struct SessionParams {
    std::string session_id;
    static constexpr std::string_view json_name = "SessionParams";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("session_id", &SessionParams::session_id));
        return f;
    }
};

// An aggregate with a base, so the inner braces fill the base: StartSession{{"s1"}} sets
// `session_id` to "s1".
struct StartSession : SessionParams {
    static constexpr std::string_view method = "start_session";
};
struct GetSession : SessionParams {
    static constexpr std::string_view method = "get_session";
};
struct CloseInput : SessionParams {
    static constexpr std::string_view method = "close_input";
};
struct CancelSession : SessionParams {
    static constexpr std::string_view method = "cancel_session";
};
struct GetReplay : SessionParams {
    static constexpr std::string_view method = "get_replay";
};
struct DeleteSession : SessionParams {
    static constexpr std::string_view method = "delete_session";
};

// Matches no branch of serialize. A field added here would reach the wire only once the type is
// also made a record.
struct ListSessions {
    static constexpr std::string_view method = "list_sessions";
};
struct Ping {
    static constexpr std::string_view method = "ping";
};

struct WriteInput {
    static constexpr std::string_view method = "write_input";
    std::string session_id;
    std::string data;
    // Both strings are written as given, so the caller has to bring `data` into the encoding named
    // here before serializing.
    std::string encoding;
    static constexpr std::string_view json_name = "WriteInput";
    template <class = void>
    static const auto& json_fields() {
        using T = WriteInput;
        static const auto f = json::fields(json::field("session_id", &T::session_id), json::field("data", &T::data),
                                           json::field("encoding", &T::encoding));
        return f;
    }
};

struct ResizeSession {
    static constexpr std::string_view method = "resize_session";
    std::string session_id;
    // Holds 0 to 65535, as does `cols`. Check a wider number before assigning it, because the
    // conversion wraps: 65616 would become 80.
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    static constexpr std::string_view json_name = "ResizeSession";
    template <class = void>
    static const auto& json_fields() {
        using T = ResizeSession;
        static const auto f = json::fields(json::field("session_id", &T::session_id), json::field("rows", &T::rows),
                                           json::field("cols", &T::cols));
        return f;
    }
};

struct ReadParams {
    std::string session_id;
    // Neither this nor `limit` is optional, so a zero is sent as the number 0 and not as a missing
    // member.
    std::uint64_t after_sequence = 0;
    std::uint64_t limit = 0;
    static constexpr std::string_view json_name = "ReadParams";
    template <class = void>
    static const auto& json_fields() {
        using T = ReadParams;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("after_sequence", &T::after_sequence),
                         json::field("limit", &T::limit));
        return f;
    }
};

// Has the same fields as ReadOutput; the type alone decides which method name is sent, so the two
// cannot be merged.
struct ReadEvents : ReadParams {
    static constexpr std::string_view method = "read_events";
};
struct ReadOutput : ReadParams {
    static constexpr std::string_view method = "read_output";
};

// Shares two fields with ReadParams but does not derive from it: serialize would then take the
// ReadParams branch and send a `limit` too.
struct GetCompactState {
    static constexpr std::string_view method = "get_compact_state";
    std::string session_id;
    std::uint64_t after_sequence = 0;
    static constexpr std::string_view json_name = "GetCompactState";
    template <class = void>
    static const auto& json_fields() {
        using T = GetCompactState;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("after_sequence", &T::after_sequence));
        return f;
    }
};

}  // namespace api

using ApiCommand =
    std::variant<api::CreateSession, api::StartSession, api::GetSession, api::ListSessions, api::WriteInput,
                 api::CloseInput, api::ResizeSession, api::CancelSession, api::ReadEvents, api::ReadOutput,
                 api::GetCompactState, api::GetReplay, api::DeleteSession, api::Ping>;

// The name comes from the type held, not from any data, so each alternative of ApiCommand needs a
// static `method` or the visitor does not compile.
std::string_view method_name(const ApiCommand& command);

struct ApiRequest {
    std::string schema{kApiSchema};
    // Sent unchanged. ApiResponse has a member of the same name, but deserialize does not compare
    // the two, so matching a reply to its request is up to the caller.
    std::string request_id;
    // Should be set explicitly: a default variant holds its first alternative, so an untouched
    // request would go out as create_session with an empty command.
    ApiCommand command;

    /// Compact JSON text without a line end; `params` is left out for methods without any.
    std::string serialize() const;
};

// variant_name looks up its text by position, so a new code has to go in at the same place in that
// table, and it needs a wire name in json_enum_names as well.
enum class ApiErrorCode {
    SessionNotFound,
    InvalidStateTransition,
    AdapterNotSupported,
    ProcessStartFailed,
    PermissionDenied,
    Timeout,
    CancelFailed,
    OutputNotAvailable,
    SequenceOutOfRange,
    InvalidRequest,
    ResourceExhausted,
    Internal,
};
// The count is written out and has to grow with the list: too small a number does not compile,
// while too large a number leaves blank entries at the end.
constexpr std::array<json::EnumName<ApiErrorCode>, 12> json_enum_names(ApiErrorCode) {
    using E = ApiErrorCode;
    return {{{"session_not_found", E::SessionNotFound},
             {"invalid_state_transition", E::InvalidStateTransition},
             {"adapter_not_supported", E::AdapterNotSupported},
             {"process_start_failed", E::ProcessStartFailed},
             {"permission_denied", E::PermissionDenied},
             {"timeout", E::Timeout},
             {"cancel_failed", E::CancelFailed},
             {"output_not_available", E::OutputNotAvailable},
             {"sequence_out_of_range", E::SequenceOutOfRange},
             {"invalid_request", E::InvalidRequest},
             {"resource_exhausted", E::ResourceExhausted},
             {"internal", E::Internal}}};
}

/// "SessionNotFound", "InvalidStateTransition", ...
std::string_view variant_name(ApiErrorCode code);

struct ApiError {
    // Serves errors built in code. json_fields marks no default for `code`, so this value does not
    // stand in for one missing from a reply.
    ApiErrorCode code = ApiErrorCode::Internal;
    std::string message;

    /// "SessionNotFound: <message>".
    std::string text() const;

    static constexpr std::string_view json_name = "ApiError";
    template <class = void>
    static const auto& json_fields() {
        static const auto f =
            json::fields(json::field("code", &ApiError::code), json::field("message", &ApiError::message));
        return f;
    }
};

// Holds a reply as it was read. deserialize does not compare `schema` with kApiSchema, so a caller
// that cares about the version has to look at it.
struct ApiResponse {
    std::string schema;
    std::string request_id;
    // As a result, a method that answers null cannot be told apart from one that sends no result.
    std::optional<nlohmann::json> result;  // absent and null are both none
    // Nothing here enforces that just one of the two is set, so test `error` first and still
    // expect `result` to be none.
    std::optional<ApiError> error;

    static constexpr std::string_view json_name = "ApiResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = ApiResponse;
        static const auto f = json::fields(json::field("schema", &T::schema), json::field("request_id", &T::request_id),
                                           json::field("result", &T::result), json::field("error", &T::error));
        return f;
    }

    /// Reads a whole reply; failures carry " at line L column C".
    static json::ReadResult<ApiResponse> deserialize(std::string_view text);
};

/// One piece of a session's recorded output, as "read_output" returns it.
struct OutputChunk {
    std::uint64_t sequence = 0;
    OutputStream stream = OutputStream::Stdout;
    std::string encoding;
    std::string data;
    // Read as its own member and not checked against `data`, whose size can differ from it when
    // `encoding` changes the length of the text.
    std::uint64_t byte_length = 0;

    bool operator==(const OutputChunk&) const = default;

    static constexpr std::string_view json_name = "OutputChunk";
    template <class = void>
    static const auto& json_fields() {
        using T = OutputChunk;
        static const auto f = json::fields(json::field("sequence", &T::sequence), json::field("stream", &T::stream),
                                           json::field("encoding", &T::encoding), json::field("data", &T::data),
                                           json::field("byte_length", &T::byte_length));
        return f;
    }
};

}  // namespace tavrin::protocol

// Only the record types are listed. Those derived from SessionParams and ReadParams need no entry,
// because serialize names the codec of their base.
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExecutionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::api::SessionParams);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::api::WriteInput);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::api::ResizeSession);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::api::ReadParams);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::api::GetCompactState);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ApiError);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ApiResponse);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::OutputChunk);
