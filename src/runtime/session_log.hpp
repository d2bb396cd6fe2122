// A session's numbered event log: the numbering, the events held for the next publish, the
// batches handed to the journal and not yet shown, the events shown (with their replay texts),
// and whether the session's durable record is owed to disk.
//
// Every event reaches a session through one path, in this order:
//   1. numbered: `number` hands out the next sequence, under the session's lock;
//   2. held (optional): `hold` keeps a numbered event back so that it goes to the journal with
//      the session's next batch, ahead of it, and events one step makes in a row cost one sync;
//   3. journaled and synced: `begin_publish` hands the held events and the batch to the journal
//      (a persistent session's) in one batch, in numbering order, and queues it as unshown;
//   4. shown: once the sync covering a batch has returned, and every batch before it is shown,
//      its events' texts join the kept events and the session's cursor moves; only then does
//      what the batch changes in the session (`OnShown`) happen.
// Nobody sees an event before its line is on disk, and a batch the journal refused is dropped
// whole: its numbers are never handed out again, so no number a client saw names another event.
// The same rule keeps a final state on disk before it is shown: the caller writes the record
// naming the cursor its last events will take, then publishes them.
//
// `publish` syncs with the session's lock held (requests, starts and ends of executions: what
// they change must not be overtaken). The two-phase form, `begin_publish` under the lock and
// `finish_publish` without it, lets replays of the session go on while output syncs.
//
// Every operation but `finish_publish` runs with the session's lock held.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/events.hpp"
#include "runtime/error.hpp"
#include "runtime/event_memory.hpp"

namespace tavrin::protocol {
struct SessionV1;
}

namespace tavrin::runtime {

class RuntimeStore;

class SessionLog {
public:
    /// The session the log belongs to, as publishing sees it. Made under the session's lock.
    struct Owner {
        protocol::SessionV1& view;  // stamps the events; its cursor follows the newest shown
        const std::string& correlation_id;
        const RuntimeStore& store;
        bool journaled = false;  // a persistent session's events go through its journal
    };
    /// Run under the session's lock once a batch's events are shown.
    using OnShown = std::function<void(protocol::SessionV1&)>;
    /// A batch handed to the journal; its fate is known once it is finished.
    struct Publication;

    // ---- Numbering ----------------------------------------------------------------------------

    /// The next numbered event, not yet shown; it must be held or published.
    protocol::TavrinEvent number(const Owner& owner, protocol::EventKind kind, std::optional<std::string> execution_id,
                                 nlohmann::json payload);
    /// The last sequence handed out.
    std::uint64_t last_numbered() const { return last_numbered_; }
    /// Numbering goes on after `last`, never below a number already handed out.
    void resume_numbering_at(std::uint64_t last);

    // ---- Publishing ---------------------------------------------------------------------------

    /// Keeps a numbered event for the next publish. Whoever holds one publishes before it lets
    /// the step end.
    void hold(protocol::TavrinEvent event);
    bool holds_events() const { return !held_.empty(); }
    /// Journals the held events and `events` in one batch, syncs, and shows them; the caller
    /// holds the session's lock throughout. Nothing is shown when the journal could not take them.
    RuntimeResult<void> publish(const Owner& owner, std::vector<protocol::TavrinEvent> events);
    /// The first half of `publish`: hands the held events and `events` to the journal and queues
    /// them, `on_shown` to run when they are shown.
    std::shared_ptr<Publication> begin_publish(const Owner& owner, std::vector<protocol::TavrinEvent> events,
                                               OnShown on_shown = {});
    /// The second half, without the session's lock: waits for the batch's sync, then under
    /// `session_mu` shows, in numbering order, every queued batch whose sync is over; tells the
    /// batch's fate.
    RuntimeResult<void> finish_publish(std::mutex& session_mu, Publication& publication);

    // ---- The shown events memory holds ------------------------------------------------------

    /// The budget the kept events count against; set when the session is made.
    void use_memory(EventMemory* memory) {
        memory_ = memory;
        kept_.use_memory(memory);
    }
    /// The newest shown events, oldest first: every shown event numbered at or above
    /// `kept_from()`, at most kEventLogCapacity of them. The older ones are in the journal of a
    /// journaled session and gone from any other.
    const KeptEvents& kept() const { return kept_; }
    std::uint64_t kept_from() const { return let_go_through_ + 1; }
    /// The sequence of the newest shown event.
    std::uint64_t last_shown() const { return last_shown_; }
    /// The kept event at `index`, decoded from its text.
    std::optional<protocol::TavrinEvent> event_at(std::size_t index) const;
    /// Showing goes on after `last`, every event up to it in the journal and none of them kept
    /// (a session taken up at start-up); numbering too, never below a number handed out.
    void resume_from_journal(std::uint64_t last);
    /// Lets the oldest kept events go until `bytes` are let go or what is kept fits in `keep`
    /// bytes (the newest events that fit stay); returns the bytes let go.
    std::size_t let_go_oldest(std::size_t bytes, std::size_t keep);
    /// Lets every kept event go. With `keep_later` false nothing shown later is kept either (a
    /// closed session whose journal has every event).
    void let_go_all(bool keep_later);
    /// When the log last took an event, on its memory's clock.
    std::uint64_t last_taken() const { return last_taken_; }

    // ---- The session's durable record ---------------------------------------------------------

    /// The record lags behind the session: it is to be written.
    void owe_record() { record_owed_ = true; }
    bool record_owed() const { return record_owed_; }
    void record_written();
    std::chrono::steady_clock::time_point record_written_at() const { return record_written_at_; }

private:
    // Shows every queued batch whose sync is over, up to the first still under way.
    void show_synced();

    // Keeps the texts of a batch being shown.
    void keep_shown(Publication& publication);

    std::uint64_t last_numbered_ = 0;
    std::vector<protocol::TavrinEvent> held_;
    /// Handed to the journal in numbering order, not yet shown.
    std::deque<std::shared_ptr<Publication>> unshown_;
    KeptEvents kept_;
    std::uint64_t last_shown_ = 0;
    /// Every shown event above it is kept.
    std::uint64_t let_go_through_ = 0;
    bool keep_later_ = true;
    std::uint64_t last_taken_ = 0;
    EventMemory* memory_ = nullptr;
    std::chrono::steady_clock::time_point record_written_at_{};
    bool record_owed_ = false;
};

}  // namespace tavrin::runtime
