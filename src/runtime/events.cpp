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
    std::vector<std::string> texts;
    std::uint64_t kept_from = 0;
    bool journaled = false;
    {
        std::lock_guard lk(slot->mu);
        const SessionLog& log = slot->record.log;
        const KeptEvents& kept = log.kept();
        texts.reserve(kept.size() - kept.after(after));
        for (std::size_t i = kept.after(after); i < kept.size(); ++i) texts.emplace_back(kept.text(i));
        kept_from = log.kept_from();
        journaled = journal_backed(slot->record, state_->store);
    }
    // Decoded without the session's lock. The memory keeps the newest events only; what came
    // before them is read from the journal.
    std::vector<TavrinEvent> events;
    if (journaled && after + 1 < kept_from) {
        auto older = state_->store.read_journal(session_id, after, kept_from);
        if (!older) return unexpected(RuntimeError::from_durable(older.error()));
        events = std::move(older).value();
    }
    events.reserve(events.size() + texts.size());
    for (const std::string& text : texts)
        if (auto event = protocol::read_event_text(text)) events.push_back(std::move(event).value());
    return events;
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

    /// Adds the event, or closes the page as truncated (false) when it does not fit. `text` is
    /// copied unless `owned` holds it already.
    bool offer(std::uint64_t sequence, std::string_view text, std::shared_ptr<const std::string> owned = nullptr) {
        if (allowed_ == 0) return close();
        total_ += text.size();
        if (total_ > budget_ && !page_.items.empty()) return close();
        if (!owned) owned = std::make_shared<const std::string>(text);
        page_.items.push_back({sequence, std::move(owned)});
        page_.next_since = sequence;
        --allowed_;
        return true;
    }
    /// Something after the cursor is no longer there to be given.
    void mark_gone() { page_.truncated = true; }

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

// Whether events after `cursor` that the memory no longer keeps are to be read from the journal.
bool older_in_journal(const SessionRecord& session, const RuntimeStore& store, std::uint64_t cursor) {
    return journal_backed(session, store) && cursor + 1 < session.log.kept_from();
}

// The rest of the page from the in-memory log, with the session's lock held. A session without
// a journal answers truncated once its memory let go of events after the cursor.
void fill_from_log(SessionRecord& session, std::uint64_t cursor, PageFill& fill, std::vector<TavrinEvent>* events) {
    const SessionLog& log = session.log;
    if (cursor + 1 < log.kept_from()) fill.mark_gone();
    const KeptEvents& kept = log.kept();
    for (std::size_t i = kept.after(cursor); i < kept.size(); ++i) {
        if (!fill.offer(kept.sequence(i), kept.text(i))) break;
        if (events) {
            if (auto event = log.event_at(i)) events->push_back(std::move(*event));
        }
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
        if (!older_in_journal(slot->record, state_->store, after)) {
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
        std::uint64_t kept_from = 0;
        {
            std::lock_guard lk(slot->mu);
            SessionRecord& session = slot->record;
            kept_from = session.log.kept_from();
            // The memory keeps the newest events only; what came before them is in the journal.
            if (!older_in_journal(session, state_->store, cursor)) {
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
            read = state_->store.visit_journal(session_id, cursor, kept_from, [&](TavrinEvent&& event) {
                auto text = text_of(event);
                if (!fill.offer(event.sequence, *text, text)) return false;
                events->push_back(std::move(event));
                return true;
            });
        } else {
            // A line in the writer's exact form is the event's text as it stands.
            auto take = [&](durable::JournalEntry& entry) {
                if (!entry.event) return fill.offer(entry.sequence, entry.text);
                auto text = text_of(*entry.event);
                return fill.offer(entry.sequence, *text, text);
            };
            read = state_->store.visit_journal_entries(session_id, cursor, kept_from, take);
        }
        if (!read) return unexpected(RuntimeError::from_durable(read.error()));
        if (page.truncated) return page;
        // The memory may have let go of more events meanwhile: the next round sees to those.
        cursor = kept_from - 1;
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
    SessionLog& log = session.log;
    if (log.kept().empty() && log.last_shown() == 0 && log.last_numbered() == 0) {
        // A session that knows none of its events: numbering continues after its journal, whose
        // events replay reads from there.
        auto loaded = state_->store.load_events(session_id, 0);
        if (!loaded) return unexpected(RuntimeError::from_durable(loaded.error()));
        std::uint64_t last = 0;
        for (const auto& e : *loaded) last = std::max(last, e.sequence);
        log.resume_from_journal(last);
        session.view.event_cursor = last;
    }
    session.view.resume_mode = verdict->resume_mode;
    session.view.recovery_status = verdict->recovery_status;
    return verdict;
}

}  // namespace tavrin::runtime
