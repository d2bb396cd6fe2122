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

const std::string& event_log_text(const OpenWorkspace& record) {
    if (record.log_events > record.events.size()) {
        record.log_text.clear();
        record.log_events = 0;
    }
    for (; record.log_events < record.events.size(); ++record.log_events) {
        record.log_text += json::to_compact(record.events[record.log_events]);
        record.log_text += '\n';
    }
    return record.log_text;
}

}  // namespace

StoreResult<void> persist_workspace(const OpenWorkspace& record) {
    struct File {
        const char* name;
        std::string_view text;
    };
    // Every value here is plain text, so the writer cannot fail on a path.
    const std::string files_json = files_text(record.files);
    const std::string git_json = git_text(record.git);
    const std::string checkpoints_json = checkpoints_text(record.checkpoints);
    const std::string meta_json = meta_text(record.meta);
    const File files[] = {
        {"events.jsonl", event_log_text(record)},
        {"files.json", files_json},
        {"git.json", git_json},
        {"checkpoints.json", checkpoints_json},
        {"meta.json", meta_json},
    };
    for (const File& f : files) {
        // Most notices change one or two of the files: one that already holds its text is left
        // alone. A file of another size is not read to find that out.
        std::error_code ec;
        const auto size = fs::file_size(record.dir / f.name, ec);
        if (!ec && size == f.text.size()) {
            if (auto current = read_file_text(record.dir / f.name); current && *current == f.text) continue;
        }
        if (auto w = write_atomic(record.dir / f.name, f.text); !w) return unexpected(StoreError::io(std::move(w.error())));
    }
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

StoreResult<OpenWorkspace> load_workspace(const fs::path& dir) {
    OpenWorkspace record;
    record.dir = dir;

    auto meta_bytes = read_file_text(dir / "meta.json");
    if (!meta_bytes) return unexpected(std::move(meta_bytes).error());
    auto meta = read_whole<WorkspaceMeta>(*meta_bytes);
    if (!meta) return unexpected(std::move(meta).error());
    record.meta = std::move(meta).value();

    auto present = [&](const char* name) {
        struct stat st {};
        return ::stat((dir / name).c_str(), &st) == 0;
    };
    if (present("files.json")) {
        auto text = read_file_text(dir / "files.json");
        if (!text) return unexpected(std::move(text).error());
        auto files = read_whole<std::map<std::string, FileState>>(*text);
        if (!files) return unexpected(std::move(files).error());
        record.files = std::move(files).value();
    }
    if (present("git.json")) {
        auto text = read_file_text(dir / "git.json");
        if (!text) return unexpected(std::move(text).error());
        auto git = read_whole<GitState>(*text);
        if (!git) return unexpected(std::move(git).error());
        record.git = std::move(git).value();
    }
    if (present("checkpoints.json")) {
        auto text = read_file_text(dir / "checkpoints.json");
        if (!text) return unexpected(std::move(text).error());
        auto checkpoints = read_whole<std::vector<WorkspaceCheckpoint>>(*text);
        if (!checkpoints) return unexpected(std::move(checkpoints).error());
        record.checkpoints = std::move(checkpoints).value();
    }
    if (present("events.jsonl")) {
        auto text = read_file_text(dir / "events.jsonl");
        if (!text) return unexpected(std::move(text).error());
        auto events = read_event_lines(*text);
        if (!events) return unexpected(std::move(events).error());
        record.events = std::move(events).value();
    }
    for (const WorkspaceEvent& e : record.events) record.meta.sequence = std::max(record.meta.sequence, e.sequence);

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
