// The files that mirror one workspace record, how they are written and read back: meta.json,
// files.json, git.json, checkpoints.json and events.jsonl, and files.jsonl beside them, which
// holds the rows of the file table changed since files.json was written.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "workspace/errors.hpp"
#include "workspace/records.hpp"

namespace tavrin::workspace {

/// Creates `path` with its missing parents (0777 less the umask), then sets `path` to 0700.
/// A symbolic link at `path` is refused ("refusing symbolic link: <path>"), never followed.
/// The system's reason on other failures.
Expected<void, std::string> mkdir_restrict(const std::filesystem::path& path);

/// Replaces `path` through its sibling with the extension "tmp" (meta.json via meta.tmp),
/// mode 0600, not synced. The system's reason on failure; the temporary file stays.
Expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

/// The text of each file as it is written.
std::string meta_text(const WorkspaceMeta& meta);
std::string files_text(const std::map<std::string, FileState>& files);
std::string git_text(const GitState& git);
std::string checkpoints_text(const std::vector<WorkspaceCheckpoint>& checkpoints);
std::string events_text(const std::vector<WorkspaceEvent>& events);
/// One line of files.jsonl, without its line feed: the row in compact form, or
/// {"removed":"<path>"} for a path that has no row any more.
std::string row_line(const std::string& path, const FileState* row);

/// The snapshot (files.json, meta.json) is written again once what was appended to events.jsonl
/// and files.jsonl since it reaches a quarter of its size (and at least 64 KiB): a change then
/// costs a bounded number of bytes however large the file table is.
inline constexpr std::uint64_t kSnapshotShare = 4;
inline constexpr std::uint64_t kSnapshotFloor = 64 * 1024;
/// Events held in memory: once there are twice as many, the oldest are left to events.jsonl
/// alone, down to this many.
inline constexpr std::size_t kEventsInMemory = 4096;
inline constexpr std::uint64_t kArchiveMarkEvery = 1024;

/// Brings the files of `record` in its `dir` up to date. events.jsonl gets the new events'
/// lines, git.json and checkpoints.json are written when they changed, and the changed rows of
/// the file table are appended to files.jsonl; files.json and meta.json (the snapshot) are
/// written only when the snapshot is due (`snapshot_due`, the size rule above, or a snapshot
/// file changed by anyone else), and then files.jsonl starts empty. A file changed by anyone
/// else is written again whole. The event log comes first, so that no snapshot is ever ahead
/// of the log it describes. Afterwards the oldest events may leave memory (see kEventsInMemory).
StoreResult<void> persist_workspace(OpenWorkspace& record);

/// Drops the rows of deleted files that nothing needs any more: every one whose deletion is not
/// after the oldest checkpoint (all of them without a checkpoint), and beyond those the oldest
/// until at most `keep` are left. Run when the snapshot is written.
void drop_deleted_rows(OpenWorkspace& record, std::size_t keep);

/// Reads one workspace directory: the snapshot, then the rows of files.jsonl over it, then the
/// event log. The sequence (and `updated_at`) is that of the log's highest event when it is
/// above meta's, and never below the highest sequence anything read shows (a row, git, a
/// checkpoint, a line that did not read), so that no number is handed out twice; an unfinished
/// last line of the log or of files.jsonl (an append cut short) is dropped. Only the newest
/// events stay in memory. Content that does not read is noted in `damage` and left out: a
/// line of the log, files.json (then `table_unknown`), git.json, checkpoints.json; a meta.json
/// that does not read (or is missing) in a directory named by a workspace id leaves the
/// canonical root empty, to be learnt when the root is opened. Fails (Io) when a file cannot be
/// read at all, or when meta.json is missing or does not read in any other directory.
StoreResult<OpenWorkspace> load_workspace(const std::filesystem::path& dir);

/// Hands `sink` every archived event whose sequence is above `after`, in log order, read from
/// the workspace's events.jsonl. Io when the file no longer holds them.
StoreResult<void> read_archived_events(const OpenWorkspace& record, std::uint64_t after,
                                       const std::function<void(WorkspaceEvent&&)>& sink);

/// Reads the lines of an event log: LF-terminated (CR before it dropped, last line may lack
/// it), blank lines skipped. Io for invalid UTF-8, Json for a line that is not one event.
StoreResult<std::vector<WorkspaceEvent>> read_event_lines(std::string_view text);

/// Copies the files of `record.damage` that are there into a new directory
/// `<quarantine>/<unix ms>_<workspace id>`, and writes what was wrong with each beside it as
/// `<unix ms>_<workspace id>.reason.txt`. The directory, or the system's reason.
Expected<std::filesystem::path, std::string> set_aside_damage(const OpenWorkspace& record,
                                                              const std::filesystem::path& quarantine);

/// Moves an unreadable workspace directory whole to `<quarantine>/<unix ms>_<name>` and writes
/// the reason beside it as `<unix ms>_<name>.reason.txt`.
Expected<void, std::string> quarantine_workspace_dir(const std::filesystem::path& dir,
                                                     const std::filesystem::path& quarantine, std::string_view reason);

}  // namespace tavrin::workspace
