// The watcher of one workspace: a detached thread that reads its inotify layer, queues each
// change in the store, keeps git fresh and, after 40 ms without a notification, runs the
// store's coalescing tick. It ends when its guard closes the stop pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/fs.hpp"
#include "platform/fswatch.hpp"
#include "platform/utf8.hpp"
#include "workspace/paths.hpp"
#include "workspace/store.hpp"

namespace tavrin::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

WatchGuard& WatchGuard::operator=(WatchGuard&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

WatchGuard::~WatchGuard() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::size_t kWatchDepthLimit = 16;
constexpr std::chrono::milliseconds kBusyTick{400};

// What the layer watches: the directories the walk enters, and of .git only itself and its
// refs, so that staging, commits and checkouts wake the git refresh. Never the daemon's own
// data directory: its writes would come back as changes and be written again.
platform::FsWatch::DirFilter dir_filter(const fs::path& root, std::vector<std::string> rules,
                                        std::optional<std::string> own) {
    return [root, rules = std::move(rules), own = std::move(own)](const fs::path& dir) {
        const std::string rel = relative_path(root, dir);
        if (own && is_at_or_below(*own, rel)) return false;
        if (rel.empty()) return true;
        if (rel == ".git" || rel == ".git/refs" || rel.rfind(".git/refs/", 0) == 0) return true;
        const std::size_t depth = 1 + static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
        if (depth > kWatchDepthLimit) return false;
        const std::size_t slash = rel.rfind('/');
        if (is_ignored_dir_name(slash == std::string::npos ? rel : rel.substr(slash + 1))) return false;
        return !is_ignored_path(rules, rel);
    };
}

std::string name_of(const fs::path& p) {
    const std::string raw = p.filename().native();
    if (raw.empty() || raw == "." || raw == ".." || !platform::is_valid_utf8(raw)) return {};
    return raw;
}

// Whether a reported path resolves under the root. The layer builds every path from the
// canonical root and the names of directories it watches, which are never links, so only a
// link in the last place can lead elsewhere; that one gets the full check.
bool under_root(const fs::path& root, const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return resolve_under_root(root, p).has_value();
    return is_under(root, p);
}

// The change a notice stands for, after the filters; none when no path is left. A rename's
// end inside the daemon's own directory goes on for the store to judge.
std::optional<FsChange> change_of(const platform::FsNotice& n, const fs::path& root,
                                  const std::optional<std::string>& own) {
    std::vector<fs::path> kept;
    for (const fs::path& p : n.paths) {
        if (is_ignored_file_name(name_of(p))) continue;
        if (!under_root(root, p)) continue;
        kept.push_back(p);
    }
    if (own && n.paths.size() < 2) {
        std::erase_if(kept, [&](const fs::path& p) { return is_at_or_below(*own, relative_path(root, p)); });
    }
    if (kept.empty()) return std::nullopt;
    using K = platform::FsNotice::Kind;
    switch (n.kind) {
        case K::Create:
            return FsChange{FsChange::Kind::Created, kept[0], {}};
        case K::Remove:
            return FsChange{FsChange::Kind::Deleted, kept[0], {}};
        case K::Modify:
            if (kept.size() >= 2) return FsChange{FsChange::Kind::Renamed, kept[0], kept[1]};
            return FsChange{FsChange::Kind::Modified, kept[0], {}};
        case K::Overflow:
            break;
    }
    return std::nullopt;
}

struct Watcher {
    std::shared_ptr<WorkspaceStore> store;
    std::string id;
    fs::path root;
    std::optional<std::string> own;
    platform::FsWatch watch;
    platform::UniqueFd stop;
    bool reported_partial = false;
    bool reported_limit = false;
    std::optional<Clock::time_point> git_owed;  // a refresh the throttle held back, due then

    void refresh_git() {
        Clock::time_point held = Clock::time_point::min();
        (void)store->refresh_git(id, false, &held);
        if (held != Clock::time_point::min()) {
            git_owed = held;
        } else {
            git_owed.reset();
        }
    }

    void report_partial() {
        if (auto limit = watch.take_limit_reached(); limit && !reported_limit) {
            // A bound of ours, not a failure: said once, and the workspace is not reconciled for it.
            reported_limit = true;
            const std::string line = "tavrin: workspace " + platform::from_utf8_lossy(root.native()) +
                                     " has more directories than the " + std::to_string(*limit) +
                                     " watched: changes in the others are seen at the next start\n";
            (void)platform::write_all(STDERR_FILENO, line);
        }
        auto failure = watch.take_partial_failure();
        if (!failure || reported_partial) return;
        reported_partial = true;
        store->mark_partly_watched(id);
        const std::string line = "tavrin: workspace " + platform::from_utf8_lossy(root.native()) +
                                 " is only partly watched: " + *failure + "\n";
        (void)platform::write_all(STDERR_FILENO, line);
    }

    void handle(const platform::FsNotice& n) {
        if (n.kind == platform::FsNotice::Kind::Overflow) {
            // Notifications were lost: the disk is the truth.
            (void)store->reconcile(id);
            return;
        }
        auto change = change_of(n, root, own);
        if (!change) return;
        (void)store->ingest_fs(id, *change);
        refresh_git();
    }

    void run() {
        std::vector<platform::FsNotice> notices;
        Clock::time_point idle_since = Clock::now();
        Clock::time_point last_tick = idle_since;
        bool pending = false;  // this workspace may have queued changes
        report_partial();
        for (;;) {
            auto now = Clock::now();
            // With nothing queued, no rename half and no git read owed, a tick would change
            // nothing here: wait for a notification or the stop alone.
            std::optional<Clock::time_point> wake;
            if (pending) wake = idle_since + kWatchWait;
            if (auto due = watch.next_deadline(); due && (!wake || *due < *wake)) wake = *due;
            if (git_owed && (!wake || *git_owed < *wake)) wake = *git_owed;
            int timeout = -1;
            if (wake) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
                timeout = ms < 0 ? 0 : static_cast<int>(ms) + 1;
            }
            pollfd fds[2] = {{stop.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;  // the guard is gone
            notices.clear();
            if (fds[1].revents & POLLIN) watch.read(notices);
            now = Clock::now();
            watch.expire(notices, now);
            report_partial();
            bool tick = false;
            if (!notices.empty()) {
                for (const platform::FsNotice& n : notices) handle(n);
                idle_since = Clock::now();
                pending = true;
                // A path written without pause must not hold back the rest of the workspace.
                tick = idle_since - last_tick >= kBusyTick;
            } else {
                tick = pending && now - idle_since >= kWatchWait;
                if (tick) idle_since = now;
            }
            if (tick) {
                (void)store->tick_coalesce();
                last_tick = Clock::now();
                pending = store->has_pending(id);
            }
            // The last change of a burst (a commit's ref after the staging that woke the
            // previous read) is read as soon as the throttle allows.
            if (git_owed && Clock::now() >= *git_owed) refresh_git();
        }
    }
};

}  // namespace

StoreResult<WatchGuard> WorkspaceStore::start_watch(const std::string& id) {
    fs::path root;
    std::vector<std::string> rules;
    std::optional<std::string> own;
    {
        std::lock_guard lk(mu_);
        OpenWorkspace* w = find(id);
        if (w == nullptr) return unexpected(StoreError::unknown_workspace(id));
        root = fs::path(w->meta.canonical_root);
        rules = w->ignore_rules;
        own = w->own_data;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(StoreError::io(platform::os_error_text(errno)));
    platform::UniqueFd stop_read(pipe_fds[0]);
    WatchGuard guard(pipe_fds[1]);
    // A root inside the daemon's own data directory has nothing to watch.
    if (own && own->empty()) return guard;
    auto watch = platform::FsWatch::open(root, dir_filter(root, std::move(rules), own));
    if (!watch) return unexpected(StoreError::io(watch.error()));
    auto watcher =
        std::make_unique<Watcher>(Watcher{shared_from_this(), id, root, std::move(own), std::move(watch).value(),
                                          std::move(stop_read), false, false, std::nullopt});
    std::thread([w = std::move(watcher)] { w->run(); }).detach();
    return guard;
}

}  // namespace tavrin::workspace
