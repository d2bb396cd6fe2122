/*
 * Compares, filters and resolves paths, partly as text and partly through the file system.
 * Containment is decided on whole components by one helper, which also yields the relative text,
 * so both answers agree. The ignore rules are built once from the fixed names and the root's
 * .gitignore, then passed by the caller to the matcher for each path. Resolving under a root first
 * collapses ".." in the text, then follows links with realpath and checks containment again on the
 * result.
 */
#include "workspace/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::workspace {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test keeps the subtraction from wrapping around. An empty suffix matches any text,
    // which the rule "*" relies on.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The components of a path, without empty ones (so "a//b/" is a, b).
std::vector<std::string_view> components(std::string_view p) {
    // The views point into the caller's text, which must outlive them. "." and ".." are kept as
    // ordinary components.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The remainder of `path` below `root` (components joined by "/"), or none when not below.
std::optional<std::string> remainder_below(std::string_view root, std::string_view path) {
    const bool root_abs = !root.empty() && root.front() == '/';
    const bool path_abs = !path.empty() && path.front() == '/';
    // Splitting drops the leading slash, so without this test "/a/b" would count as below the
    // relative root "a".
    if (root_abs != path_abs) return std::nullopt;
    auto rc = components(root);
    auto pc = components(path);
    if (pc.size() < rc.size()) return std::nullopt;
    for (std::size_t i = 0; i < rc.size(); ++i)
        if (rc[i] != pc[i]) return std::nullopt;
    // Below "/w/a", the path "/w/a/b//c" gives "b/c", while "/w/ab" has already failed on its
    // second component. The root itself gives an empty string, which is still a value, so is_under
    // holds for it.
    std::string out;
    for (std::size_t i = rc.size(); i < pc.size(); ++i) {
        if (!out.empty()) out += '/';
        out.append(pc[i]);
    }
    return out;
}

}  // namespace

bool is_under(const fs::path& root, const fs::path& path) {
    return remainder_below(root.native(), path.native()).has_value();
}

std::string relative_path(const fs::path& root, const fs::path& path) {
    if (auto rest = remainder_below(root.native(), path.native())) return platform::from_utf8_lossy(*rest);
    return platform::from_utf8_lossy(path.native());
}

bool is_ignored_dir_name(std::string_view name) {
    for (std::string_view n : kIgnoredDirNames)
        if (n == name) return true;
    return false;
}

bool is_ignored_file_name(std::string_view name) {
    // front() and back() below need at least one character.
    if (name.empty()) return false;
    if (name == ".DS_Store" || name == "Thumbs.db") return true;
    if (ends_with(name, "~")) return true;
    if (ends_with(name, ".swp") || ends_with(name, ".swo") || ends_with(name, ".tmp") || ends_with(name, ".temp"))
        return true;
    if (starts_with(name, ".#")) return true;
    if (name.front() == '#' && name.back() == '#') return true;
    return false;
}

std::vector<std::string> ignore_rules_for(const fs::path& root) {
    std::vector<std::string> rules;
    // The built-in rules come first and are returned even when .gitignore is absent or unusable.
    for (std::string_view n : kIgnoredDirNames) rules.push_back(std::string(n) + "/");
    // A .gitignore far larger than any real one is not read as rules.
    auto text = platform::read_file_limited(root / ".gitignore", 4 * 1024 * 1024);
    if (!text || !platform::is_valid_utf8(*text)) return rules;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::trim_unicode_space(line);
        if (line.empty() || line.front() == '#') continue;
        // Stored with its slashes and "*" as written; is_ignored_path interprets them.
        rules.emplace_back(line);
    }
    return rules;
}

bool is_ignored_path(const std::vector<std::string>& rules, std::string_view relative) {
    std::string_view s = relative;
    while (starts_with(s, "./")) s.remove_prefix(2);
    // The root itself, given as "" or "./", is not ignored, whatever the rules say.
    if (s.empty()) return false;

    const std::size_t first_slash = s.find('/');
    // Tests the first component alone and works even with an empty rule list. Deeper directories
    // of these names are caught by the "<name>/" rules from ignore_rules_for.
    if (is_ignored_dir_name(s.substr(0, first_slash))) return true;

    // The last plain component; a path ending in ".." or "." (or "/") is tested whole.
    std::string_view last = s.substr(s.rfind('/') == std::string_view::npos ? 0 : s.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") last = s;
    if (is_ignored_file_name(last)) return true;

    // "src/gen/a.o" becomes "src", "gen" and "a.o", so that a rule can match a directory at any
    // depth.
    std::vector<std::string_view> segments;
    {
        std::size_t i = 0;
        while (true) {
            std::size_t j = s.find('/', i);
            segments.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }

    for (const std::string& rule : rules) {
        std::string_view p = rule;
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        // A rule of slashes alone is empty by now. Other rules have lost their outer slashes, so
        // "/build/" is compared as "build".
        if (p.empty()) continue;
        if (p.front() == '*') {
            std::string_view suffix = p.substr(1);
            // What follows the star is compared as a literal ending. "*.log" matches "a/x.log"
            // here and "old.log/data" through its first segment below.
            if (ends_with(s, suffix)) return true;
            for (std::string_view seg : segments)
                if (ends_with(seg, suffix)) return true;
        } else if (p.find('/') != std::string_view::npos) {
            // The next character must be a slash, so that "docs/out" covers "docs/out/a.txt" but
            // not "docs/output". A rule with an inner slash matches from the start of the path.
            if (s == p || (starts_with(s, p) && s.size() > p.size() && s[p.size()] == '/')) return true;
        } else {
            if (s == p || (starts_with(s, p) && s.size() > p.size() && s[p.size()] == '/')) return true;
            // A rule without a slash also matches deeper down: "build" leaves out "src/build/x.o".
            for (std::string_view seg : segments)
                if (seg == p) return true;
        }
    }
    return false;
}

Expected<fs::path, std::string> canonical_path(const fs::path& p) {
    // c_str() would end at an embedded NUL, and realpath would then resolve a shorter path than
    // the one given.
    if (p.native().find('\0') != std::string::npos) return unexpected(platform::os_error_text(EINVAL));
    // With a null buffer realpath allocates the result with malloc, so it is owned by a pointer
    // that calls free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
    if (!resolved) return unexpected(platform::os_error_text(errno));
    return fs::path(resolved.get());
}

Expected<fs::path, PathError> resolve_under_root(const fs::path& root, const fs::path& path) {
    auto root_c = canonical_path(root);
    if (!root_c) return unexpected(PathError{PathError::Kind::OutsideRoot, root_c.error()});

    // Relative paths are joined to the canonical root; absolute ones are taken as they are and
    // have to pass the same checks.
    const fs::path candidate = (!path.native().empty() && path.native().front() == '/') ? path : *root_c / path;
    const std::string shown = platform::from_utf8_lossy(candidate.native());

    auto parts = components(candidate.native());
    bool has_dotdot = false;
    for (auto c : parts)
        if (c == "..") has_dotdot = true;
    if (has_dotdot) {
        std::vector<std::string_view> kept;
        for (auto c : parts) {
            if (c == ".") continue;
            if (c == "..") {
                // A ".." with nothing left to remove would climb above "/".
                if (kept.empty()) return unexpected(PathError{PathError::Kind::Traversal, shown});
                kept.pop_back();
                continue;
            }
            kept.push_back(c);
        }
        std::string normal = "/";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i > 0) normal += '/';
            normal.append(kept[i]);
        }
        // With root "/w", "sub/../b" becomes "/w/b" and goes on, while "sub/../../etc" becomes
        // "/etc" and is refused as Traversal.
        if (!is_under(*root_c, normal)) return unexpected(PathError{PathError::Kind::Traversal, shown});
        // The rebuilt path holds no "..", so this second call skips the block and recursion ends
        // there.
        return resolve_under_root(*root_c, normal);
    }

    struct stat own {};
    // lstat looks at the last component itself without following it. The answer chooses between
    // the SymlinkEscape and OutsideRoot errors and does not affect acceptance.
    const bool is_link = ::lstat(candidate.c_str(), &own) == 0 && S_ISLNK(own.st_mode);

    if (auto c = canonical_path(candidate)) {
        if (is_under(*root_c, *c)) return *c;
        return unexpected(PathError{is_link ? PathError::Kind::SymlinkEscape : PathError::Kind::OutsideRoot, shown});
    }

    const fs::path name = candidate.filename();
    const fs::path parent = candidate.parent_path();
    const bool plain_name = !name.empty() && name != "." && name != "..";
    // Reached when the candidate does not resolve, as with a file yet to be created. Its parent is
    // resolved instead and the name appended: "new.txt" under "/w" gives "/w/new.txt".
    if (plain_name && !parent.empty()) {
        if (auto parent_c = canonical_path(parent)) {
            if (is_under(*root_c, *parent_c)) return *parent_c / name;
            return unexpected(PathError{PathError::Kind::OutsideRoot, shown});
        }
    }
    // When the parent does not resolve either, as with "a/b/c" before "a" exists, the joined text
    // is compared as it stands; the block above has already dealt with any "..".
    if (is_under(*root_c, candidate)) return candidate;
    return unexpected(PathError{PathError::Kind::OutsideRoot, shown});
}

}  // namespace tavrin::workspace
