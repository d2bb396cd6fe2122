// WorkspaceStore: every workspace the daemon has seen, each with its file table, git state,
// checkpoints and numbered event log, mirrored to its five files. One mutex guards the whole
// store and is held for the whole of every operation, disk writes and git children included;
// the store never calls out to anything else while holding it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workspace/errors.hpp"
#include "workspace/records.hpp"

namespace tavrin::workspace {

/// One file-system change, with absolute paths.
struct FsChange {
    enum class Kind { Created, Modified, Deleted, Renamed };
    Kind kind = Kind::Modified;
    std::filesystem::path path;  // Renamed: the source
    std::filesystem::path to;    // Renamed: the destination
};

/// What a regular file looks like now.
struct ObservedFile {
    std::uint64_t size = 0;
    platform::Timestamp modified_at;
    std::optional<std::string> hash;  // files of 1..262144 bytes that could be read
};

inline constexpr std::uint64_t kHashLimit = 262144;
inline constexpr std::size_t kWalkDepthLimit = 17;
inline constexpr std::uint64_t kWalkFileLimit = 8000;
/// Live rows the file table holds at most: as many as one walk records. A change of a file
/// without a row beyond that is recorded as an event only.
inline constexpr std::size_t kMapFileLimit = kWalkFileLimit + 1;

/// A regular file's size, modification time and (when small) SHA-256; none for anything else.
/// Opened without blocking, so a file swapped for a FIFO is never waited on.
std::optional<ObservedFile> observe_file(const std::filesystem::path& path);

/// The recursive walk: every regular file not ignored, at most 8001, directories down to
/// depth 16, links neither followed nor recorded, nothing at or below `own` (a relative path
/// text; "" leaves out everything). Returns the new count.
std::uint64_t scan_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                        const std::vector<std::string>& rules, std::size_t depth, std::uint64_t count,
                        const std::function<void(std::string, ObservedFile)>& sink,
                        const std::optional<std::string>& own = std::nullopt);

/// Whether the relative path text is `own` or lies below it ("" holds every path).
bool is_at_or_below(std::string_view own, std::string_view relative);

/// Where the data directory lies relative to a workspace root, both canonical: its relative
/// path text when it is at or below the root, "" when the root is inside it, none otherwise.
std::optional<std::string> own_data_below(const std::filesystem::path& root, const std::filesystem::path& data_dir);

/// How a pending change absorbs the next one of the same path: none when the two cancel out
/// (created, then deleted). A rename is never merged into; it replaces.
std::optional<PendingFs::Kind> merge_pending(std::optional<PendingFs::Kind> pending, PendingFs::Kind incoming);

inline constexpr std::chrono::milliseconds kQuietPeriod{80};
inline constexpr std::chrono::milliseconds kWatchWait{40};

/// Keeps one workspace's watcher running. Dropping it closes the watcher's stop pipe, which
/// ends the thread within one 40 ms wait.
class WatchGuard {
public:
    WatchGuard() = default;
    explicit WatchGuard(int stop_fd) : fd_(stop_fd) {}
    WatchGuard(WatchGuard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WatchGuard& operator=(WatchGuard&& other) noexcept;
    WatchGuard(const WatchGuard&) = delete;
    WatchGuard& operator=(const WatchGuard&) = delete;
    ~WatchGuard();

private:
    int fd_ = -1;
};

class WorkspaceStore : public std::enable_shared_from_this<WorkspaceStore> {
public:
    /// Opens the store under `<data dir>/durable/workspaces` and loads every workspace that
    /// reads back; the others are remembered for set_aside_unreadable. Read-only: nothing is
    /// created, moved or written, ever.
    static StoreResult<std::shared_ptr<WorkspaceStore>> open(const std::filesystem::path& data_dir, bool read_only);

    WorkspaceStore(const WorkspaceStore&) = delete;
    WorkspaceStore& operator=(const WorkspaceStore&) = delete;

    bool read_only() const { return read_only_; }
    const std::filesystem::path& root_dir() const { return root_; }

    /// Moves each workspace directory that did not load at all to `durable/quarantine`, with
    /// the reason beside it, and copies there what a loaded workspace could not read before its
    /// files are written again without it; each such workspace is named on standard error. Left
    /// to the caller because a daemon opens its store before it knows it owns the data
    /// directory (a write sets a workspace's damage aside first all the same); nothing for a
    /// read-only store.
    void set_aside_unreadable();

    /// Opens or creates the workspace of a root path: walk, git reading, files. Its id. A
    /// workspace of that id whose meta.json did not read takes the root and goes on from its
    /// history, reconciled with the tree; an unreadable directory of that id is set aside first,
    /// never overwritten.
    StoreResult<std::string> ensure(const std::filesystem::path& root);

    /// Appends one session, harness or process event; its sequence.
    StoreResult<std::uint64_t> observe_session(const std::string& id, WorkspaceEventKind kind,
                                               const std::string& session_id,
                                               const std::optional<std::string>& harness);
    StoreResult<std::uint64_t> observe_process(const std::string& id, WorkspaceEventKind kind,
                                               const std::string& session_id, std::optional<std::uint32_t> pid,
                                               const std::optional<std::string>& harness);

    /// Succeeds when one of `candidates`, made canonical, is exactly the workspace's root.
    StoreResult<void> authorize(const std::string& id, const std::vector<std::string>& candidates);

    StoreResult<WorkspaceFacts> state(const std::string& id, const WorkspaceLiveFacts& live);
    StoreResult<std::vector<WorkspaceEvent>> events_since(const std::string& id, std::uint64_t after);
    StoreResult<WorkspaceCheckpoint> checkpoint(const std::string& id);
    StoreResult<WorkspaceDiff> diff_since(const std::string& id, const DiffSince& since,
                                          const WorkspaceLiveFacts& live);

    /// Reads git again (at most once per 400 ms unless forced); the sequence of the
    /// git.changed event it appended, if any. git runs without the store lock; a reading that
    /// started before the one already applied is dropped. When the throttle held the read
    /// back, `held_until` (if given) receives the moment it would be allowed.
    StoreResult<std::optional<std::uint64_t>> refresh_git(const std::string& id, bool force,
                                                          std::chrono::steady_clock::time_point* held_until = nullptr);

    /// Queues one change of a watched workspace, folded with what is pending at its path.
    StoreResult<void> ingest_fs(const std::string& id, const FsChange& change);
    /// Applies every pending change whose path has been quiet for 80 ms, in every workspace,
    /// and writes each changed workspace once. The first error met.
    StoreResult<void> tick_coalesce();
    /// Starts the watcher of a workspace: its own inotify instance and a detached thread that
    /// holds a handle to this store. "io: <the system's text>" when the root cannot be watched.
    StoreResult<WatchGuard> start_watch(const std::string& id);
    /// Whether changes of the workspace wait in its pending table.
    bool has_pending(const std::string& id);
    /// Whether some directory of the workspace could not be watched.
    bool partly_watched(const std::string& id);
    void mark_partly_watched(const std::string& id);

    /// Applies one change to the workspace without writing its files; the sequence of the
    /// event it appended, if any. The caller persists each changed workspace once.
    StoreResult<std::optional<std::uint64_t>> apply_change(const std::string& id, const FsChange& change);
    /// Writes the workspace's five files.
    StoreResult<void> persist(const std::string& id);

    /// Walks the tree again and records what changed while nobody watched, then git; writes
    /// the files once, the snapshot with them. The number of events appended.
    StoreResult<std::uint64_t> reconcile(const std::string& id);

    /// Writes the snapshot of every workspace whose files.json or meta.json is behind its
    /// event log: the store is being closed, or the daemon stops. The first error met.
    StoreResult<void> write_snapshots();

    StoreResult<std::uint64_t> sequence(const std::string& id);
    StoreResult<std::filesystem::path> canonical_root(const std::string& id);
    std::vector<std::string> known_ids();

    /// The sequence and git reading `ensure` and the git reads use; tests shorten it.
    std::chrono::milliseconds git_time_limit{std::chrono::seconds(10)};

private:
    WorkspaceStore(std::filesystem::path data_dir, bool read_only);

    OpenWorkspace* find(const std::string& id);
    /// The append procedure: next sequence, updated_at, the event pushed. Its sequence; none
    /// once the largest sequence has been given (numbers never wrap), and nothing is appended.
    std::optional<std::uint64_t> append(OpenWorkspace& w, WorkspaceEventKind kind, WorkspaceEvent fields);
    /// What a workspace that can no longer number its events answers.
    static StoreError spent_error(const OpenWorkspace& w);
    StoreResult<void> write(OpenWorkspace& w) const;
    void set_aside_locked(const std::filesystem::path& dir);
    /// Copies the workspace's damage aside and says so on standard error.
    void set_aside_damage_locked(OpenWorkspace& w) const;
    /// A loaded workspace with its root known: the data directory's rows left out, a table
    /// whose files.json did not read filled from the tree (rows without events).
    void settle_loaded(OpenWorkspace& w) const;
    StoreResult<std::uint64_t> reconcile_locked(OpenWorkspace& w);
    std::optional<std::uint64_t> apply_locked(OpenWorkspace& w, const FsChange& change);
    /// `reported` says whether a directory at `path` appeared (Created) or only changed.
    std::optional<std::uint64_t> apply_created_or_modified(OpenWorkspace& w, const std::filesystem::path& path,
                                                           FsChange::Kind reported);
    /// Brings the rows below the directory `rel` back to the disk at once: rows of files no
    /// longer there leave with their deletion events, files found there without a row are
    /// created, and with `compare` the rows of those found are checked as a reconcile does. A
    /// path with a change of its own pending is left to it. The last sequence appended.
    std::optional<std::uint64_t> reconcile_below(OpenWorkspace& w, const std::string& rel, bool compare);
    /// Every event of the log after `after`, in order: the archived ones from events.jsonl,
    /// then those in memory.
    StoreResult<void> visit_events_after(const OpenWorkspace& w, std::uint64_t after,
                                         const std::function<void(const WorkspaceEvent&)>& visit) const;

    std::filesystem::path data_dir_;
    std::filesystem::path own_data_;  // data_dir_ made canonical, to leave out of every walk and watch
    std::filesystem::path root_;
    bool read_only_;
    std::mutex mu_;
    std::unordered_map<std::string, OpenWorkspace> workspaces_;
    // Loaded workspaces whose meta.json did not read, by the id their directory is named after,
    // until their root is opened.
    std::unordered_map<std::string, OpenWorkspace> unrooted_;
    std::map<std::filesystem::path, std::string> unreadable_;  // directory -> why it did not load
};

}  // namespace tavrin::workspace
