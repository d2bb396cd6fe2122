// The per-session numbered event log, its journal, replay and recovery verdicts.
#include <algorithm>

#include "platform/utf8.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

using protocol::EventKind;
using protocol::TavrinEvent;

protocol::TavrinEvent InProcessRuntime::number_event(SessionRecord& session, EventKind kind,
                                                    std::optional<std::string> execution_id, nlohmann::json payload) {
    TavrinEvent event;
    event.event_id = protocol::new_event_id();
    event.sequence = ++session.next_sequence;
    event.timestamp = platform::now_utc();
    event.client_id = session.view.client_id;
    event.correlation_id = session.correlation_id;
    event.session_id = session.view.session_id;
    event.execution_id = std::move(execution_id);
    event.lane_id = session.view.lane_id;
    event.kind = kind;
    event.payload = std::move(payload);
    return event;
}

RuntimeResult<void> InProcessRuntime::publish_events(SessionRecord& session, std::vector<TavrinEvent> events) {
    if (!session.held.empty()) {
        // Numbered before these, so journaled before them; they share their fate.
        events.insert(events.begin(), std::make_move_iterator(session.held.begin()),
                      std::make_move_iterator(session.held.end()));
        session.held.clear();
    }
    if (events.empty()) return {};
    if (session.persistence == protocol::Persistence::Persistent) {
        // Nobody may see an event before the sync covering its journal line has returned. An
        // event the journal could not take is never shown; its number is not handed out again.
        if (auto journaled = state_->store.append_events(session.view.session_id, events); !journaled)
            return unexpected(RuntimeError::from_durable(journaled.error()));
    }
    for (auto& event : events) {
        session.view.event_cursor = event.sequence;
        session.events.push_back(std::move(event));
    }
    while (session.events.size() > protocol::kEventLogCapacity) session.events.pop_front();
    return {};
}

RuntimeResult<void> InProcessRuntime::push_event_checked(SessionRecord& session, EventKind kind,
                                                         std::optional<std::string> execution_id,
                                                         nlohmann::json payload) {
    if (session.worker_backed && protocol::is_authorization_audit_kind(kind)) return {};
    std::vector<TavrinEvent> one;
    one.push_back(number_event(session, kind, std::move(execution_id), std::move(payload)));
    return publish_events(session, std::move(one));
}

void InProcessRuntime::hold_event(SessionRecord& session, EventKind kind, std::optional<std::string> execution_id,
                                  nlohmann::json payload) {
    if (session.worker_backed && protocol::is_authorization_audit_kind(kind)) return;
    session.held.push_back(number_event(session, kind, std::move(execution_id), std::move(payload)));
}

bool InProcessRuntime::push_event(SessionRecord& session, EventKind kind, std::optional<std::string> execution_id,
                                  nlohmann::json payload) {
    return push_event_checked(session, kind, std::move(execution_id), std::move(payload)).has_value();
}

bool InProcessRuntime::emit_streams(const std::string& session_id, const std::optional<std::string>& execution_id,
                                    std::span<const StreamChunk> chunks) {
    if (chunks.empty()) return true;
    auto slot = state_->find_session(session_id);
    if (!slot) return true;
    std::lock_guard lk(slot->mu);
    std::vector<TavrinEvent> events;
    events.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        const std::string_view stream = chunk.kind == EventKind::Stderr ? "stderr" : "stdout";
        events.push_back(number_event(slot->record, chunk.kind, execution_id,
                                      protocol::stream_chunk_payload(stream, chunk.text)));
    }
    return publish_events(slot->record, std::move(events)).has_value();
}

void InProcessRuntime::emit_stream(const std::string& session_id, const std::optional<std::string>& execution_id,
                                   EventKind kind, std::string_view text) {
    const StreamChunk chunk{kind, std::string(text)};
    (void)emit_streams(session_id, execution_id, std::span<const StreamChunk>(&chunk, 1));
}

RuntimeResult<protocol::SessionV1> InProcessRuntime::get_session_unchecked(const std::string& session_id) const {
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
    std::lock_guard lk(slot->mu);
    return slot->record.view;
}

RuntimeResult<std::vector<TavrinEvent>> InProcessRuntime::replay_events(const std::string& session_id,
                                                                       std::uint64_t after) {
    pump_pty_output(session_id);
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
    std::vector<TavrinEvent> kept;
    std::uint64_t first_kept = 0;
    bool journaled = false;
    {
        std::lock_guard lk(slot->mu);
        const auto& events = slot->record.events;
        // Sequences only grow along the log.
        auto first = std::partition_point(events.begin(), events.end(),
                                          [after](const TavrinEvent& e) { return e.sequence <= after; });
        kept.assign(first, events.end());
        if (!events.empty()) first_kept = events.front().sequence;
        journaled = slot->record.persistence == protocol::Persistence::Persistent;
    }
    // The memory keeps the newest events only; what came before them is read from the journal.
    if (!journaled || first_kept <= after + 1) return kept;
    auto older = state_->store.read_journal(session_id, after, first_kept);
    if (!older) return unexpected(RuntimeError::from_durable(older.error()));
    older->insert(older->end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return std::move(older).value();
}

RuntimeResult<protocol::SessionRecoveryInfo> InProcessRuntime::session_recovery_info(
    const std::string& session_id) const {
    {
        auto recovery = state_->recovery.lock();
        if (auto it = recovery->find(session_id); it != recovery->end()) return it->second;
    }
    auto view = get_session_unchecked(session_id);
    if (!view) return unexpected(std::move(view).error());

    bool live_attachment = false;
    std::optional<protocol::ProcessIdentity> identity;
    {
        auto runtimes = state_->session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            live_attachment = it->second.has_terminal();
            identity = it->second.process_identity;
        }
    }

    protocol::SessionRecoveryInfo info;
    info.session_id = session_id;
    info.process_identity = identity;
    info.last_event_cursor = view->event_cursor;
    if (identity && verify_process_identity(*identity)) {
        info.resume_mode = live_attachment ? protocol::ResumeMode::NativeAttach : protocol::ResumeMode::ProcessReattach;
        info.recovery_status = live_attachment ? protocol::RecoveryStatus::NativeAttachAvailable
                                               : protocol::RecoveryStatus::ProcessAlivePtyUnavailable;
    } else if (view->event_cursor > 0) {
        info.resume_mode = protocol::ResumeMode::EventReplayOnly;
        info.recovery_status = protocol::RecoveryStatus::EventReplayOnly;
    } else {
        info.resume_mode = protocol::ResumeMode::RestartRequired;
        info.recovery_status = protocol::RecoveryStatus::RestartRequired;
    }
    return info;
}

RuntimeResult<protocol::SessionRecoveryInfo> InProcessRuntime::recover_session(const std::string& session_id) {
    auto verdict = session_recovery_info(session_id);
    if (!verdict) return verdict;

    auto slot = state_->find_session(session_id);
    if (!slot) return verdict;
    std::lock_guard lk(slot->mu);
    SessionRecord& session = slot->record;
    if (session.events.empty()) {
        auto loaded = state_->store.load_events(session_id, 0);
        if (!loaded) return unexpected(RuntimeError::from_durable(loaded.error()));
        std::uint64_t last = 0;
        for (const auto& e : *loaded) last = std::max(last, e.sequence);
        session.events.assign(std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
        // Numbering continues after the journal, never below a number already handed out.
        session.next_sequence = std::max(session.next_sequence, last);
        session.view.event_cursor = last;
    }
    session.view.resume_mode = verdict->resume_mode;
    session.view.recovery_status = verdict->recovery_status;
    return verdict;
}

void InProcessRuntime::pump_pty_output(const std::string& session_id) {
    std::string pending;
    std::optional<std::string> execution_id;
    {
        auto runtimes = state_->session_runtimes.lock();
        auto it = runtimes->find(session_id);
        if (it == runtimes->end() || !it->second.pty || !it->second.output) return;
        execution_id = it->second.active_execution_id;
        std::lock_guard out(it->second.output->mu);
        pending.swap(it->second.output->bytes);
    }
    if (pending.empty()) return;

    auto slot = state_->find_session(session_id);
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    const std::size_t chunk = state_->output_chunk_bytes;
    std::vector<TavrinEvent> events;
    for (std::size_t at = 0; at < pending.size(); at += chunk) {
        const std::string_view raw = std::string_view(pending).substr(at, chunk);
        std::string text = durable::redact_terminal_output(platform::from_utf8_lossy(raw));
        events.push_back(number_event(slot->record, EventKind::TerminalOutput, execution_id,
                                      protocol::terminal_output_payload(raw, std::move(text), false)));
    }
    if (publish_events(slot->record, std::move(events))) return;
    // The journal could not take it: the output waits for the next pump, ahead of what came since.
    auto runtimes = state_->session_runtimes.lock();
    auto it = runtimes->find(session_id);
    if (it == runtimes->end() || !it->second.output) return;
    std::lock_guard out(it->second.output->mu);
    it->second.output->bytes.insert(0, pending);
}

}  // namespace tavrin::runtime
