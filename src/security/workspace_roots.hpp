// Workspace and working-directory checks against the allowed workspace roots. Paths are
// compared component by component, never as text prefixes: /workspace-x is not under
// /workspace.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "security/decision.hpp"

namespace tavrin::security {

/// The canonical form of `path` (the operating system's real path when it resolves, else a
/// textual clean-up of "." and ".."), checked to lie under one of `roots`; or a Deny
/// decision: "workspace.null_byte", "workspace.traversal", "workspace.empty",
/// "workspace.outside_root" or "workspace.symlink_escape". With no roots any path that
/// resolves or cleans to something non-empty is accepted.
Expected<std::filesystem::path, SecurityDecision> canonicalize_workspace(
    std::string_view path, const std::vector<std::filesystem::path>& roots);

/// True when `path` lies under at least one root; each root is resolved to its real path
/// first and compared as written when it does not resolve.
bool workspace_within_allowed_roots(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);

/// Component-wise prefix test without touching the file system ("/a/b" under "/a/", not
/// "/ab" under "/a"; a relative path never lies under an absolute root).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tavrin::security
