// Records of the older session API "tavrin.api.v1" that live on: the session worker numbers
// its own events as `ExecutionEvent`s and reports its run status as a `SessionStatus`, and
// the legacy commands read and print `LegacySession` records.
//
// The records are read leniently (unknown members ignored, a record also as an array of its
// fields) and written in full, absent optional values as null, except an event's
// `extension_schema`, which is left out when none. Written straight to text, a 32-bit float
// keeps its own shortest decimal (0.1, not 0.10000000149011612); in a value it is widened.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

/// The run status of a legacy session and of a session worker.
enum class SessionStatus {
    Created,
    Starting,
    Running,
    WaitingForInput,
    Cancelling,
    Cancelled,
    TimedOut,
    Failed,
    Completed
};
constexpr std::array<json::EnumName<SessionStatus>, 9> json_enum_names(SessionStatus) {
    using E = SessionStatus;
    return {{{"created", E::Created},
             {"starting", E::Starting},
             {"running", E::Running},
             {"waiting_for_input", E::WaitingForInput},
             {"cancelling", E::Cancelling},
             {"cancelled", E::Cancelled},
             {"timed_out", E::TimedOut},
             {"failed", E::Failed},
             {"completed", E::Completed}}};
}

/// The name in error and diagnostic texts: Created, ..., WaitingForInput, ...
std::string_view variant_name(SessionStatus s);

/// cancelled, timed_out, failed and completed: no move leads out of them.
constexpr bool is_final(SessionStatus s) {
    return s == SessionStatus::Cancelled || s == SessionStatus::TimedOut || s == SessionStatus::Failed ||
           s == SessionStatus::Completed;
}

/// Whether a status may move to another; a status never moves to itself.
bool can_transition(SessionStatus from, SessionStatus to);

/// A refused status move; message() is "invalid session state transition: From -> To".
struct TransitionError {
    SessionStatus from = SessionStatus::Created;
    SessionStatus to = SessionStatus::Created;
    std::string message() const;
    bool operator==(const TransitionError&) const = default;
};

/// Moves `status` to `to` when allowed; otherwise leaves it and says why.
std::optional<TransitionError> transition(SessionStatus& status, SessionStatus to);

enum class OutputStream { Stdout, Stderr, Pty };
constexpr std::array<json::EnumName<OutputStream>, 3> json_enum_names(OutputStream) {
    return {{{"stdout", OutputStream::Stdout}, {"stderr", OutputStream::Stderr}, {"pty", OutputStream::Pty}}};
}

/// How a legacy session's process is attached: plain pipes or a pseudo-terminal.
enum class AdapterType { Subprocess, Pty };
constexpr std::array<json::EnumName<AdapterType>, 2> json_enum_names(AdapterType) {
    return {{{"subprocess", AdapterType::Subprocess}, {"pty", AdapterType::Pty}}};
}

struct ResourceLimits {
    std::optional<std::uint64_t> memory_bytes;
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> process_count;
    bool enforced = false;

    bool operator==(const ResourceLimits&) const = default;

    static constexpr std::string_view json_name = "ResourceLimits";
    template <class = void>
    static const auto& json_fields() {
        using T = ResourceLimits;
        static const auto f = json::fields(json::field("memory_bytes", &T::memory_bytes).null_when_none(),
                                           json::field("cpu_percent", &T::cpu_percent).null_when_none(),
                                           json::field("process_count", &T::process_count).null_when_none(),
                                           json::field("enforced", &T::enforced).defaults(false));
        return f;
    }
};

/// What a process was observed to use. A non-finite `cpu_percent` is written as null.
struct ResourceUsage {
    std::uint64_t rss_bytes = 0;
    float cpu_percent = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t child_process_count = 0;

    bool operator==(const ResourceUsage&) const = default;

    static constexpr std::string_view json_name = "ResourceUsage";
    template <class = void>
    static const auto& json_fields() {
        using T = ResourceUsage;
        static const auto f = json::fields(
            json::field("rss_bytes", &T::rss_bytes), json::field("cpu_percent", &T::cpu_percent),
            json::field("elapsed_ms", &T::elapsed_ms), json::field("child_process_count", &T::child_process_count));
        return f;
    }
};

}  // namespace tavrin::protocol

namespace tavrin::json {

// Written straight to text, these records keep 32-bit floats short; a session also never
// writes its environment.

template <>
struct Codec<protocol::ResourceLimits> {
    static std::string expected() { return "struct ResourceLimits"; }
    static protocol::ResourceLimits read(Reader& r);
    static void write(Writer& w, const protocol::ResourceLimits& v);
    static nlohmann::json to_value(const protocol::ResourceLimits& v);
};

template <>
struct Codec<protocol::ResourceUsage> {
    static std::string expected() { return "struct ResourceUsage"; }
    static protocol::ResourceUsage read(Reader& r);
    static void write(Writer& w, const protocol::ResourceUsage& v);
    static nlohmann::json to_value(const protocol::ResourceUsage& v);
};

}  // namespace tavrin::json

namespace tavrin::protocol {

/// A session of the legacy API ("struct Session" in failures). `environment` is read and
/// kept but never written.
struct LegacySession {
    std::string schema;
    std::string session_id;
    AdapterType adapter_type = AdapterType::Subprocess;
    std::string command;
    std::vector<std::string> arguments;
    std::string cwd;
    std::map<std::string, std::string> environment;
    platform::Timestamp created_at;
    std::optional<platform::Timestamp> started_at;
    std::optional<platform::Timestamp> completed_at;
    SessionStatus status = SessionStatus::Created;
    std::optional<std::uint32_t> pid;
    std::optional<std::int32_t> process_group_id;
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> termination_signal;
    std::optional<std::uint64_t> timeout_seconds;
    std::map<std::string, nlohmann::json> metadata;
    ResourceLimits resource_limits;
    ResourceUsage observed_resource_usage;
    std::uint64_t last_event_sequence = 0;

    bool operator==(const LegacySession&) const = default;

    static constexpr std::string_view json_name = "Session";
    template <class = void>
    static const auto& json_fields() {
        using T = LegacySession;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("session_id", &T::session_id),
            json::field("adapter_type", &T::adapter_type), json::field("command", &T::command),
            json::field("arguments", &T::arguments), json::field("cwd", &T::cwd),
            json::field("environment", &T::environment).defaults({}), json::field("created_at", &T::created_at),
            json::field("started_at", &T::started_at).null_when_none(),
            json::field("completed_at", &T::completed_at).null_when_none(), json::field("status", &T::status),
            json::field("pid", &T::pid).null_when_none(),
            json::field("process_group_id", &T::process_group_id).null_when_none(),
            json::field("exit_code", &T::exit_code).null_when_none(),
            json::field("termination_signal", &T::termination_signal).null_when_none(),
            json::field("timeout_seconds", &T::timeout_seconds).null_when_none(),
            json::field("metadata", &T::metadata).defaults({}), json::field("resource_limits", &T::resource_limits),
            json::field("observed_resource_usage", &T::observed_resource_usage),
            json::field("last_event_sequence", &T::last_event_sequence));
        return f;
    }
};

inline constexpr std::string_view kExecutionEventSchema = "tavrin.execution_event.v1";

/// One numbered event of a session worker. `payload` may be any value, null included.
struct ExecutionEvent {
    std::string schema{kExecutionEventSchema};
    std::uint64_t sequence = 0;
    std::string session_id;
    platform::Timestamp timestamp;
    std::string type;  // "process.output", "session.completed", ...
    nlohmann::json payload = nlohmann::json::object();
    std::optional<std::string> extension_schema;

    bool operator==(const ExecutionEvent&) const = default;

    static constexpr std::string_view json_name = "ExecutionEvent";
    template <class = void>
    static const auto& json_fields() {
        using T = ExecutionEvent;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("sequence", &T::sequence),
                         json::field("session_id", &T::session_id), json::field("timestamp", &T::timestamp),
                         json::field("type", &T::type), json::field("payload", &T::payload),
                         // An array may end after `payload`.
                         json::field("extension_schema", &T::extension_schema).defaults(std::nullopt));
        return f;
    }
};

json::ReadResult<ExecutionEvent> decode_execution_event(const nlohmann::json& value);
json::ReadResult<LegacySession> decode_legacy_session(const nlohmann::json& value);
/// Compact text of an event, members in declaration order.
std::string execution_event_text(const ExecutionEvent& event);
/// The printed form: pretty, two-space indent, no final line feed.
std::string legacy_session_print_text(const LegacySession& session);
std::string legacy_sessions_print_text(const std::vector<LegacySession>& sessions);

/// The double whose shortest decimal is the shortest decimal of `v` (so 0.1f gives 0.1).
double f32_shortest_as_f64(float v);

}  // namespace tavrin::protocol

namespace tavrin::json {

template <>
struct Codec<protocol::LegacySession> {
    static std::string expected() { return "struct Session"; }
    static protocol::LegacySession read(Reader& r);
    static void write(Writer& w, const protocol::LegacySession& v);
    static nlohmann::json to_value(const protocol::LegacySession& v);
};

}  // namespace tavrin::json

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ResourceLimits);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ResourceUsage);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::LegacySession);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExecutionEvent);
