#include "runtime/session_log.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/session.hpp"
#include "runtime/store_access.hpp"

namespace tavrin::runtime {

using protocol::TavrinEvent;

struct SessionLog::Publication {
    Owner owner;
    std::vector<TavrinEvent> events;
    RuntimeStore::JournalAppend journal;
    OnShown on_shown;
    bool failed = false;  // dropped: the journal could not take them
    std::optional<durable::DurableError> error;
};

TavrinEvent SessionLog::number(const Owner& owner, protocol::EventKind kind, std::optional<std::string> execution_id,
                               nlohmann::json payload) {
    TavrinEvent event;
    event.event_id = protocol::new_event_id();
    event.sequence = ++last_numbered_;
    event.timestamp = platform::now_utc();
    event.client_id = owner.view.client_id;
    event.correlation_id = owner.correlation_id;
    event.session_id = owner.view.session_id;
    event.execution_id = std::move(execution_id);
    event.lane_id = owner.view.lane_id;
    event.kind = kind;
    event.payload = std::move(payload);
    return event;
}

void SessionLog::resume_numbering_at(std::uint64_t last) { last_numbered_ = std::max(last_numbered_, last); }

void SessionLog::hold(TavrinEvent event) { held_.push_back(std::move(event)); }

std::shared_ptr<SessionLog::Publication> SessionLog::begin_publish(const Owner& owner, std::vector<TavrinEvent> events,
                                                                   OnShown on_shown) {
    if (!held_.empty()) {
        // Numbered before these, so journaled before them; they share their fate.
        events.insert(events.begin(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
        held_.clear();
    }
    std::shared_ptr<Publication> pending(
        new Publication{owner, std::move(events), {}, std::move(on_shown), false, std::nullopt});
    // Lines go to the journal in numbering order, under the session's lock, and are shown in
    // that order once synced.
    if (owner.journaled) owner.store.submit_events(owner.view.session_id, pending->events, pending->journal);
    unshown_.push_back(pending);
    return pending;
}

void SessionLog::show_synced() {
    while (!unshown_.empty()) {
        Publication& p = *unshown_.front();
        if (!p.journal.pending.done()) return;
        const auto outcome = p.journal.pending.outcome();
        p.owner.store.index_events(p.owner.view.session_id, p.journal, outcome, p.events);
        if (outcome.error) {
            // Never shown; its numbers are not handed out again.
            p.failed = true;
            p.error = outcome.error;
        } else if (!p.events.empty()) {
            for (auto& event : p.events) {
                p.owner.view.event_cursor = event.sequence;
                shown_.push_back(std::move(event));
            }
            while (shown_.size() > protocol::kEventLogCapacity) shown_.pop_front();
            while (!texts_.empty() && texts_.front().sequence < shown_.front().sequence) texts_.pop_front();
            if (p.on_shown) p.on_shown(p.owner.view);
        } else if (p.on_shown) {
            p.on_shown(p.owner.view);
        }
        p.events.clear();
        p.on_shown = nullptr;
        unshown_.pop_front();
    }
}

RuntimeResult<void> SessionLog::finish_publish(std::mutex& session_mu, Publication& publication) {
    (void)publication.owner.store.wait_events(publication.journal);
    std::lock_guard lk(session_mu);
    show_synced();
    if (publication.failed) return unexpected(RuntimeError::from_durable(*publication.error));
    return {};
}

RuntimeResult<void> SessionLog::publish(const Owner& owner, std::vector<TavrinEvent> events) {
    if (events.empty() && held_.empty()) return {};
    auto pending = begin_publish(owner, std::move(events));
    (void)owner.store.wait_events(pending->journal);
    show_synced();
    if (pending->failed) return unexpected(RuntimeError::from_durable(*pending->error));
    return {};
}

void SessionLog::replace_shown(std::vector<TavrinEvent> events) {
    shown_.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

// Entries are tagged with their event's sequence, so a log trimmed at the front or replaced whole
// is noticed and its stale texts are let go.
const std::shared_ptr<const std::string>& SessionLog::text_at(std::size_t index) {
    while (!texts_.empty() && texts_.front().sequence < shown_.front().sequence) texts_.pop_front();
    if (!texts_.empty() && texts_.front().sequence != shown_.front().sequence) texts_.clear();
    if (index < texts_.size() && texts_[index].sequence != shown_[index].sequence) texts_.clear();
    while (texts_.size() <= index) texts_.push_back({shown_[texts_.size()].sequence, nullptr});
    auto& entry = texts_[index];
    if (!entry.text) entry.text = std::make_shared<const std::string>(protocol::event_text(shown_[index]));
    return entry.text;
}

void SessionLog::record_written() {
    record_owed_ = false;
    record_written_at_ = std::chrono::steady_clock::now();
}

}  // namespace tavrin::runtime
