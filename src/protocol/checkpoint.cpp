/*
 * Decides how a session can be resumed from what is known of its process and events, and builds
 * the ids, answers and messages that go with it. The mode is settled in two steps:
 * checkpoint_resume_mode picks it for a new checkpoint, and resume_result checks it again on
 * resuming, when the worker link may be gone. Recovery verdicts take a separate path, from status
 * to mode.
 */
#include "protocol/checkpoint.hpp"

#include "platform/ids.hpp"

namespace tavrin::protocol {

std::string new_checkpoint_id() { return platform::new_id("chk_"); }

ResumeMode checkpoint_resume_mode(std::optional<ResumeMode> live_mode, std::uint64_t last_event_cursor) {
    // A live mode wins even at cursor 0. Without one, cursor 7 gives EventReplayOnly and cursor 0,
    // with nothing to replay, RestartRequired.
    if (live_mode) return *live_mode;
    return last_event_cursor > 0 ? ResumeMode::EventReplayOnly : ResumeMode::RestartRequired;
}

CheckpointResumeResult resume_result(const TavrinCheckpoint& checkpoint, bool live_worker_link) {
    CheckpointResumeResult r;
    r.checkpoint_id = checkpoint.checkpoint_id;
    r.session_id = checkpoint.session_id;
    r.resume_mode = checkpoint.resume_mode;
    // Lowers native attach in the answer only; the checkpoint keeps its mode. A live link never
    // raises a weaker mode.
    if (!live_worker_link && r.resume_mode == ResumeMode::NativeAttach) r.resume_mode = ResumeMode::EventReplayOnly;
    r.event_cursor = checkpoint.last_event_cursor;
    r.message = std::string(kResumeMessage);
    return r;
}

ResumeMode resume_mode_for_status(RecoveryStatus status) {
    switch (status) {
        case RecoveryStatus::NativeAttachAvailable:
            return ResumeMode::NativeAttach;
        case RecoveryStatus::ProcessAlivePtyUnavailable:
            return ResumeMode::ProcessReattach;
        case RecoveryStatus::ProcessExited:
        case RecoveryStatus::EventReplayOnly:
            return ResumeMode::EventReplayOnly;
        case RecoveryStatus::RestartRequired:
            return ResumeMode::RestartRequired;
        case RecoveryStatus::ProcessIdentityReused:
        case RecoveryStatus::ProcessMissing:
        case RecoveryStatus::CorruptRecord:
        case RecoveryStatus::UnsupportedRecordVersion:
            return ResumeMode::NotResumable;
    }
    // Reached only by a value outside the listed statuses, which then gets the most cautious
    // answer.
    return ResumeMode::NotResumable;
}

// False does not by itself mean unrecoverable: NativeAttachAvailable also gives false, being
// better than limited.
bool is_limited_recovery(RecoveryStatus status) {
    return status == RecoveryStatus::ProcessAlivePtyUnavailable || status == RecoveryStatus::ProcessExited ||
           status == RecoveryStatus::EventReplayOnly;
}

std::string recovery_pid_reused_message(std::string_view detail) {
    return "PID reused; refusing ownership (" + std::string(detail) + ")";
}

std::string recovery_executable_mismatch_message(std::string_view detail) {
    return "executable mismatch; refusing ownership (" + std::string(detail) + ")";
}

}  // namespace tavrin::protocol
