/*
 * Turns the store's error records into one-line English messages and event kinds into their dotted
 * names. A message is picked by `kind` alone. StoreError hands identity and path errors to the
 * nested record's own message() and builds the other messages from `text` or a fixed sentence.
 */
#include "protocol/workspace_errors.hpp"

#include "protocol/workspace_facts.hpp"

namespace tavrin::protocol {

// The spellings are in json_enum_names in workspace_facts.hpp, hence that include.
std::string_view workspace_event_name(WorkspaceEventKind kind) { return json::enum_name(kind); }

std::string IdentityError::message() const {
    switch (kind) {
        case Kind::Missing:
            return "workspace root does not exist: " + path;
        case Kind::NotDirectory:
            return "workspace root is not a directory: " + path;
        case Kind::Canonicalize:
            return "cannot canonicalize workspace root " + path + ": " + source;
    }
    // Reached only when `kind` holds no declared enumerator, for example after a cast from an
    // integer.
    return {};
}

std::string PathError::message() const {
    switch (kind) {
        case Kind::Traversal:
            return "path traversal refused: " + path;
        case Kind::SymlinkEscape:
            return "symlink escape refused: " + path;
        case Kind::OutsideRoot:
            return "path is outside workspace root: " + path;
    }
    return {};
}

std::string StoreError::message() const {
    switch (kind) {
        case Kind::Identity:
            // Passed on with no prefix, whereas Io and Json put "io: " or "json: " before `text`.
            return identity.message();
        case Kind::Path:
            return path_error.message();
        case Kind::Io:
            return "io: " + text;
        case Kind::Json:
            return "json: " + text;
        case Kind::UnknownWorkspace:
            return "unknown workspace " + text;
        case Kind::UnknownCheckpoint:
            return "unknown checkpoint " + text;
        case Kind::Isolation:
            return "workspace isolation: client is not bound to this workspace";
    }
    return {};
}

}  // namespace tavrin::protocol
