// A workspace's identity (an id derived from its canonical root) and the reading of its git
// state. git runs with the repository's own programs switched off: hooks, the file-system
// monitor and filter drivers are configuration of the repository, which is not trusted.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "workspace/errors.hpp"
#include "workspace/records.hpp"

namespace tavrin::workspace {

struct WorkspaceIdentity {
    std::string id;  // "ws_" and 16 lower-case hex digits
    std::filesystem::path canonical_root;
};

/// The id of the directory `root` leads to: "ws_" and the first 8 bytes of SHA-256 over the
/// canonical root's text, in hex. Reads only metadata.
Expected<WorkspaceIdentity, IdentityError> workspace_id_for(const std::filesystem::path& root);

/// Whether `id` has the form of a workspace id ("ws_" and 16 lower-case hex digits).
bool is_workspace_id(std::string_view id);

/// The changed paths of `git status --porcelain` output: sorted, without duplicates.
std::vector<std::string> parse_porcelain(std::string_view output);

/// The driver names of `git config --null --name-only` output listing filter.<name>.<key>.
std::vector<std::string> filter_driver_names(std::string_view output);

/// The git state of `root`: head and branch from the .git files, changed paths from
/// `git status`. None when git did not finish within `limit` (no reading at all); a git that
/// cannot start or fails reads as no changed paths.
std::optional<GitState> read_git_state(const std::filesystem::path& root,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tavrin::workspace
