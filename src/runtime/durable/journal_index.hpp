// JournalIndex: where in a session's journal the events after a given sequence begin.
//
// Replay pages through long journals; reading each one from the start would cost the whole
// journal per page. For every journal it has seen, the index keeps sparse points (a byte offset
// at a line start, and the highest sequence of all lines before it), one per kPointSpacing
// bytes, plus the places where recent replay pages stopped, so that a later page starts at or
// just before its first line. It learns a journal from the lines appended through it (offsets
// given by the writer), and scans a journal once, lazily, for what was written before it knew
// it (after a restart, or by another process).
//
// The points are only good while the journal's lines come in strictly increasing sequence
// order, which is how they are written. A journal found out of order (repeated, moved or
// hand-edited lines) is read whole on every replay, exactly as the store reads it.
//
// Thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/events.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

/// One event as a journal reader hands it out: the line itself when it is exactly the compact
/// text of the event it decodes to (scan_exact_event), else the event decoded from the line.
struct JournalEntry {
    std::uint64_t sequence = 0;
    std::string_view text;                   // the exact line, valid during the visit; else empty
    protocol::TavrinEvent* event = nullptr;  // the decoded event when the line is not exact
};

class JournalIndex {
public:
    /// Bytes of journal per kept point: 16 bytes of index per MiB of journal.
    static constexpr std::uint64_t kPointSpacing = 1 << 20;

    /// `follow_appends`: this process is the journals' only writer and reports its appends; a
    /// read-only runtime, whose journals another process grows, passes false.
    JournalIndex(DurableStore store, bool follow_appends);
    ~JournalIndex();
    JournalIndex(const JournalIndex&) = delete;
    JournalIndex& operator=(const JournalIndex&) = delete;

    /// As DurableStore::visit_journal, with the same events in the same order.
    DurableResult<void> visit(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                              const std::function<bool(protocol::TavrinEvent&&)>& visit);
    /// The same events, each line in the writer's exact form handed out as it is rather than
    /// decoded (a journal read the slower way, out of order, hands out decoded events only).
    DurableResult<void> visit_entries(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                      const std::function<bool(JournalEntry&)>& visit);

    /// `events` were appended as `lines` starting at byte `offset` of the journal; `line_ends`
    /// holds where each event's line ends within `lines`.
    void appended(std::string_view session_id, std::uint64_t offset, std::span<const protocol::TavrinEvent> events,
                  std::span<const std::size_t> line_ends);
    /// An append failed: the writer cut the journal back to an offset the index cannot tell.
    void append_failed(std::string_view session_id);

    /// What the index knows of one journal, for tests.
    struct Stats {
        std::uint64_t indexed_bytes = 0;
        bool in_order = true;
        std::size_t points = 0;
    };
    Stats stats(std::string_view session_id) const;

private:
    struct Journal;
    DurableResult<void> walk(std::string_view session_id, std::uint64_t after, std::uint64_t before, bool exact,
                             const std::function<bool(JournalEntry&)>& visit);
    std::shared_ptr<Journal> journal(std::string_view session_id);

    DurableStore store_;
    bool follow_appends_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Journal>, std::less<>> journals_;
};

}  // namespace tavrin::runtime::durable
