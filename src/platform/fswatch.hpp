// A recursive directory watch over one inotify instance, read by its owner's own thread (poll
// on fd(), then read()). It turns the kernel's per-directory events into change notices on
// absolute paths: create, modify (two paths for a rename, from then to), remove, and overflow
// when the kernel dropped events. It follows directories as they are created, renamed and
// moved in or out, and lists every directory it starts watching after the fact, so a file
// written before its directory's watch existed still gets a create.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::platform {

struct FsNotice {
    enum class Kind { Create, Modify, Remove, Overflow };
    Kind kind = Kind::Modify;
    std::vector<std::filesystem::path> paths;  // Modify with two paths: a rename, from then to

    bool operator==(const FsNotice&) const = default;
};

class FsWatch {
public:
    /// Whether a directory (absolute, below or equal to the root) is to be watched. Symbolic
    /// links are never offered.
    using DirFilter = std::function<bool(const std::filesystem::path& dir)>;

    /// Watches `root` (canonical) and the directories below it that `filter` admits, nearest
    /// first, at most `limit` of them with the root. Fails with the system's text when no
    /// inotify instance is left or the root cannot be watched; a directory below that cannot
    /// be watched only leaves a partial failure (see below), and once the kernel's limit on
    /// watches is reached (ENOSPC) no further one is asked for.
    static Expected<FsWatch, std::string> open(const std::filesystem::path& root, DirFilter filter,
                                               std::size_t limit = default_limit());

    /// Watches one workspace takes at most: kMaxWatches, and no more than an eighth of the
    /// user's `fs.inotify.max_user_watches`, which every program of the user shares.
    static std::size_t default_limit();
    static constexpr std::size_t kMaxWatches = 8192;

    FsWatch(FsWatch&&) noexcept;
    FsWatch& operator=(FsWatch&&) noexcept;
    ~FsWatch();

    /// Readable when notifications wait.
    int fd() const;
    /// Reads everything the kernel has queued and appends the notices it means. A moved-from
    /// half waits for its partner for up to 10 ms (see expire).
    void read(std::vector<FsNotice>& out);
    /// Appends a remove for every moved-from half older than 10 ms: moved out of the watch.
    void expire(std::vector<FsNotice>& out, std::chrono::steady_clock::time_point now);
    /// When the oldest waiting moved-from half is due, if one waits.
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
    /// The system's text of the first directory that could not be watched since the last call.
    std::optional<std::string> take_partial_failure();
    /// The limit, once since the last call, when a directory was left unwatched for it.
    std::optional<std::size_t> take_limit_reached();

    /// The directories watched now, for tests.
    std::vector<std::filesystem::path> watched_dirs() const;

    static constexpr std::chrono::milliseconds kPairWait{10};

private:
    struct State;
    explicit FsWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace tavrin::platform
