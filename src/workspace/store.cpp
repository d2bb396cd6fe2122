/*
 * Keeps one in-memory record per workspace: a table of files, a numbered event log, checkpoints
 * and the git state, loaded from the data directory and written back there. Watch reports enter
 * through ingest_fs, wait in a queue until they have been quiet for a while, and tick_coalesce
 * then applies them; reconcile reaches the same apply code by comparing the table with the disk.
 * Applying numbers an event first and changes the table second, so a refused number leaves the
 * table alone. Public methods that touch the records take mu_, and helpers ending in _locked, like
 * find, append and write, rely on the caller for it.
 */
#include "workspace/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "workspace/files.hpp"
#include "workspace/identity.hpp"
#include "workspace/paths.hpp"

namespace tavrin::workspace {

namespace fs = std::filesystem;

namespace {

// Shortest time between two unforced git reads of one workspace. New records set their last check
// back by this much, so that the first refresh_git is not held up.
constexpr auto kGitThrottle = std::chrono::milliseconds(400);

// Every directory from `<data dir>/durable` down to `dir`, made or opened in turn without
// following a link: a link planted anywhere on the way would send the store's files elsewhere.
Expected<void, std::string> make_store_dirs(const fs::path& data_dir, const fs::path& dir) {
    fs::path at = data_dir;
    // Works from the top down, one component at a time. With `/d` and `/d/durable/workspaces/x` it
    // handles `/d/durable`, then `/d/durable/workspaces`, then the last; the data directory itself
    // is not handled here. The first failure ends the loop and is returned.
    for (const fs::path& part : dir.lexically_relative(data_dir)) {
        // The relative path is "." when both paths are equal, and then there is nothing to make.
        if (part == ".") continue;
        at /= part;
        if (auto made = mkdir_restrict(at); !made) return made;
    }
    return {};
}

platform::Timestamp mtime_of(const struct stat& st) {
    return platform::Timestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::string> hash_of(const fs::path& path) {
    // The path may have changed since it was looked at: O_NONBLOCK keeps the open from waiting on
    // a pipe that has no writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the object checked is the one that is
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    platform::Sha256 sha;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; it is tried again. Other read
            // errors give no hash at all rather than the hash of a part.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        sha.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return sha.final_hex();
}

std::string name_text(const fs::path& p) {
    const std::string raw = p.filename().native();
    // The empty result stands for a name that cannot be matched as text: no last component, a dot
    // entry or bytes that are not UTF-8.
    if (raw.empty() || raw == "." || raw == ".." || !platform::is_valid_utf8(raw)) return {};
    return raw;
}

// Changes of the file table, each noted for the next write of files.jsonl and counted.
void set_live_row(OpenWorkspace& w, const std::string& rel, FileState row) {
    auto it = w.files.find(rel);
    // Counts only a path that was not live before. Replacing a live row leaves the count alone,
    // while bringing back a row kept for a deleted file adds one.
    if (it == w.files.end() || !it->second.exists) ++w.live_files;
    w.files.insert_or_assign(rel, std::move(row));
    w.changed_rows.push_back(rel);
}

// Removes the row altogether, as a rename needs for its old path; a deletion instead keeps the row
// with `exists` false. The path is still noted, so that the next write learns that it has no row.
void erase_row(OpenWorkspace& w, const std::string& rel) {
    auto it = w.files.find(rel);
    if (it == w.files.end()) return;
    if (it->second.exists) --w.live_files;
    w.files.erase(it);
    w.changed_rows.push_back(rel);
}

// Whether `rel` has a live row, or there is room for one: the table holds as many live rows as
// one walk records, however many files the tree has.
bool has_room(const OpenWorkspace& w, const std::string& rel) {
    auto it = w.files.find(rel);
    return (it != w.files.end() && it->second.exists) || w.live_files < kMapFileLimit;
}

bool is_own(const OpenWorkspace& w, std::string_view rel) { return w.own_data && is_at_or_below(*w.own_data, rel); }

// Left out of the table and the log: ignored paths and the daemon's own data directory.
bool skipped(const OpenWorkspace& w, std::string_view rel) {
    return is_ignored_path(w.ignore_rules, rel) || is_own(w, rel);
}

std::string checkpoint_id() {
    std::string uuid = platform::uuid_v4();
    std::erase(uuid, '-');
    return "wscp_" + uuid;
}

}  // namespace

// Gives what the table stores about a file, or nothing when the path is missing or is no regular
// file. It follows links, unlike the walk, which drops them before it gets here.
std::optional<ObservedFile> observe_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ObservedFile obs;
    obs.size = static_cast<std::uint64_t>(st.st_size);
    obs.modified_at = mtime_of(st);
    // Empty files and files above kHashLimit carry no hash. Comparisons must allow for that: a
    // reconcile then goes by size alone, while a reported change of such a live file is recorded
    // even at the same size. A failed read also leaves the hash out.
    if (obs.size >= 1 && obs.size <= kHashLimit) obs.hash = hash_of(path);
    return obs;
}

// Compares whole path components. With own `a/b`, the paths `a/b` and `a/b/c` match, but `a/bc`
// does not, because the character after the prefix is not a slash. An empty `own` covers
// everything.
bool is_at_or_below(std::string_view own, std::string_view relative) {
    if (own.empty()) return true;
    return relative.size() >= own.size() && relative.compare(0, own.size(), own) == 0 &&
           (relative.size() == own.size() || relative[own.size()] == '/');
}

// Says which part of a workspace is the daemon's own data. For root `/w` and data `/w/d` the
// answer is `d`; for data `/w` and root `/w/p` it is the empty string, meaning the whole
// workspace; for unrelated paths there is none. Equal paths fall under the first test, so they too
// exclude everything.
std::optional<std::string> own_data_below(const fs::path& root, const fs::path& data_dir) {
    if (is_under(data_dir, root)) return std::string();
    if (is_under(root, data_dir)) return relative_path(root, data_dir);
    return std::nullopt;
}

namespace {

// The walk itself: regular files not ignored, directories down to depth 16, links neither
// followed nor recorded, nothing at or below `own`. `visit` says whether it counted the file
// against the walk's bound.
std::uint64_t walk_tree(const fs::path& root, const fs::path& dir, const std::vector<std::string>& rules,
                        std::size_t depth, std::uint64_t count,
                        const std::function<bool(std::string, const fs::path&)>& visit,
                        const std::optional<std::string>& own) {
    // Depth counts from the workspace root, not from `dir`, so a caller that starts lower must
    // pass the depth of its starting directory.
    if (depth >= kWalkDepthLimit) return count;
    // The whole workspace lies in the daemon's data directory, so no file of it may be recorded.
    if (own && own->empty()) return count;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return count;
    // Closes the directory on each way out, also when `visit` throws.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) break;
        const std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..") continue;
        // Tested before the type is known, so a regular file with such a name is dropped as well.
        if (is_ignored_dir_name(platform::from_utf8_lossy(raw))) continue;
        const fs::path path = dir / raw;
        unsigned char type = entry->d_type;
        // Some file systems do not fill in the entry type. lstat is used here so that a link shows
        // as a link and is dropped below.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
        }
        if (type != DT_DIR && type != DT_REG) continue;
        std::string rel = relative_path(root, path);
        // Rules and `own` are both matched against the path relative to the root, also when the
        // walk began further down. A directory that matches is not entered, which leaves out all
        // below it.
        if (is_ignored_path(rules, rel) || (own && is_at_or_below(*own, rel))) continue;
        if (type == DT_DIR) {
            // The running count goes into the recursion and comes back, which makes the bound hold
            // for the whole walk and not for each directory.
            count = walk_tree(root, path, rules, depth + 1, count, visit, own);
        } else if (visit(std::move(rel), path)) {
            ++count;
        }
        // The file that passes the bound has been visited already, so one walk from zero can count
        // kWalkFileLimit + 1 files. Enclosing calls receive the same count and stop in turn.
        if (count > kWalkFileLimit) break;
    }
    return count;
}

}  // namespace

// Hands each file of the walk to `sink` with its size, time and hash. The result is `count` plus
// the files handed on; one that vanished before it could be observed uses up none of the bound.
std::uint64_t scan_tree(const fs::path& root, const fs::path& dir, const std::vector<std::string>& rules,
                        std::size_t depth, std::uint64_t count,
                        const std::function<void(std::string, ObservedFile)>& sink,
                        const std::optional<std::string>& own) {
    return walk_tree(
        root, dir, rules, depth, count,
        [&](std::string rel, const fs::path& path) {
            auto obs = observe_file(path);
            if (!obs) return false;  // gone in between
            sink(std::move(rel), std::move(*obs));
            return true;
        },
        own);
}

// ---- Opening --------------------------------------------------------------------------------

WorkspaceStore::WorkspaceStore(fs::path data_dir, bool read_only)
    : data_dir_(std::move(data_dir)), root_(data_dir_ / "durable" / "workspaces"), read_only_(read_only) {}

// Loads every workspace directory below the store's root. A writable store makes the directories
// first, while a read-only one creates nothing and is simply empty when they are missing. One
// workspace that fails to load does not fail the open; it is kept with its reason in unreadable_.
StoreResult<std::shared_ptr<WorkspaceStore>> WorkspaceStore::open(const fs::path& data_dir, bool read_only) {
    std::shared_ptr<WorkspaceStore> store(new WorkspaceStore(data_dir, read_only));
    if (!read_only) {
        if (auto made = make_store_dirs(store->data_dir_, store->root_); !made)
            return unexpected(StoreError::io(std::move(made.error())));
    }
    struct stat st {};
    // lstat sees the link itself, whereas the stat below would follow it and accept the directory
    // behind it.
    if (::lstat(store->root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return unexpected(StoreError::io("refusing symbolic link: " + store->root_.string()));
    if (::stat(store->root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (read_only) return store;
        return unexpected(StoreError::io(platform::os_error_text(ENOTDIR)));
    }
    DIR* d = ::opendir(store->root_.c_str());
    if (d == nullptr) return unexpected(StoreError::io(platform::os_error_text(errno)));
    // The names are gathered and the directory closed before any workspace is loaded.
    std::vector<fs::path> dirs;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            // Saved before closedir, which may change errno. readdir returns null both at the end
            // and on an error, and only errno, zeroed before the call, tells them apart.
            const int err = errno;
            ::closedir(d);
            if (err != 0) return unexpected(StoreError::io(platform::os_error_text(err)));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const fs::path path = store->root_ / name;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) continue;
        // Links and plain files are passed over: lstat reports a link to a directory as a link.
        if (S_ISDIR(own.st_mode)) dirs.push_back(path);
    }
    // Made canonical once it exists: a workspace's root is, and the two are compared as paths.
    if (auto canonical = canonical_path(store->data_dir_)) {
        store->own_data_ = *canonical;
    } else {
        std::error_code ec;
        store->own_data_ = fs::absolute(store->data_dir_, ec).lexically_normal();
    }
    for (const fs::path& dir : dirs) {
        auto loaded = load_workspace(dir);
        if (loaded) {
            OpenWorkspace& w = *loaded;
            std::string id = w.meta.workspace_id;
            // The id is known but not the root, so there is no tree to compare with. The record
            // waits in unrooted_ until ensure is called with a root that gives the same id.
            if (w.meta.canonical_root.empty()) {
                store->unrooted_.insert_or_assign(std::move(id), std::move(w));
                continue;
            }
            store->settle_loaded(w);
            store->workspaces_.insert_or_assign(std::move(id), std::move(w));
        } else {
            store->unreadable_.insert_or_assign(dir, loaded.error().message());
        }
    }
    return store;
}

// Moves a directory that did not load out of the way, with the reason noted at open. Does nothing
// for other directories or in a read-only store. The caller holds mu_.
void WorkspaceStore::set_aside_locked(const fs::path& dir) {
    auto it = unreadable_.find(dir);
    if (it == unreadable_.end() || read_only_) return;
    // Kept whole for whoever wants to look; the root then starts afresh.
    (void)quarantine_workspace_dir(dir, data_dir_ / "durable" / "quarantine", it->second);
    unreadable_.erase(it);
}

void WorkspaceStore::set_aside_unreadable() {
    std::lock_guard lk(mu_);
    if (read_only_) return;
    // Copied first, because set_aside_locked erases from unreadable_ and would upset a loop over
    // it.
    std::vector<fs::path> dirs;
    for (const auto& [dir, why] : unreadable_) dirs.push_back(dir);
    for (const fs::path& dir : dirs) set_aside_locked(dir);
    // Written again at once without what did not read, so that the next start finds it no more.
    for (auto& [id, w] : workspaces_)
        if (!w.damage.empty()) (void)write(w);
}

// Called by write before the files are replaced. It keeps the damaged parts in quarantine, reports
// them in one line on standard error and asks for a full snapshot. The caller holds mu_ when the
// workspace is already in the store.
void WorkspaceStore::set_aside_damage_locked(OpenWorkspace& w) const {
    std::string what;
    for (const LoadDamage& d : w.damage) {
        std::string why = d.reason;
        // Keeps the whole report on one line, whatever the reason text contains.
        std::replace(why.begin(), why.end(), '\n', ' ');
        what += (what.empty() ? "" : ", ") + d.file + " (" + why + ")";
    }
    auto aside = set_aside_damage(w, data_dir_ / "durable" / "quarantine");
    std::string line =
        "tavrin: workspace " + w.meta.canonical_root + " (" + w.meta.workspace_id + ") could not read " + what + "; ";
    line += aside ? "set aside in " + platform::from_utf8_lossy(aside->native())
                  : "setting it aside failed (" + aside.error() + ")";
    line += "; the rest of its record goes on\n";
    (void)platform::write_all(STDERR_FILENO, line);
    // Cleared also when setting aside failed, so the report is made once and later writes go
    // straight on.
    w.damage.clear();
    w.snapshot_due = true;
}

// Brings a loaded record in line with the present data directory and tree. It records no events
// and leaves the sequence as it is. Root and ignore rules must be set before the call, since both
// the walk and the own-data test use them.
void WorkspaceStore::settle_loaded(OpenWorkspace& w) const {
    const fs::path root(w.meta.canonical_root);
    w.own_data = own_data_below(root, own_data_);
    // Rows of the daemon's own files, recorded before they were left out, go silently.
    if (w.own_data) {
        for (auto it = w.files.begin(); it != w.files.end();) {
            if (!is_at_or_below(*w.own_data, it->first)) {
                ++it;
                continue;
            }
            // Only live rows are counted in live_files, so removing the row of a deleted file must
            // not lower it.
            if (it->second.exists) --w.live_files;
            it = w.files.erase(it);
            w.snapshot_due = true;
        }
    }
    if (w.table_unknown) {
        // The rows files.jsonl kept stay, to be compared with the disk by the next reconcile;
        // the rest is the tree as it is, recorded as a new workspace's walk records it.
        scan_tree(
            root, root, w.ignore_rules, 0, 0,
            [&](std::string rel, ObservedFile obs) {
                // A row that was kept wins over the disk, also one marked as deleted, so that the
                // next reconcile can still see and report the difference.
                if (w.files.count(rel) != 0 || w.live_files >= kMapFileLimit) return;
                // The row copies `rel` here and the next statement moves it into the key; the
                // other order would leave the row without its path. The zero says that no event of
                // this log set the row.
                FileState row{rel, true, obs.size, obs.modified_at, std::move(obs.hash), 0};
                w.files.emplace(std::move(rel), std::move(row));
                ++w.live_files;
            },
            w.own_data);
        w.table_unknown = false;
        w.snapshot_due = true;
    }
}

// ---- Records ---------------------------------------------------------------------------------

OpenWorkspace* WorkspaceStore::find(const std::string& id) {
    // Null for an unknown id, which includes records still waiting in unrooted_. The pointer is
    // for use under the lock that the caller holds; refresh_git looks the workspace up again after
    // letting go of it.
    auto it = workspaces_.find(id);
    return it == workspaces_.end() ? nullptr : &it->second;
}

// Gives an event the next number and adds it to the log. Id, sequence, time and kind are set here,
// whatever the caller put in `fields`. An empty result means that nothing was recorded, and
// callers must then leave their own state unchanged.
std::optional<std::uint64_t> WorkspaceStore::append(OpenWorkspace& w, WorkspaceEventKind kind, WorkspaceEvent fields) {
    // One more step would wrap to zero and break the order by which diffs and checkpoints find
    // events.
    if (w.meta.sequence == std::numeric_limits<std::uint64_t>::max()) {
        // The flag keeps the message to one line per workspace. It is set by the first refused
        // event, not by the one that takes the last number, so until then state and diff_since
        // still answer.
        if (!w.numbers_spent) {
            w.numbers_spent = true;
            const std::string line = "tavrin: workspace " + w.meta.canonical_root + " (" + w.meta.workspace_id +
                                     ") has given the largest sequence number, " + std::to_string(w.meta.sequence) +
                                     ": it records no further change\n";
            (void)platform::write_all(STDERR_FILENO, line);
        }
        return std::nullopt;
    }
    const platform::Timestamp now = platform::now_utc();
    w.meta.sequence += 1;
    w.meta.updated_at = now;
    fields.workspace_id = w.meta.workspace_id;
    fields.sequence = w.meta.sequence;
    fields.timestamp = now;
    fields.kind = kind;
    // A loaded log can end on a number above the one in the metadata: if its last event is 9 and
    // the metadata says 6, the new event is 7. Binary search would then miss events, so the flag
    // turns visit_events_after to a full scan.
    if (!w.events.empty() && w.events.back().sequence >= fields.sequence) w.events_ascending = false;
    w.events.push_back(std::move(fields));
    return w.meta.sequence;
}

// Marked permanent because the sequence only ever grows here: the same request would be refused
// again.
StoreError WorkspaceStore::spent_error(const OpenWorkspace& w) {
    StoreError e = StoreError::io("workspace " + w.meta.workspace_id + " has given the largest sequence number, " +
                                  std::to_string(w.meta.sequence) + ", and records no further change");
    e.permanent = true;
    return e;
}

StoreResult<void> WorkspaceStore::write(OpenWorkspace& w) const {
    if (read_only_) {
        // Changes are applied in memory in a read-only store too. Dropping the noted paths keeps
        // the list from growing without end, and the call counts as a success.
        w.changed_rows.clear();
        return {};
    }
    // What did not read is kept aside before the files that held it are written again.
    if (!w.damage.empty()) set_aside_damage_locked(w);
    return persist_workspace(w);
}

// Returns the id of the workspace at `root`, making its record if there is none. A repeated call
// for a known root changes nothing. The id is worked out before the lock is taken; all that
// follows runs under it.
StoreResult<std::string> WorkspaceStore::ensure(const fs::path& root) {
    auto identity = workspace_id_for(root);
    if (!identity) return unexpected(StoreError::of(identity.error()));
    std::lock_guard lk(mu_);
    if (find(identity->id) != nullptr) return identity->id;
    const fs::path& canonical = identity->canonical_root;
    const std::string root_text = platform::from_utf8_lossy(canonical.native());
    struct stat st {};
    // Only existence counts, so `.git` may be a directory or, as in a linked worktree, a file.
    const bool repository = ::stat((canonical / ".git").c_str(), &st) == 0;

    if (auto found = unrooted_.find(identity->id); found != unrooted_.end()) {
        // Its meta.json did not read: the root it was made from is this one.
        OpenWorkspace w = std::move(found->second);
        unrooted_.erase(found);
        w.meta.canonical_root = root_text;
        if (repository) w.meta.repository_identity = "git:" + root_text;
        w.ignore_rules = ignore_rules_for(canonical);
        w.last_git_check = std::chrono::steady_clock::now() - kGitThrottle;
        // Comes after the root and the rules are filled in, because settling reads both.
        settle_loaded(w);
        w.snapshot_due = true;
        std::string id = identity->id;
        OpenWorkspace& placed = workspaces_.emplace(id, std::move(w)).first->second;
        // What changed since its files were last written is found as at a start.
        (void)reconcile_locked(placed);
        return id;
    }

    OpenWorkspace w;
    w.dir = root_ / identity->id;
    // A directory for this id that did not load is moved away first, so that the new record does
    // not start among its files.
    set_aside_locked(w.dir);
    if (!read_only_) {
        if (auto made = make_store_dirs(data_dir_, w.dir); !made)
            return unexpected(StoreError::io(std::move(made.error())));
    }
    const platform::Timestamp now = platform::now_utc();
    w.meta.workspace_id = identity->id;
    w.meta.canonical_root = root_text;
    if (repository) w.meta.repository_identity = "git:" + root_text;
    w.meta.created_at = now;
    w.meta.updated_at = now;
    w.ignore_rules = ignore_rules_for(canonical);
    w.own_data = own_data_below(canonical, own_data_);
    w.last_git_check = std::chrono::steady_clock::now() - kGitThrottle;
    // The files present at the start become rows without events, with sequence 0. A later diff
    // therefore lists what changed since, not the whole tree.
    scan_tree(
        canonical, canonical, w.ignore_rules, 0, 0,
        [&](std::string rel, ObservedFile obs) {
            FileState row{rel, true, obs.size, obs.modified_at, std::move(obs.hash), 0};
            w.files.insert_or_assign(std::move(rel), std::move(row));
        },
        w.own_data);
    // Each row made by the walk is live, so the size of the table is the count.
    w.live_files = w.files.size();
    w.snapshot_due = true;
    w.git_read_started = std::chrono::steady_clock::now();
    if (auto git = read_git_state(canonical, git_time_limit)) w.git = std::move(*git);
    // Written before it is placed in the map. If writing fails, the workspace stays unknown and
    // the next ensure begins again.
    if (auto written = write(w); !written) return unexpected(std::move(written).error());
    std::string id = identity->id;
    workspaces_.emplace(id, std::move(w));
    return id;
}

// A session event is a process event without a pid.
StoreResult<std::uint64_t> WorkspaceStore::observe_session(const std::string& id, WorkspaceEventKind kind,
                                                           const std::string& session_id,
                                                           const std::optional<std::string>& harness) {
    return observe_process(id, kind, session_id, std::nullopt, harness);
}

// Records the event and writes it at once, unlike file changes, which are gathered. The session id
// is stored as the resource as well. If the write fails, the event and its number remain in memory
// although an error is returned.
StoreResult<std::uint64_t> WorkspaceStore::observe_process(const std::string& id, WorkspaceEventKind kind,
                                                           const std::string& session_id,
                                                           std::optional<std::uint32_t> pid,
                                                           const std::optional<std::string>& harness) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    WorkspaceEvent e;
    e.resource = session_id;
    e.session_id = session_id;
    e.harness = harness;
    e.pid = pid;
    const auto seq = append(*w, kind, std::move(e));
    if (!seq) return unexpected(spent_error(*w));
    if (auto written = write(*w); !written) return unexpected(std::move(written).error());
    return *seq;
}

// Succeeds when at least one candidate is the workspace root itself once made canonical.
// Candidates that cannot be resolved are passed over, so a list with none that can, or an empty
// one, ends in the isolation error.
StoreResult<void> WorkspaceStore::authorize(const std::string& id, const std::vector<std::string>& candidates) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    const fs::path root(w->meta.canonical_root);
    for (const std::string& candidate : candidates) {
        auto c = canonical_path(candidate);
        if (!c) continue;
        // Each must lie under the other, which holds only for equal paths. For root `/w/p`, the
        // candidate `/w/p/src` passes the first test and fails the second.
        if (is_under(root, *c) && is_under(*c, root)) return {};
    }
    return unexpected(StoreError::isolation());
}

// ---- Reading, checkpoints, diffs ---------------------------------------------------------------

StoreResult<WorkspaceFacts> WorkspaceStore::state(const std::string& id, const WorkspaceLiveFacts& live) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    // Changes are no longer recorded: the table would go stale without a word.
    if (w->numbers_spent) return unexpected(spent_error(*w));
    WorkspaceFacts facts;
    facts.workspace_id = id;
    facts.canonical_root = w->meta.canonical_root;
    facts.sequence = w->meta.sequence;
    facts.created_at = w->meta.created_at;
    facts.updated_at = w->meta.updated_at;
    // Rows of deleted files stay in the table with `exists` false and are not part of the present
    // state.
    for (const auto& [path, row] : w->files)
        if (row.exists) facts.files.push_back(row);
    facts.git = w->git;
    // The store keeps only events about these; who is running now is known to the caller and
    // passed through.
    facts.sessions = live.sessions;
    facts.processes = live.processes;
    facts.harnesses = live.harnesses;
    return facts;
}

// Events with a number above `after`, copied under the lock so that the caller's list is its own.
// `after` itself is not included.
StoreResult<std::vector<WorkspaceEvent>> WorkspaceStore::events_since(const std::string& id, std::uint64_t after) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    std::vector<WorkspaceEvent> out;
    if (auto visited = visit_events_after(*w, after, [&](const WorkspaceEvent& e) { out.push_back(e); }); !visited)
        return unexpected(std::move(visited).error());
    return out;
}

StoreResult<void> WorkspaceStore::visit_events_after(const OpenWorkspace& w, std::uint64_t after,
                                                     const std::function<void(const WorkspaceEvent&)>& visit) const {
    // Archived events come first, then those in memory. An error here ends the call before any
    // event in memory is visited.
    if (auto archived = read_archived_events(w, after, [&](WorkspaceEvent&& e) { visit(e); }); !archived)
        return archived;
    if (w.events_ascending) {
        // Asked after every start and end of a process, mostly for the last few events.
        auto first = std::upper_bound(w.events.begin(), w.events.end(), after,
                                      [](std::uint64_t seq, const WorkspaceEvent& e) { return seq < e.sequence; });
        for (auto it = first; it != w.events.end(); ++it) visit(*it);
        return {};
    }
    // The log is out of order, so each event is tested, and they are visited in log order rather
    // than by number.
    for (const WorkspaceEvent& e : w.events)
        if (e.sequence > after) visit(e);
    return {};
}

// A checkpoint is a name for the present sequence, which diff_since looks up later. It records no
// event, so two checkpoints taken with no change between them share a number but have different
// ids.
StoreResult<WorkspaceCheckpoint> WorkspaceStore::checkpoint(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    WorkspaceCheckpoint cp{checkpoint_id(), id, w->meta.sequence, platform::now_utc()};
    w->checkpoints.push_back(cp);
    w->snapshot_due = true;
    if (auto written = write(*w); !written) return unexpected(std::move(written).error());
    return cp;
}

// Replays the events after a number or a checkpoint and sorts them into lists, then adds the
// present live facts and git state. The lists tell what happened in between, not the net result: a
// path created and later deleted appears under both.
StoreResult<WorkspaceDiff> WorkspaceStore::diff_since(const std::string& id, const DiffSince& since,
                                                      const WorkspaceLiveFacts& live) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    if (w->numbers_spent) return unexpected(spent_error(*w));
    std::uint64_t from = 0;
    if (const auto* seq = std::get_if<std::uint64_t>(&since)) {
        from = *seq;
    } else {
        const std::string& wanted = std::get<std::string>(since);
        auto it = std::find_if(w->checkpoints.begin(), w->checkpoints.end(),
                               [&](const WorkspaceCheckpoint& c) { return c.checkpoint_id == wanted; });
        if (it == w->checkpoints.end()) return unexpected(StoreError::unknown_checkpoint(wanted));
        from = it->sequence;
    }

    WorkspaceDiff diff;
    diff.workspace_id = id;
    diff.from_sequence = from;
    diff.to_sequence = w->meta.sequence;
    using K = WorkspaceEventKind;
    auto walked = visit_events_after(*w, from, [&](const WorkspaceEvent& e) {
        switch (e.kind) {
            case K::FilesystemCreated:
                if (e.resource) diff.files.created.push_back(*e.resource);
                break;
            case K::FilesystemModified:
                if (e.resource) diff.files.modified.push_back(*e.resource);
                break;
            case K::FilesystemDeleted:
                if (e.resource) diff.files.deleted.push_back(*e.resource);
                break;
            case K::FilesystemRenamed:
                diff.files.renamed.push_back(RenameDiff{e.from_path.value_or(""), e.to_path.value_or("")});
                break;
            case K::SessionAttached:
                if (e.session_id) diff.sessions.attached.push_back(*e.session_id);
                break;
            case K::SessionCompleted:
                if (e.session_id) diff.sessions.completed.push_back(*e.session_id);
                break;
            case K::ProcessStarted:
                if (e.session_id) diff.processes.started.push_back(*e.session_id);
                break;
            case K::ProcessExited:
                if (e.session_id) diff.processes.exited.push_back(*e.session_id);
                break;
            case K::HarnessAttached:
                if (e.harness) diff.harnesses.attached.push_back(*e.harness);
                break;
            case K::HarnessActivity:
            // Neither has a list of its own; the git state is given whole at the end.
            case K::GitChanged:
                break;
        }
    });
    if (!walked) return unexpected(std::move(walked).error());
    // A file changed five times is listed once. The sorting is also what the binary search below
    // depends on. Renames, sessions and processes keep their event order and repeats.
    for (auto* list : {&diff.files.created, &diff.files.modified, &diff.files.deleted}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    // To someone who saw only the starting point, a file created and then changed is simply new.
    std::erase_if(diff.files.modified, [&](const std::string& p) {
        return std::binary_search(diff.files.created.begin(), diff.files.created.end(), p);
    });
    diff.sessions.active = live.sessions;
    diff.processes.running = live.processes;
    // The set leaves one entry, in sorted order, for a harness that is listed as connected several
    // times.
    std::set<std::string> active;
    for (const HarnessFact& h : live.harnesses)
        if (h.connected) active.insert(h.harness);
    diff.harnesses.active.assign(active.begin(), active.end());
    diff.git = w->git;
    return diff;
}

// Reads the git state and records an event if it differs. An empty result covers several cases:
// held back by the throttle, overtaken by a newer reading, a failed reading, or no difference.
// `held_until` is set only in the first of these and tells when to ask again.
StoreResult<std::optional<std::uint64_t>> WorkspaceStore::refresh_git(
    const std::string& id, bool force, std::chrono::steady_clock::time_point* held_until) {
    fs::path root;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lk(mu_);
        OpenWorkspace* w = find(id);
        if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
        const auto now = std::chrono::steady_clock::now();
        // With a last check at 1000 ms, an unforced call at 1300 ms is held until 1400 ms, and one
        // at 1400 ms goes through.
        if (!force && (now < w->last_git_check || now - w->last_git_check < kGitThrottle)) {
            if (held_until != nullptr) *held_until = w->last_git_check + kGitThrottle;
            return std::nullopt;
        }
        // Noted before git runs, so that further unforced calls made while it runs are held back
        // as well.
        w->last_git_check = now;
        root = fs::path(w->meta.canonical_root);
        started = now;
    }
    // A slow git in one repository must not stall every other workspace's store operations.
    auto reading = read_git_state(root, git_time_limit);
    std::lock_guard lk(mu_);
    // The lock was released in between, so the earlier pointer is not used again.
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    // Readings can finish in another order than they began. If one begun at 100 ends after one
    // begun at 200 was taken over, it shows an older state and is dropped.
    if (started < w->git_read_started) return std::nullopt;
    if (!reading) return std::nullopt;
    // Moved on even when nothing differs, so that an older reading still under way cannot replace
    // this one.
    w->git_read_started = started;
    if (reading->same_reading(w->git)) return std::nullopt;
    // The number comes first: if it is refused, the old git state stays and still matches the log.
    const auto seq = append(*w, WorkspaceEventKind::GitChanged, {});
    if (!seq) return unexpected(spent_error(*w));
    w->git = std::move(*reading);
    w->git.last_sequence = *seq;
    if (auto written = write(*w); !written) return unexpected(std::move(written).error());
    return seq;
}

// ---- File-system changes -----------------------------------------------------------------------

std::optional<std::uint64_t> WorkspaceStore::apply_created_or_modified(OpenWorkspace& w, const fs::path& path,
                                                                       FsChange::Kind reported) {
    // Turns a report into an event by looking at the disk and the table. The reported kind matters
    // only for a directory; for a file the table decides, so a file reported as created that
    // already has a live row counts as modified.
    const fs::path root(w.meta.canonical_root);
    auto abs = resolve_under_root(root, path);
    if (!abs) return std::nullopt;
    const std::string rel = relative_path(root, *abs);
    if (skipped(w, rel) || is_ignored_file_name(name_text(*abs))) return std::nullopt;
    auto obs = observe_file(*abs);
    if (!obs) {
        // A directory that came brings its files; the watch may not report them all (a move
        // within the workspace, directories past the watch bound).
        struct stat st {};
        // For a directory reported as created, files already known are compared too, since another
        // directory may have taken its place. A mere modification only looks for files that came
        // or went.
        if (::lstat(abs->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return reconcile_below(w, rel, reported == FsChange::Kind::Created);
        return std::nullopt;
    }
    // A path without a live row is new to the table, also past the table's bound.
    WorkspaceEventKind kind = WorkspaceEventKind::FilesystemCreated;
    if (const auto it = w.files.find(rel); it != w.files.end() && it->second.exists) {
        const FileState& row = it->second;
        // The same content makes no event, so a touched file stays silent. Both hashes must be
        // there to prove it; without them the report is believed. The row then keeps its old
        // modification time.
        if (row.size == obs->size && row.hash && obs->hash && *row.hash == *obs->hash) return std::nullopt;
        kind = WorkspaceEventKind::FilesystemModified;
    }
    WorkspaceEvent e;
    e.resource = rel;
    const auto seq = append(w, kind, std::move(e));
    if (!seq) return std::nullopt;
    // The event is recorded even when the table is full; only the row is left out, which bounds
    // the table but not the log.
    if (has_room(w, rel))
        set_live_row(w, rel, FileState{rel, true, obs->size, obs->modified_at, std::move(obs->hash), *seq});
    return seq;
}

// Brings the rows below one directory in line with the disk: deletions first, then new files and,
// with `compare`, changed ones. Returns the last number given, or nothing if there was no event.
std::optional<std::uint64_t> WorkspaceStore::reconcile_below(OpenWorkspace& w, const std::string& rel, bool compare) {
    // The root has no prefix to search by; comparing the whole tree is the work of
    // reconcile_locked.
    if (rel.empty()) return std::nullopt;
    const fs::path root(w.meta.canonical_root);
    // The slash keeps `src2/a` out when the directory is `src`. Since the table is ordered by
    // path, the matching rows stand together from lower_bound on.
    const std::string prefix = rel + "/";
    std::optional<std::uint64_t> last;
    auto keep = [&](std::optional<std::uint64_t> seq) {
        if (seq) last = seq;
    };

    // Collected first, because applying a deletion changes the table and calls this function again
    // for the path.
    std::vector<std::string> gone;
    for (auto it = w.files.lower_bound(prefix); it != w.files.end() && it->first.starts_with(prefix); ++it) {
        if (!it->second.exists) continue;
        // A deletion already queued for the path makes its own event.
        if (auto p = w.pending.find(it->first); p != w.pending.end() && p->second.kind == PendingFs::Kind::Deleted)
            continue;
        struct stat st {};
        if (::stat((root / it->first).c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
        gone.push_back(it->first);
    }
    for (const std::string& path : gone) keep(apply_locked(w, FsChange{FsChange::Kind::Deleted, root / path, {}}));

    struct stat st {};
    if (skipped(w, rel) || ::lstat((root / rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return last;
    std::vector<std::string> came;
    std::vector<std::string> known;
    // The depth a walk from the root would have here: `a` is 1, and `a/b` with its one slash is 2.
    // Both kinds of walk thus end at the same level.
    const std::size_t depth = 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
    walk_tree(
        root, root / rel, w.ignore_rules, depth, 0,
        [&](std::string path, const fs::path&) {
            // Recording the file now would give it a second event when its queued change is
            // applied.
            if (w.pending.count(path) != 0) return true;  // its own change will tell
            auto row = w.files.find(path);
            if (row == w.files.end() || !row->second.exists) {
                came.push_back(std::move(path));
            } else if (compare) {
                known.push_back(std::move(path));
            }
            return true;
        },
        w.own_data);
    for (const std::string& path : came) keep(apply_created_or_modified(w, root / path, FsChange::Kind::Created));
    // Judged as a reconcile judges them: a file of unchanged size without a hash is unchanged.
    for (const std::string& path : known) {
        // Looked up afresh, since the changes applied before may have altered the row.
        const auto row = w.files.find(path);
        const auto obs = observe_file(root / path);
        if (row == w.files.end() || !obs) continue;
        // apply_created_or_modified would report a file without hashes as modified even at the
        // same size, so such files are held back here.
        if (row->second.size != obs->size || (obs->hash && row->second.hash != obs->hash))
            keep(apply_created_or_modified(w, root / path, FsChange::Kind::Modified));
    }
    return last;
}

// Applies one change to the log and the table in memory; the caller holds mu_ and does the
// writing. The result is the number of the change's own event, not of those that follow for files
// below it.
std::optional<std::uint64_t> WorkspaceStore::apply_locked(OpenWorkspace& w, const FsChange& change) {
    const fs::path root(w.meta.canonical_root);
    switch (change.kind) {
        case FsChange::Kind::Created:
        case FsChange::Kind::Modified:
            return apply_created_or_modified(w, change.path, change.kind);
        case FsChange::Kind::Deleted: {
            auto resolved = resolve_under_root(root, change.path);
            // The path is usually gone by now and may not resolve; the reported path is then used
            // as it is.
            const std::string rel = relative_path(root, resolved ? *resolved : change.path);
            if (skipped(w, rel)) return std::nullopt;
            WorkspaceEvent e;
            e.resource = rel;
            // Recorded even if the table has no row, as for a file it had no room for.
            const auto seq = append(w, WorkspaceEventKind::FilesystemDeleted, std::move(e));
            if (!seq) return std::nullopt;
            if (auto it = w.files.find(rel); it != w.files.end()) {
                if (it->second.exists) --w.live_files;
                // The row stays, marked as gone, with the number of the deletion. If the file
                // comes back, the false `exists` makes it count as created.
                it->second.exists = false;
                it->second.size = 0;
                it->second.hash.reset();
                it->second.last_sequence = *seq;
                it->second.modified_at = platform::now_utc();
                w.changed_rows.push_back(rel);
            }
            // A directory that went (or moved out) takes the rows of its files with it.
            reconcile_below(w, rel, false);
            return seq;
        }
        case FsChange::Kind::Renamed: {
            auto to_abs = resolve_under_root(root, change.to);
            if (!to_abs) return std::nullopt;
            auto from_resolved = resolve_under_root(root, change.path);
            const fs::path from_abs = from_resolved ? *from_resolved : change.path;
            const std::string rel_from = relative_path(root, from_abs);
            const std::string rel_to = relative_path(root, *to_abs);
            // Many programs save by writing a temporary file and moving it over the real one. That
            // is a change of the target, not a rename, and the table decides whether it was
            // created or modified.
            if (is_ignored_file_name(name_text(change.path)))
                return apply_created_or_modified(w, *to_abs, FsChange::Kind::Created);
            // A move out of or into the daemon's own directory is, for the workspace, a file that
            // went or came.
            if (is_own(w, rel_from) && is_own(w, rel_to)) return std::nullopt;
            if (is_own(w, rel_from)) return apply_created_or_modified(w, *to_abs, FsChange::Kind::Created);
            if (is_own(w, rel_to)) return apply_locked(w, FsChange{FsChange::Kind::Deleted, from_abs, {}});
            // Both ends must be ignored; with only one ignored the rename is still recorded.
            if (is_ignored_path(w.ignore_rules, rel_to) && is_ignored_path(w.ignore_rules, rel_from))
                return std::nullopt;
            WorkspaceEvent e;
            e.resource = rel_to;
            e.from_path = rel_from;
            e.to_path = rel_to;
            const auto seq = append(w, WorkspaceEventKind::FilesystemRenamed, std::move(e));
            if (!seq) return std::nullopt;
            auto obs = observe_file(*to_abs);
            // Erased before the room is tested. In a full table the old row's place then serves
            // the new one, and a rename does not lose the file.
            erase_row(w, rel_from);
            if (obs && has_room(w, rel_to))
                set_live_row(w, rel_to,
                             FileState{rel_to, true, obs->size, obs->modified_at, std::move(obs->hash), *seq});
            // A directory moved: the rows below its old path go, what lies below the new one is
            // recorded (the watch reports no file of a move within the workspace).
            reconcile_below(w, rel_from, false);
            // Without an observed file, the target is a directory or already gone. For a
            // directory, known files below it are compared too, since the move may have replaced
            // them.
            if (!obs) reconcile_below(w, rel_to, true);
            return seq;
        }
    }
    return std::nullopt;
}

// Changes memory only. Several changes can be applied in a row and then written with one call to
// persist.
StoreResult<std::optional<std::uint64_t>> WorkspaceStore::apply_change(const std::string& id, const FsChange& change) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    return apply_locked(*w, change);
}

StoreResult<void> WorkspaceStore::persist(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    return write(*w);
}

StoreResult<std::uint64_t> WorkspaceStore::reconcile(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    return reconcile_locked(*w);
}

// Compares the whole tree and the git state with the record, turns the differences into events and
// writes. Returns how many events that made: from sequence 40 to 43 is 3. The caller holds mu_.
StoreResult<std::uint64_t> WorkspaceStore::reconcile_locked(OpenWorkspace& w) {
    const std::uint64_t before = w.meta.sequence;
    const fs::path root(w.meta.canonical_root);

    std::map<std::string, ObservedFile> observed;
    scan_tree(
        root, root, w.ignore_rules, 0, 0,
        [&](std::string rel, ObservedFile obs) { observed.insert_or_assign(std::move(rel), std::move(obs)); },
        w.own_data);

    // The keys are copied because applying a deletion can also change other rows, which is why
    // each is looked up again below.
    std::vector<std::string> keys;
    keys.reserve(w.files.size());
    for (const auto& [path, row] : w.files) keys.push_back(path);
    for (const std::string& key : keys) {
        auto it = w.files.find(key);
        if (it == w.files.end() || !it->second.exists || observed.count(key) != 0) continue;
        // The walk stops at its depth and file-count bounds: a file it did not reach is not gone.
        if (observe_file(root / key)) continue;
        apply_locked(w, FsChange{FsChange::Kind::Deleted, root / key, {}});
    }
    // Comes after the deletions, so that the room they freed is there for new files.
    for (const auto& [rel, obs] : observed) {
        auto it = w.files.find(rel);
        if (it == w.files.end() || !it->second.exists) {
            // A file the table has no room for is past the walk's bound, as it was for the walk
            // that filled the table: not recorded, not reported.
            if (!has_room(w, rel)) continue;
            apply_locked(w, FsChange{FsChange::Kind::Created, root / rel, {}});
        } else if (it->second.size != obs.size) {
            apply_locked(w, FsChange{FsChange::Kind::Modified, root / rel, {}});
        } else if (obs.hash && it->second.hash != obs.hash) {
            apply_locked(w, FsChange{FsChange::Kind::Modified, root / rel, {}});
        }
    }

    // Taken before git runs, so that a refresh_git reading begun earlier is recognised as older
    // and dropped.
    const auto git_started = std::chrono::steady_clock::now();
    auto git = read_git_state(root, git_time_limit);
    if (git) w.git_read_started = std::max(w.git_read_started, git_started);
    if (git && !git->same_reading(w.git)) {
        if (const auto seq = append(w, WorkspaceEventKind::GitChanged, {})) {
            w.git = std::move(*git);
            w.git.last_sequence = *seq;
        }
    }
    // The walk cost what the tree is; the snapshot written with it costs no more.
    w.snapshot_due = true;
    if (auto written = write(w); !written) return unexpected(std::move(written).error());
    return w.meta.sequence - before;
}

// Writes a full snapshot of each workspace that has something unwritten or something written since
// its last snapshot. A failure does not stop the others; the first error is returned at the end.
StoreResult<void> WorkspaceStore::write_snapshots() {
    std::lock_guard lk(mu_);
    if (read_only_) return {};
    StoreResult<void> first;
    for (auto& [id, w] : workspaces_) {
        const WrittenState& done = w.written;
        // Skipped only if the metadata equals what was last written, no row is waiting and nothing
        // has followed the last snapshot.
        if (done.meta && *done.meta == w.meta && w.changed_rows.empty() && done.since_snapshot == 0) continue;
        w.snapshot_due = true;
        if (auto written = write(w); !written && first) first = std::move(written);
    }
    return first;
}

// ---- Live changes ------------------------------------------------------------------------------

std::optional<PendingFs::Kind> merge_pending(std::optional<PendingFs::Kind> pending, PendingFs::Kind incoming) {
    using P = PendingFs::Kind;
    // Folds a new report into the one already queued for the path; an empty result means that the
    // two cancel out. With nothing queued the new report stands, so the empty result can occur
    // only when there is an entry to remove.
    if (!pending || incoming == P::Renamed) return incoming;
    switch (*pending) {
        case P::Created:
            // The file came and went within the quiet period, so no event is made. Changes to a
            // file just created leave it created.
            if (incoming == P::Deleted) return std::nullopt;
            return P::Created;
        case P::Deleted:
            // A file removed and then written again, as some programs save, was replaced: one
            // modification instead of a deletion and a creation.
            return incoming == P::Deleted ? P::Deleted : P::Modified;
        case P::Modified:
        case P::Renamed:
            return incoming;
    }
    return incoming;
}

// Only queues the report; no event is made and nothing is written until tick_coalesce finds the
// path quiet.
StoreResult<void> WorkspaceStore::ingest_fs(const std::string& id, const FsChange& change) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    const fs::path root(w->meta.canonical_root);
    const auto now = std::chrono::steady_clock::now();
    using P = PendingFs::Kind;
    if (change.kind == FsChange::Kind::Renamed) {
        std::string from = relative_path(root, change.path);
        std::string to = relative_path(root, change.to);
        // What was queued under the old name is dropped, since the rename stands for it. The entry
        // is keyed by the new name, where later reports about the file will arrive.
        w->pending.erase(from);
        w->pending.insert_or_assign(to, PendingFs{P::Renamed, std::move(from), to, now});
        return {};
    }
    const P incoming = change.kind == FsChange::Kind::Created   ? P::Created
                       : change.kind == FsChange::Kind::Deleted ? P::Deleted
                                                                : P::Modified;
    const std::string rel = relative_path(root, change.path);
    auto it = w->pending.find(rel);
    std::optional<P> before;
    if (it != w->pending.end()) before = it->second.kind;
    const std::optional<P> merged = merge_pending(before, incoming);
    if (!merged) {
        // The iterator is valid here: merge_pending gives an empty result only for a path that
        // already had an entry.
        w->pending.erase(it);
        return {};
    }
    PendingFs& entry = w->pending[rel];
    entry.kind = *merged;
    // The entry may have been a rename before; its two paths no longer belong to the new kind.
    entry.from.clear();
    entry.to.clear();
    // Each report starts the quiet period anew, so a file that is written continually is not
    // applied until the writing pauses.
    entry.last_seen = now;
    return {};
}

// Applies the queued changes that have been quiet for at least kQuietPeriod; younger ones wait for
// a later call. A failed write ends the pass, and workspaces not yet reached keep their queues.
StoreResult<void> WorkspaceStore::tick_coalesce() {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : workspaces_) {
        if (w.pending.empty()) continue;
        const auto now = std::chrono::steady_clock::now();
        // The keys are gathered first, because the loop below erases entries from the queue.
        std::vector<std::string> ready;
        for (const auto& [rel, p] : w.pending)
            if (now >= p.last_seen && now - p.last_seen >= kQuietPeriod) ready.push_back(rel);
        if (ready.empty()) continue;
        const fs::path root(w.meta.canonical_root);
        bool changed = false;
        for (const std::string& key : ready) {
            auto it = w.pending.find(key);
            if (it == w.pending.end()) continue;
            const PendingFs p = std::move(it->second);
            // Taken out before it is applied: reconcile_below skips paths that are still queued
            // and would pass over this one.
            w.pending.erase(it);
            FsChange change;
            switch (p.kind) {
                case PendingFs::Kind::Created:
                    change = {FsChange::Kind::Created, root / key, {}};
                    break;
                case PendingFs::Kind::Modified:
                    change = {FsChange::Kind::Modified, root / key, {}};
                    break;
                case PendingFs::Kind::Deleted:
                    change = {FsChange::Kind::Deleted, root / key, {}};
                    break;
                case PendingFs::Kind::Renamed:
                    change = {FsChange::Kind::Renamed, root / p.from, root / p.to};
                    break;
            }
            // A change that turned out to make no event, such as the same content written again,
            // causes no write.
            if (apply_locked(w, change)) changed = true;
        }
        // One rewrite per workspace per pass, however many changes it applied.
        if (changed) {
            if (auto written = write(w); !written) return unexpected(std::move(written).error());
        }
    }
    return {};
}

// False for an unknown id too, so it cannot serve to test whether a workspace exists.
bool WorkspaceStore::has_pending(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    return w != nullptr && !w->pending.empty();
}

bool WorkspaceStore::partly_watched(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    return w != nullptr && w->partly_watched;
}

void WorkspaceStore::mark_partly_watched(const std::string& id) {
    std::lock_guard lk(mu_);
    // An unknown id is ignored. The flag is not cleared by any method here, so it lasts as long as
    // the record in memory.
    if (OpenWorkspace* w = find(id)) w->partly_watched = true;
}

// ---- Lookups -----------------------------------------------------------------------------------

StoreResult<std::uint64_t> WorkspaceStore::sequence(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    return w->meta.sequence;
}

StoreResult<fs::path> WorkspaceStore::canonical_root(const std::string& id) {
    std::lock_guard lk(mu_);
    OpenWorkspace* w = find(id);
    if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
    return fs::path(w->meta.canonical_root);
}

// Lists the workspaces in use; those still waiting for a root and those that did not load are left
// out.
std::vector<std::string> WorkspaceStore::known_ids() {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, w] : workspaces_) ids.push_back(id);
    return ids;
}

}  // namespace tavrin::workspace
