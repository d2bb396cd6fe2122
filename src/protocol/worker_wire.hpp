// Messages between the daemon and a session worker ("tavrin.session_worker.v1"): one
// compact JSON object per line-feed-terminated frame, tagged by "op". The daemon sends
// `ClientRequest`s, the worker answers with `ServerMessage`s. Writers put "op" first; readers
// find it anywhere among the keys, ignore keys a variant does not define, and also take an
// array whose first element is the op.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/client.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/tagged.hpp"
#include "protocol/legacy.hpp"
#include "protocol/worker_identity.hpp"

namespace tavrin::protocol {

/// A frame holds at most this many bytes before its line feed.
inline constexpr std::size_t kMaxWorkerFrameBytes = 1048576;

// ---- daemon to worker

/// The first frame of every connection: the session and generation the daemon expects, and
/// the worker-event sequence after which spooled messages are to be resent.
struct WorkerHello {
    std::string session_id;
    std::string generation;
    std::uint64_t after_sequence = 0;

    bool operator==(const WorkerHello&) const = default;
    static constexpr std::string_view json_name = "Hello";
    static constexpr std::string_view json_variant_name = "hello";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerHello;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("generation", &T::generation),
                         json::field("after_sequence", &T::after_sequence));
        return f;
    }
};

/// Input for the child. With `encoding` exactly "base64" `data` is canonical standard
/// base64; with any other encoding the UTF-8 bytes of `data` are the input.
struct WorkerInput {
    std::string data;
    std::string encoding;

    bool operator==(const WorkerInput&) const = default;
    static constexpr std::string_view json_name = "Input";
    static constexpr std::string_view json_variant_name = "input";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerInput;
        static const auto f = json::fields(json::field("data", &T::data), json::field("encoding", &T::encoding));
        return f;
    }
};

struct WorkerCloseInput {
    bool operator==(const WorkerCloseInput&) const = default;
    static constexpr std::string_view json_name = "CloseInput";
    static constexpr std::string_view json_variant_name = "close_input";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields();
        return f;
    }
};

/// The wire admits any u16; the worker itself refuses sizes outside 1..1000.
struct WorkerResize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;

    bool operator==(const WorkerResize&) const = default;
    static constexpr std::string_view json_name = "Resize";
    static constexpr std::string_view json_variant_name = "resize";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerResize;
        static const auto f = json::fields(json::field("rows", &T::rows), json::field("cols", &T::cols));
        return f;
    }
};

struct WorkerCancel {
    bool operator==(const WorkerCancel&) const = default;
    static constexpr std::string_view json_name = "Cancel";
    static constexpr std::string_view json_variant_name = "cancel";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields();
        return f;
    }
};

struct ClientRequest : std::variant<WorkerHello, WorkerInput, WorkerCloseInput, WorkerResize, WorkerCancel> {
    using variant::variant;
    static constexpr std::string_view json_name = "ClientRequest";
    static constexpr std::string_view json_tag = "op";
};

// ---- worker to daemon

/// Accepts a hello: who the worker is, its event counter, run status and how many daemon
/// attachments it has accepted (this one included).
struct WorkerHelloOk {
    WorkerIdentity identity;
    std::uint64_t last_sequence = 0;
    SessionStatus status = SessionStatus::Created;
    std::uint64_t attach_count = 0;

    bool operator==(const WorkerHelloOk&) const = default;
    static constexpr std::string_view json_name = "HelloOk";
    static constexpr std::string_view json_variant_name = "hello_ok";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerHelloOk;
        static const auto f =
            json::fields(json::field("identity", &T::identity), json::field("last_sequence", &T::last_sequence),
                         json::field("status", &T::status), json::field("attach_count", &T::attach_count));
        return f;
    }
};

/// Refuses a hello ("expected hello", "identity_mismatch").
struct WorkerHelloErr {
    std::string reason;

    bool operator==(const WorkerHelloErr&) const = default;
    static constexpr std::string_view json_name = "HelloErr";
    static constexpr std::string_view json_variant_name = "hello_err";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("reason", &WorkerHelloErr::reason));
        return f;
    }
};

// Event and output records name the worker generation that made them: every worker of a
// session appends to the session's one spool, and their sequences may overlap. Written last and
// only when set; records of older workers have none.
struct WorkerEventMessage {
    ExecutionEvent event;
    std::optional<std::string> generation;

    bool operator==(const WorkerEventMessage&) const = default;
    static constexpr std::string_view json_name = "Event";
    static constexpr std::string_view json_variant_name = "event";
    static constexpr std::size_t json_array_elements = 1;
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerEventMessage;
        static const auto f = json::fields(json::field("event", &T::event),
                                           json::field("generation", &T::generation).defaults(std::nullopt));
        return f;
    }
};

/// One chunk of terminal output: `event` is its "process.output" event (redacted text),
/// `data` the exact bytes in standard base64.
struct WorkerOutput {
    ExecutionEvent event;
    OutputStream stream = OutputStream::Pty;
    std::string data;
    Usize byte_length;
    std::optional<std::string> generation;

    bool operator==(const WorkerOutput&) const = default;
    static constexpr std::string_view json_name = "Output";
    static constexpr std::string_view json_variant_name = "output";
    static constexpr std::size_t json_array_elements = 4;
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerOutput;
        static const auto f = json::fields(json::field("event", &T::event), json::field("stream", &T::stream),
                                           json::field("data", &T::data), json::field("byte_length", &T::byte_length),
                                           json::field("generation", &T::generation).defaults(std::nullopt));
        return f;
    }
};

struct ServerMessage : std::variant<WorkerHelloOk, WorkerHelloErr, WorkerEventMessage, WorkerOutput> {
    using variant::variant;
    static constexpr std::string_view json_name = "ServerMessage";
    static constexpr std::string_view json_tag = "op";
};

/// The frame text of a request, without the line feed.
std::string client_request_text(const ClientRequest& request);
/// The frame text of a message, without the line feed; fails only on a path in the
/// identity that is not UTF-8.
Result<std::string> server_message_text(const ServerMessage& message);
/// The same text appended to `out`; on failure `out` is left as it was.
Result<void> append_server_message_text(std::string& out, const ServerMessage& message);

/// Reads one frame (without its line feed); only whitespace may follow the value.
json::ReadResult<ClientRequest> read_client_request(std::string_view frame);
json::ReadResult<ServerMessage> read_server_message(std::string_view frame);

/// The input request for raw bytes: standard base64, encoding "base64".
ClientRequest input_request(std::string_view bytes);

/// The bytes an input request carries; none when it claims base64 that is not canonical.
std::optional<std::string> input_bytes(const WorkerInput& input);

/// The raw bytes of an output message; none when `data` is not canonical base64.
std::optional<std::string> output_bytes(const WorkerOutput& output);

/// The generation an event or output record names; none for other messages and for records of
/// workers that name none.
const std::optional<std::string>& record_generation(const ServerMessage& message);

/// A worker message as the daemon takes it in: the message and, for output whose data is
/// canonical base64, its bytes.
struct WorkerMessage {
    ServerMessage message;
    std::optional<std::string> bytes;
};

/// Reads one frame as read_server_message does and decodes an output's bytes. An output frame
/// in the form the worker writes is read in place: its event text is checked, not built, and
/// its event comes without payload (ingestion makes its own from the bytes). Accepts and
/// refuses exactly what read_server_message does.
json::ReadResult<WorkerMessage> read_worker_message(std::string_view frame);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerHello);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerInput);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerCloseInput);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerResize);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerCancel);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerHelloOk);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerHelloErr);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerEventMessage);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerOutput);
