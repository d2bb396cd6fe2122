#include "workspace/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "workspace/paths.hpp"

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

namespace {

constexpr mode_t kFileMode = 0600;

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

// Writes one of the four JSON files when its value differs from the one last written or the
// file was changed since; formats it only then.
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

// Adds the lines of the events after the first `log_events` to an events.jsonl that still
// holds exactly those first ones. Stale when the file is not what the last write left there;
// the caller then writes it whole.
Expected<Append, std::string> append_events(const fs::path& p, const OpenWorkspace& record, WrittenState& w) {
    // Whatever keeps the file from being checked (gone, not openable) is left to the whole write.
    platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return Append::Stale;
    if (!S_ISREG(st.st_mode) || stamp_of(st) != *w.events_stamp) return Append::Stale;
    std::string lines;
    for (std::size_t i = w.log_events; i < record.events.size(); ++i) {
        lines += json::to_compact(record.events[i]);
        lines += '\n';
    }
    const off_t end = st.st_size;
    // From here on the file no longer counts as known until the lines are all in.
    w.events_stamp.reset();
    if (auto wrote = pwrite_all(fd.get(), lines, end); !wrote) {
        // A torn line must not stay behind as the record's last event: cut it off again. Should
        // that fail too, the unknown stamp makes the next write replace the file whole, and a
        // load drops an unfinished last line.
        (void)::ftruncate(fd.get(), end);
        return unexpected(std::move(wrote.error()));
    }
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) return unexpected(reason(errno));
    if (::fstat(fd.get(), &st) != 0) return unexpected(reason(errno));
    w.events_stamp = stamp_of(st);
    w.log_events = record.events.size();
    return Append::Done;
}

// events.jsonl holds every event of the record, one line each, in order. Events are only ever
// added at the end, so a file that still holds what the last write left gets just the new
// lines; any other file (never written, changed by someone else, left by a failed write) is
// replaced whole.
StoreResult<void> write_event_log(const fs::path& p, const OpenWorkspace& record, WrittenState& w) {
    if (w.events_stamp && w.log_events <= record.events.size()) {
        if (w.log_events == record.events.size()) {
            if (unchanged_since(p, w.events_stamp)) return {};
        } else {
            auto appended = append_events(p, record, w);
            if (!appended) return unexpected(StoreError::io(std::move(appended.error())));
            if (*appended == Append::Done) return {};
        }
    }
    w.events_stamp.reset();
    auto written = replace_stamped(p, events_text(record.events));
    if (!written) return unexpected(StoreError::io(std::move(written.error())));
    w.events_stamp = *written;
    w.log_events = record.events.size();
    return {};
}

}  // namespace

StoreResult<void> persist_workspace(OpenWorkspace& record) {
    WrittenState& w = record.written;
    // Every value here is plain text, so the writer cannot fail on a path.
    if (auto r = write_event_log(record.dir / "events.jsonl", record, w); !r) return r;
    if (auto r = write_json_file(record.dir / "files.json", record.files_revision, w.files_revision, w.files_stamp,
                                 [&](std::uint64_t) { return files_text(record.files); });
        !r)
        return r;
    if (auto r = write_json_file(record.dir / "git.json", record.git, w.git, w.git_stamp, git_text); !r) return r;
    if (auto r = write_json_file(record.dir / "checkpoints.json", record.checkpoints, w.checkpoints,
                                 w.checkpoints_stamp, checkpoints_text);
        !r)
        return r;
    return write_json_file(record.dir / "meta.json", record.meta, w.meta, w.meta_stamp, meta_text);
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

// Reads one of the four JSON files when present. The stamp is set when the file's text is
// exactly what a write of the value gives: the first write after a load then leaves it alone.
template <class T, class Format>
StoreResult<void> load_json_file(const fs::path& p, T& into, std::optional<platform::FileStamp>& stamp, Format format) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    auto text = read_file_text(p);
    if (!text) return unexpected(std::move(text).error());
    auto value = read_whole<T>(*text);
    if (!value) return unexpected(std::move(value).error());
    into = std::move(value).value();
    if (format(into) == *text) {
        stamp = platform::file_stamp(p);
        if (stamp && !stamp->exists) stamp.reset();
    }
    return {};
}

// Whether `text` is exactly the lines a write of `events` gives.
bool is_log_text_of(std::string_view text, const std::vector<WorkspaceEvent>& events) {
    for (const WorkspaceEvent& e : events) {
        const std::string line = json::to_compact(e);
        if (text.size() <= line.size() || text.compare(0, line.size(), line) != 0 || text[line.size()] != '\n')
            return false;
        text.remove_prefix(line.size() + 1);
    }
    return text.empty();
}

}  // namespace

StoreResult<OpenWorkspace> load_workspace(const fs::path& dir) {
    OpenWorkspace record;
    record.dir = dir;
    WrittenState& w = record.written;

    auto meta_bytes = read_file_text(dir / "meta.json");
    if (!meta_bytes) return unexpected(std::move(meta_bytes).error());
    auto meta = read_whole<WorkspaceMeta>(*meta_bytes);
    if (!meta) return unexpected(std::move(meta).error());
    record.meta = std::move(meta).value();
    if (meta_text(record.meta) == *meta_bytes) {
        w.meta_stamp = platform::file_stamp(dir / "meta.json");
        w.meta = record.meta;
    }

    if (auto r = load_json_file(dir / "files.json", record.files, w.files_stamp,
                                [](const std::map<std::string, FileState>& files) { return files_text(files); });
        !r)
        return unexpected(std::move(r).error());
    if (w.files_stamp) w.files_revision = record.files_revision;
    if (auto r = load_json_file(dir / "git.json", record.git, w.git_stamp, git_text); !r)
        return unexpected(std::move(r).error());
    if (w.git_stamp) w.git = record.git;
    if (auto r = load_json_file(dir / "checkpoints.json", record.checkpoints, w.checkpoints_stamp, checkpoints_text);
        !r)
        return unexpected(std::move(r).error());
    if (w.checkpoints_stamp) w.checkpoints = record.checkpoints;

    struct stat st {};
    if (::stat((dir / "events.jsonl").c_str(), &st) == 0) {
        auto text = read_file_text(dir / "events.jsonl");
        if (!text) return unexpected(std::move(text).error());
        std::string_view log = *text;
        // Lines are appended: a write cut short (a full disk, a crash) leaves an unfinished last
        // line. It was never part of the record, so it is dropped, and the log is written whole
        // at the next change.
        if (!log.empty() && log.back() != '\n') {
            const std::size_t cut = log.rfind('\n');
            const std::size_t keep = cut == std::string_view::npos ? 0 : cut + 1;
            if (!read_event_lines(log.substr(keep))) log = log.substr(0, keep);
        }
        auto events = read_event_lines(log);
        if (!events) return unexpected(std::move(events).error());
        record.events = std::move(events).value();
        if (log.size() == text->size() && is_log_text_of(log, record.events)) {
            w.events_stamp = platform::file_stamp(dir / "events.jsonl");
            w.log_events = record.events.size();
        }
    }
    for (std::size_t i = 1; i < record.events.size() && record.events_ascending; ++i)
        record.events_ascending = record.events[i - 1].sequence < record.events[i].sequence;
    for (const WorkspaceEvent& e : record.events) record.meta.sequence = std::max(record.meta.sequence, e.sequence);
    for (auto* stamp : {&w.events_stamp, &w.meta_stamp})
        if (*stamp && !(*stamp)->exists) stamp->reset();

    record.ignore_rules = ignore_rules_for(fs::path(record.meta.canonical_root));
    record.last_git_check = std::chrono::steady_clock::now() - std::chrono::milliseconds(400);
    return record;
}

Expected<void, std::string> quarantine_workspace_dir(const fs::path& dir, const fs::path& quarantine,
                                                     std::string_view why) {
    if (auto ok = platform::ensure_private_dir(quarantine); !ok) return unexpected(std::move(ok.error().message));
    std::string name = platform::from_utf8_lossy(dir.filename().native());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "unknown";
    const std::string stem = std::to_string(platform::to_unix_millis(platform::now_utc())) + "_" + name;
    const fs::path target = quarantine / stem;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return unexpected(reason(EEXIST));
    if (::rename(dir.c_str(), target.c_str()) != 0) return unexpected(reason(errno));
    auto opened = platform::open_nofollow(quarantine / (stem + ".reason.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return unexpected(std::move(opened.error().message));
    platform::UniqueFd fd(*opened);
    if (auto w = platform::write_all(fd.get(), why); !w) return unexpected(std::move(w.error().message));
    return {};
}

}  // namespace tavrin::workspace
