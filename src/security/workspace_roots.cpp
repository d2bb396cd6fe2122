/*
 * Turns a workspace path into a canonical one and decides whether it lies under an allowed root.
 * The operating system resolves the path first; when that fails it is cleaned as text. The outcome
 * is compared by components with each root, and a path that is itself a symbolic link is resolved
 * and compared once more. Refusals are returned as deny decisions, and no state is kept between
 * calls.
 */
#include "security/workspace_roots.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/utf8.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const std::string& p) {
    // `c_str()` would end at the NUL, and a shorter path than the one given would be resolved.
    if (p.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer `realpath` allocates the result with malloc, hence `free` as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

// The path's components: "/" for a leading root, then each name; empty names and interior
// "." are dropped, a leading "." of a relative path is kept.
std::vector<std::string_view> components(std::string_view s) {
    // The parts are views into `s`, so the string behind it must outlive the vector.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.emplace_back("/");
        while (i < s.size() && s[i] == '/') ++i;
    }
    bool first = true;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        // "/a//b/./c" gives "/", "a", "b", "c", while "./a" gives ".", "a".
        if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return out;
}

// For messages only: a lossy conversion may not name the same file any more.
std::string display(const fs::path& p) { return platform::from_utf8_lossy(p.native()); }

// Clean-up of a path that did not resolve: "." skipped, ".." pops; climbing above the
// start is refused. Symbolic links are not looked at.
Expected<fs::path, SecurityDecision> clean_textually(std::string_view s) {
    std::string out;
    bool rooted = false;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') rooted = true;
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // In "a/../../b" the first ".." removes "a" and the second finds nothing left, so the
            // path is refused; a rooted path is treated the same way.
            if (parts.empty()) {
                return unexpected(SecurityDecision::deny(SecurityReason::WorkspaceTraversal, "workspace.traversal",
                                                         "relative traversal escapes path root"));
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (rooted) out = "/";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // No separator before the first part, since a rooted path already has its "/": "a" and "b"
        // become "/a/b".
        if (k) out += '/';
        out += parts[k];
    }
    // Reached by relative input whose parts cancel out, such as "a/..", and by an empty string; a
    // rooted path still has "/".
    if (out.empty()) {
        return unexpected(
            SecurityDecision::deny(SecurityReason::WorkspaceTraversal, "workspace.empty", "workspace resolved empty"));
    }
    return fs::path(std::move(out));
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
    auto p = components(path.native());
    auto r = components(root.native());
    // Keeps `p[i]` in range below. Equal lengths go on, so a root lies within itself.
    if (r.size() > p.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i]) return false;
    return true;
}

bool workspace_within_allowed_roots(const std::vector<fs::path>& roots, const fs::path& path) {
    for (const auto& root : roots) {
        // `path` is usually already resolved, so a root reached through a link must be resolved
        // too: with /ws linking to /data/ws, /data/ws/x matches only the resolved root.
        auto resolved = real_path(root.native());
        if (path_within(path, resolved ? *resolved : root)) return true;
    }
    return false;
}

Expected<fs::path, SecurityDecision> canonicalize_workspace(std::string_view path, const std::vector<fs::path>& roots) {
    // Has to come before `real_path`, which reports a NUL merely as unresolved and would send the
    // path on to the textual clean-up.
    if (path.find('\0') != std::string_view::npos) {
        return unexpected(SecurityDecision::deny(SecurityReason::WorkspaceTraversal, "workspace.null_byte",
                                                 "workspace path contains NUL"));
    }
    const std::string raw(path);
    fs::path canonical;
    if (auto resolved = real_path(raw)) {
        canonical = std::move(*resolved);
    } else {
        auto cleaned = clean_textually(path);
        if (!cleaned) return cleaned;
        canonical = std::move(*cleaned);
    }
    if (roots.empty()) return canonical;

    // The canonical form is compared, not the caller's text, so ".." parts have been worked out
    // before the roots are consulted.
    if (!workspace_within_allowed_roots(roots, canonical)) {
        return unexpected(SecurityDecision::deny(SecurityReason::WorkspaceOutsideRoot, "workspace.outside_root",
                                                 "workspace " + display(canonical) + " outside allowed roots"));
    }

    // The link may have been changed to point elsewhere since it was resolved above.
    struct stat st {};
    if (::stat(raw.c_str(), &st) != 0) return canonical;
    // `lstat` describes the link itself where `stat` describes its target, so only here can
    // S_ISLNK be true.
    if (::lstat(raw.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return canonical;
    auto target = real_path(raw);
    if (!target) return canonical;
    if (!workspace_within_allowed_roots(roots, *target)) {
        return unexpected(
            SecurityDecision::deny(SecurityReason::WorkspaceSymlinkEscape, "workspace.symlink_escape",
                                   "symlink workspace resolves outside allowed roots: " + display(*target)));
    }
    return canonical;
}

}  // namespace tavrin::security
