// The workspace facts shared by the workspace store and agent coordination: file rows, git
// state, the numbered events, the live session, process and harness rows callers hand in, and
// the results of the store's read operations.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/time.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/workspace_errors.hpp"

namespace tavrin::protocol {

// The parameter has no name because only its type matters: it picks this overload for
// WorkspaceEventKind. These strings are the spelling of a kind both in JSON and in
// workspace_event_name, so changing one changes what is written to and read from stored events.
// The size 11 is fixed in the return type, and a twelfth row does not compile until it is raised.
constexpr std::array<json::EnumName<WorkspaceEventKind>, 11> json_enum_names(WorkspaceEventKind) {
    using E = WorkspaceEventKind;
    // The outer braces belong to std::array, the next pair to the array inside it, and then each
    // row has its own.
    return {{{"filesystem.created", E::FilesystemCreated},
             {"filesystem.modified", E::FilesystemModified},
             {"filesystem.deleted", E::FilesystemDeleted},
             {"filesystem.renamed", E::FilesystemRenamed},
             {"session.attached", E::SessionAttached},
             {"session.completed", E::SessionCompleted},
             {"process.started", E::ProcessStarted},
             {"process.exited", E::ProcessExited},
             {"harness.attached", E::HarnessAttached},
             {"harness.activity", E::HarnessActivity},
             {"git.changed", E::GitChanged}}};
}

/// One row of the file table: live (`exists`) or a tombstone of a deleted file.
struct FileState {
    std::string path;
    // A default-built row counts as live; a tombstone has to set this to false explicitly.
    bool exists = true;
    std::uint64_t size = 0;
    platform::Timestamp modified_at;
    // No value means no hash is held, which is different from a hash that is an empty string.
    std::optional<std::string> hash;
    std::uint64_t last_sequence = 0;

    // Compares `last_sequence` and `modified_at` too, so two rows with the same path, size and
    // hash but last sequences 4 and 9 are unequal.
    bool operator==(const FileState&) const = default;
    static constexpr std::string_view json_name = "FileState";
    // As a template, the function has its body instantiated only where it is called, so including
    // this header does not by itself build the field table. The other types here use the same
    // pattern.
    template <class = void>
    static const auto& json_fields() {
        using T = FileState;
        // Built on the first call and then shared by reference; C++ makes the initialization of a
        // local static thread-safe. Each entry ties a JSON key to a member pointer, so a new
        // member also needs an entry here to be part of the JSON form, and renaming a key changes
        // the format.
        static const auto f =
            json::fields(json::field("path", &T::path), json::field("exists", &T::exists),
                         json::field("size", &T::size), json::field("modified_at", &T::modified_at),
                         json::field("hash", &T::hash), json::field("last_sequence", &T::last_sequence));
        return f;
    }
};

// Git state as last recorded. It offers two comparisons: same_reading() asks whether git itself
// looks the same, while operator== also takes in `last_sequence`. Two states on the same head and
// branch with equal paths, but last sequences 5 and 8, are the same reading and yet not equal.
struct GitState {
    std::optional<std::string> head;
    std::optional<std::string> branch;
    bool dirty = false;
    std::vector<std::string> changed_paths;
    std::uint64_t last_sequence = 0;

    /// Same reading: head, branch, dirty and changed paths (not `last_sequence`).
    bool same_reading(const GitState& o) const {
        // The paths are compared as a vector, so order counts: a, b and b, a are different
        // readings. Lists to be compared must be put in the same order first.
        return head == o.head && branch == o.branch && dirty == o.dirty && changed_paths == o.changed_paths;
    }
    bool operator==(const GitState&) const = default;
    static constexpr std::string_view json_name = "GitState";
    template <class = void>
    static const auto& json_fields() {
        using T = GitState;
        // `changed_paths` is the one field here given a default, the empty list.
        static const auto f =
            json::fields(json::field("head", &T::head), json::field("branch", &T::branch),
                         json::field("dirty", &T::dirty), json::field("changed_paths", &T::changed_paths).defaults({}),
                         json::field("last_sequence", &T::last_sequence));
        return f;
    }
};

/// One numbered event; written as one compact line of `events.jsonl`.
struct WorkspaceEvent {
    std::string workspace_id;
    std::uint64_t sequence = 0;
    platform::Timestamp timestamp;
    // A default-built event already has a valid kind, GitChanged, so a forgotten assignment does
    // not show up as an error.
    WorkspaceEventKind kind = WorkspaceEventKind::GitChanged;
    // Nothing in the type ties the optional members to `kind`: a filesystem event with a `pid` can
    // be built. Code that reads an event must test each one before using it.
    std::optional<std::string> resource;
    std::optional<std::string> from_path;
    std::optional<std::string> to_path;
    std::optional<std::string> session_id;
    std::optional<std::string> harness;
    std::optional<std::uint32_t> pid;

    bool operator==(const WorkspaceEvent&) const = default;
    static constexpr std::string_view json_name = "WorkspaceEvent";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkspaceEvent;
        // `kind` is an enum, so its JSON value is text from the table above, such as
        // "git.changed", and not a number.
        static const auto f =
            json::fields(json::field("workspace_id", &T::workspace_id), json::field("sequence", &T::sequence),
                         json::field("timestamp", &T::timestamp), json::field("kind", &T::kind),
                         json::field("resource", &T::resource), json::field("from_path", &T::from_path),
                         json::field("to_path", &T::to_path), json::field("session_id", &T::session_id),
                         json::field("harness", &T::harness), json::field("pid", &T::pid));
        return f;
    }
};

// ---- Rows built by the runtime for each request ------------------------------------------

struct SessionFact {
    std::string session_id;
    std::optional<std::string> harness;
    std::string mode;
    // Plain text like `mode`, not an enum, so the type accepts any value and a misspelled status
    // compiles.
    std::string status;
    platform::Timestamp last_activity;

    // Includes `last_activity`, so two rows of one session taken before and after some activity
    // are unequal even if all else matches.
    bool operator==(const SessionFact&) const = default;
    static constexpr std::string_view json_name = "SessionFact";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionFact;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("harness", &T::harness),
                         json::field("mode", &T::mode), json::field("status", &T::status),
                         json::field("last_activity", &T::last_activity));
        return f;
    }
};

// Carries a `session_id`, as HarnessFact does, by which a row can be matched to its SessionFact.
// `status` and `exited_at` are independent members: setting one does not update the other, so
// whoever builds the row must keep them in step.
struct ProcessFact {
    std::string session_id;
    std::optional<std::uint32_t> pid;
    std::string status;
    std::optional<std::string> cwd;
    platform::Timestamp started_at;
    std::optional<platform::Timestamp> exited_at;

    bool operator==(const ProcessFact&) const = default;
    static constexpr std::string_view json_name = "ProcessFact";
    template <class = void>
    static const auto& json_fields() {
        using T = ProcessFact;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("pid", &T::pid),
                         json::field("status", &T::status), json::field("cwd", &T::cwd),
                         json::field("started_at", &T::started_at), json::field("exited_at", &T::exited_at));
        return f;
    }
};

struct HarnessFact {
    // Required here but optional in SessionFact: a session may have no harness, while a harness
    // row without a name would mean nothing.
    std::string harness;
    std::string session_id;
    bool connected = false;
    platform::Timestamp last_activity;

    bool operator==(const HarnessFact&) const = default;
    static constexpr std::string_view json_name = "HarnessFact";
    template <class = void>
    static const auto& json_fields() {
        using T = HarnessFact;
        static const auto f =
            json::fields(json::field("harness", &T::harness), json::field("session_id", &T::session_id),
                         json::field("connected", &T::connected), json::field("last_activity", &T::last_activity));
        return f;
    }
};

// Has no json_fields(), unlike the rows it holds: it groups the three lists in memory for one call
// and has no JSON form of its own.
struct WorkspaceLiveFacts {
    std::vector<SessionFact> sessions;
    std::vector<ProcessFact> processes;
    std::vector<HarnessFact> harnesses;
};

// ---- Results of the read operations -------------------------------------------------------

struct WorkspaceFacts {
    std::string workspace_id;
    std::string canonical_root;
    std::uint64_t sequence = 0;
    platform::Timestamp created_at;
    platform::Timestamp updated_at;
    // A FileState can be a tombstone, so check `exists` on a row before treating it as a file on
    // disk.
    std::vector<FileState> files;
    GitState git;
    std::vector<SessionFact> sessions;
    std::vector<ProcessFact> processes;
    std::vector<HarnessFact> harnesses;

    static constexpr std::string_view json_name = "WorkspaceFacts";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkspaceFacts;
        static const auto f = json::fields(
            json::field("workspace_id", &T::workspace_id), json::field("canonical_root", &T::canonical_root),
            json::field("sequence", &T::sequence), json::field("created_at", &T::created_at),
            json::field("updated_at", &T::updated_at), json::field("files", &T::files), json::field("git", &T::git),
            json::field("sessions", &T::sessions), json::field("processes", &T::processes),
            json::field("harnesses", &T::harnesses));
        return f;
    }
};

/// The start of a diff: a sequence number or a checkpoint id.
using DiffSince = std::variant<std::uint64_t, std::string>;

// Keeps both ends of a rename together, so a move from a.txt to b.txt can be one entry in
// FilesDiff::renamed instead of two unrelated path strings.
struct RenameDiff {
    std::string from;
    std::string to;
    bool operator==(const RenameDiff&) const = default;
    static constexpr std::string_view json_name = "RenameDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = RenameDiff;
        static const auto f = json::fields(json::field("from", &T::from), json::field("to", &T::to));
        return f;
    }
};

struct FilesDiff {
    std::vector<std::string> created;
    std::vector<std::string> modified;
    std::vector<std::string> deleted;
    std::vector<RenameDiff> renamed;
    static constexpr std::string_view json_name = "FilesDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = FilesDiff;
        static const auto f = json::fields(json::field("created", &T::created), json::field("modified", &T::modified),
                                           json::field("deleted", &T::deleted), json::field("renamed", &T::renamed));
        return f;
    }
};

// `active` holds whole session rows, while `attached` and `completed` are plain strings; details
// of a completed session cannot be read from this type. ProcessesDiff is split in the same way.
struct SessionsDiff {
    std::vector<SessionFact> active;
    std::vector<std::string> attached;
    std::vector<std::string> completed;
    static constexpr std::string_view json_name = "SessionsDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionsDiff;
        static const auto f = json::fields(json::field("active", &T::active), json::field("attached", &T::attached),
                                           json::field("completed", &T::completed));
        return f;
    }
};

struct ProcessesDiff {
    std::vector<ProcessFact> running;
    std::vector<std::string> started;
    std::vector<std::string> exited;
    static constexpr std::string_view json_name = "ProcessesDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = ProcessesDiff;
        static const auto f = json::fields(json::field("running", &T::running), json::field("started", &T::started),
                                           json::field("exited", &T::exited));
        return f;
    }
};

struct HarnessesDiff {
    // Strings even for the active ones, where the session and process diffs carry full rows.
    std::vector<std::string> active;
    std::vector<std::string> attached;
    static constexpr std::string_view json_name = "HarnessesDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = HarnessesDiff;
        static const auto f = json::fields(json::field("active", &T::active), json::field("attached", &T::attached));
        return f;
    }
};

// What happened between two sequence numbers, grouped by subject. The start is a number here even
// when the DiffSince asked for was a checkpoint id. `git` is a complete GitState and not a
// difference, so a reader who wants to know what changed in git needs an earlier state to compare
// it with.
struct WorkspaceDiff {
    std::string workspace_id;
    // Both ends are unsigned, so compare them before subtracting: with from 12 and to 10,
    // `to_sequence - from_sequence` wraps to 18446744073709551614.
    std::uint64_t from_sequence = 0;
    std::uint64_t to_sequence = 0;
    FilesDiff files;
    SessionsDiff sessions;
    ProcessesDiff processes;
    HarnessesDiff harnesses;
    GitState git;

    static constexpr std::string_view json_name = "WorkspaceDiff";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkspaceDiff;
        static const auto f =
            json::fields(json::field("workspace_id", &T::workspace_id), json::field("from_sequence", &T::from_sequence),
                         json::field("to_sequence", &T::to_sequence), json::field("files", &T::files),
                         json::field("sessions", &T::sessions), json::field("processes", &T::processes),
                         json::field("harnesses", &T::harnesses), json::field("git", &T::git));
        return f;
    }
};

}  // namespace tavrin::protocol
