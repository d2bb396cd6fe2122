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

/// What the last successful write left in each of a workspace's five files, so that a write
/// touches only what changed. A stamp is taken right after the store's own write: a file whose
/// stamp differs was changed by someone else (or by a write that failed half-way) and is
/// written again in full. None means unknown: the next write replaces the file.
struct WrittenState {
    std::optional<platform::FileStamp> events_stamp;
    std::size_t log_events = 0;  // events.jsonl holds exactly the lines of the first `log_events` events
    std::optional<platform::FileStamp> files_stamp;
    std::optional<std::uint64_t> files_revision;
    std::optional<platform::FileStamp> git_stamp;
    std::optional<GitState> git;
    std::optional<platform::FileStamp> checkpoints_stamp;
    std::optional<std::vector<WorkspaceCheckpoint>> checkpoints;
    std::optional<platform::FileStamp> meta_stamp;
    std::optional<WorkspaceMeta> meta;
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
    std::vector<WorkspaceEvent> events;
    std::vector<WorkspaceCheckpoint> checkpoints;
    GitState git;
    std::vector<std::string> ignore_rules;
    std::chrono::steady_clock::time_point last_git_check;
    std::map<std::string, PendingFs> pending;
    std::map<std::string, FileState> files;
    // When the git reading now applied was started; an older reading finishing later is dropped.
    std::chrono::steady_clock::time_point git_read_started{};
    // Some directory could not be watched: opening the workspace reconciles it.
    bool partly_watched = false;
    // Whether the sequences of `events` rise strictly, as appending keeps them; a log read back
    // may hold them in any order, and is then searched whole.
    bool events_ascending = true;
    // Raised by every change of `files`, so that a write can tell the table changed without
    // formatting or comparing it.
    std::uint64_t files_revision = 0;
    WrittenState written;
};

}  // namespace tavrin::workspace
