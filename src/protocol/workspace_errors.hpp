// The errors of the workspace store and the kinds of its numbered events, shared by the store
// and by agent coordination, which carries store errors unchanged.
#pragma once
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::protocol {

/// The eleven kinds of workspace event, in their fixed order (the order readers list them in).
enum class WorkspaceEventKind {
    FilesystemCreated,
    FilesystemModified,
    FilesystemDeleted,
    FilesystemRenamed,
    SessionAttached,
    SessionCompleted,
    ProcessStarted,
    ProcessExited,
    HarnessAttached,
    HarnessActivity,
    GitChanged,
};

/// "filesystem.created" ... "git.changed".
std::string_view workspace_event_name(WorkspaceEventKind kind);

/// Why a root path cannot name a workspace. `path` is the root as the caller gave it.
struct IdentityError {
    enum class Kind { Missing, NotDirectory, Canonicalize };
    Kind kind = Kind::Missing;
    std::string path;
    std::string source;  // Canonicalize: the system's reason

    std::string message() const;
    bool operator==(const IdentityError&) const = default;
};

/// Why a path was refused as lying outside a workspace root.
struct PathError {
    enum class Kind { Traversal, SymlinkEscape, OutsideRoot };
    Kind kind = Kind::OutsideRoot;
    std::string path;

    std::string message() const;
    bool operator==(const PathError&) const = default;
};

/// The error of every store operation. `text` carries the variant's payload: the I/O or JSON
/// reason, the unknown id; `identity` and `path_error` their own records.
struct StoreError {
    enum class Kind { Identity, Path, Io, Json, UnknownWorkspace, UnknownCheckpoint, Isolation };
    Kind kind = Kind::Io;
    std::string text;
    IdentityError identity;
    PathError path_error;
    // Asking again cannot help (the workspace has given its last sequence number).
    bool permanent = false;

    /// "io: ...", "unknown workspace ws_...", "workspace isolation: client is not bound to this workspace", ...
    std::string message() const;
    bool operator==(const StoreError&) const = default;

    static StoreError io(std::string t) { return with(Kind::Io, std::move(t)); }
    static StoreError json(std::string t) { return with(Kind::Json, std::move(t)); }
    static StoreError unknown_workspace(std::string id) { return with(Kind::UnknownWorkspace, std::move(id)); }
    static StoreError unknown_checkpoint(std::string id) { return with(Kind::UnknownCheckpoint, std::move(id)); }
    static StoreError isolation() { return with(Kind::Isolation, {}); }
    static StoreError of(IdentityError e) {
        StoreError s = with(Kind::Identity, {});
        s.identity = std::move(e);
        return s;
    }
    static StoreError of(PathError e) {
        StoreError s = with(Kind::Path, {});
        s.path_error = std::move(e);
        return s;
    }

private:
    static StoreError with(Kind k, std::string t) {
        StoreError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
};

template <class T>
using StoreResult = Expected<T, StoreError>;

}  // namespace tavrin::protocol
