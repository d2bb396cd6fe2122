// The runtime's event operations (each a step of the session's log, session_log.hpp), replay
// and recovery verdicts.
#include "protocol/events.hpp"

#include <algorithm>

#include "protocol/checkpoint.hpp"
#include "protocol/grants.hpp"
#include "runtime/durable/journal_index.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

using protocol::EventKind;
using protocol::TavrinEvent;

RuntimeResult<void> InProcessRuntime::push_event_checked(SessionRecord& session, EventKind kind,
                                                         std::optional<std::string> execution_id,
                                                         nlohmann::json payload) {
    if (session.worker_backed && protocol::is_authorization_audit_kind(kind)) return {};
    const auto owner = session.log_owner(state_->store);
    std::vector<TavrinEvent> one;
    one.push_back(session.log.number(owner, kind, std::move(execution_id), std::move(payload)));
    return session.log.publish(owner, std::move(one));
}

void InProcessRuntime::hold_event(SessionRecord& session, EventKind kind, std::optional<std::string> execution_id,
                                  nlohmann::json payload) {
    if (session.worker_backed && protocol::is_authorization_audit_kind(kind)) return;
    session.log.hold(
        session.log.number(session.log_owner(state_->store), kind, std::move(execution_id), std::move(payload)));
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
    std::shared_ptr<SessionLog::Publication> pending;
    {
        std::lock_guard lk(slot->mu);
        const auto owner = slot->record.log_owner(state_->store);
        std::vector<TavrinEvent> events;
        events.reserve(chunks.size());
        for (const auto& chunk : chunks) {
            const std::string_view stream = chunk.kind == EventKind::Stderr ? "stderr" : "stdout";
            events.push_back(slot->record.log.number(owner, chunk.kind, execution_id,
                                                     protocol::stream_chunk_payload(stream, chunk.text)));
        }
        pending = slot->record.log.begin_publish(owner, std::move(events));
    }
    // Synced without the session's lock: replays of the session go on meanwhile.
    return slot->record.log.finish_publish(slot->mu, *pending).has_value();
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
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
    std::vector<TavrinEvent> kept;
    std::uint64_t first_kept = 0;
    bool journaled = false;
    {
        std::lock_guard lk(slot->mu);
        const auto& events = slot->record.log.shown();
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

namespace {

// Fills one page: at most the limit's count, then while the running total of the texts' lengths
// stays within the budget, the first event always going in.
class PageFill {
public:
    PageFill(EventPage& page, std::uint64_t after, const EventPageBounds& bounds)
        : page_(page), allowed_(bounds.limit.value_or(UINT64_MAX)), budget_(bounds.byte_budget) {
        page_.next_since = after;
    }

    /// Adds the event, or closes the page as truncated (false) when it does not fit.
    bool offer(std::uint64_t sequence, std::shared_ptr<const std::string> text) {
        if (allowed_ == 0) return close();
        total_ += text->size();
        if (total_ > budget_ && !page_.items.empty()) return close();
        page_.items.push_back({sequence, std::move(text)});
        page_.next_since = sequence;
        --allowed_;
        return true;
    }

private:
    bool close() {
        page_.truncated = true;
        return false;
    }

    EventPage& page_;
    std::uint64_t allowed_;
    std::size_t budget_;
    std::size_t total_ = 0;
};

// Whether events after `cursor` that the memory no longer holds are in the journal.
bool older_in_journal(const SessionRecord& session, std::uint64_t cursor) {
    const auto& log = session.log.shown();
    if (session.persistence != protocol::Persistence::Persistent || log.empty()) return false;
    const std::uint64_t first_kept = log.front().sequence;
    return first_kept > 0 && first_kept - 1 > cursor;
}

// The rest of the page from the in-memory log, with the session's lock held.
void fill_from_log(SessionRecord& session, std::uint64_t cursor, PageFill& fill, std::vector<TavrinEvent>* events) {
    const auto& log = session.log.shown();
    auto first =
        std::partition_point(log.begin(), log.end(), [cursor](const TavrinEvent& e) { return e.sequence <= cursor; });
    for (auto it = first; it != log.end(); ++it) {
        if (!fill.offer(it->sequence, session.log.text_at(static_cast<std::size_t>(it - log.begin())))) break;
        if (events) events->push_back(*it);
    }
}

}  // namespace

RuntimeResult<InProcessRuntime::AuthorizedPage> InProcessRuntime::read_events_page(const std::string& client_id,
                                                                                   const std::string& session_id,
                                                                                   std::uint64_t after,
                                                                                   const EventPageBounds& bounds) {
    if (auto ok = require_client(client_id); !ok) return unexpected(std::move(ok).error());
    AuthorizedPage out;
    auto slot = state_->find_session(session_id);
    if (!slot) {
        out.decision = std::make_shared<const protocol::AuthorizationDecision>(
            protocol::AuthorizationDecision::session_not_found());
        return out;
    }
    {
        std::lock_guard lk(slot->mu);
        out.decision = std::make_shared<const protocol::AuthorizationDecision>(
            authorize_loaded_session(client_id, slot->record, protocol::SessionAction::ReadEvents));
        if (!out.decision->allowed) return out;
        if (!older_in_journal(slot->record, after)) {
            PageFill fill(out.page, after, bounds);
            fill_from_log(slot->record, after, fill, nullptr);
            return out;
        }
    }
    auto page = replay_page(session_id, after, bounds);
    if (!page) return unexpected(std::move(page).error());
    out.page = std::move(page).value();
    return out;
}

RuntimeResult<EventPage> InProcessRuntime::replay_page(const std::string& session_id, std::uint64_t after,
                                                       const EventPageBounds& bounds,
                                                       std::vector<TavrinEvent>* events) {
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
    EventPage page;
    PageFill fill(page, after, bounds);
    std::uint64_t cursor = after;
    for (;;) {
        std::uint64_t first_kept = 0;
        {
            std::lock_guard lk(slot->mu);
            SessionRecord& session = slot->record;
            const auto& log = session.log.shown();
            if (!log.empty()) first_kept = log.front().sequence;
            // The memory keeps the newest events only; what came before them is in the journal.
            if (!older_in_journal(session, cursor)) {
                fill_from_log(session, cursor, fill, events);
                return page;
            }
        }
        // Each text is written into one buffer that has grown to the size of these events, and
        // kept as one exact copy: not grown from nothing for every event of a page.
        std::string scratch;
        auto text_of = [&](const TavrinEvent& event) {
            scratch.clear();
            protocol::append_event_text(scratch, event);
            return std::make_shared<const std::string>(scratch);
        };
        durable::DurableResult<void> read;
        if (events) {
            read = state_->store.visit_journal(session_id, cursor, first_kept, [&](TavrinEvent&& event) {
                if (!fill.offer(event.sequence, text_of(event))) return false;
                events->push_back(std::move(event));
                return true;
            });
        } else {
            // A line in the writer's exact form is the event's text as it stands.
            auto take = [&](durable::JournalEntry& entry) {
                return fill.offer(entry.sequence, entry.event ? text_of(*entry.event)
                                                              : std::make_shared<const std::string>(entry.text));
            };
            read = state_->store.visit_journal_entries(session_id, cursor, first_kept, take);
        }
        if (!read) return unexpected(RuntimeError::from_durable(read.error()));
        if (page.truncated) return page;
        // The memory may have let go of more events meanwhile: the next round sees to those.
        cursor = first_kept - 1;
    }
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
    if (session.log.shown().empty()) {
        auto loaded = state_->store.load_events(session_id, 0);
        if (!loaded) return unexpected(RuntimeError::from_durable(loaded.error()));
        std::uint64_t last = 0;
        for (const auto& e : *loaded) last = std::max(last, e.sequence);
        session.log.replace_shown(std::move(loaded).value());
        // Numbering continues after the journal, never below a number already handed out.
        session.log.resume_numbering_at(last);
        session.view.event_cursor = last;
    }
    session.view.resume_mode = verdict->resume_mode;
    session.view.recovery_status = verdict->recovery_status;
    return verdict;
}

}  // namespace tavrin::runtime
