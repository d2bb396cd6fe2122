// Start-up's reading of a journal: its newest lines decoded in batches from the end, and the
// lines before them read only for what a token meter's estimate takes from them, without being
// decoded when the journal writer's own form can be read with certainty.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/error.hpp"

namespace tavrin::runtime::durable {

class DurableStore;

/// What the estimate of a token meter takes from one event.
struct EventCounts {
    std::uint64_t sequence = 0;
    protocol::EventKind kind = protocol::EventKind::RuntimeWarning;
    std::uint64_t payload_bytes = 0;  // protocol::payload_byte_count of the payload

    bool operator==(const EventCounts&) const = default;
};

/// The counts of one line (without its line end, valid UTF-8) read without decoding it, when
/// the line is written exactly as the journal writer writes an event: its members in the
/// codec's order, no white space, a plain sequence, a timestamp and a kind without escapes, and
/// a payload whose top-level keys are plain and ascending. Anything else, or anything the
/// scanner cannot count exactly, gives none and the caller decodes the line: for a line it
/// answers, decoding succeeds and gives the same sequence, kind and payload byte count.
std::optional<EventCounts> scan_event_counts(std::string_view line);

/// The sequence of a line (without its line end) that is valid UTF-8 and byte for byte the text
/// the writer makes of the event the decoder reads from it, so that the line can stand for the
/// event's compact text without being decoded: the form scan_event_counts reads, with only the
/// escapes the writer writes, integers only, the timestamp as the writer formats it and the keys
/// of every object of the payload plain and ascending. None for any other line, which the caller
/// decodes.
std::optional<std::uint64_t> scan_exact_event(std::string_view line);

/// One line as start-up reads it, as load_events would take it: blank (skipped), damaged (set
/// aside with `reason`, the text after "event line N: "), or an event's counts.
struct CountedLine {
    enum class Outcome { Blank, Damaged, Counted };
    Outcome outcome = Outcome::Blank;
    EventCounts counts;
    std::string reason;
};

/// A line as the loaders split it (without its line end): scanned, or decoded when the scanner
/// is not certain of it.
CountedLine count_line(std::string_view line);

/// A line load_events would set aside.
struct DamagedLine {
    std::uint64_t index = 0;  // 0-based line number in the journal
    std::string text;
    std::string reason;  // after "event line N: "
};

/// What the lines of a part of a journal hold for a token meter's estimate.
struct JournalCounts {
    std::uint64_t lines = 0;  // lines of the part, blank and damaged ones included
    std::optional<std::uint64_t> first_sequence;
    std::optional<std::uint64_t> last_sequence;
    bool in_order = true;                     // the sequences of the readable lines strictly increase
    std::uint64_t input_bytes = 0;            // of input_written events (saturating)
    std::uint64_t output_bytes = 0;           // of stdout, stderr and terminal_output events (saturating)
    std::vector<DamagedLine> damaged;         // in file order
    std::vector<protocol::TavrinEvent> kept;  // decoded for `keep`, in file order
};

/// Counts the lines of `[0, end)` of an open journal, where `end` starts a line (or is 0): read
/// forwards in pieces of 1 MiB, on up to 4 threads once the part is over 64 MiB. The events
/// whose counts `keep` answers true for are decoded and kept whole (`keep` runs on those threads).
DurableResult<JournalCounts> count_journal_part(int fd, std::uint64_t end,
                                                const std::function<bool(const EventCounts&)>& keep);

/// The input and output bytes a token meter's estimate takes from a set of events.
struct IoBytes {
    std::uint64_t input_bytes = 0;   // of input_written events (saturating)
    std::uint64_t output_bytes = 0;  // of stdout, stderr and terminal_output events (saturating)

    void add(const EventCounts& counts);
};

/// What the newest readable events of a journal below a sequence hold for a token meter's
/// estimate (count_newest_below).
struct NewestCounts {
    IoBytes bytes;
    std::size_t events = 0;
    bool in_order = true;  // false: the lines read were not in strictly increasing order, and nothing is counted
};

/// The newest `count` readable events of the first `size` bytes of an open journal whose sequence
/// is below `below`, read from the end, each line scanned or decoded as count_line reads it.
DurableResult<NewestCounts> count_newest_below(int fd, std::uint64_t size, std::uint64_t below, std::size_t count);

/// The readable lines of the first `size` bytes of an open journal, from the last towards the
/// first, each with its sequence (scanned, or decoded when the scanner cannot tell), handed to
/// `visit` until it answers false. Answers false itself on finding them out of strictly
/// increasing sequence order; blank and damaged lines are passed over.
DurableResult<bool> visit_lines_backward(int fd, std::uint64_t size,
                                         const std::function<bool(std::uint64_t, std::string_view)>& visit);

/// One of the newest lines of a journal, decoded.
struct NewestLine {
    std::uint64_t from_end = 0;                  // 0 for the last line of the file, blank ones counted
    std::optional<protocol::TavrinEvent> event;  // none: damaged
    std::string text;                            // damaged lines only
    std::string reason;                          // damaged lines only, after "event line N: "
};

/// The lines of a journal from its last towards its first, decoded a batch at a time: on 4
/// threads once a batch holds 1 MB of text. Blank lines are passed over (but counted).
class NewestLines {
public:
    NewestLines(int fd, std::uint64_t size);
    ~NewestLines();
    NewestLines(const NewestLines&) = delete;
    NewestLines& operator=(const NewestLines&) = delete;

    /// The next lines back that are not blank, up to `count` of them, newest first, replacing
    /// `out`; false when none was left or on a read failure (see error()).
    bool next(std::size_t count, std::vector<NewestLine>& out);
    /// Where the oldest line handed out starts (the file's size before the first batch).
    std::uint64_t boundary() const { return boundary_; }
    /// Lines handed out or passed over, from the end of the file.
    std::uint64_t lines_read() const { return lines_read_; }
    const std::optional<DurableError>& error() const;

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::uint64_t boundary_;
    std::uint64_t lines_read_ = 0;
};

/// The line feeds in `[0, end)` of an open file.
DurableResult<std::uint64_t> count_line_feeds(int fd, std::uint64_t end);

/// The session's journal opened for reading; none when there is none.
DurableResult<std::optional<platform::UniqueFd>> open_journal(const DurableStore& store, std::string_view session_id);

}  // namespace tavrin::runtime::durable
