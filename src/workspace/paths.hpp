// How the store names files (relative path texts), which paths it leaves out (built-in
// names, scratch files, the root's .gitignore lines) and the check that keeps a path inside
// its workspace root. Pure functions of their inputs and the file system.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "workspace/errors.hpp"

namespace tavrin::workspace {

inline constexpr std::array<std::string_view, 10> kIgnoredDirNames = {
    ".git", "target", "node_modules", ".tavrin", "dist", ".cursor", "__pycache__", ".idea", ".venv", "venv"};

/// `path` below `root` as text: "/" separators, no leading "/", the root itself "", invalid
/// UTF-8 replaced. A path not below `root` (compared component by component) is taken whole.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

bool is_ignored_dir_name(std::string_view name);
bool is_ignored_file_name(std::string_view name);

/// The ten built-in rules ("<name>/") and then the trimmed, non-comment lines of the root's
/// .gitignore (when it is readable UTF-8).
std::vector<std::string> ignore_rules_for(const std::filesystem::path& root);

/// Whether the relative path text is left out by the built-in names or by a rule.
bool is_ignored_path(const std::vector<std::string>& rules, std::string_view relative);

/// `path` (absolute, or relative to the root) as a canonical path under the canonical root.
Expected<std::filesystem::path, PathError> resolve_under_root(const std::filesystem::path& root,
                                                              const std::filesystem::path& path);

/// Whether `path` equals `root` or lies below it, component by component.
bool is_under(const std::filesystem::path& root, const std::filesystem::path& path);

/// realpath(3): absolute, every link, "." and ".." resolved; the system's reason on failure.
Expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& p);

}  // namespace tavrin::workspace
