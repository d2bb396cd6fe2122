/*
 * Moves numbered events from a session's publish calls to its kept replay texts, by way of a queue
 * of batches that empties strictly from the front. `begin_publish` fills the queue and
 * `show_synced` drains it, so a finished batch waits behind an unfinished earlier one. Whichever
 * caller drains first may show batches begun by others, which is why each batch carries its own
 * outcome. `let_go_through_` moves with every removal from `kept_`, so a replay can tell which
 * sequences must come from elsewhere.
 */
#include "runtime/session_log.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/session.hpp"
#include "runtime/store_access.hpp"

namespace tavrin::runtime {

using protocol::TavrinEvent;

// Shared by the queue and the caller, so the outcome stays readable after the batch leaves the
// queue. `owner` holds references: the session view, correlation id and store must outlive the
// showing.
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
    // Incremented before use: a fresh log's first event gets 1, which leaves 0 to mean that
    // nothing was numbered or shown.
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

// Taking the larger value prevents reuse: with 12 already handed out, resuming at 9 still makes
// the next event 13.
void SessionLog::resume_numbering_at(std::uint64_t last) { last_numbered_ = std::max(last_numbered_, last); }

void SessionLog::hold(TavrinEvent event) { held_.push_back(std::move(event)); }

std::shared_ptr<SessionLog::Publication> SessionLog::begin_publish(const Owner& owner, std::vector<TavrinEvent> events,
                                                                   OnShown on_shown) {
    if (!held_.empty()) {
        // Numbered before these, so journaled before them; they share their fate.
        events.insert(events.begin(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
        // The moved-from events are still elements of the vector; left there, they would be
        // published again with the next batch.
        held_.clear();
    }
    std::shared_ptr<Publication> pending(
        new Publication{owner, std::move(events), {}, std::move(on_shown), false, std::nullopt});
    // Lines go to the journal in numbering order, under the session's lock, and are shown in
    // that order once synced.
    if (owner.journaled) owner.store.submit_events(owner.view.session_id, pending->events, pending->journal);
    // Queued under the same lock as the submit, so queue order matches journal order, which
    // `show_synced` relies on.
    unshown_.push_back(pending);
    return pending;
}

void SessionLog::keep_shown(Publication& p) {
    // A journaled batch's lines are its events' texts; any other batch's are written here.
    const auto& lines = p.journal.lines;
    const auto& ends = p.journal.line_ends;
    // The line ends can be used only if there is exactly one per event; otherwise the texts are
    // built afresh.
    const bool from_lines = p.journal.journaled && ends.size() == p.events.size();
    thread_local std::string scratch;
    std::size_t start = 0;
    for (std::size_t i = 0; i < p.events.size(); ++i) {
        const TavrinEvent& event = p.events[i];
        last_shown_ = event.sequence;
        std::string_view text;
        if (from_lines) {
            // Each end lies just past the line's terminator, hence the -1. With ends 10 and 25,
            // the texts cover bytes 0 to 8 and 10 to 23.
            text = std::string_view(lines).substr(start, ends[i] - start - 1);
            start = ends[i];
        } else if (keep_later_) {
            scratch.clear();
            protocol::append_event_text(scratch, event);
            text = scratch;
        }
        if (!keep_later_) {
            let_go_through_ = event.sequence;
            continue;
        }
        if (!kept_.push(event.sequence, text)) {
            // Without room for this one the older ones cannot stand for the newest either.
            kept_.clear();
            // This event is not kept either, so `kept_from()` becomes the sequence after it and
            // the kept range has no gap.
            let_go_through_ = event.sequence;
        }
    }
    if (kept_.size() > protocol::kEventLogCapacity) {
        const std::size_t over = kept_.size() - protocol::kEventLogCapacity;
        // Read before the drop, while the index still names the last event to go. With 3 over
        // capacity that is index 2.
        let_go_through_ = kept_.sequence(over - 1);
        kept_.drop_front(over);
    }
    // `clear` keeps the capacity, so one huge event would otherwise pin over 1 MiB in this thread
    // for good.
    if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
    last_taken_ = memory_ != nullptr ? memory_->tick() : last_taken_ + 1;
}

// Needs the session's lock. It stops at the first unfinished batch, even if later ones are done,
// so the cursor never skips ahead.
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
            keep_shown(p);
            p.owner.view.event_cursor = p.events.back().sequence;
            if (p.on_shown) p.on_shown(p.owner.view);
        } else if (p.on_shown) {
            p.on_shown(p.owner.view);
        }
        // Comes after `keep_shown`, whose text views point into these lines.
        p.owner.store.recycle_lines(p.journal);
        p.events.clear();
        p.on_shown = nullptr;
        // Last, because the queue may hold the final reference and `p` would then dangle.
        unshown_.pop_front();
    }
}

// Another thread may already have shown this batch during the wait; `show_synced` then finds it
// gone from the queue, and `failed` still tells its fate.
RuntimeResult<void> SessionLog::finish_publish(std::mutex& session_mu, Publication& publication) {
    (void)publication.owner.store.wait_events(publication.journal);
    EventMemory* memory = nullptr;
    {
        std::lock_guard lk(session_mu);
        show_synced();
        memory = memory_;
    }
    // Output is what fills memory, and it is shown here, where no session's lock is held.
    if (memory != nullptr) memory->relieve_if_over();
    if (publication.failed) return unexpected(RuntimeError::from_durable(*publication.error));
    return {};
}

RuntimeResult<void> SessionLog::publish(const Owner& owner, std::vector<TavrinEvent> events) {
    // Held events alone are enough to publish; an empty call with none held succeeds without
    // touching the journal.
    if (events.empty() && held_.empty()) return {};
    auto pending = begin_publish(owner, std::move(events));
    (void)owner.store.wait_events(pending->journal);
    show_synced();
    if (pending->failed) return unexpected(RuntimeError::from_durable(*pending->error));
    return {};
}

// A text that cannot be decoded gives nullopt; `index` must be below the kept count.
std::optional<TavrinEvent> SessionLog::event_at(std::size_t index) const {
    auto read = protocol::read_event_text(kept_.text(index));
    if (!read) return std::nullopt;
    return std::move(read).value();
}

void SessionLog::resume_from_journal(std::uint64_t last) {
    kept_.clear();
    last_shown_ = std::max(last_shown_, last);
    let_go_through_ = last_shown_;
    resume_numbering_at(last);
}

// With ten events of 100 bytes, `bytes` 300 and `keep` 800, two go: the remainder then fits, and
// 200 is returned.
std::size_t SessionLog::let_go_oldest(std::size_t bytes, std::size_t keep) {
    const std::size_t before = kept_.bytes();
    while (!kept_.empty() && before - kept_.bytes() < bytes && kept_.bytes() > keep) {
        let_go_through_ = kept_.sequence(0);
        kept_.drop_front(1);
    }
    return before - kept_.bytes();
}

void SessionLog::let_go_all(bool keep_later) {
    if (!kept_.empty()) let_go_through_ = std::max(let_go_through_, kept_.sequence(kept_.size() - 1));
    // Covers shown events that were never kept, so `kept_from()` lands just after the newest shown
    // one.
    let_go_through_ = std::max(let_go_through_, last_shown_);
    kept_.clear();
    keep_later_ = keep_later;
}

void SessionLog::record_written() {
    record_owed_ = false;
    record_written_at_ = std::chrono::steady_clock::now();
}

}  // namespace tavrin::runtime
