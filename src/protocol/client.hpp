// The handshake: client registration, initialize, the runtime's identity and readiness
// views, its capability flags, endpoint and transport limits, and the error envelope as
// clients read it.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/jsonrpc.hpp"

namespace tavrin::protocol {

// Also the initial negotiated_protocol_version of RegisterClientResponse, so a change here changes
// what clients are told unless the sender sets another.
inline constexpr std::string_view kProtocolVersion = "tavrin.execution.v1";

/// An unsigned count whose reading failures name "usize". Converts freely to and from
/// std::uint64_t.
struct Usize {
    // A count that nobody sets is 0, not an indeterminate value.
    std::uint64_t value = 0;
    constexpr Usize() = default;
    // Implicit on purpose, like the conversion back: plain numbers can be assigned, and counts
    // compare and add as 64-bit integers. What the separate type adds is that it selects
    // Codec<Usize> further down instead of the codec for std::uint64_t.
    constexpr Usize(std::uint64_t v) : value(v) {}
    constexpr operator std::uint64_t() const { return value; }
};

/// The features a client can ask for at registration.
enum class ClientCapability {
    // A new enumerator also needs an entry in the name table below, with the array size raised,
    // and a case in RuntimeCapabilities::supports, which otherwise answers false for it. The names
    // are paired explicitly, so the order here does not affect the JSON.
    Pty,
    PipeMode,
    PersistentSessions,
    Attach,
    Detach,
    Resize,
    StdinStreaming,
    StdoutStreaming,
    StderrStreaming,
    Interrupt,
    Terminate,
    Checkpoints,
    WorkspaceLanes,
    MultiClient,
    StructuredEvents,
};
// The parameter is unnamed because only its type counts: it selects this overload for this enum.
// The size must equal the number of entries. One entry too many does not compile, but one too few
// compiles and leaves a value-initialised entry at the end of the table.
constexpr std::array<json::EnumName<ClientCapability>, 15> json_enum_names(ClientCapability) {
    using E = ClientCapability;
    // The extra pair of braces is for the built-in array inside std::array.
    return {{{"pty", E::Pty},
             {"pipe_mode", E::PipeMode},
             {"persistent_sessions", E::PersistentSessions},
             {"attach", E::Attach},
             {"detach", E::Detach},
             {"resize", E::Resize},
             {"stdin_streaming", E::StdinStreaming},
             {"stdout_streaming", E::StdoutStreaming},
             {"stderr_streaming", E::StderrStreaming},
             {"interrupt", E::Interrupt},
             {"terminate", E::Terminate},
             {"checkpoints", E::Checkpoints},
             {"workspace_lanes", E::WorkspaceLanes},
             {"multi_client", E::MultiClient},
             {"structured_events", E::StructuredEvents}}};
}

/// Params of "client/register" and "client/resume". Capabilities keep the client's order
/// and repetitions. The value form (the client hello) leaves out absent version and
/// instance id and always carries the list and the metadata object.
struct RegisterClientRequest {
    std::string protocol_version;
    std::string client_name;
    // Optional, so a client that sends no version stays distinct from one that sends an empty
    // string.
    std::optional<std::string> client_version;
    std::optional<std::string> client_instance_id;
    std::vector<ClientCapability> requested_capabilities;
    // Values may be any JSON. The map sorts by key and holds one value per key, so the order in
    // which the client wrote its metadata is not kept.
    std::map<std::string, nlohmann::json> metadata;

    // Compares member by member, and the capability list by position: a request for pty then
    // attach differs from one for attach then pty.
    bool operator==(const RegisterClientRequest&) const = default;

    static constexpr std::string_view json_name = "RegisterClientRequest";
    // The defaulted parameter makes this a function template, so its return type is deduced and
    // its definition instantiated only when something calls json_fields<>(), not merely because
    // the header is included. The other structs here use the same form.
    template <class = void>
    static const auto& json_fields() {
        using T = RegisterClientRequest;
        // Built on the first call, which C++ makes thread-safe for a local static, and then
        // shared. The returned reference therefore stays valid for later callers. The last two
        // entries carry an empty default, so a client may leave out the capability list and the
        // metadata; the required name and version have none.
        static const auto f =
            json::fields(json::field("protocol_version", &T::protocol_version),
                         json::field("client_name", &T::client_name), json::field("client_version", &T::client_version),
                         json::field("client_instance_id", &T::client_instance_id),
                         json::field("requested_capabilities", &T::requested_capabilities).defaults({}),
                         json::field("metadata", &T::metadata).defaults({}));
        return f;
    }
};

/// The runtime's twenty feature flags, always written as an object of booleans.
struct RuntimeCapabilities {
    // Every flag starts false, so a default object promises nothing. Use current() to get what
    // this runtime offers.
    bool pty = false;
    bool pipe_mode = false;
    bool persistent_sessions = false;
    bool attach = false;
    bool detach = false;
    bool resize = false;
    bool stdin_streaming = false;
    bool stdout_streaming = false;
    bool stderr_streaming = false;
    bool interrupt = false;
    bool terminate = false;
    bool checkpoints = false;
    // Describes the runtime as a whole and stays false in current(), even though resume_result can
    // still report native attach for a single session while its worker link is live.
    bool native_resume = false;
    bool reconstructed_resume = false;
    bool process_tree_tracking = false;
    bool resource_monitoring = false;
    bool workspace_lanes = false;
    bool multi_client = false;
    bool approval_events = false;
    bool structured_events = false;

    bool operator==(const RuntimeCapabilities&) const = default;

    /// The set every answer of this runtime reports: all true but native_resume.
    static RuntimeCapabilities current();
    /// Whether the flag of the same name is set.
    bool supports(ClientCapability c) const;

    static constexpr std::string_view json_name = "RuntimeCapabilities";
    template <class = void>
    static const auto& json_fields() {
        using T = RuntimeCapabilities;
        // Entries are written by hand. A flag left out of this table still compiles and still
        // takes part in the defaulted comparison, but it does not reach the JSON.
        static const auto f = json::fields(
            json::field("pty", &T::pty), json::field("pipe_mode", &T::pipe_mode),
            json::field("persistent_sessions", &T::persistent_sessions), json::field("attach", &T::attach),
            json::field("detach", &T::detach), json::field("resize", &T::resize),
            json::field("stdin_streaming", &T::stdin_streaming), json::field("stdout_streaming", &T::stdout_streaming),
            json::field("stderr_streaming", &T::stderr_streaming), json::field("interrupt", &T::interrupt),
            json::field("terminate", &T::terminate), json::field("checkpoints", &T::checkpoints),
            json::field("native_resume", &T::native_resume),
            json::field("reconstructed_resume", &T::reconstructed_resume),
            json::field("process_tree_tracking", &T::process_tree_tracking),
            json::field("resource_monitoring", &T::resource_monitoring),
            json::field("workspace_lanes", &T::workspace_lanes), json::field("multi_client", &T::multi_client),
            json::field("approval_events", &T::approval_events),
            json::field("structured_events", &T::structured_events));
        return f;
    }
};

/// Where the runtime can be reached. A socket path that is not UTF-8 cannot be written.
struct RuntimeEndpointInfo {
    // The two transports with an address are optional strings or paths, where nullopt means there
    // is none to give. The two below have no address to report, so a plain flag is enough.
    std::optional<std::filesystem::path> unix_socket;
    std::optional<std::string> http;
    bool stdio = false;
    bool mcp = false;

    bool operator==(const RuntimeEndpointInfo&) const = default;

    static constexpr std::string_view json_name = "RuntimeEndpointInfo";
    template <class = void>
    static const auto& json_fields() {
        using T = RuntimeEndpointInfo;
        // Only the two addresses have a default in the table. The flags have none, so there is no
        // fallback value for a missing `stdio` or `mcp`.
        static const auto f = json::fields(json::field("unix_socket", &T::unix_socket).defaults(std::nullopt),
                                           json::field("http", &T::http).defaults(std::nullopt),
                                           json::field("stdio", &T::stdio), json::field("mcp", &T::mcp));
        return f;
    }
};

/// Result of "client/register" and "client/resume".
struct RegisterClientResponse {
    std::string client_id;
    // Braces are needed because std::string converts from std::string_view only explicitly;
    // writing `= kProtocolVersion` would not compile.
    std::string negotiated_protocol_version{kProtocolVersion};
    std::string runtime_version;
    // Starts with all flags false. A response sent without assigning
    // RuntimeCapabilities::current() would tell the client that nothing is supported.
    RuntimeCapabilities runtime_capabilities;
    RuntimeEndpointInfo endpoint;

    bool operator==(const RegisterClientResponse&) const = default;

    static constexpr std::string_view json_name = "RegisterClientResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = RegisterClientResponse;
        // The capabilities and the endpoint are nested objects described by their own tables, so a
        // member added to either struct's table shows up in this answer too.
        static const auto f = json::fields(json::field("client_id", &T::client_id),
                                           json::field("negotiated_protocol_version", &T::negotiated_protocol_version),
                                           json::field("runtime_version", &T::runtime_version),
                                           json::field("runtime_capabilities", &T::runtime_capabilities),
                                           json::field("endpoint", &T::endpoint));
        return f;
    }
};

/// The limits a transport applies; a reader supplies no defaults of its own.
struct TransportLimits {
    // These start at 0, which is a limit of nothing and not a mark for unlimited. Begin from
    // defaults() and change single members, so that no limit is left at zero by accident.
    Usize max_request_bytes;
    Usize max_jsonrpc_line_bytes;
    Usize max_mcp_result_bytes;
    Usize max_http_body_bytes;
    Usize max_sse_backlog_events;
    Usize max_connections_per_client;
    Usize max_streams_per_client;
    Usize outbound_queue_capacity;

    // Works although Usize defines no comparison of its own: each pair of members converts to
    // std::uint64_t and is compared as numbers.
    bool operator==(const TransportLimits&) const = default;

    /// 1 MiB requests, lines and bodies, 512 KiB MCP results, 1024 backlog events, 64
    /// connections and 8 streams per client, an outbound queue of 256.
    static TransportLimits defaults();

    static constexpr std::string_view json_name = "TransportLimits";
    template <class = void>
    static const auto& json_fields() {
        using T = TransportLimits;
        // Each key repeats its member's name by hand, so renaming a member leaves the JSON as it
        // was, while editing the string changes what clients must read.
        static const auto f = json::fields(json::field("max_request_bytes", &T::max_request_bytes),
                                           json::field("max_jsonrpc_line_bytes", &T::max_jsonrpc_line_bytes),
                                           json::field("max_mcp_result_bytes", &T::max_mcp_result_bytes),
                                           json::field("max_http_body_bytes", &T::max_http_body_bytes),
                                           json::field("max_sse_backlog_events", &T::max_sse_backlog_events),
                                           json::field("max_connections_per_client", &T::max_connections_per_client),
                                           json::field("max_streams_per_client", &T::max_streams_per_client),
                                           json::field("outbound_queue_capacity", &T::outbound_queue_capacity));
        return f;
    }
};

/// Result of "initialize".
struct InitializeResponse {
    // A list of versions, where RegisterClientResponse names the single one agreed on.
    std::vector<std::string> protocol_versions;
    std::string runtime_version;
    std::string connection_id;
    RuntimeCapabilities capabilities;
    TransportLimits transport_limits;
    AuthenticationState authentication_state;
    // Starts false, unlike the flag in RuntimeReadyResponse, so an answer whose sender forgets it
    // says the runtime is not ready.
    bool ready = false;

    bool operator==(const InitializeResponse&) const = default;

    static constexpr std::string_view json_name = "InitializeResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = InitializeResponse;
        // The last three structs of the answer are written whole: a client gets the capability
        // flags and the limits here, before it has registered.
        static const auto f = json::fields(
            json::field("protocol_versions", &T::protocol_versions),
            json::field("runtime_version", &T::runtime_version), json::field("connection_id", &T::connection_id),
            json::field("capabilities", &T::capabilities), json::field("transport_limits", &T::transport_limits),
            json::field("authentication_state", &T::authentication_state), json::field("ready", &T::ready));
        return f;
    }
};

/// Result of "runtime/ready"; `generation` is left out when empty.
struct RuntimeReadyResponse {
    // Starts true, as does recovery_complete, and DaemonIdentity::ready_response sets both to true
    // again. Neither is worked out from any state, so a sender that is still recovering has to
    // change them or hold the answer back.
    bool ready = true;
    std::string daemon_id;
    std::string runtime_version;
    std::vector<std::string> protocol_versions;
    bool recovery_complete = true;
    platform::Timestamp started_at;
    // An empty string stands for absent. After a trip through JSON, a generation that was empty
    // and one that was never set look the same.
    std::string generation;

    bool operator==(const RuntimeReadyResponse&) const = default;

    static constexpr std::string_view json_name = "RuntimeReadyResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = RuntimeReadyResponse;
        // The two calls on `generation` belong together: omit_when_empty drops the member on
        // writing and the default puts the empty string back on reading. Without the default, the
        // runtime could write an answer that lacks a member its reader expects.
        static const auto f = json::fields(
            json::field("ready", &T::ready), json::field("daemon_id", &T::daemon_id),
            json::field("runtime_version", &T::runtime_version),
            json::field("protocol_versions", &T::protocol_versions),
            json::field("recovery_complete", &T::recovery_complete), json::field("started_at", &T::started_at),
            json::field("generation", &T::generation).defaults(std::string()).omit_when_empty());
        return f;
    }
};

/// Who the running daemon is: result of "runtime/identity" and the identity file.
struct DaemonIdentity {
    std::string daemon_id;
    // 0 until it is filled in. The number alone does not identify the daemon for long, because the
    // system hands process ids out again.
    std::uint32_t pid = 0;
    // Read together with pid, it tells this process from a later one that was given the same id.
    // Nullopt means the start time is not known, and then only the pid is left to compare.
    std::optional<std::uint64_t> process_start_time;
    // Neither this path nor data_dir is optional, unlike unix_socket in RuntimeEndpointInfo, so an
    // unset one is an empty path and not an absent member.
    std::filesystem::path socket_path;
    std::filesystem::path data_dir;
    std::string runtime_version;
    std::vector<std::string> protocol_versions;
    platform::Timestamp started_at;
    std::string generation;  // new at every start; left out when empty

    bool operator==(const DaemonIdentity&) const = default;

    /// The readiness answer copied from this identity.
    RuntimeReadyResponse ready_response() const;

    static constexpr std::string_view json_name = "DaemonIdentity";
    template <class = void>
    static const auto& json_fields() {
        using T = DaemonIdentity;
        // One table serves both the answer on the wire and the identity file. Renaming a key
        // therefore also affects files that an earlier run has left behind, and a new member needs
        // a default if those files are still to be read; `generation` shows the pattern.
        static const auto f = json::fields(
            json::field("daemon_id", &T::daemon_id), json::field("pid", &T::pid),
            json::field("process_start_time", &T::process_start_time), json::field("socket_path", &T::socket_path),
            json::field("data_dir", &T::data_dir), json::field("runtime_version", &T::runtime_version),
            json::field("protocol_versions", &T::protocol_versions), json::field("started_at", &T::started_at),
            json::field("generation", &T::generation).defaults(std::string()).omit_when_empty());
        return f;
    }
};

/// One transport of the discovery listing, written pretty under the transport's name.
struct IntegrationEndpoint {
    // False until set, so a listing entry does not offer a transport by accident.
    bool available = false;
    // This and the next three hold whatever applies to the transport at hand. Nothing in the
    // struct ties them to `available` or keeps several from being set at once, so the code that
    // fills it must keep them consistent.
    std::optional<std::filesystem::path> path;
    // One element per word, so an argument with a space in it stays whole and the reader need not
    // split or quote anything.
    std::optional<std::vector<std::string>> command;
    std::optional<std::string> url;
    std::optional<std::string> authentication;

    bool operator==(const IntegrationEndpoint&) const = default;

    static constexpr std::string_view json_name = "IntegrationEndpoint";
    template <class = void>
    static const auto& json_fields() {
        using T = IntegrationEndpoint;
        static const auto f = json::fields(json::field("available", &T::available), json::field("path", &T::path),
                                           json::field("command", &T::command), json::field("url", &T::url),
                                           json::field("authentication", &T::authentication));
        return f;
    }
};

/// Writes `name` and the endpoint as a member of an object being written.
void write_integration_endpoint(json::Writer& w, std::string_view name, const IntegrationEndpoint& e);

/// The error envelope as a client reads it from a JSON-RPC error's `data`, an HTTP error
/// body or an MCP error result: four required members, `details` null when absent.
json::ReadResult<TavrinErrorEnvelope> error_envelope_from_value(const nlohmann::json& value);
// The same envelope from unparsed JSON text, for a caller that has only the raw body.
json::ReadResult<TavrinErrorEnvelope> error_envelope_from_text(std::string_view text);

}  // namespace tavrin::protocol

namespace tavrin::json {

// Must be declared before anything instantiates Codec<Usize>, which is why it stands ahead of the
// TransportLimits line below.
template <>
struct Codec<protocol::Usize> {
    // The same word is passed to the integer reader in read(); change both together, or failures
    // for one type would carry two names.
    static std::string expected() { return "usize"; }
    // Goes through the integer code used for std::uint64_t with only the name replaced, so the
    // range is that of 64 bits even where the platform's own size type is narrower.
    static protocol::Usize read(Reader& r) { return IntegerCodec<std::uint64_t>::from(r, "usize"); }
    // Writes the bare number, so the wrapper does not show in the JSON: a queue capacity of 256
    // appears as 256 and not as an object with a `value` member.
    static void write(Writer& w, protocol::Usize v) { w.u64(v.value); }
    // Has to give the same plain number as write(), so that the value form and the text form of a
    // limit agree.
    static nlohmann::json to_value(protocol::Usize v) { return nlohmann::json(v.value); }
};

}  // namespace tavrin::json

// One line for each of the nine structs above that have a json_fields table, at global scope with
// full names because both namespaces are closed by now. Usize and ClientCapability are not listed:
// the first has its handwritten codec and the second its name table.
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RegisterClientRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RuntimeCapabilities);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RuntimeEndpointInfo);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RegisterClientResponse);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TransportLimits);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::InitializeResponse);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RuntimeReadyResponse);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::DaemonIdentity);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::IntegrationEndpoint);
