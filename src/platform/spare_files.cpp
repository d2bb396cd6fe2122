#include "platform/spare_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Directories with files kept ready, the most recently used first, and how many each keeps:
// one save writes two files of a directory at most.
constexpr std::size_t kDirectories = 16;
constexpr std::size_t kSparesPerDirectory = 2;
// Beyond this many handles waiting to be closed the caller closes its own.
constexpr std::size_t kPendingCloses = 64;
// Files are kept ready only while writes keep coming: a directory unused this long gives its
// back, and the thread ends once it has nothing left to do or keep, so that an idle process
// holds no more descriptors or threads than it would without it.
constexpr auto kKeepUnused = std::chrono::milliseconds(200);
constexpr auto kThreadIdle = std::chrono::milliseconds(100);

int make_unnamed(const std::string& dir) { return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }

bool means_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

struct Spares {
    std::string dir;
    std::vector<int> fds;
    Clock::time_point used;
    bool wanted = false;  // queued for the thread to fill
};

class Background {
public:
    static Background& instance() {
        // Never destroyed: the thread may still be running when the process ends.
        static Background* b = new Background;
        return *b;
    }

    int take(const std::string& dir) {
        if (unsupported_.load(std::memory_order_relaxed)) return -1;
        int fd = -1;
        {
            std::lock_guard lk(mu_);
            if (running_locked()) {
                Spares& s = entry_locked(dir);
                s.used = Clock::now();
                if (!s.fds.empty()) {
                    fd = s.fds.back();
                    s.fds.pop_back();
                }
                if (!s.wanted && s.fds.size() < kSparesPerDirectory) {
                    s.wanted = true;
                    wanted_.push_back(dir);
                }
                cv_.notify_one();
            }
        }
        if (fd >= 0) return fd;
        fd = make_unnamed(dir);
        if (fd < 0 && means_unsupported(errno)) unsupported_.store(true, std::memory_order_relaxed);
        return fd;
    }

    void release(int fd) {
        {
            std::lock_guard lk(mu_);
            if (closes_.size() < kPendingCloses && running_locked()) {
                closes_.push_back(fd);
                cv_.notify_one();
                return;
            }
        }
        ::close(fd);
    }

private:
    Background() = default;

    // Starts the thread when it is not running. False when it cannot run: in a child forked
    // from this process, or when no thread can be started.
    bool running_locked() {
        const pid_t self = ::getpid();
        if (owner_ != -1 && owner_ != self) return false;
        if (running_) return true;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        owner_ = self;
        running_ = true;
        return true;
    }

    Spares& entry_locked(const std::string& dir) {
        for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
            if (it->dir == dir) {
                dirs_.splice(dirs_.begin(), dirs_, it);
                return dirs_.front();
            }
        }
        if (dirs_.size() >= kDirectories) {
            for (int fd : dirs_.back().fds) closes_.push_back(fd);
            dirs_.pop_back();
        }
        dirs_.push_front(Spares{dir, {}, Clock::now(), false});
        return dirs_.front();
    }

    Spares* find_locked(const std::string& dir) {
        for (Spares& s : dirs_)
            if (s.dir == dir) return &s;
        return nullptr;
    }

    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            const bool work = cv_.wait_for(lk, kThreadIdle, [&] { return !closes_.empty() || !wanted_.empty(); });
            std::vector<int> closes;
            closes.swap(closes_);
            std::vector<std::string> wanted;
            wanted.swap(wanted_);
            const auto now = Clock::now();
            for (auto it = dirs_.begin(); it != dirs_.end();) {
                if (!it->wanted && now - it->used >= kKeepUnused) {
                    closes.insert(closes.end(), it->fds.begin(), it->fds.end());
                    it = dirs_.erase(it);
                } else {
                    ++it;
                }
            }
            if (!work && closes.empty() && dirs_.empty()) {
                running_ = false;
                return;
            }
            lk.unlock();
            for (int fd : closes) ::close(fd);
            for (const std::string& dir : wanted) fill(dir, lk);
            lk.lock();
        }
    }

    // Makes the directory's spares up to their count; `lk` is not held on entry or return.
    void fill(const std::string& dir, std::unique_lock<std::mutex>& lk) {
        for (;;) {
            lk.lock();
            Spares* s = find_locked(dir);
            if (s == nullptr) {
                lk.unlock();
                return;
            }
            if (s->fds.size() >= kSparesPerDirectory || unsupported_.load(std::memory_order_relaxed)) {
                s->wanted = false;
                lk.unlock();
                return;
            }
            lk.unlock();
            const int fd = make_unnamed(dir);
            const int err = errno;
            lk.lock();
            s = find_locked(dir);
            if (fd >= 0 && s != nullptr) {
                s->fds.push_back(fd);
                lk.unlock();
                continue;
            }
            if (s != nullptr) s->wanted = false;
            lk.unlock();
            if (fd >= 0) ::close(fd);
            if (fd < 0 && means_unsupported(err)) unsupported_.store(true, std::memory_order_relaxed);
            return;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    pid_t owner_ = -1;
    bool running_ = false;
    std::list<Spares> dirs_;
    std::vector<int> closes_;
    std::vector<std::string> wanted_;
    std::atomic<bool> unsupported_{false};
};

}  // namespace

UniqueFd take_unnamed_file(const fs::path& dir) {
    return UniqueFd(Background::instance().take(dir.empty() ? std::string(".") : dir.native()));
}

Result<UniqueFd> name_unnamed_file(UniqueFd fd, const fs::path& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        // Without /proc the descriptor itself can be linked, given the privilege to.
        if (err != ENOENT || ::linkat(fd.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0)
            return unexpected(Error{os_error_text(err)});
    }
    UniqueFd named(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!named) return fd;
    return named;
}

UniqueFd hold_file(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); }

void release_later(UniqueFd fd) {
    if (!fd) return;
    Background::instance().release(fd.release());
}

}  // namespace tavrin::platform
