// The five files that mirror one workspace record (meta.json, files.json, git.json,
// checkpoints.json, events.jsonl), how they are written and read back.
#pragma once
#include <filesystem>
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

/// Brings the five files of `record` in its `dir` up to date: the event log first and meta.json
/// last, so that a crash never leaves the meta's sequence ahead of the log it numbers. Only
/// what changed since the last write is written (`record.written`): new events are appended
/// to the log; a file changed by anyone else is written again whole.
StoreResult<void> persist_workspace(OpenWorkspace& record);

/// Reads one workspace directory. The sequence is the larger of meta's and the log's highest,
/// so that no number is handed out twice after an interrupted write. An unfinished last line
/// of the log (an append cut short) is dropped.
StoreResult<OpenWorkspace> load_workspace(const std::filesystem::path& dir);

/// Reads the lines of an event log: LF-terminated (CR before it dropped, last line may lack
/// it), blank lines skipped. Io for invalid UTF-8, Json for a line that is not one event.
StoreResult<std::vector<WorkspaceEvent>> read_event_lines(std::string_view text);

/// Moves an unreadable workspace directory whole to `<quarantine>/<unix ms>_<name>` and writes
/// the reason beside it as `<unix ms>_<name>.reason.txt`.
Expected<void, std::string> quarantine_workspace_dir(const std::filesystem::path& dir,
                                                     const std::filesystem::path& quarantine, std::string_view reason);

}  // namespace tavrin::workspace
