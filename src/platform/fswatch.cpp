/*
 * Follows a directory tree through inotify, where a watch covers a single directory, and turns raw
 * events into `FsNotice` values. `open` places the first watches; `read` empties the queue into
 * `State::handle`, which adjusts the watches as directories appear, move and vanish. A rename
 * arrives as two events joined by a cookie, and its first half waits in `moved_from` until the
 * second comes or `expire` reports a removal. The owner therefore polls `fd`, calls `read`, and
 * calls `expire` once `next_deadline` has passed, reading first so that a partner already queued
 * is still found.
 */
#include "platform/fswatch.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "platform/fs.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR refuses anything but a directory, IN_DONT_FOLLOW keeps symbolic links from leading
// out of the tree, and IN_EXCL_UNLINK silences files that are unlinked but still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// Compares whole path components: `/r/a` covers `/r/a` and `/r/a/x`, but not `/r/ab`.
bool below_or_at(const std::string& base, const std::string& p) {
    return p.size() >= base.size() && p.compare(0, base.size(), base) == 0 &&
           (p.size() == base.size() || p[base.size()] == '/');
}

}  // namespace

// Bookkeeping of one inotify instance. Events name a descriptor and tree changes name a path, so
// `paths` and `wds` hold both directions and must be changed together.
struct FsWatch::State {
    UniqueFd fd;
    std::string root;
    DirFilter filter;
    std::unordered_map<int, std::string> paths;  // watch descriptor -> directory
    std::unordered_map<std::string, int> wds;    // directory -> watch descriptor
    // First half of a rename. `at` is the time the event was handled, from which the wait for the
    // second half is counted.
    struct MovedFrom {
        std::uint32_t cookie;
        std::string path;
        bool dir;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<MovedFrom> moved_from;
    // Text of the first unexpected failure to place a watch; later ones are dropped until the
    // owner takes it.
    std::optional<std::string> partial;
    std::size_t limit = FsWatch::kMaxWatches;
    bool limit_reached = false;  // since the owner last asked
    bool exhausted = false;      // the kernel refused a watch for want of room: ask for no more
    std::size_t read_start = 0;  // first notice of the current read, for folding repeats

    void emit(std::vector<FsNotice>& out, FsNotice n) {
        // Only the directly preceding notice is compared: A, A, B, A becomes A, B, A, so the order
        // of changes survives.
        if (out.size() > read_start && out.back() == n) return;
        out.push_back(std::move(n));
    }

    void forget(int wd) {
        auto it = paths.find(wd);
        if (it == paths.end()) return;
        auto back = wds.find(it->second);
        // A directory deleted and made again may already have a new descriptor under the same
        // path; the late farewell of the old one must not erase that entry.
        if (back != wds.end() && back->second == wd) wds.erase(back);
        paths.erase(it);
    }

    bool add(const std::string& dir) {
        // A path already watched passes both limits, which lets a repeated walk go through it and
        // reach what is missing below.
        const bool known = wds.count(dir) != 0;
        if (!known && paths.size() >= limit) {
            limit_reached = true;
            return false;
        }
        if (!known && exhausted) return false;
        const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kMask);
        if (wd < 0) {
            const int err = errno;
            if (err == ENOSPC) exhausted = true;
            // Gone again, or replaced by something that is not a directory: nothing to watch.
            if (err != ENOENT && err != ENOTDIR && err != ELOOP && !partial) partial = os_error_text(err);
            return false;
        }
        // The same directory reached again (after a rename) keeps its descriptor.
        if (auto old = paths.find(wd); old != paths.end() && old->second != dir) {
            // If descriptor 7 stood for `/r/a` and now answers for `/r/b`, the entry `/r/a` goes,
            // unless another descriptor has taken that path since.
            if (auto back = wds.find(old->second); back != wds.end() && back->second == wd) wds.erase(back);
        }
        paths[wd] = dir;
        wds[dir] = wd;
        return true;
    }

    // Watches `dir` and the directories below it that the filter admits, level by level, so
    // that a tree larger than the limit has its upper directories watched; with `list`, a
    // create for everything else found, since its writes may predate the watch.
    void add_tree(const std::string& dir, bool list, std::vector<FsNotice>* out) {
        std::deque<std::string> queue{dir};
        while (!queue.empty()) {
            const std::string at = std::move(queue.front());
            queue.pop_front();
            // The watch is placed before the listing, so an entry made during the listing still
            // raises an event; in the other order it could be missed. A directory refused here
            // ends its branch, and nothing below it is visited.
            if (!filter(fs::path(at)) || !add(at)) continue;
            DIR* d = ::opendir(at.c_str());
            if (d == nullptr) continue;
            std::vector<std::string> subdirs;
            while (const dirent* entry = ::readdir(d)) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                std::string path = at + "/" + std::string(name);
                unsigned char type = entry->d_type;
                // Some file systems leave the type unset. lstat makes a symbolic link count as a
                // file, so it is not descended into; an entry already gone is skipped.
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::lstat(path.c_str(), &st) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                }
                if (type == DT_DIR) {
                    subdirs.push_back(std::move(path));
                } else if (list && out != nullptr) {
                    emit(*out, FsNotice{FsNotice::Kind::Create, {fs::path(std::move(path))}});
                }
            }
            ::closedir(d);
            for (std::string& sub : subdirs) {
                // A subdirectory is reported before its content, which follows when the queue
                // reaches it. It is reported even if the filter will refuse to watch it.
                if (list && out != nullptr) emit(*out, FsNotice{FsNotice::Kind::Create, {fs::path(sub)}});
                queue.push_back(std::move(sub));
            }
        }
    }

    void remove_tree(const std::string& dir) {
        // Collected first, because `forget` erases from the map being walked.
        std::vector<int> gone;
        for (const auto& [wd, path] : paths)
            if (below_or_at(dir, path)) gone.push_back(wd);
        for (int wd : gone) {
            ::inotify_rm_watch(fd.get(), wd);
            // Events still queued for this descriptor now find no path and are ignored.
            forget(wd);
        }
    }

    // A watched directory renamed within the watch: it and its descendants keep their
    // descriptors under the new paths, unless the new place is one not to watch.
    void rename_tree(const std::string& from, const std::string& to) {
        std::vector<std::pair<int, std::string>> moved;
        // With `/r/a` renamed to `/r/b`, the directory `/r/a/x` becomes `/r/b` plus `/x`.
        for (const auto& [wd, path] : paths)
            if (below_or_at(from, path)) moved.emplace_back(wd, to + path.substr(from.size()));
        for (auto& [wd, path] : moved) {
            forget(wd);
            // The filter is asked anew for each directory, since its answer may depend on the full
            // path.
            if (!filter(fs::path(path))) {
                ::inotify_rm_watch(fd.get(), wd);
                continue;
            }
            paths[wd] = path;
            wds[path] = wd;
        }
    }

    void moved_out(const MovedFrom& m, std::vector<FsNotice>& out) {
        // Watches follow the directory, not its name: left in place, they would go on reporting
        // events under the old path.
        if (m.dir) remove_tree(m.path);
        emit(out, FsNotice{FsNotice::Kind::Remove, {fs::path(m.path)}});
    }

    void moved_in(const std::string& path, bool dir, std::vector<FsNotice>& out) {
        emit(out, FsNotice{FsNotice::Kind::Create, {fs::path(path)}});
        // Content that arrives with a directory raises no events of its own, so it is listed.
        if (dir) add_tree(path, true, &out);
    }

    // A directory's case depends on whether the old path has a watch and whether the filter admits
    // the old and new ones. Watches are kept where both ends qualify; otherwise the move may look
    // like an arrival, a departure or a plain change of name.
    void renamed(const MovedFrom& m, const std::string& to, bool dir, std::vector<FsNotice>& out) {
        if (!dir) {
            emit(out, FsNotice{FsNotice::Kind::Modify, {fs::path(m.path), fs::path(to)}});
            return;
        }
        const bool was_watched = wds.count(m.path) != 0;
        const bool to_watch = filter(fs::path(to));
        if (was_watched && to_watch) {
            rename_tree(m.path, to);
            emit(out, FsNotice{FsNotice::Kind::Modify, {fs::path(m.path), fs::path(to)}});
        } else if (to_watch && filter(fs::path(m.path))) {
            // Left unwatched for want of room, its files may be known all the same: still a move,
            // so that the owner can let the old paths go.
            emit(out, FsNotice{FsNotice::Kind::Modify, {fs::path(m.path), fs::path(to)}});
            add_tree(to, true, &out);
        } else if (to_watch) {
            moved_in(to, true, out);
        } else if (was_watched) {
            moved_out(m, out);
        } else {
            emit(out, FsNotice{FsNotice::Kind::Modify, {fs::path(m.path), fs::path(to)}});
        }
    }

    void handle(const inotify_event& ev, std::vector<FsNotice>& out) {
        // An overflow event belongs to no watch, so it has to be caught before the descriptor is
        // looked up.
        if (ev.mask & IN_Q_OVERFLOW) {
            emit(out, FsNotice{FsNotice::Kind::Overflow, {}});
            // Directories created meanwhile went unseen: watch whatever is missing. Their files
            // are the owner's to find again, since it is told that events were lost.
            add_tree(root, false, nullptr);
            return;
        }
        if (ev.mask & IN_IGNORED) {
            // Follows both a removal made here and a deleted directory; in the first case the
            // descriptor is already forgotten and nothing happens.
            forget(ev.wd);
            return;
        }
        auto it = paths.find(ev.wd);
        if (it == paths.end()) return;
        // The directory's own deletion or move reaches its parent's watch too; the kernel
        // then drops this one with IN_IGNORED.
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;
        // An event on the watched directory itself, such as a change of its permissions, carries
        // no name; its parent's watch reports it with one.
        if (ev.len == 0 || ev.name[0] == '\0') return;
        const std::string path = it->second + "/" + ev.name;
        const bool dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_MOVED_FROM) {
            // Nothing is reported yet, since it is not known whether the entry left the tree or
            // will reappear in it.
            moved_from.push_back(MovedFrom{ev.cookie, path, dir, std::chrono::steady_clock::now()});
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            auto m = std::find_if(moved_from.begin(), moved_from.end(),
                                  [&](const MovedFrom& f) { return f.cookie == ev.cookie; });
            // Without a first half the entry came from a place not watched, or the half has
            // already expired as a removal.
            if (m == moved_from.end()) {
                moved_in(path, dir, out);
            } else {
                // Taken out before the erase, which invalidates `m`.
                const MovedFrom from = std::move(*m);
                moved_from.erase(m);
                renamed(from, path, dir, out);
            }
            return;
        }
        if (ev.mask & IN_CREATE) {
            emit(out, FsNotice{FsNotice::Kind::Create, {fs::path(path)}});
            // Files may have been written into the new directory before its watch existed, so the
            // walk lists them.
            if (dir) add_tree(path, true, &out);
            return;
        }
        if (ev.mask & IN_DELETE) {
            // The watches of a deleted directory are not touched here; IN_IGNORED clears them.
            emit(out, FsNotice{FsNotice::Kind::Remove, {fs::path(path)}});
            return;
        }
        if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))
            emit(out, FsNotice{FsNotice::Kind::Modify, {fs::path(path)}});
    }
};

FsWatch::FsWatch(std::unique_ptr<State> state) : s_(std::move(state)) {}
FsWatch::FsWatch(FsWatch&&) noexcept = default;
FsWatch& FsWatch::operator=(FsWatch&&) noexcept = default;
FsWatch::~FsWatch() = default;

// Takes an eighth of the per-user allowance, which other processes share, capped at `kMaxWatches`:
// 8192 allows at most 1024, and 5 is raised from 0 to 1. An unreadable or non-numeric setting
// leaves the cap alone.
std::size_t FsWatch::default_limit() {
    std::size_t limit = kMaxWatches;
    auto text = read_file_limited("/proc/sys/fs/inotify/max_user_watches", 64);
    if (text) {
        char* end = nullptr;
        const unsigned long long user = std::strtoull(text->c_str(), &end, 10);
        if (end != text->c_str() && user > 0)
            limit = std::min<std::size_t>(limit, std::max<unsigned long long>(user / 8, 1));
    }
    return limit;
}

Expected<FsWatch, std::string> FsWatch::open(const fs::path& root, DirFilter filter, std::size_t limit) {
    auto s = std::make_unique<State>();
    s->limit = std::max<std::size_t>(limit, 1);
    // Non-blocking, so that `read` can drain the queue and stop when it is empty.
    s->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!s->fd) return unexpected(os_error_text(errno));
    s->root = root.native();
    while (s->root.size() > 1 && s->root.back() == '/') s->root.pop_back();
    s->filter = std::move(filter);
    // Placed directly rather than through `add`, because a root that cannot be watched is an error
    // of the whole call, whereas a failing subdirectory is merely skipped. A filter that refuses
    // the root leaves the root alone watched.
    const int wd = ::inotify_add_watch(s->fd.get(), s->root.c_str(), kMask);
    if (wd < 0) return unexpected(os_error_text(errno));
    s->paths[wd] = s->root;
    s->wds[s->root] = wd;
    // The root's own descriptor is in place; add_tree finds it again and walks below.
    s->add_tree(s->root, false, nullptr);
    return FsWatch(std::move(s));
}

int FsWatch::fd() const { return s_->fd.get(); }

void FsWatch::read(std::vector<FsNotice>& out) {
    s_->read_start = out.size();
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(s_->fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty queue shows up as EAGAIN and ends the loop, as does any other failure.
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            s_->handle(*ev, out);
            // Records vary in length: `len` counts the name with its padding, so a 16-byte header
            // with a `len` of 16 puts the next record 32 bytes on.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

void FsWatch::expire(std::vector<FsNotice>& out, std::chrono::steady_clock::time_point now) {
    auto& pending = s_->moved_from;
    for (std::size_t i = 0; i < pending.size();) {
        if (now - pending[i].at >= kPairWait) {
            const State::MovedFrom m = std::move(pending[i]);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
            s_->moved_out(m, out);
        } else {
            // Advances only when nothing was erased, since an erase moves the next entry into this
            // position.
            ++i;
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> FsWatch::next_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& m : s_->moved_from)
        if (!due || m.at + kPairWait < *due) due = m.at + kPairWait;
    return due;
}

std::optional<std::string> FsWatch::take_partial_failure() {
    std::optional<std::string> p = std::move(s_->partial);
    // Moving from an optional leaves it engaged, so without the reset the next call would return a
    // hollow string.
    s_->partial.reset();
    return p;
}

std::optional<std::size_t> FsWatch::take_limit_reached() {
    if (!s_->limit_reached) return std::nullopt;
    s_->limit_reached = false;
    return s_->limit;
}

std::vector<fs::path> FsWatch::watched_dirs() const {
    std::vector<fs::path> out;
    for (const auto& [wd, path] : s_->paths) out.emplace_back(path);
    // The map has no defined order; sorting makes results comparable between calls.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tavrin::platform
