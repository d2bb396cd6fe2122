// Session events: the numbered `TavrinEvent`, its 48 kinds, the replay page, and the
// catalogue of what the runtime puts in each kind's payload.
//
// One event has three forms carrying the same members: the event text (compact, members in
// declaration order, `execution_id` left out when none; the journal line is that text and a
// line feed, and replay pages are cut by its byte length), and the value form (members in
// byte order of their names) used inside results such as `EventReplayResult`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "protocol/client.hpp"
#include "protocol/enums.hpp"
#include "protocol/grants.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

enum class EventKind {
    ClientRegistered,
    SessionCreating,
    SessionCreated,
    SessionAttached,
    SessionDetached,
    SessionResized,
    ExecutionAccepted,
    ProcessStarting,
    ProcessStarted,
    Stdout,
    Stderr,
    TerminalOutput,
    InputRequested,
    InputWritten,
    ApprovalRequested,
    ApprovalResolved,
    ResourceUpdate,
    ProcessExited,
    ProcessInterrupted,
    ProcessTerminated,
    ExecutionTimedOut,
    CheckpointCreating,
    CheckpointCreated,
    ResumeStarted,
    ResumeCompleted,
    RuntimeWarning,
    RuntimeError,
    ExecutionCompleted,
    SessionClosed,
    DaemonStarting,
    DaemonReady,
    DaemonRestartDetected,
    RecoveryScanStarted,
    RecoveryRecordLoaded,
    RecoveryStatusDetermined,
    ProcessIdentityMismatch,
    SessionRecovered,
    SessionRecoveryLimited,
    SessionUnrecoverable,
    StaleSocketRemoved,
    StartupLockAcquired,
    StartupLockContended,
    AccessGrantCreated,
    AccessGrantRevoked,
    AccessGrantExpired,
    AuthorizationAllowed,
    AuthorizationDenied,
    UnauthorizedOperationAttempted,
};

constexpr std::array<json::EnumName<EventKind>, 48> json_enum_names(EventKind) {
    using E = EventKind;
    return {{{"client_registered", E::ClientRegistered},
             {"session_creating", E::SessionCreating},
             {"session_created", E::SessionCreated},
             {"session_attached", E::SessionAttached},
             {"session_detached", E::SessionDetached},
             {"session_resized", E::SessionResized},
             {"execution_accepted", E::ExecutionAccepted},
             {"process_starting", E::ProcessStarting},
             {"process_started", E::ProcessStarted},
             {"stdout", E::Stdout},
             {"stderr", E::Stderr},
             {"terminal_output", E::TerminalOutput},
             {"input_requested", E::InputRequested},
             {"input_written", E::InputWritten},
             {"approval_requested", E::ApprovalRequested},
             {"approval_resolved", E::ApprovalResolved},
             {"resource_update", E::ResourceUpdate},
             {"process_exited", E::ProcessExited},
             {"process_interrupted", E::ProcessInterrupted},
             {"process_terminated", E::ProcessTerminated},
             {"execution_timed_out", E::ExecutionTimedOut},
             {"checkpoint_creating", E::CheckpointCreating},
             {"checkpoint_created", E::CheckpointCreated},
             {"resume_started", E::ResumeStarted},
             {"resume_completed", E::ResumeCompleted},
             {"runtime_warning", E::RuntimeWarning},
             {"runtime_error", E::RuntimeError},
             {"execution_completed", E::ExecutionCompleted},
             {"session_closed", E::SessionClosed},
             {"daemon_starting", E::DaemonStarting},
             {"daemon_ready", E::DaemonReady},
             {"daemon_restart_detected", E::DaemonRestartDetected},
             {"recovery_scan_started", E::RecoveryScanStarted},
             {"recovery_record_loaded", E::RecoveryRecordLoaded},
             {"recovery_status_determined", E::RecoveryStatusDetermined},
             {"process_identity_mismatch", E::ProcessIdentityMismatch},
             {"session_recovered", E::SessionRecovered},
             {"session_recovery_limited", E::SessionRecoveryLimited},
             {"session_unrecoverable", E::SessionUnrecoverable},
             {"stale_socket_removed", E::StaleSocketRemoved},
             {"startup_lock_acquired", E::StartupLockAcquired},
             {"startup_lock_contended", E::StartupLockContended},
             {"access_grant_created", E::AccessGrantCreated},
             {"access_grant_revoked", E::AccessGrantRevoked},
             {"access_grant_expired", E::AccessGrantExpired},
             {"authorization_allowed", E::AuthorizationAllowed},
             {"authorization_denied", E::AuthorizationDenied},
             {"unauthorized_operation_attempted", E::UnauthorizedOperationAttempted}}};
}

/// One event of one session. `sequence` is strictly increasing within the session;
/// `client_id` is the session's owner, not the client whose request caused the event.
struct TavrinEvent {
    std::string protocol_version{kProtocolVersion};
    std::string event_id;  // "evt_" + uuid v4
    std::uint64_t sequence = 0;
    platform::Timestamp timestamp;
    std::string client_id;
    std::string correlation_id;
    std::string session_id;
    std::optional<std::string> execution_id;
    std::string lane_id;
    EventKind kind = EventKind::RuntimeWarning;
    nlohmann::json payload = nlohmann::json::object();  // null is a valid payload

    bool operator==(const TavrinEvent&) const = default;

    static constexpr std::string_view json_name = "TavrinEvent";
    template <class = void>
    static const auto& json_fields() {
        using T = TavrinEvent;
        static const auto f = json::fields(
            json::field("protocol_version", &T::protocol_version), json::field("event_id", &T::event_id),
            json::field("sequence", &T::sequence), json::field("timestamp", &T::timestamp),
            json::field("client_id", &T::client_id), json::field("correlation_id", &T::correlation_id),
            json::field("session_id", &T::session_id), json::field("execution_id", &T::execution_id),
            json::field("lane_id", &T::lane_id), json::field("kind", &T::kind), json::field("payload", &T::payload));
        return f;
    }
};

/// "evt_" followed by a fresh random UUID.
std::string new_event_id();

/// Appends the event text to `out`; nothing else is written.
void append_event_text(std::string& out, const TavrinEvent& event);
/// The event text: the stream's data line and the measure of replay pages.
std::string event_text(const TavrinEvent& event);
/// The event text and one line feed, as a journal holds it.
std::string journal_line(const TavrinEvent& event);
/// Byte length of the event text (the same in the value form's member order).
std::size_t event_text_length(const TavrinEvent& event);
/// Appends the event as its JSON value writes it (top-level members in key byte order, the
/// form replay answers carry) given its compact text: the same members and bytes, reordered.
/// A text in the codec's own member order is taken as event_text writes it, its payload last.
void append_event_value_text(std::string& out, std::string_view event_text);
/// The value form: members in byte order of their names, `execution_id` absent when none.
nlohmann::json event_value(const TavrinEvent& event);

/// Reads one event text (a journal line without its line feed); failures carry positions.
json::ReadResult<TavrinEvent> read_event_text(std::string_view text);
/// Decodes one event from a value.
json::ReadResult<TavrinEvent> decode_event(const nlohmann::json& value);
/// Decodes a JSON array of events (the `events` of a replay result); the first failing
/// element fails the whole list.
json::ReadResult<std::vector<TavrinEvent>> events_from_json_value(const nlohmann::json& value);

/// The answer of `events/replay`. Always written as a value.
struct EventReplayResult {
    std::vector<TavrinEvent> events;
    bool truncated = false;
    std::uint64_t next_since = 0;

    bool operator==(const EventReplayResult&) const = default;

    static constexpr std::string_view json_name = "EventReplayResult";
    template <class = void>
    static const auto& json_fields() {
        using T = EventReplayResult;
        static const auto f =
            json::fields(json::field("events", &T::events), json::field("truncated", &T::truncated).defaults(false),
                         json::field("next_since", &T::next_since).defaults(std::uint64_t{0}));
        return f;
    }
};

/// A session keeps at most this many events in memory; the oldest go first.
inline constexpr std::size_t kEventLogCapacity = 10000;

/// Appends to an in-memory log, discarding the oldest events beyond kEventLogCapacity.
void append_to_event_log(std::vector<TavrinEvent>& log, TavrinEvent event);

/// One replay page over a session's in-memory log: the events after `since` in log order,
/// at most `limit` of them, cut where the running total of event text lengths exceeds
/// `byte_budget` (the first event always goes in). `truncated` says something was held back.
EventReplayResult replay_page(std::span<const TavrinEvent> log, std::uint64_t since, std::optional<std::uint64_t> limit,
                              std::size_t byte_budget);

/// Puts events read from a journal in sequence order (stable) and keeps only the first of
/// several with one sequence; a journal may hold an event more than once.
void order_journal_events(std::vector<TavrinEvent>& events);

// ---------------------------------------------------------------------------------------
// The event catalogue: which kind a worker report becomes, and the payloads the runtime
// builds itself. Payloads are values; their members come out in byte order of their names.

/// The kind of a worker-reported event of the given type. For "process.signal" the payload
/// decides: `kind` "pty_resize" wins over `signal` "terminate".
EventKind worker_event_kind(std::string_view worker_type, const nlohmann::json& worker_payload);

/// A worker's own payload as the session keeps it: an object gains `worker_sequence`,
/// anything else passes unchanged.
nlohmann::json worker_event_payload(nlohmann::json worker_payload, std::uint64_t worker_sequence);

/// Largest `data` of a stdout/stderr chunk and of one terminal output piece, in bytes.
inline constexpr std::size_t kOutputChunkLimit = 8192;

/// "stdout"/"stderr" payload of a pipe child's chunk (valid UTF-8 text): cut back to a
/// character boundary at or below kOutputChunkLimit, `truncated` when something was cut.
nlohmann::json stream_chunk_payload(std::string_view stream, std::string_view chunk_text);

/// "terminal_output" payload of one piece of terminal output. `data` is the piece already
/// decoded (invalid UTF-8 replaced) and redacted; `bytes` and `binary` come from `raw`.
nlohmann::json terminal_output_payload(std::string_view raw, std::string data, bool truncated);

/// The payload of a worker's output event: as terminal_output_payload, never truncated, with
/// the worker's sequence. `byte_count` is the size of the worker's chunk; `binary` tells whether
/// the bytes decoded into `data` were not UTF-8.
nlohmann::json worker_output_payload(std::uint64_t byte_count, std::string data, bool binary,
                                     std::uint64_t worker_sequence);

/// {} for session_detached, process_starting and a session/close.
nlohmann::json empty_payload();
nlohmann::json session_created_payload(std::string_view workspace, std::string_view lane_id);
nlohmann::json session_attached_payload(std::uint64_t since);
nlohmann::json session_resized_payload(std::uint16_t cols, std::uint16_t rows);
nlohmann::json execution_accepted_payload(std::string_view program, const std::vector<std::string>& args,
                                          TerminalMode terminal_mode);
/// A pipe-mode child: `terminal_mode` "pipe".
nlohmann::json process_started_payload(std::uint32_t pid, std::uint32_t process_group_id);
nlohmann::json input_written_payload(std::uint64_t bytes);
nlohmann::json resource_update_payload(const std::optional<std::string>& model_id, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens, std::uint64_t total_tokens);
/// `exit_code` null when a signal ended the process; `signal` ("SIGKILL", ...) names that
/// signal when it is known, and is left out otherwise.
nlohmann::json process_exited_payload(std::optional<std::int32_t> exit_code,
                                      std::optional<std::string> signal = std::nullopt);

enum class InterruptTarget { ProcessGroup, RootProcess };
constexpr std::array<json::EnumName<InterruptTarget>, 2> json_enum_names(InterruptTarget) {
    return {{{"process_group", InterruptTarget::ProcessGroup}, {"root_process", InterruptTarget::RootProcess}}};
}
nlohmann::json process_interrupted_payload(InterruptTarget target);

/// The class of failure, the state the execution reached and its limit:
/// {"failure_class":"timeout","state":"timed_out","timeout_ms":N}.
nlohmann::json execution_timed_out_payload(std::uint64_t timeout_ms);
nlohmann::json checkpoint_created_payload(std::string_view checkpoint_id);
/// `status` "completed" only for a process that exited by itself with status 0.
nlohmann::json execution_completed_payload(std::optional<std::int32_t> exit_code);
/// The same for a run whose outcome was decided before its process ended (terminated,
/// interrupted, canceled, orphaned): `status` is that final state.
nlohmann::json execution_completed_payload(std::optional<std::int32_t> exit_code, std::string_view status);
/// A close forced by the protection guard carries `reason` "protect_surge"; a requested close {}.
nlohmann::json session_closed_payload(bool forced_by_protection);

/// Why the daemon gave up a worker-backed session.
enum class WorkerFailureReason {
    WorkerMissing,
    WorkerIdentityMismatch,
    WorkerStaleSocket,
    WorkerCorruptMetadata,
    WorkerDisappeared,
    DaemonRestart,
};
constexpr std::array<json::EnumName<WorkerFailureReason>, 6> json_enum_names(WorkerFailureReason) {
    using E = WorkerFailureReason;
    return {{{"worker_missing", E::WorkerMissing},
             {"worker_identity_mismatch", E::WorkerIdentityMismatch},
             {"worker_stale_socket", E::WorkerStaleSocket},
             {"worker_corrupt_metadata", E::WorkerCorruptMetadata},
             {"worker_disappeared", E::WorkerDisappeared},
             {"daemon_restart", E::DaemonRestart}}};
}
std::string_view worker_failure_message(WorkerFailureReason reason);
/// "session_unrecoverable": {"message", "reason"}.
nlohmann::json session_unrecoverable_payload(WorkerFailureReason reason);
/// The terminal event of a run whose worker failed it: execution_completed with `status` the
/// run's final state, no exit code, and the failure's `reason` and `message`.
nlohmann::json execution_completed_payload(std::string_view status, WorkerFailureReason reason);

/// "access_grant_created": the grant's id, issuer, principal, permission names and revision.
nlohmann::json access_grant_created_payload(const SessionGrant& grant);
/// The same from its parts: `granted_to` the principal's value, `permissions` their names.
nlohmann::json access_grant_created_payload(std::string_view grant_id, std::string_view issued_by,
                                            nlohmann::json granted_to, const std::vector<std::string>& permissions,
                                            std::uint64_t revision);
nlohmann::json access_grant_revoked_payload(std::string_view grant_id, std::string_view revoked_by,
                                            std::uint64_t revision);

/// authorization_allowed when allowed, else unauthorized_operation_attempted.
EventKind authorization_event_kind(bool allowed);
/// The two kinds a session's authorization-audit muting drops.
bool is_authorization_audit_kind(EventKind kind);
/// The action and reason travel in their audit form ("writeinput", "grantmatched"), not as
/// wire names; clients match on these texts.
nlohmann::json authorization_payload(std::string_view actor_client_id, std::string_view session_id,
                                     SessionAction action, bool allowed, AuthorizationReason reason,
                                     const std::optional<std::string>& grant_id);
/// The same with the audit texts already made (grants.hpp's audit_text).
nlohmann::json authorization_payload(std::string_view actor_client_id, std::string_view session_id,
                                     std::string_view action, bool allowed, std::string_view reason_code,
                                     const std::optional<std::string>& grant_id);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TavrinEvent);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::EventReplayResult);
