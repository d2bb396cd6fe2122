#include "workspace/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "workspace/identity.hpp"
#include "workspace/paths.hpp"
#include "workspace/store.hpp"

namespace tavrin::workspace {

namespace fs = std::filesystem;

namespace {

std::string reason(int err) { return platform::os_error_text(err); }

template <class T>
StoreResult<T> read_whole(std::string_view text) {
    auto parsed = json::read_text<T>(text);
    if (!parsed) return unexpected(StoreError::json(std::move(parsed.error().message)));
    return std::move(parsed).value();
}

// A line of files.jsonl for a path whose row went (the source of a move).
struct RemovedRow {
    std::string removed;
    static constexpr std::string_view json_name = "RemovedRow";
    template <class = void>
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("removed", &RemovedRow::removed));
        return f;
    }
};

StoreResult<std::string> read_file_text(const fs::path& p) {
    auto text = platform::read_file(p);
    if (!text) return unexpected(StoreError::io(std::move(text.error().message)));
    return std::move(text).value();
}

}  // namespace

Expected<void, std::string> mkdir_restrict(const fs::path& path) {
    const std::string refused = "refusing symbolic link: " + path.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return unexpected(refused);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return unexpected(ec.message());
    // Held open without following a link, so that what gets restricted is what was checked.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(errno == ELOOP ? refused : reason(errno));
    while (::fchmod(fd.get(), 0700) != 0) {
        if (errno != EINTR) return unexpected(reason(errno));
    }
    return {};
}

Expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
    if (auto w = platform::replace_file_unsynced(path, bytes); !w) return unexpected(std::move(w.error().message));
    return {};
}

std::string meta_text(const WorkspaceMeta& meta) { return *json::try_to_pretty(meta); }
std::string files_text(const std::map<std::string, FileState>& files) { return *json::try_to_pretty(files); }
std::string git_text(const GitState& git) { return *json::try_to_pretty(git); }
std::string checkpoints_text(const std::vector<WorkspaceCheckpoint>& checkpoints) {
    return *json::try_to_pretty(checkpoints);
}
std::string events_text(const std::vector<WorkspaceEvent>& events) {
    std::string out;
    for (const WorkspaceEvent& e : events) {
        out += json::to_compact(e);
        out += '\n';
    }
    return out;
}

std::string row_line(const std::string& path, const FileState* row) {
    if (row != nullptr) return json::to_compact(*row);
    return json::to_compact(RemovedRow{path});
}

namespace {

constexpr mode_t kFileMode = 0600;
constexpr std::size_t kReadChunk = 1 << 20;

platform::FileStamp stamp_of(const struct stat& st) {
    return platform::FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether the file at `p` is still what the store's last write of it left there.
bool unchanged_since(const fs::path& p, const std::optional<platform::FileStamp>& written) {
    if (!written) return false;
    const auto now = platform::file_stamp(p);
    return now && *now == *written;
}

Expected<platform::FileStamp, std::string> replace_stamped(const fs::path& p, std::string_view bytes) {
    if (auto w = write_atomic(p, bytes); !w) return unexpected(std::move(w.error()));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return unexpected(reason(errno));
    return stamp_of(st);
}

// Writes one of the JSON files when its value differs from the one last written or the file
// was changed since; formats it only then.
template <class T, class Format>
StoreResult<void> write_json_file(const fs::path& p, const T& value, std::optional<T>& written_value,
                                  std::optional<platform::FileStamp>& stamp, Format format) {
    if (written_value && *written_value == value && unchanged_since(p, stamp)) return {};
    written_value.reset();
    stamp.reset();
    auto written = replace_stamped(p, format(value));
    if (!written) return unexpected(StoreError::io(std::move(written.error())));
    stamp = *written;
    written_value = value;
    return {};
}

Expected<void, std::string> pwrite_all(int fd, std::string_view bytes, off_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(reason(errno));
        }
        if (n == 0) return unexpected(reason(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

enum class Append { Done, Stale };

// Adds `lines` at the end of a file that is still what the last write left there (`stamp`).
// Stale when it is not (the caller then writes it whole); an append cut short is cut off again.
Expected<Append, std::string> append_known(const fs::path& p, std::string_view lines,
                                           std::optional<platform::FileStamp>& stamp) {
    // Whatever keeps the file from being checked (gone, not openable) is left to the whole write.
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!stamp || !fd || ::fstat(fd.get(), &st) != 0) return Append::Stale;
    if (!S_ISREG(st.st_mode) || stamp_of(st) != *stamp) return Append::Stale;
    const off_t end = st.st_size;
    // From here on the file no longer counts as known until the lines are all in.
    stamp.reset();
    if (auto wrote = pwrite_all(fd.get(), lines, end); !wrote) {
        // A torn line must not stay behind as the record's last: cut it off again. Should that
        // fail too, the unknown stamp makes the next write replace the file whole, and a load
        // drops an unfinished last line.
        (void)::ftruncate(fd.get(), end);
        return unexpected(std::move(wrote.error()));
    }
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) return unexpected(reason(errno));
    if (::fstat(fd.get(), &st) != 0) return unexpected(reason(errno));
    stamp = stamp_of(st);
    return Append::Done;
}

// Reads a file from `from` to `to` (or its end) in pieces and hands each whole line (without its
// line feed) to `line`, with the offset it starts at; what follows the last line feed goes to
// `tail`. False with `error` set when the file cannot be read.
bool for_each_line(int fd, std::uint64_t from, std::optional<std::uint64_t> to,
                   const std::function<bool(std::string_view, std::uint64_t)>& line, std::string& tail,
                   std::string& error) {
    std::string buffer;
    std::uint64_t at = from;  // the offset of buffer[0]
    std::string chunk(kReadChunk, '\0');
    std::uint64_t pos = from;
    while (!to || pos < *to) {
        std::size_t want = chunk.size();
        if (to) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *to - pos));
        const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = reason(errno);
            return false;
        }
        if (n == 0) break;
        pos += static_cast<std::uint64_t>(n);
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!line(std::string_view(buffer).substr(start, nl - start), at + start)) return true;
        }
        buffer.erase(0, start);
        at += start;
    }
    tail = std::move(buffer);
    return true;
}

// The archived events come back into memory, ahead of the others: the log is about to be
// written whole. Lines that no longer read as events in order are lost with the file's damage.
void restore_archive(OpenWorkspace& record) {
    EventArchive& a = record.archive;
    if (a.count == 0) return;
    std::vector<WorkspaceEvent> back;
    platform::UniqueFd fd(::open((record.dir / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
        const std::uint64_t below = record.events.empty() ? UINT64_MAX : record.events.front().sequence;
        std::string tail, error;
        (void)for_each_line(
            fd.get(), 0, a.bytes,
            [&](std::string_view line, std::uint64_t) {
                auto e = json::read_text<WorkspaceEvent>(line);
                if (e && e->sequence < below && (back.empty() || back.back().sequence < e->sequence))
                    back.push_back(std::move(e).value());
                return true;
            },
            tail, error);
    }
    record.written.log_events = 0;
    record.events.insert(record.events.begin(), std::make_move_iterator(back.begin()),
                         std::make_move_iterator(back.end()));
    a = EventArchive{};
}

// events.jsonl holds every event of the record, one line each, in order. Events are only ever
// added at the end, so a file that still holds what the last write left gets just the new
// lines; any other file (never written, changed by someone else, left by a failed write) is
// replaced whole. The bytes added.
StoreResult<std::uint64_t> write_event_log(const fs::path& p, OpenWorkspace& record, WrittenState& w) {
    if (w.events_stamp && w.log_events <= record.events.size()) {
        if (w.log_events == record.events.size()) {
            if (unchanged_since(p, w.events_stamp)) return std::uint64_t{0};
        } else {
            std::string lines;
            for (std::size_t i = w.log_events; i < record.events.size(); ++i) {
                lines += json::to_compact(record.events[i]);
                lines += '\n';
            }
            auto appended = append_known(p, lines, w.events_stamp);
            if (!appended) return unexpected(StoreError::io(std::move(appended.error())));
            if (*appended == Append::Done) {
                w.log_events = record.events.size();
                return static_cast<std::uint64_t>(lines.size());
            }
        }
    }
    w.events_stamp.reset();
    restore_archive(record);
    const std::string text = events_text(record.events);
    auto written = replace_stamped(p, text);
    if (!written) return unexpected(StoreError::io(std::move(written.error())));
    w.events_stamp = *written;
    w.log_events = record.events.size();
    return static_cast<std::uint64_t>(text.size());
}

// The lines of the rows changed since the last write, each path once, in the order of its last
// change.
std::string changed_row_lines(const OpenWorkspace& record) {
    std::vector<const std::string*> order;
    std::set<std::string_view> seen;
    for (auto it = record.changed_rows.rbegin(); it != record.changed_rows.rend(); ++it)
        if (seen.insert(*it).second) order.push_back(&*it);
    std::string lines;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        auto row = record.files.find(**it);
        lines += row_line(**it, row == record.files.end() ? nullptr : &row->second);
        lines += '\n';
    }
    return lines;
}

// files.json and meta.json written anew, and files.jsonl emptied: the snapshot again holds
// everything. Rows of deleted files that nothing needs are dropped first.
StoreResult<void> write_snapshot(OpenWorkspace& record) {
    WrittenState& w = record.written;
    drop_deleted_rows(record, kMapFileLimit);
    w.files_stamp.reset();
    const std::string text = files_text(record.files);
    auto files = replace_stamped(record.dir / "files.json", text);
    if (!files) return unexpected(StoreError::io(std::move(files.error())));
    w.files_stamp = *files;
    w.snapshot_bytes = text.size();
    w.meta.reset();
    w.meta_stamp.reset();
    auto meta = replace_stamped(record.dir / "meta.json", meta_text(record.meta));
    if (!meta) return unexpected(StoreError::io(std::move(meta.error())));
    w.meta_stamp = *meta;
    w.meta = record.meta;

    w.rows_stamp.reset();
    auto opened = platform::open_nofollow(record.dir / "files.jsonl", O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (!opened) return unexpected(StoreError::io(std::move(opened.error().message)));
    platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(StoreError::io(reason(errno)));
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0)
        return unexpected(StoreError::io(reason(errno)));
    if (::fstat(fd.get(), &st) != 0) return unexpected(StoreError::io(reason(errno)));
    w.rows_stamp = stamp_of(st);
    w.since_snapshot = 0;
    record.changed_rows.clear();
    record.snapshot_due = false;
    return {};
}

// The first `leave` events of memory become archived lines of events.jsonl; `line_bytes(i)` is
// the length of the i-th one's line.
void archive_front(OpenWorkspace& record, std::size_t leave,
                   const std::function<std::uint64_t(std::size_t)>& line_bytes) {
    EventArchive& a = record.archive;
    for (std::size_t i = 0; i < leave; ++i) {
        if (a.count % kArchiveMarkEvery == 0) a.marks.emplace_back(record.events[i].sequence, a.bytes);
        a.bytes += line_bytes(i);
        a.count += 1;
        a.last_sequence = record.events[i].sequence;
    }
    record.events.erase(record.events.begin(), record.events.begin() + static_cast<std::ptrdiff_t>(leave));
}

// Leaves the oldest events to events.jsonl once memory holds twice kEventsInMemory of them, all
// written. A log that is not in order, or not known to be exactly ours, stays whole in memory.
void trim_memory(OpenWorkspace& record) {
    const WrittenState& w = record.written;
    if (record.events.size() < 2 * kEventsInMemory || !record.events_ascending || !w.events_stamp ||
        w.log_events != record.events.size())
        return;
    const std::size_t leave = record.events.size() - kEventsInMemory;
    archive_front(record, leave, [&](std::size_t i) { return json::to_compact(record.events[i]).size() + 1; });
    record.written.log_events -= leave;
}

}  // namespace

void drop_deleted_rows(OpenWorkspace& record, std::size_t keep) {
    std::optional<std::uint64_t> oldest;
    for (const WorkspaceCheckpoint& c : record.checkpoints) oldest = std::min(oldest.value_or(c.sequence), c.sequence);
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (auto it = record.files.begin(); it != record.files.end();) {
        if (it->second.exists) {
            ++it;
        } else if (!oldest || it->second.last_sequence <= *oldest) {
            it = record.files.erase(it);
        } else {
            kept.emplace_back(it->second.last_sequence, it->first);
            ++it;
        }
    }
    if (kept.size() <= keep) return;
    std::sort(kept.begin(), kept.end());
    for (std::size_t i = 0; i + keep < kept.size(); ++i) record.files.erase(kept[i].second);
}

StoreResult<void> persist_workspace(OpenWorkspace& record) {
    WrittenState& w = record.written;
    auto logged = write_event_log(record.dir / "events.jsonl", record, w);
    if (!logged) return unexpected(std::move(logged).error());
    w.since_snapshot += *logged;
    // Every value here is plain text, so the writer cannot fail on a path.
    if (auto r = write_json_file(record.dir / "git.json", record.git, w.git, w.git_stamp, git_text); !r) return r;
    if (auto r = write_json_file(record.dir / "checkpoints.json", record.checkpoints, w.checkpoints,
                                 w.checkpoints_stamp, checkpoints_text);
        !r)
        return r;

    bool snapshot = record.snapshot_due || !unchanged_since(record.dir / "files.json", w.files_stamp) ||
                    !unchanged_since(record.dir / "meta.json", w.meta_stamp) ||
                    w.since_snapshot >= std::max(kSnapshotFloor, w.snapshot_bytes / kSnapshotShare);
    if (!snapshot && !record.changed_rows.empty()) {
        const std::string lines = changed_row_lines(record);
        auto appended = append_known(record.dir / "files.jsonl", lines, w.rows_stamp);
        if (!appended) return unexpected(StoreError::io(std::move(appended.error())));
        if (*appended == Append::Done) {
            w.since_snapshot += lines.size();
            record.changed_rows.clear();
        } else {
            snapshot = true;
        }
    }
    if (snapshot) {
        if (auto r = write_snapshot(record); !r) return r;
    }
    trim_memory(record);
    return {};
}

StoreResult<void> read_archived_events(const OpenWorkspace& record, std::uint64_t after,
                                       const std::function<void(WorkspaceEvent&&)>& sink) {
    const EventArchive& a = record.archive;
    if (a.count == 0 || after >= a.last_sequence) return {};
    std::uint64_t from = 0;
    auto mark = std::upper_bound(a.marks.begin(), a.marks.end(), after,
                                 [](std::uint64_t seq, const auto& m) { return seq < m.first; });
    if (mark != a.marks.begin()) from = std::prev(mark)->second;
    const std::string lost = "events.jsonl no longer holds the workspace's older events";
    platform::UniqueFd fd(::open((record.dir / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return unexpected(StoreError::io(lost + ": " + reason(errno)));
    std::string tail, error;
    std::optional<StoreError> bad;
    std::uint64_t last = 0;
    const bool read = for_each_line(
        fd.get(), from, a.bytes,
        [&](std::string_view line, std::uint64_t) {
            auto e = json::read_text<WorkspaceEvent>(line);
            if (!e || (last != 0 && e->sequence <= last)) {
                bad = StoreError::io(lost);
                return false;
            }
            last = e->sequence;
            if (e->sequence > after) sink(std::move(e).value());
            return true;
        },
        tail, error);
    if (!read) return unexpected(StoreError::io(lost + ": " + error));
    if (bad) return unexpected(std::move(*bad));
    if (!tail.empty() || last != a.last_sequence) return unexpected(StoreError::io(lost));
    return {};
}

StoreResult<std::vector<WorkspaceEvent>> read_event_lines(std::string_view text) {
    std::vector<WorkspaceEvent> events;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!platform::is_valid_utf8(line)) return unexpected(StoreError::io("stream did not contain valid UTF-8"));
        if (platform::trim_unicode_space(line).empty()) continue;
        auto event = read_whole<WorkspaceEvent>(line);
        if (!event) return unexpected(std::move(event).error());
        events.push_back(std::move(event).value());
    }
    return events;
}

namespace {

// Reads one of the JSON files when present. The stamp is set when the file's text is exactly
// what a write of the value gives: the first write after a load then leaves it alone. Its size.
template <class T, class Format>
StoreResult<std::size_t> load_json_file(const fs::path& p, T& into, std::optional<platform::FileStamp>& stamp,
                                        Format format) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::size_t{0};
    auto text = read_file_text(p);
    if (!text) return unexpected(std::move(text).error());
    auto value = read_whole<T>(*text);
    if (!value) return unexpected(std::move(value).error());
    into = std::move(value).value();
    if (format(into) == *text) {
        stamp = platform::file_stamp(p);
        if (stamp && !stamp->exists) stamp.reset();
    }
    return text->size();
}

// One line of files.jsonl over the table: a row, or a removal. False when it is neither.
bool apply_row_line(std::string_view line, std::map<std::string, FileState>& files) {
    auto row = json::read_text<FileState>(line);
    if (row) {
        std::string path = row->path;
        files.insert_or_assign(std::move(path), std::move(row).value());
        return true;
    }
    auto removed = json::read_text<RemovedRow>(line);
    if (!removed) return false;
    files.erase(removed->removed);
    return true;
}

// The rows of files.jsonl over those of files.json. Known (stamped) only when every line is a
// whole line of ours; otherwise the next write writes the snapshot again. An append cut short
// never was part of the record; a line that does not read (the file changed by someone else)
// ends the rows taken, and the start's reconcile brings the table back to the disk: the
// workspace's log is worth more than a damaged table.
StoreResult<void> load_rows(const fs::path& p, OpenWorkspace& record) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    auto text = read_file_text(p);
    if (!text) return unexpected(std::move(text).error());
    std::string_view rest = *text;
    bool exact = true;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            exact = false;
            break;
        }
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (!platform::is_valid_utf8(line) || !apply_row_line(line, record.files)) {
            exact = false;
            break;
        }
    }
    if (exact) {
        record.written.rows_stamp = platform::file_stamp(p);
        if (record.written.rows_stamp && !record.written.rows_stamp->exists) record.written.rows_stamp.reset();
    }
    record.written.since_snapshot += text->size();
    return {};
}

// The sequence a line that does not read still shows ("sequence":N), so that its number is not
// given again; 0 when none can be made out.
std::uint64_t sequence_shown(std::string_view line) {
    constexpr std::string_view key = "\"sequence\"";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != ':') return 0;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t n = 0;
    const std::size_t first = i;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(line[i] - '0');
        if (n > (UINT64_MAX - digit) / 10) return 0;  // no number this store could have given
        n = n * 10 + digit;
    }
    return i == first ? 0 : n;
}

// What reading the log found besides its events.
struct LogReading {
    std::uint64_t max_sequence = 0;
    platform::Timestamp max_timestamp;
    std::optional<platform::Timestamp> first_timestamp;
    std::uint64_t shown = 0;  // the highest sequence a line that did not read shows
};

constexpr std::size_t kDamagedLinesNamed = 10;

// events.jsonl read in pieces: only the newest events stay in memory when the file is exactly
// the writer's lines in order; the older ones are archived (left in the file). A whole line that
// does not read (not UTF-8, not one event) is left out and noted as damage; the rest is the
// workspace's history.
StoreResult<LogReading> load_event_log(const fs::path& p, OpenWorkspace& record, std::uint64_t snapshot_sequence) {
    LogReading reading;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return reading;
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return unexpected(StoreError::io(reason(errno)));
    WrittenState& w = record.written;
    EventArchive& a = record.archive;
    std::vector<std::uint64_t> sizes;  // the line length of each event in memory
    bool exact = true;
    std::uint64_t line_number = 0;
    std::uint64_t damaged = 0;
    std::string damage;
    auto unreadable = [&](std::string_view line, const std::string& why) {
        exact = false;
        reading.shown = std::max(reading.shown, sequence_shown(line));
        if (++damaged <= kDamagedLinesNamed)
            damage += (damage.empty() ? "" : "; ") + std::string("line ") + std::to_string(line_number) + ": " + why;
    };
    auto take = [&](std::string_view line, bool ended) -> bool {
        ++line_number;
        const std::uint64_t length = line.size() + (ended ? 1 : 0);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            exact = false;
        }
        if (!platform::is_valid_utf8(line)) {
            unreadable(line, "stream did not contain valid UTF-8");
            return true;
        }
        if (platform::trim_unicode_space(line).empty()) {
            exact = false;
            return true;
        }
        auto event = read_whole<WorkspaceEvent>(line);
        if (!event) {
            unreadable(line, event.error().message());
            return true;
        }
        WorkspaceEvent& e = *event;
        if (exact && json::to_compact(e) != line) exact = false;
        const std::uint64_t before = record.events.empty() ? a.last_sequence : record.events.back().sequence;
        if ((a.count > 0 || !record.events.empty()) && before >= e.sequence) record.events_ascending = false;
        if (e.sequence >= reading.max_sequence) {
            reading.max_sequence = e.sequence;
            reading.max_timestamp = e.timestamp;
        }
        if (!reading.first_timestamp) reading.first_timestamp = e.timestamp;
        if (e.sequence > snapshot_sequence) w.since_snapshot += length;
        record.events.push_back(std::move(e));
        sizes.push_back(length);
        // Half of what is held leaves memory once it is twice what is kept.
        if (exact && record.events_ascending && record.events.size() >= 2 * kEventsInMemory) {
            const std::size_t leave = record.events.size() - kEventsInMemory;
            archive_front(record, leave, [&](std::size_t i) { return sizes[i]; });
            sizes.erase(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(leave));
        }
        return true;
    };
    std::string tail, error;
    if (!for_each_line(
            fd.get(), 0, std::nullopt, [&](std::string_view line, std::uint64_t) { return take(line, true); }, tail,
            error))
        return unexpected(StoreError::io(std::move(error)));
    if (!tail.empty()) {
        // Lines are appended: a write cut short (a full disk, a crash) leaves an unfinished last
        // line. It was never part of the record, so it is dropped, and the log is written whole
        // at the next change; a whole last line without its line feed is kept.
        exact = false;
        if (read_event_lines(tail)) take(tail, false);
    }
    if (damaged > kDamagedLinesNamed) damage += "; and " + std::to_string(damaged - kDamagedLinesNamed) + " more lines";
    if (damaged > 0) record.damage.push_back(LoadDamage{"events.jsonl", std::move(damage)});
    if (!exact || !record.events_ascending) restore_archive(record);
    if (exact && record.events_ascending) {
        w.events_stamp = platform::file_stamp(p);
        if (w.events_stamp && !w.events_stamp->exists) w.events_stamp.reset();
        w.log_events = record.events.size();
    }
    return reading;
}

}  // namespace

StoreResult<OpenWorkspace> load_workspace(const fs::path& dir) {
    OpenWorkspace record;
    record.dir = dir;
    WrittenState& w = record.written;
    const std::string name = platform::from_utf8_lossy(dir.filename().native());
    // Content that does not read is noted, to be set aside, and the load goes on without it; a
    // file that cannot be read at all still fails the load.
    auto refused = [&](const char* file, const StoreError& e) {
        if (e.kind != StoreError::Kind::Json) return false;
        record.damage.push_back(LoadDamage{file, e.message()});
        return true;
    };

    struct stat st {};
    const bool has_meta = ::stat((dir / "meta.json").c_str(), &st) == 0;
    std::optional<StoreError> meta_refused;
    if (has_meta || !is_workspace_id(name)) {
        auto meta_bytes = read_file_text(dir / "meta.json");
        if (!meta_bytes) return unexpected(std::move(meta_bytes).error());
        auto meta = read_whole<WorkspaceMeta>(*meta_bytes);
        if (meta) {
            record.meta = std::move(meta).value();
            if (meta_text(record.meta) == *meta_bytes) {
                w.meta_stamp = platform::file_stamp(dir / "meta.json");
                w.meta = record.meta;
            }
        } else if (is_workspace_id(name)) {
            meta_refused = std::move(meta).error();
        } else {
            return unexpected(std::move(meta).error());
        }
    }
    const bool rooted = has_meta && !meta_refused;
    if (!rooted) {
        // A directory named by its workspace's id is that workspace's history, meta or not. Its
        // root is learnt when that root is opened again (the id is made from it); until then the
        // canonical root stays empty. A directory with none of the record's files holds no
        // history to speak of.
        bool any = false;
        for (const char* file : {"files.json", "files.jsonl", "git.json", "checkpoints.json", "events.jsonl"})
            any = any || ::lstat((dir / file).c_str(), &st) == 0;
        if (meta_refused || any)
            record.damage.push_back(LoadDamage{"meta.json", meta_refused ? meta_refused->message() : "missing"});
        record.meta.workspace_id = name;
    }

    auto snapshot = load_json_file(dir / "files.json", record.files, w.files_stamp,
                                   [](const std::map<std::string, FileState>& files) { return files_text(files); });
    if (snapshot) {
        w.snapshot_bytes = *snapshot;
        // Without meta, an absent snapshot says nothing of the table either.
        if (!rooted && ::stat((dir / "files.json").c_str(), &st) != 0) record.table_unknown = true;
    } else if (refused("files.json", snapshot.error())) {
        record.files.clear();
        record.table_unknown = true;
    } else {
        return unexpected(std::move(snapshot).error());
    }
    if (auto r = load_rows(dir / "files.jsonl", record); !r) return unexpected(std::move(r).error());
    for (const auto& [path, row] : record.files) record.live_files += row.exists ? 1 : 0;
    if (auto r = load_json_file(dir / "git.json", record.git, w.git_stamp, git_text); !r) {
        if (!refused("git.json", r.error())) return unexpected(std::move(r).error());
        record.git = GitState{};
    }
    if (w.git_stamp) w.git = record.git;
    if (auto r = load_json_file(dir / "checkpoints.json", record.checkpoints, w.checkpoints_stamp, checkpoints_text);
        !r) {
        if (!refused("checkpoints.json", r.error())) return unexpected(std::move(r).error());
        record.checkpoints.clear();
    }
    if (w.checkpoints_stamp) w.checkpoints = record.checkpoints;

    auto log = load_event_log(dir / "events.jsonl", record, record.meta.sequence);
    if (!log) return unexpected(std::move(log).error());
    for (auto* stamp : {&w.events_stamp, &w.meta_stamp})
        if (*stamp && !(*stamp)->exists) stamp->reset();

    // Numbering goes on after the highest sequence anything read shows: meta's (written with
    // the snapshot, so often behind), the log's, a line that did not read, a row, git, a
    // checkpoint. No number is given twice, whatever was lost.
    if (log->max_sequence > record.meta.sequence) {
        record.meta.sequence = log->max_sequence;
        record.meta.updated_at = log->max_timestamp;
    }
    std::uint64_t shown = std::max(log->shown, record.git.last_sequence);
    for (const auto& [path, row] : record.files) shown = std::max(shown, row.last_sequence);
    for (const WorkspaceCheckpoint& c : record.checkpoints) shown = std::max(shown, c.sequence);
    record.meta.sequence = std::max(record.meta.sequence, shown);
    if (!rooted) {
        std::optional<platform::Timestamp> first = log->first_timestamp;
        for (const WorkspaceCheckpoint& c : record.checkpoints)
            if (!first || c.timestamp < *first) first = c.timestamp;
        record.meta.created_at = first.value_or(platform::now_utc());
        record.meta.updated_at = log->max_sequence > 0 ? log->max_timestamp : record.meta.created_at;
    }

    if (!record.meta.canonical_root.empty())
        record.ignore_rules = ignore_rules_for(fs::path(record.meta.canonical_root));
    record.last_git_check = std::chrono::steady_clock::now() - std::chrono::milliseconds(400);
    return record;
}

namespace {

// A name in the quarantine nothing holds yet: `<unix ms>_<name>`, and a number after it when
// that is taken, with room for `<stem>.reason.txt` beside it.
std::string quarantine_stem(const fs::path& quarantine, std::string name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "unknown";
    const std::string base = std::to_string(platform::to_unix_millis(platform::now_utc())) + "_" + name;
    std::string stem = base;
    struct stat st {};
    for (int n = 2; ::lstat((quarantine / stem).c_str(), &st) == 0 ||
                    ::lstat((quarantine / (stem + ".reason.txt")).c_str(), &st) == 0;
         ++n)
        stem = base + "_" + std::to_string(n);
    return stem;
}

Expected<void, std::string> write_reason(const fs::path& p, std::string_view why) {
    auto opened = platform::open_nofollow(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return unexpected(std::move(opened.error().message));
    platform::UniqueFd fd(*opened);
    if (auto w = platform::write_all(fd.get(), why); !w) return unexpected(std::move(w.error().message));
    return {};
}

}  // namespace

Expected<fs::path, std::string> set_aside_damage(const OpenWorkspace& record, const fs::path& quarantine) {
    if (auto ok = platform::ensure_private_dir(quarantine); !ok) return unexpected(std::move(ok.error().message));
    const std::string stem = quarantine_stem(quarantine, record.meta.workspace_id);
    const fs::path target = quarantine / stem;
    if (::mkdir(target.c_str(), 0700) != 0) return unexpected(reason(errno));
    std::string why;
    for (const LoadDamage& d : record.damage) {
        why += d.file + ": " + d.reason + "\n";
        struct stat st {};
        const fs::path from = record.dir / d.file;
        if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // missing: nothing to keep
        std::error_code ec;
        fs::copy_file(from, target / d.file, fs::copy_options::overwrite_existing, ec);
        if (ec) return unexpected(ec.message());
    }
    if (auto w = write_reason(quarantine / (stem + ".reason.txt"), why); !w) return unexpected(std::move(w.error()));
    return target;
}

Expected<void, std::string> quarantine_workspace_dir(const fs::path& dir, const fs::path& quarantine,
                                                     std::string_view why) {
    if (auto ok = platform::ensure_private_dir(quarantine); !ok) return unexpected(std::move(ok.error().message));
    const std::string stem = quarantine_stem(quarantine, platform::from_utf8_lossy(dir.filename().native()));
    if (::rename(dir.c_str(), (quarantine / stem).c_str()) != 0) return unexpected(reason(errno));
    return write_reason(quarantine / (stem + ".reason.txt"), why);
}

}  // namespace tavrin::workspace
