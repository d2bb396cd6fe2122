// The records of the workspace store: a workspace's metadata and checkpoints (each with its file
// form) and the in-memory record of an open workspace. The facts it shares with agent
// coordination (file rows, git state, events, live rows, read results) are in src/protocol.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_stamp.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/workspace_facts.hpp"
#include "workspace/errors.hpp"

namespace tavrin::workspace {

using protocol::DiffSince;
using protocol::FilesDiff;
using protocol::FileState;
using protocol::GitState;
using protocol::HarnessesDiff;
using protocol::HarnessFact;
using protocol::ProcessesDiff;
using protocol::ProcessFact;
using protocol::RenameDiff;
using protocol::SessionFact;
using protocol::SessionsDiff;
using protocol::WorkspaceDiff;
using protocol::WorkspaceEvent;
using protocol::WorkspaceFacts;
using protocol::WorkspaceLiveFacts;

struct WorkspaceMeta {
    std::string workspace_id;
    std::string canonical_root;
    std::optional<std::string> repository_identity;
    std::uint64_t sequence = 0;
    platform::Timestamp created_at;
    platform::Timestamp updated_at;

    bool operator==(const WorkspaceMeta&) const = default;
    static constexpr std::string_view json_name = "WorkspaceMeta";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkspaceMeta;
        static const auto f = json::fields(
            json::field("workspace_id", &T::workspace_id), json::field("canonical_root", &T::canonical_root),
            json::field("repository_identity", &T::repository_identity).null_when_none(),
            json::field("sequence", &T::sequence), json::field("created_at", &T::created_at),
            json::field("updated_at", &T::updated_at));
        return f;
    }
};

struct WorkspaceCheckpoint {
    std::string checkpoint_id;
    std::string workspace_id;
    std::uint64_t sequence = 0;
    platform::Timestamp timestamp;

    bool operator==(const WorkspaceCheckpoint&) const = default;
    static constexpr std::string_view json_name = "WorkspaceCheckpoint";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkspaceCheckpoint;
        static const auto f =
            json::fields(json::field("checkpoint_id", &T::checkpoint_id), json::field("workspace_id", &T::workspace_id),
                         json::field("sequence", &T::sequence), json::field("timestamp", &T::timestamp));
        return f;
    }
};

// ---- The in-memory record of one open workspace -------------------------------------------

/// The events of a workspace that are no longer held in memory: the first `count` lines of its
/// events.jsonl, read from there when a question reaches back to them.
struct EventArchive {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;          // the length of those lines
    std::uint64_t last_sequence = 0;  // the sequence of the last of them
    // (sequence, offset) of every kArchiveMarkEvery-th of those lines, so that a read can start
    // near the first event it wants.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;
};

/// What the last successful write left in each of a workspace's files, so that a write
/// touches only what changed. A stamp is taken right after the store's own write: a file whose
/// stamp differs was changed by someone else (or by a write that failed half-way) and is
/// written again in full. None means unknown: the next write replaces the file.
struct WrittenState {
    std::optional<platform::FileStamp> events_stamp;
    // events.jsonl holds exactly the archived lines and those of the first `log_events` events
    // in memory.
    std::size_t log_events = 0;
    // files.json is the snapshot of the file table; files.jsonl holds, one line each, the rows
    // changed since it was written.
    std::optional<platform::FileStamp> files_stamp;
    std::optional<platform::FileStamp> rows_stamp;
    std::uint64_t snapshot_bytes = 0;  // the size of files.json when it was written
    std::uint64_t since_snapshot = 0;  // bytes added to events.jsonl and files.jsonl since then
    std::optional<platform::FileStamp> git_stamp;
    std::optional<GitState> git;
    std::optional<platform::FileStamp> checkpoints_stamp;
    std::optional<std::vector<WorkspaceCheckpoint>> checkpoints;
    std::optional<platform::FileStamp> meta_stamp;
    std::optional<WorkspaceMeta> meta;
};

/// A file of a workspace that its load could not read, kept until it is set aside.
struct LoadDamage {
    std::string file;    // "meta.json", "events.jsonl", ...
    std::string reason;  // what was wrong with it: the reader's error, the lines that did not read
};

/// One queued file-system change of one path (kept for the live watcher; never persisted).
struct PendingFs {
    enum class Kind { Created, Modified, Deleted, Renamed };
    Kind kind = Kind::Modified;
    std::string from;  // Renamed
    std::string to;    // Renamed
    std::chrono::steady_clock::time_point last_seen;
};

struct OpenWorkspace {
    std::filesystem::path dir;
    WorkspaceMeta meta;
    // The newest events, in log order; the older ones are in `archive`.
    std::vector<WorkspaceEvent> events;
    EventArchive archive;
    std::vector<WorkspaceCheckpoint> checkpoints;
    GitState git;
    std::vector<std::string> ignore_rules;
    // The daemon's own data directory relative to the root ("" when the root lies inside it),
    // when the two overlap: never walked, watched or recorded.
    std::optional<std::string> own_data;
    std::chrono::steady_clock::time_point last_git_check;
    std::map<std::string, PendingFs> pending;
    std::map<std::string, FileState> files;
    std::size_t live_files = 0;  // rows of `files` whose `exists` is true
    // Paths whose row changed (or went) since the last write, in the order of the changes.
    std::vector<std::string> changed_rows;
    // The next write rewrites the snapshot (files.json, meta.json) whatever its size.
    bool snapshot_due = false;
    // When the git reading now applied was started; an older reading finishing later is dropped.
    std::chrono::steady_clock::time_point git_read_started{};
    // Some directory could not be watched: opening the workspace reconciles it.
    bool partly_watched = false;
    // Whether the sequences of `events` rise strictly, as appending keeps them; a log read back
    // may hold them in any order, and is then searched whole and kept whole in memory.
    bool events_ascending = true;
    // What the load could not read; copied to durable/quarantine before a write replaces it.
    std::vector<LoadDamage> damage;
    // files.json did not read: the table is the rows of files.jsonl, and the tree fills in the
    // rest without events.
    bool table_unknown = false;
    // The last sequence number there is has been given: the workspace records nothing more.
    bool numbers_spent = false;
    WrittenState written;
};

}  // namespace tavrin::workspace
