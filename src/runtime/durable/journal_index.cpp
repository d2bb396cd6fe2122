/*
 * Hands out a journal's events between two sequence numbers without reading the file from its
 * start each time. For each session it keeps in memory how far the file has been scanned, whether
 * its sequences strictly increase so far, and sparse line starts to begin reading from. A read
 * first brings that knowledge up to the file's size, unless reported appends already keep it
 * current, then seeks to the furthest usable line start and walks forwards. A journal found out of
 * order goes to the store's sorting reader instead. One lock guards the session map and another
 * each session's knowledge; the final walk holds neither.
 */
#include "runtime/durable/journal_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "runtime/durable/journal_counts.hpp"
#include "runtime/durable/journal_lines.hpp"
#include "runtime/durable/record_file.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// Places where recent pages stopped, kept per journal: a few clients paging at once each find
// their next page's first line.
constexpr std::size_t kKeptStops = 16;

// A line start, and the highest sequence of every line before it.
struct Point {
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
};

// The sequence a line stands for when sorting, as the store's reader finds it; none for a
// blank or unreadable line.
std::optional<std::uint64_t> line_sequence(std::string_view raw) {
    const std::string_view line = strip_line_end(raw);
    if (is_blank(line)) return std::nullopt;
    // The cheap scan comes first, and a line it cannot settle is decoded in full.
    // JournalIndex::walk repeats these steps, so both must agree on which lines carry a sequence,
    // or the recorded points would no longer match the lines.
    if (auto scanned = scan_sequence(line)) return scanned;
    if (!platform::is_valid_utf8(line)) return std::nullopt;
    auto parsed = protocol::read_event_text(line);
    if (!parsed) return std::nullopt;
    return parsed->sequence;
}

// What is known of the journal's first `end` bytes.
struct Known {
    std::uint64_t end = 0;
    std::uint64_t highest = 0;
    bool any = false;
    // Once false it stays false until Journal::reset, since later lines cannot undo a repeat or a
    // step back.
    bool in_order = true;
    std::uint64_t last_point = 0;
    std::vector<Point> points;

    void add(std::uint64_t offset, std::uint64_t next, std::optional<std::uint64_t> sequence) {
        if (sequence) {
            // The point is taken before this line's own sequence counts, so it holds the highest
            // of the lines strictly before `offset`. Blank and unreadable lines get no point.
            if (offset - last_point >= JournalIndex::kPointSpacing) {
                points.push_back({highest, offset});
                last_point = offset;
            }
            // `any` keeps a first sequence of 0 from looking like a repeat of the initial
            // `highest`. Sequences 5, 7, 7 clear the flag at the third line, as 7 <= 7.
            if (any && *sequence <= highest) in_order = false;
            highest = std::max(highest, *sequence);
            any = true;
        }
        end = next;
    }
};

// Resumes at known.end, so calling it again with a larger `to` takes in just the new lines.
DurableResult<void> scan(int fd, Known& known, std::uint64_t to) {
    ForwardLines lines(fd, known.end, to);
    std::string_view line;
    std::uint64_t offset = 0;
    while (lines.next(line, offset)) known.add(offset, lines.position(), line_sequence(line));
    if (lines.error()) return unexpected(*lines.error());
    return {};
}

}  // namespace

struct JournalIndex::Journal {
    std::mutex mu;
    std::uint64_t generation = 0;  // moves on whenever what is known is thrown away
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    Known known;
    bool follows = false;  // known.end is where this process's next append begins
    std::deque<Point> stops;

    void reset() {
        known = Known{};
        follows = false;
        stops.clear();
        ++generation;
    }
};

JournalIndex::JournalIndex(DurableStore store, bool follow_appends)
    : store_(std::move(store)), follow_appends_(follow_appends) {}

JournalIndex::~JournalIndex() = default;

// The map's lock is released on return, before a caller takes the journal's own lock; the shared
// pointer keeps the journal alive without it.
std::shared_ptr<JournalIndex::Journal> JournalIndex::journal(std::string_view session_id) {
    std::lock_guard lk(mu_);
    auto it = journals_.find(session_id);
    if (it == journals_.end()) it = journals_.emplace(std::string(session_id), std::make_shared<Journal>()).first;
    return it->second;
}

// `line_ends` are running ends within the appended bytes. With offset 1000 and ends 120 and 300,
// the lines span 1000 to 1120 and 1120 to 1300; if known.end is 1120, the first is skipped and the
// second added.
void JournalIndex::appended(std::string_view session_id, std::uint64_t offset,
                            std::span<const protocol::TavrinEvent> events, std::span<const std::size_t> line_ends) {
    auto j = journal(session_id);
    std::lock_guard lk(j->mu);
    std::uint64_t at = offset;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < events.size() && i < line_ends.size(); ++i) {
        const std::uint64_t length = line_ends[i] - line_start;
        line_start = line_ends[i];
        if (at + length <= j->known.end) {
            // A scan already took this line in.
            at += length;
            continue;
        }
        if (at != j->known.end) {
            // Bytes the index has not seen lie before these lines: a scan has to find them.
            j->follows = false;
            return;
        }
        j->known.add(at, at + length, events[i].sequence);
        at += length;
    }
    if (at == j->known.end) j->follows = follow_appends_;
}

// The new generation also makes a scan still running drop its result, and a walk still running not
// record its stop.
void JournalIndex::append_failed(std::string_view session_id) {
    auto j = journal(session_id);
    std::lock_guard lk(j->mu);
    j->reset();
}

DurableResult<void> JournalIndex::visit(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                        const std::function<bool(protocol::TavrinEvent&&)>& visit) {
    // Dereferencing entry.event is sound because walk, asked without `exact`, sets it for each
    // entry it hands out.
    return walk(session_id, after, before, false, [&](JournalEntry& entry) { return visit(std::move(*entry.event)); });
}

DurableResult<void> JournalIndex::visit_entries(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                                const std::function<bool(JournalEntry&)>& visit) {
    return walk(session_id, after, before, true, visit);
}

// With `exact`, a line that is already the writer's own text is handed out undecoded, with
// entry.event null; other lines come decoded. `after` and `before` are both exclusive, and `visit`
// answering false ends the walk as a success.
DurableResult<void> JournalIndex::walk(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                       bool exact, const std::function<bool(JournalEntry&)>& visit) {
    // The store's reader, which sorts and decodes every line it hands out.
    auto read_whole = [&] {
        return store_.visit_journal(session_id, after, before, [&](protocol::TavrinEvent&& event) {
            JournalEntry entry{event.sequence, {}, &event};
            return visit(entry);
        });
    };
    const fs::path path = store_.events_path(session_id);
    if (auto ok = store_.check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return {};
    auto opened = platform::open_nofollow(path, O_RDONLY | O_CLOEXEC);
    if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
    platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(DurableError::io_errno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    auto j = journal(session_id);
    Known known;
    std::uint64_t generation = 0;
    bool scan_needed = false;
    {
        std::lock_guard lk(j->mu);
        // Another device or inode, or a file shorter than what was scanned, means the remembered
        // offsets no longer describe this file.
        if ((j->identified && (j->dev != st.st_dev || j->ino != st.st_ino)) || size < j->known.end) j->reset();
        j->identified = true;
        j->dev = st.st_dev;
        j->ino = st.st_ino;
        scan_needed = !j->follows && j->known.end < size;
        if (scan_needed) {
            known = j->known;
            // The copy collects new points alone, joined to the journal's own after the scan;
            // last_point is kept, so the spacing carries on across the join.
            known.points.clear();
            generation = j->generation;
        }
    }
    if (scan_needed) {
        // Lines written before the index knew the journal are scanned once, without holding up
        // the appends; what arrives meanwhile is taken in at the end with the lock held.
        const std::uint64_t began_at = known.end;
        if (auto scanned = scan(fd.get(), known, size); !scanned) return scanned;
        std::lock_guard lk(j->mu);
        // The generation reveals a reset, the end reveals lines added without one; in either case
        // the private scan no longer continues what the journal holds.
        if (j->generation != generation || j->known.end != began_at) {
            // Appends or another reader moved it meanwhile: read this once the plain way.
            return read_whole();
        }
        // Holding the lock keeps `appended` out while the tail is read. Lines taken in here and
        // reported afterwards are recognised there by their offsets and skipped.
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) return unexpected(DurableError::io_errno(errno));
        const auto size_now = static_cast<std::uint64_t>(now.st_size);
        if (size_now > known.end) {
            if (auto scanned = scan(fd.get(), known, size_now); !scanned) return scanned;
        }
        std::vector<Point> points = std::move(j->known.points);
        points.insert(points.end(), known.points.begin(), known.points.end());
        known.points = std::move(points);
        j->known = std::move(known);
        j->follows = follow_appends_ && j->known.end == size_now;
    }

    Point start;
    std::uint64_t limit = 0;
    {
        std::lock_guard lk(j->mu);
        if (!j->known.in_order) {
            // Sorting, repeats and damage are the store's reader's business.
            j->stops.clear();
            return read_whole();
        }
        const auto& points = j->known.points;
        // Points ascend by sequence, so the last one at or below `after` has nothing wanted before
        // it. With points at 400, 810 and 1230 and `after` 900, reading starts at 810; with none
        // that low, at the file's start.
        auto it =
            std::partition_point(points.begin(), points.end(), [after](const Point& p) { return p.sequence <= after; });
        if (it != points.begin()) start = *std::prev(it);
        // A stop obeys the same rule as a point and wins when it lies further on. These are in
        // order of arrival, not sorted, so each is checked.
        for (const Point& stop : j->stops)
            if (stop.sequence <= after && stop.offset > start.offset && stop.offset <= j->known.end) start = stop;
        limit = j->known.end;
        generation = j->generation;
    }

    // In order, the lines after `after` follow one another from `start` on, and the first line
    // at or above `before` ends them.
    ForwardLines lines(fd.get(), start.offset, limit);
    std::string_view raw;
    std::uint64_t offset = 0;
    std::uint64_t highest_before = start.sequence;
    while (lines.next(raw, offset)) {
        const std::string_view line = strip_line_end(raw);
        if (is_blank(line)) continue;
        std::optional<protocol::TavrinEvent> event;
        std::uint64_t sequence = 0;
        if (auto scanned = scan_sequence(line)) {
            sequence = *scanned;
        } else {
            if (!platform::is_valid_utf8(line)) continue;
            auto parsed = protocol::read_event_text(line);
            if (!parsed) continue;
            sequence = parsed->sequence;
            event = std::move(parsed).value();
        }
        if (sequence <= after) {
            highest_before = sequence;
            continue;
        }
        if (sequence >= before) break;
        JournalEntry entry{sequence, {}, nullptr};
        if (!event) {
            if (exact && scan_exact_event(line) == sequence) {
                entry.text = line;
            } else {
                if (!platform::is_valid_utf8(line)) {
                    // The line cannot be handed out, but its sequence was counted when the journal
                    // was scanned, so it counts towards a stop here too.
                    highest_before = sequence;
                    continue;
                }
                auto parsed = protocol::read_event_text(line);
                if (!parsed) {
                    highest_before = sequence;
                    continue;
                }
                event = std::move(parsed).value();
            }
        }
        if (event) entry.event = &*event;
        if (!visit(entry)) {
            std::lock_guard lk(j->mu);
            if (j->generation == generation) {
                // The stop is the start of the line at which `visit` answered false. If that was
                // 151 after 150, the stop holds 150, and a next page with `after` 150 or 151 can
                // begin right there. A changed generation means the offset may belong to discarded
                // knowledge.
                j->stops.push_back({highest_before, offset});
                if (j->stops.size() > kKeptStops) j->stops.pop_front();
            }
            return {};
        }
        highest_before = sequence;
    }
    if (lines.error()) return unexpected(*lines.error());
    return {};
}

// An unknown session gives default figures and, unlike `journal`, creates no entry.
JournalIndex::Stats JournalIndex::stats(std::string_view session_id) const {
    std::shared_ptr<Journal> j;
    {
        std::lock_guard lk(mu_);
        auto it = journals_.find(session_id);
        if (it == journals_.end()) return {};
        j = it->second;
    }
    std::lock_guard lk(j->mu);
    return {j->known.end, j->known.in_order, j->known.points.size()};
}

}  // namespace tavrin::runtime::durable
