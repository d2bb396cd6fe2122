// Checkpoints of a session and the verdicts of start-up recovery.
//
// Every record here travels as a value in results (members in byte order); a checkpoint is
// also the `checkpoint` member of its pretty integrity-envelope file (declaration order).
// Absent optional members are left out in every form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/process_identity.hpp"

namespace tavrin::protocol {

/// The terminal of a session as a checkpoint keeps it.
struct TerminalCheckpoint {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    TerminalMode mode = TerminalMode::Auto;

    bool operator==(const TerminalCheckpoint&) const = default;

    static constexpr std::string_view json_name = "TerminalCheckpoint";
    template <class = void>
    static const auto& json_fields() {
        using T = TerminalCheckpoint;
        static const auto f =
            json::fields(json::field("cols", &T::cols), json::field("rows", &T::rows), json::field("mode", &T::mode));
        return f;
    }
};

inline constexpr std::uint32_t kCheckpointSchemaVersion = 1;
inline constexpr std::string_view kCheckpointSummary = "execution checkpoint";

/// Where an execution of a session stood. `client_id` binds the checkpoint: only that
/// client may resume from it.
struct TavrinCheckpoint {
    std::uint32_t schema_version = kCheckpointSchemaVersion;
    std::string checkpoint_id;  // "chk_" + uuid v4
    std::string client_id;
    std::string correlation_id;
    std::string session_id;
    std::optional<std::string> execution_id;
    std::string lane_id;
    std::string workspace_fingerprint;
    std::optional<ProcessIdentity> process_identity;
    std::optional<TerminalCheckpoint> terminal_state;
    std::uint64_t last_event_cursor = 0;
    std::optional<std::string> continuation_summary;
    ResumeMode resume_mode = ResumeMode::RestartRequired;
    platform::Timestamp created_at;

    bool operator==(const TavrinCheckpoint&) const = default;

    static constexpr std::string_view json_name = "TavrinCheckpoint";
    template <class = void>
    static const auto& json_fields() {
        using T = TavrinCheckpoint;
        static const auto f = json::fields(
            json::field("schema_version", &T::schema_version), json::field("checkpoint_id", &T::checkpoint_id),
            json::field("client_id", &T::client_id), json::field("correlation_id", &T::correlation_id),
            json::field("session_id", &T::session_id), json::field("execution_id", &T::execution_id),
            json::field("lane_id", &T::lane_id), json::field("workspace_fingerprint", &T::workspace_fingerprint),
            json::field("process_identity", &T::process_identity), json::field("terminal_state", &T::terminal_state),
            json::field("last_event_cursor", &T::last_event_cursor),
            json::field("continuation_summary", &T::continuation_summary), json::field("resume_mode", &T::resume_mode),
            json::field("created_at", &T::created_at));
        return f;
    }
};

/// "chk_" followed by a fresh random UUID.
std::string new_checkpoint_id();

/// How a new checkpoint says the session can be resumed: the live mode (native attach or
/// process reattach, the runtime's choice) when the recorded process was verified running,
/// else event replay when there are events, else a restart.
ResumeMode checkpoint_resume_mode(std::optional<ResumeMode> live_mode, std::uint64_t last_event_cursor);

inline constexpr std::string_view kResumeMessage =
    "Event replay available; native PTY reattach is not claimed after restart";

/// The answer of `checkpoint/resume`; written only.
struct CheckpointResumeResult {
    std::string checkpoint_id;
    std::string session_id;
    ResumeMode resume_mode = ResumeMode::EventReplayOnly;
    std::uint64_t event_cursor = 0;
    std::optional<std::string> message;

    bool operator==(const CheckpointResumeResult&) const = default;

    static constexpr std::string_view json_name = "CheckpointResumeResult";
    template <class = void>
    static const auto& json_fields() {
        using T = CheckpointResumeResult;
        static const auto f =
            json::fields(json::field("checkpoint_id", &T::checkpoint_id), json::field("session_id", &T::session_id),
                         json::field("resume_mode", &T::resume_mode), json::field("event_cursor", &T::event_cursor),
                         json::field("message", &T::message));
        return f;
    }
};

/// The answer to resuming from `checkpoint`: native attach is claimed only while the
/// runtime holds a live worker link for the session.
CheckpointResumeResult resume_result(const TavrinCheckpoint& checkpoint, bool live_worker_link);

/// The recovery verdict of one session. The status member is `recovery_status`.
struct SessionRecoveryInfo {
    std::string session_id;
    RecoveryStatus recovery_status = RecoveryStatus::RestartRequired;
    ResumeMode resume_mode = ResumeMode::RestartRequired;
    std::optional<ProcessIdentity> process_identity;
    std::uint64_t last_event_cursor = 0;
    std::optional<std::string> message;

    bool operator==(const SessionRecoveryInfo&) const = default;

    static constexpr std::string_view json_name = "SessionRecoveryInfo";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionRecoveryInfo;
        static const auto f = json::fields(
            json::field("session_id", &T::session_id), json::field("recovery_status", &T::recovery_status),
            json::field("resume_mode", &T::resume_mode), json::field("process_identity", &T::process_identity),
            json::field("last_event_cursor", &T::last_event_cursor), json::field("message", &T::message));
        return f;
    }
};

/// The outcome of start-up recovery; written only. `runtime/recovery_summary` answers null
/// before recovery has run.
struct RecoverySummary {
    std::string daemon_id;
    std::uint64_t scanned = 0;
    std::uint64_t recovered = 0;
    std::uint64_t limited = 0;
    std::uint64_t unrecoverable = 0;
    std::uint64_t quarantined = 0;
    std::vector<SessionRecoveryInfo> sessions;

    bool operator==(const RecoverySummary&) const = default;

    static constexpr std::string_view json_name = "RecoverySummary";
    template <class = void>
    static const auto& json_fields() {
        using T = RecoverySummary;
        static const auto f =
            json::fields(json::field("daemon_id", &T::daemon_id), json::field("scanned", &T::scanned),
                         json::field("recovered", &T::recovered), json::field("limited", &T::limited),
                         json::field("unrecoverable", &T::unrecoverable), json::field("quarantined", &T::quarantined),
                         json::field("sessions", &T::sessions));
        return f;
    }
};

/// The resume mode a recovery status implies when a verdict is re-marked.
ResumeMode resume_mode_for_status(RecoveryStatus status);

/// Whether a verdict of an open session counts as limited (the process is gone or
/// unreachable but its events remain) rather than unrecoverable.
bool is_limited_recovery(RecoveryStatus status);

// The messages start-up recovery writes into its verdicts.
inline constexpr std::string_view kRecoveryReplayOnlyMessage = "no process identity; event history available";
inline constexpr std::string_view kRecoveryRestartMessage = "no process identity and no events";
inline constexpr std::string_view kRecoveryPtyLostMessage =
    "process still alive but PTY master was lost with the previous daemon; native attach is not available";
inline constexpr std::string_view kRecoveryExitedMessage = "process exited; event replay available";
inline constexpr std::string_view kRecoveryMissingMessage = "process missing and no events";
inline constexpr std::string_view kRecoveryClosedMessage = "session already closed; event replay only";
/// "PID reused; refusing ownership ({detail})".
std::string recovery_pid_reused_message(std::string_view detail);
/// "executable mismatch; refusing ownership ({detail})".
std::string recovery_executable_mismatch_message(std::string_view detail);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TerminalCheckpoint);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TavrinCheckpoint);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::CheckpointResumeResult);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::SessionRecoveryInfo);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::RecoverySummary);
