// Event journals and the quarantine.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "runtime/durable/journal_lines.hpp"
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// Appends events to a session's journal, one per line, and reads them back by sequence. Forward
// readers sort what they find and keep one event per sequence, while the backward reader starts at
// the newest line and gives up with false when the order is broken. Unreadable lines are copied to
// the quarantine by load_events and the backward reader, but silently passed over by
// visit_journal. Setting a line aside leaves the journal itself unchanged, whereas a damaged file
// is moved away whole.
std::int64_t now_millis() { return platform::to_unix_millis(platform::now_utc()); }

// Creates or truncates a quarantine file; never through a link.
DurableResult<void> write_quarantine_file(const fs::path& p, std::string_view bytes) {
    // The mode counts only when the file is created; an existing one is emptied and keeps its
    // permissions.
    auto opened = platform::open_nofollow(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
    platform::UniqueFd fd(*opened);
    if (auto w = platform::write_all(fd.get(), bytes); !w)
        return unexpected(DurableError::io(std::move(w).error().message));
    return {};
}

// Renames without replacing an existing entry; errno on failure.
int rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    // The kernel checks for the target and renames in one step, so an entry that appears at the
    // last moment is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes can mean that the file system or kernel lacks the flag, so the plain way
    // below is tried; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    struct stat st {};
    // Using lstat makes a dangling link at the target count as an existing entry.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool is_whitespace_only(std::string_view line) { return is_blank(line); }

}  // namespace

DurableResult<void> DurableStore::append_event(std::string_view session_id, const protocol::TavrinEvent& event) const {
    const fs::path path = events_path(session_id);
    if (auto ok = check_directories(path); !ok) return ok;
    // Read access is for the look at the last byte below; O_APPEND makes every write land at the
    // current end of the file.
    auto opened = platform::open_nofollow(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
    platform::UniqueFd fd(*opened);
    (void)::fchmod(fd.get(), 0600);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(DurableError::io_errno(errno));

    std::string line;
    if (st.st_size > 0) {
        // A crash in an earlier append can leave a last line without its line feed; start on a
        // fresh line so that the torn piece stays alone and the new event stays readable.
        char last = '\n';
        ssize_t n;
        do {
            n = ::pread(fd.get(), &last, 1, st.st_size - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return unexpected(DurableError::io_errno(errno));
        // If the read found nothing, last still holds its initial line feed and nothing is added.
        if (n == 1 && last != '\n') line.push_back('\n');
    }
    line += protocol::journal_line(event);

    // One write() for the whole line, so that concurrent readers never see half of a line
    // spliced with another.
    if (auto w = platform::write_all(fd.get(), line); !w)
        return unexpected(DurableError::io(std::move(w).error().message));
    // Success is reported only after the sync, so a caller may rely on the event having been
    // flushed. A failure here can still leave the line in the journal.
    if (::fsync(fd.get()) != 0) return unexpected(DurableError::io_errno(errno));
    if (st.st_size == 0) {
        // The journal may be new: its directory entry must be durable as well.
        if (auto synced = platform::fsync_dir(path.parent_path()); !synced) {
            return unexpected(DurableError::io(std::move(synced).error().message));
        }
    }
    // Ownership is given up first so that the destructor does not close the descriptor a second
    // time. On Linux an interrupted close has already freed it, so EINTR counts as done and must
    // not be retried.
    int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) return unexpected(DurableError::io_errno(errno));
    return {};
}

DurableResult<std::vector<protocol::TavrinEvent>> DurableStore::load_events(std::string_view session_id,
                                                                            std::uint64_t after) const {
    const fs::path path = events_path(session_id);
    std::vector<protocol::TavrinEvent> events;
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return events;
    auto content = platform::read_file(path);
    if (!content) return unexpected(DurableError::io(std::move(content).error().message));
    const std::string& text = *content;

    std::size_t index = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed is still read; start then moves past the end of the text
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        const std::size_t line_index = index++;
        const std::string line_number = std::to_string(line_index + 1);

        if (!platform::is_valid_utf8(line)) {
            // A torn append can cut a character in half; one bad line must not make the whole
            // journal unreadable.
            (void)quarantine_event_line(session_id, line_index, line,
                                        "event line " + line_number + ": stream did not contain valid UTF-8");
            continue;
        }
        if (is_whitespace_only(line)) continue;
        auto parsed = protocol::read_event_text(line);
        if (!parsed) {
            (void)quarantine_event_line(session_id, line_index, line,
                                        "event line " + line_number + ": " + parsed.error().message);
            continue;
        }
        // The bound is exclusive: with after = 5 the first event returned can be 6, and with after
        // = 0 an event numbered 0 is left out.
        if (parsed->sequence <= after) continue;
        events.push_back(std::move(parsed).value());
    }

    // unique drops only neighbours, so the sort must come first, and it must be stable for the
    // earliest line in the file to win. Sequences 3, 1, 3 become 1, 3, 3 and then 1, 3, keeping
    // the first 3.
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    auto last = std::unique(events.begin(), events.end(),
                            [](const auto& a, const auto& b) { return a.sequence == b.sequence; });
    events.erase(last, events.end());
    return events;
}

DurableResult<std::vector<protocol::TavrinEvent>> DurableStore::read_journal(std::string_view session_id,
                                                                             std::uint64_t after,
                                                                             std::uint64_t before) const {
    std::vector<protocol::TavrinEvent> events;
    auto visited = visit_journal(session_id, after, before, [&events](protocol::TavrinEvent&& event) {
        events.push_back(std::move(event));
        return true;
    });
    if (!visited) return unexpected(std::move(visited).error());
    return events;
}

// Hands over the events strictly between the two bounds in ascending sequence order. The visitor
// returns false to stop early, which is still a success, as is a missing journal.
DurableResult<void> DurableStore::visit_journal(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                                const std::function<bool(protocol::TavrinEvent&&)>& visit) const {
    const fs::path path = events_path(session_id);
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return {};
    auto content = platform::read_file(path);
    if (!content) return unexpected(DurableError::io(std::move(content).error().message));

    // Replay reads only a slice of a long journal: lines whose sequence shows outside the range
    // are passed over without being decoded, and the rest are decoded only as they are taken.
    struct Line {
        std::uint64_t sequence;
        std::string_view text;
        // Filled during the scan only for lines whose sequence scan_sequence could not give; the
        // others stay empty until their turn.
        std::optional<protocol::TavrinEvent> event;  // decoded while scanning
    };
    std::vector<Line> lines;
    // Every Line keeps a view into content, so content must not change or go away before the last
    // visit.
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // The length is clamped because a last line without a line feed makes end + 1 one more
        // than what is left.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_whitespace_only(line)) continue;
        const std::optional<std::uint64_t> scanned = scan_sequence(line);
        // Both bounds are exclusive: after = 10 and before = 20 keep 11 to 19. This test comes
        // before the UTF-8 check so that lines outside the slice cost little.
        if (scanned && (*scanned <= after || *scanned >= before)) continue;
        if (!platform::is_valid_utf8(line)) continue;
        if (scanned) {
            lines.push_back({*scanned, line, std::nullopt});
            continue;
        }
        auto parsed = protocol::read_event_text(line);
        if (!parsed || parsed->sequence <= after || parsed->sequence >= before) continue;
        const std::uint64_t sequence = parsed->sequence;
        lines.push_back({sequence, line, std::move(parsed).value()});
    }
    // In sequence order; of equal sequences the first readable line in the file wins.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.sequence < b.sequence; });
    std::optional<std::uint64_t> last;
    for (Line& line : lines) {
        // last is set only once a line has decoded, so an unreadable line does not hide a later
        // readable one with the same sequence.
        if (last && *last == line.sequence) continue;
        if (!line.event) {
            auto parsed = protocol::read_event_text(line.text);
            if (!parsed) continue;
            line.event = std::move(parsed).value();
        }
        last = line.sequence;
        if (!visit(std::move(*line.event))) break;
    }
    return {};
}

// Hands over events newest first. True means the lines read were in strict order, even if the
// visitor stopped early, or that there is no journal. False means a misplaced line was met,
// possibly after some events were already visited, so the caller must be ready to discard those.
DurableResult<bool> DurableStore::visit_journal_backward(
    std::string_view session_id, const std::function<bool(protocol::TavrinEvent&&)>& visit) const {
    const fs::path path = events_path(session_id);
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return true;
    auto opened = platform::open_nofollow(path, O_RDONLY | O_CLOEXEC);
    if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
    platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(DurableError::io_errno(errno));

    // Lines that cannot be read are set aside as load_events sets them aside, once it is clear
    // that the lines read were in order (else the caller loads the journal whole, which does it).
    struct Bad {
        std::uint64_t offset;
        // An owned copy, since the line is needed after later calls to next have given raw another
        // value.
        std::string line;
        std::string message;
    };
    std::vector<Bad> bad;
    BackwardLines lines(fd.get(), static_cast<std::uint64_t>(st.st_size));
    std::string_view raw;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> later;
    while (lines.next(raw, offset)) {
        const std::string_view line = strip_line_end(raw);
        if (!platform::is_valid_utf8(line)) {
            bad.push_back({offset, std::string(line), "stream did not contain valid UTF-8"});
            continue;
        }
        if (is_whitespace_only(line)) continue;
        auto parsed = protocol::read_event_text(line);
        if (!parsed) {
            bad.push_back({offset, std::string(line), parsed.error().message});
            continue;
        }
        // Going backward, each sequence must be smaller than the one before: after 7, a 6 is fine,
        // but 7 or 8 ends the walk. Lines gathered in bad are then dropped without being set
        // aside.
        if (later && parsed->sequence >= *later) return false;
        later = parsed->sequence;
        // Stopping here still leads to the quarantine step for the bad lines already met.
        if (!visit(std::move(parsed).value())) break;
    }
    if (lines.error()) return unexpected(*lines.error());
    if (bad.empty()) return true;

    // The reasons name lines by their number from the start: count the line feeds before them.
    std::reverse(bad.begin(), bad.end());
    std::string chunk(64 * 1024, '\0');
    // Position and count carry over from one bad line to the next, which works because the
    // reversed list has ascending offsets, so the file is read at most once more.
    std::uint64_t position = 0;
    std::size_t line_feeds = 0;
    for (const Bad& b : bad) {
        while (position < b.offset) {
            // The read is cut off at the bad line's own offset. For "a", "b" and a bad third line
            // at offset 4, two line feeds are counted, giving index 2 and the reported number 3.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), b.offset - position));
            auto got = read_at(fd.get(), chunk.data(), want, position);
            if (!got) return unexpected(std::move(got).error());
            // Nothing read means the file now ends before the offset; without this exit the loop
            // would not finish.
            if (*got == 0) break;
            line_feeds += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + *got, '\n'));
            position += *got;
        }
        (void)quarantine_event_line(session_id, line_feeds, b.line,
                                    "event line " + std::to_string(line_feeds + 1) + ": " + b.message);
    }
    return true;
}

DurableResult<void> DurableStore::quarantine_file(const fs::path& damaged, std::string_view reason) const {
    struct stat st {};
    // A file that cannot be looked up is treated as nothing to do, so callers get success when it
    // has already gone.
    if (::lstat(damaged.c_str(), &st) != 0) return {};

    std::string name = damaged.filename().native();
    if (name.empty() || name == "." || name == ".." || !platform::is_valid_utf8(name)) name = "unknown";

    // Two files of one name set aside within one millisecond must not overwrite each other:
    // the later one takes the next free millisecond.
    std::int64_t millis = now_millis();
    fs::path target;
    for (int attempt = 0;; ++attempt, ++millis) {
        target = quarantine_dir() / (std::to_string(millis) + "_" + name);
        const int err = rename_no_replace(damaged, target);
        if (err == 0) break;
        // Only a taken name is tried again. If 1000_a.json exists the next try is 1001_a.json, and
        // after 1001 tries the error is returned.
        if (err != EEXIST || attempt >= 1000) return unexpected(DurableError::io_errno(err));
    }

    fs::path reason_path = target;
    // Only the last extension is replaced, so 1000_a.json gets 1000_a.reason.txt beside it. The
    // file has already been moved by now, so an error from the write below does not mean it is
    // still in its old place.
    reason_path.replace_extension("reason.txt");
    return write_quarantine_file(reason_path, reason);
}

DurableResult<void> DurableStore::quarantine_event_line(std::string_view session_id, std::size_t line_index,
                                                        std::string_view line, std::string_view reason) const {
    // Both files share this base so that a copy can be matched to its reason. The index counts
    // from zero but the name from one: index 2 ends in _line_3.
    const std::string base = std::to_string(now_millis()) + "_events_" + durable_file_stem(session_id) + "_line_" +
                             std::to_string(line_index + 1);
    std::string copy(line);
    copy.push_back('\n');
    // The copy goes first; if it fails, no reason file is written.
    if (auto w = write_quarantine_file(quarantine_dir() / (base + ".jsonl"), copy); !w) return w;
    return write_quarantine_file(quarantine_dir() / (base + ".reason.txt"), reason);
}

DurableResult<std::vector<fs::path>> DurableStore::list_quarantine() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // A quarantine directory that does not exist is an error here, not an empty list.
    fs::directory_iterator it(quarantine_dir(), ec);
    if (ec) return unexpected(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return unexpected(io_error(ec));
        out.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run; without this test a partial list would pass as complete.
    if (ec) return unexpected(io_error(ec));
    return out;
}

}  // namespace tavrin::runtime::durable
