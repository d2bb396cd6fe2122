/*
 * Lays out the store's directory tree, maps ids to file paths inside it and checks that the way to
 * a path holds no symbolic link. Opening creates the directories up front; the path methods just
 * join names and touch no disk. The link check looks at the disk afresh on each call, as a
 * directory can be swapped after opening.
 */
#include "runtime/durable/store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "platform/fs.hpp"
#include "runtime/durable/record_file.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// The path methods below spell these names out again, so a directory added or renamed there has to
// change here too, or open will not create it.
constexpr std::array<std::string_view, 8> kSubdirectories = {"sessions",    "executions", "events",  "idempotency",
                                                             "checkpoints", "quarantine", "clients", "grants"};

}  // namespace

DurableResult<DurableStore> DurableStore::open(const fs::path& data_dir) {
    fs::path root = data_dir / "durable";
    // Made or checked without following a link; directories made by an older build may be
    // wider, owner-only is the rule.
    if (auto made = platform::ensure_private_dir(root); !made)
        return unexpected(DurableError::io(made.error().message));
    for (std::string_view sub : kSubdirectories) {
        if (auto made = platform::ensure_private_dir(root / sub); !made)
            return unexpected(DurableError::io(made.error().message));
    }
    return DurableStore(std::move(root));
}

// Checks from the root downwards, leaving out the last component. For root "/d/durable" and
// "/d/durable/sessions/a.json" it looks at "/d/durable", then "/d/durable/sessions"; the file
// itself is not examined.
DurableResult<void> DurableStore::check_directories(const fs::path& path) const {
    const fs::path relative = path.parent_path().lexically_relative(root_);
    // The comparison is purely textual. "/d/other/x" gives "../other" and is refused; an absolute
    // path against a relative root gives an empty result and is refused as well.
    if (relative.empty() || *relative.begin() == "..")
        return unexpected(DurableError::io("outside the store: " + path.string()));
    fs::path dir = root_;
    // Missing: false, and nothing below it exists either (a write makes it a real directory).
    auto check = [](const fs::path& d) -> DurableResult<bool> {
        // lstat describes the link itself, where stat would report the directory behind it and the
        // link would go unnoticed.
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0) {
            if (errno == ENOENT) return false;
            return unexpected(DurableError::io_errno(errno));
        }
        if (S_ISLNK(st.st_mode)) return unexpected(DurableError::io("refusing symbolic link: " + d.string()));
        if (!S_ISDIR(st.st_mode)) return unexpected(DurableError::io("not a directory: " + d.string()));
        return true;
    };
    auto present = check(dir);
    if (!present) return unexpected(std::move(present).error());
    for (auto part = relative.begin(); *present && part != relative.end(); ++part) {
        // A file directly in the root, such as the daemon identity, has the relative parent ".";
        // the root was already checked above.
        if (*part == ".") continue;
        dir /= *part;
        present = check(dir);
        if (!present) return unexpected(std::move(present).error());
    }
    return {};
}

fs::path DurableStore::session_path(std::string_view session_id) const {
    return root_ / "sessions" / (durable_file_stem(session_id) + ".json");
}

fs::path DurableStore::execution_path(std::string_view execution_id) const {
    return root_ / "executions" / (durable_file_stem(execution_id) + ".json");
}

fs::path DurableStore::grant_path(std::string_view grant_id) const {
    return root_ / "grants" / (durable_file_stem(grant_id) + ".json");
}

fs::path DurableStore::events_path(std::string_view session_id) const {
    return root_ / "events" / (durable_file_stem(session_id) + ".jsonl");
}

fs::path DurableStore::checkpoint_path(std::string_view checkpoint_id) const {
    return root_ / "checkpoints" / (durable_file_stem(checkpoint_id) + ".json");
}

// Scope comes before key here, the reverse of check_idempotency. Both are string views, so swapped
// arguments compile and name a different file.
fs::path DurableStore::idempotency_path(std::string_view scope, std::string_view key) const {
    return root_ / "idempotency" / (durable_file_stem(scope) + "_" + durable_file_stem(key) + ".json");
}

fs::path DurableStore::daemon_identity_path() const { return root_ / "daemon_identity.json"; }

fs::path DurableStore::quarantine_dir() const { return root_ / "quarantine"; }

fs::path DurableStore::clients_dir() const { return root_ / "clients"; }

}  // namespace tavrin::runtime::durable
