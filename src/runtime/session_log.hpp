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
//      its events join the in-memory log and the session's cursor moves; only then does what the
//      batch changes in the session (`OnShown`) happen.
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

    // ---- The shown events ---------------------------------------------------------------------

    /// Oldest first, at most kEventLogCapacity; older ones are only in the journal.
    const std::deque<protocol::TavrinEvent>& shown() const { return shown_; }
    /// The shown events as recovery found them in the journal.
    void replace_shown(std::vector<protocol::TavrinEvent> events);
    /// The compact text of the shown event at `index`, made the first time it is asked for and
    /// kept until the event leaves the log.
    const std::shared_ptr<const std::string>& text_at(std::size_t index);

    // ---- The session's durable record ---------------------------------------------------------

    /// The record lags behind the session: it is to be written.
    void owe_record() { record_owed_ = true; }
    bool record_owed() const { return record_owed_; }
    void record_written();
    std::chrono::steady_clock::time_point record_written_at() const { return record_written_at_; }

private:
    // Shows every queued batch whose sync is over, up to the first still under way.
    void show_synced();

    struct EventText {
        std::uint64_t sequence = 0;
        std::shared_ptr<const std::string> text;  // none until asked for
    };

    std::uint64_t last_numbered_ = 0;
    std::vector<protocol::TavrinEvent> held_;
    /// Handed to the journal in numbering order, not yet shown.
    std::deque<std::shared_ptr<Publication>> unshown_;
    std::deque<protocol::TavrinEvent> shown_;
    /// Texts of `shown_` by position, tagged with their sequence: an entry whose sequence no
    /// longer matches its event is stale.
    std::deque<EventText> texts_;
    std::chrono::steady_clock::time_point record_written_at_{};
    bool record_owed_ = false;
};

}  // namespace tavrin::runtime
