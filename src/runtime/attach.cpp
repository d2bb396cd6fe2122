// Attach and detach: marking a session attached or detached; neither starts nor stops anything,
// and neither reopens a closed session.
#include "protocol/checkpoint.hpp"
#include "protocol/events.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

std::string_view status_variant_name(protocol::RecoveryStatus s) {
    using S = protocol::RecoveryStatus;
    switch (s) {
        case S::NativeAttachAvailable:
            return "NativeAttachAvailable";
        case S::ProcessAlivePtyUnavailable:
            return "ProcessAlivePtyUnavailable";
        case S::ProcessExited:
            return "ProcessExited";
        case S::ProcessIdentityReused:
            return "ProcessIdentityReused";
        case S::ProcessMissing:
            return "ProcessMissing";
        case S::EventReplayOnly:
            return "EventReplayOnly";
        case S::RestartRequired:
            return "RestartRequired";
        case S::CorruptRecord:
            return "CorruptRecord";
        case S::UnsupportedRecordVersion:
            return "UnsupportedRecordVersion";
    }
    return {};
}

// Closed is final: neither attach nor detach takes a session out of it. A failed session is
// failed by how its last run ended, which the next change of state replaces.
std::optional<RuntimeError> refusal_in(const protocol::SessionV1& view, protocol::SessionState to) {
    if (view.state != protocol::SessionState::Closed) return std::nullopt;
    return RuntimeError::invalid_transition(std::string(json::enum_name(view.state)) + " -> " +
                                            std::string(json::enum_name(to)));
}

}  // namespace

RuntimeResult<std::vector<protocol::TavrinEvent>> InProcessRuntime::attach(
    const protocol::AttachSessionRequest& request) {
    if (auto ok = require_client(request.client_id); !ok) return unexpected(std::move(ok).error());
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::Attach); !ok)
        return unexpected(std::move(ok).error());
    if (auto slot = state_->find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        if (auto refused = refusal_in(slot->record.view, protocol::SessionState::Attached))
            return unexpected(std::move(*refused));
    }

    bool live = false;
    bool pipe_session = false;
    {
        auto runtimes = state_->session_runtimes.lock();
        auto it = runtimes->find(request.session_id);
        live = it != runtimes->end() && it->second.has_terminal();
    }
    if (auto slot = state_->find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        pipe_session = slot->record.terminal.mode == protocol::TerminalMode::Pipe;
    }
    if (!live) {
        auto verdict = session_recovery_info(request.session_id);
        if (!verdict) return unexpected(std::move(verdict).error());
        // A terminal session has one again once a run starts in it (or its worker is taken up
        // after a restart); a pipe session never has one.
        RuntimeError unavailable = RuntimeError::pty_unavailable(
            "native PTY attach unavailable (recovery_status=" +
            std::string(status_variant_name(verdict->recovery_status)) +
            ", resume_mode=" + std::string(protocol::capitalised_name(verdict->resume_mode)) +
            "); use events/replay or session/recover. " + verdict->message.value_or(""));
        unavailable.not_retryable = pipe_session;
        return unexpected(std::move(unavailable));
    }

    const std::uint64_t since = request.since.value_or(0);
    auto events = replay_events(request.session_id, since);
    if (!events) return events;

    if (auto slot = state_->find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        // Closed meanwhile: the events are still the caller's, the session stays closed.
        if (slot->record.view.state != protocol::SessionState::Closed) {
            slot->record.view.state = protocol::SessionState::Attached;
            push_event(slot->record, protocol::EventKind::SessionAttached, std::nullopt,
                       protocol::session_attached_payload(since));
        }
    }
    if (auto ok = persist_session_snapshot(request.session_id); !ok) return unexpected(std::move(ok).error());
    return events;
}

RuntimeResult<void> InProcessRuntime::detach(const protocol::DetachSessionRequest& request) {
    if (auto ok = require_client(request.client_id); !ok) return ok;
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::Attach); !ok) return ok;

    std::string owner;
    std::string correlation_id;
    std::string lane_id;
    std::optional<std::string> execution_id;
    {
        auto slot = state_->find_session(request.session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(request.session_id));
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        if (auto refused = refusal_in(s.view, protocol::SessionState::Detached)) return unexpected(std::move(*refused));
        s.view.state = protocol::SessionState::Detached;
        push_event(s, protocol::EventKind::SessionDetached, std::nullopt, protocol::empty_payload());
        owner = s.view.client_id;
        correlation_id = s.correlation_id;
        lane_id = s.view.lane_id;
        auto runtimes = state_->session_runtimes.lock();
        if (auto it = runtimes->find(request.session_id); it != runtimes->end())
            execution_id = it->second.active_execution_id;
    }

    // Best effort: a detach does not fail because no checkpoint could be taken.
    (void)checkpoint_internal(owner, correlation_id, request.session_id, execution_id, lane_id);
    return persist_session_snapshot(request.session_id);
}

}  // namespace tavrin::runtime
