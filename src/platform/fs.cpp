/*
 * Wraps POSIX file calls so that failures come back as `Result` errors and descriptors are held by
 * `UniqueFd`. Replacement goes through a sibling temporary and a rename: `AtomicFile` syncs the
 * data before the rename and the directory after it, while `replace_file_unsynced` does neither.
 * The reading functions open through `open_nofollow_raw` and collect the bytes in `read_fd`; the
 * locks taken by path open their file the same way and then call `flock`. An `AtomicFile` takes
 * effect only through `commit`, and its destructor clears away whatever was not committed.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/spare_files.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

Unexpected<Error> os_failure(int err) { return unexpected(Error{os_error_text(err)}); }

// A path ending in a separator makes lstat and O_NOFOLLOW resolve a final symbolic link,
// so the checks below always work on the name itself.
fs::path strip_trailing_separators(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(std::move(s));
}

// Gives two digits per byte, so `random_hex(8)` is 16 characters long. A failing getrandom does
// not fail the call: the bytes still missing are filled from a mix of process id, clock and
// counter.
std::string random_hex(std::size_t nbytes) {
    std::vector<unsigned char> buf(nbytes);
    std::size_t got = 0;
    while (got < nbytes) {
        // getrandom may deliver fewer bytes than asked, so each round requests the remainder
        // behind what is already there.
        ssize_t n = ::getrandom(buf.data() + got, nbytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < nbytes) {
        // Uniqueness, not secrecy, is what the name needs; O_EXCL catches any collision.
        static std::atomic<std::uint64_t> counter{0};
        // The counter sits in the top 16 bits, which keeps two calls within one clock reading
        // apart; in an eight-byte name it reaches bytes 6 and 7.
        std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (counter.fetch_add(1) << 48);
        for (std::size_t i = got; i < nbytes; ++i) {
            buf[i] = static_cast<unsigned char>(x >> ((i % 8) * 8));
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(nbytes * 2);
    for (unsigned char c : buf) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// The descriptor, or minus the errno of the failed open.
int open_nofollow_raw(const fs::path& p, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return -errno;
    }
}

// Closes by hand so that the error can be seen, and returns 0 or the errno. The descriptor is
// released first, so the destructor cannot close the same number a second time; EINTR counts as
// closed.
int close_checked(UniqueFd& fd) {
    int raw = fd.release();
    if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return errno;
    return 0;
}

Result<std::string> read_fd(int fd, std::optional<std::size_t> limit) {
    std::string out;
    struct stat st {};
    // The reported size serves only to reserve memory. Files under /proc report 0 and a file may
    // grow meanwhile, so the loop below reads until end of file regardless.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        auto size = static_cast<std::size_t>(st.st_size);
        out.reserve(limit ? std::min(size, *limit + 1) : size);
    }
    char buf[65536];
    for (;;) {
        std::size_t want = sizeof buf;
        // Asking for one byte beyond the limit tells a full file from one too long: with a limit
        // of 64, a 64-byte file ends with a zero read and passes, while a 65th byte fails. `want`
        // stays at least 1 here, since a zero-length read would look like the end.
        if (limit) want = std::min(want, *limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (limit && out.size() > *limit) {
            return unexpected(Error{"file exceeds " + std::to_string(*limit) + " bytes"});
        }
    }
    return out;
}

Result<std::string> read_path(const fs::path& p, std::optional<std::size_t> limit) {
    auto fd = open_nofollow(p, O_RDONLY);
    if (!fd) return unexpected(std::move(fd).error());
    // `open_nofollow` hands back a bare number, so it is wrapped before anything can return early.
    UniqueFd owned(*fd);
    return read_fd(owned.get(), limit);
}

// Creates each missing ancestor of `dir` (not `dir` itself), outermost first, with mode 0700.
Result<void> create_missing_parents(const fs::path& dir) {
    std::vector<fs::path> missing;
    // Climbs until an ancestor exists: for `/a/b/c` with only `/a` present, `missing` becomes just
    // `/a/b`. A relative path ends the climb at its empty parent.
    for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        // stat rather than lstat, so an ancestor reached through a symbolic link counts as
        // present.
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return os_failure(errno);
        missing.push_back(p);
        // The root is its own parent; without this break the climb would never end.
        if (p == p.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the directory since the climb.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    }
    return {};
}

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Closes what was held before and leaves `other` at -1, so each descriptor keeps a single
    // owner.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    // The descriptor is gone after close even when it reports EINTR; never retry.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        // A write that takes nothing without an error would otherwise keep this loop going
        // forever.
        if (n == 0) return unexpected(Error{"failed to write whole buffer"});
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

bool set_nonblocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void signal_eventfd(int fd) {
    // An eventfd takes a 64-bit value; a write of a shorter integer fails with EINVAL.
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_eventfd(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto file = AtomicFile::create(target, mode);
    if (!file) return unexpected(std::move(file).error());
    // Returning here destroys `file`, and with it the half-written temporary.
    if (auto r = file->write(bytes); !r) return r;
    return file->commit();
}

// The temporary's name is fixed, so targets differing only in extension share it: `meta.json` and
// `meta.txt` both go through `meta.tmp`. Writers of such targets have to take turns.
Result<void> replace_file_unsynced(const fs::path& target, std::string_view bytes) {
    fs::path temp = target;
    temp.replace_extension("tmp");
    // A file made ahead takes the temporary's name; when there is none, or a temporary left by
    // a failed write is in the way, the temporary is created or truncated here.
    UniqueFd fd;
    if (UniqueFd spare = take_unnamed_file(target.parent_path())) {
        if (auto named = name_unnamed_file(std::move(spare), temp)) fd = std::move(named).value();
    }
    if (!fd) fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return os_failure(errno);
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    // Closed explicitly because the destructor would drop an error reported at close, and the
    // rename must not follow one.
    if (::close(fd.release()) != 0) return os_failure(errno);
    // The open above leaves the mode to the umask, and a leftover temporary keeps its old one. The
    // mode is settled before the rename so that the target never appears with wider permissions.
    while (::chmod(temp.c_str(), 0600) != 0) {
        if (errno != EINTR) return os_failure(errno);
    }
    // The file replaced is let go of later: freeing its blocks is no part of this write.
    UniqueFd old = hold_file(target);
    if (::rename(temp.c_str(), target.c_str()) != 0) return os_failure(errno);
    release_later(std::move(old));
    return {};
}

Result<AtomicFile> AtomicFile::create(const fs::path& target_in, mode_t mode) {
    fs::path target = strip_trailing_separators(target_in);
    fs::path name = target.filename();
    // These names leave no file to replace: `/` has an empty filename, and the dot names are
    // directories.
    if (name.empty() || name == "." || name == "..") return os_failure(EINVAL);
    fs::path dir = target.parent_path();
    for (int attempt = 0;; ++attempt) {
        // The temporary lies beside the target because rename cannot cross file systems:
        // `cfg/app.json` goes through `cfg/.app.json.tmp.` and 16 hex digits.
        fs::path temp = dir / ("." + name.native() + ".tmp." + random_hex(8));
        int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0) {
            // A taken name is retried with fresh digits, at most nine names in all; other errors
            // fail at once.
            if (errno == EEXIST && attempt < 8) continue;
            return os_failure(errno);
        }
        UniqueFd fd(raw);
        // From here the temporary has an owner, so a failing fchmod below removes it. Moving
        // `target` inside the loop is fine because this path always returns.
        AtomicFile file(std::move(target), std::move(temp), std::move(fd));
        // Always set the mode explicitly so the umask cannot narrow or the caller's mode widen it unnoticed.
        if (::fchmod(file.fd(), mode & 07777) != 0) {
            int err = errno;
            return os_failure(err);
        }
        return file;
    }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      committed_(other.committed_) {
    // The source must look finished, or its destructor would unlink the temporary that now belongs
    // to this object. A moved-from path has no specified value, hence the explicit clear.
    other.temp_.clear();
    other.committed_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // An unfinished temporary of this object's own is removed before its path is overwritten,
        // as nothing else remembers it.
        discard();
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        fd_ = std::move(other.fd_);
        committed_ = other.committed_;
        other.temp_.clear();
        other.committed_ = true;
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// Setting `committed_` at the end makes repeated calls harmless and turns a later `commit` into an
// error.
void AtomicFile::discard() {
    fd_.reset();
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
}

Result<void> AtomicFile::commit() {
    if (committed_ || !fd_) return unexpected(Error{"atomic file already committed or closed"});
    auto fail = [this](int err) -> Result<void> {
        discard();
        return os_failure(err);
    };
    // The data must reach the disk before the name does; after a power loss the target could
    // otherwise name a file with missing content.
    if (::fsync(fd_.get()) != 0) return fail(errno);
    if (int err = close_checked(fd_); err != 0) return fail(err);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);
    // Set before the directory sync: the temporary's name is gone by now, so a failure of that
    // sync has nothing to unlink.
    committed_ = true;
    fs::path dir = target_.parent_path();
    // A bare file name has an empty parent path, which open would reject, so the current directory
    // is synced instead.
    return fsync_dir(dir.empty() ? fs::path(".") : dir);
}

Result<void> fsync_dir(const fs::path& dir) {
    // A directory cannot be opened for writing, but fsync accepts a read-only descriptor.
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return os_failure(errno);
    UniqueFd fd(raw);
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    return {};
}

Result<void> ensure_private_dir(const fs::path& dir_in) {
    const fs::path dir = strip_trailing_separators(dir_in);
    bool created = false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        if (auto r = create_missing_parents(dir); !r) return r;
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // Stays false when mkdir reports EEXIST: a leaf made by someone else in between is
            // judged as an existing one.
            created = true;
        } else if (errno != EEXIST) {
            return os_failure(errno);
        }
        // The first lstat failed and left nothing to check, so the status is read again for the
        // tests below.
        if (::lstat(dir.c_str(), &st) != 0) return os_failure(errno);
    }
    if (S_ISLNK(st.st_mode)) return unexpected(Error{"refusing symbolic link: " + dir.string()});
    if (!S_ISDIR(st.st_mode)) return unexpected(Error{"not a directory: " + dir.string()});

    // Work on an open handle from here so a swap of the name cannot redirect the chmod.
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ELOOP) return unexpected(Error{"refusing symbolic link: " + dir.string()});
        return os_failure(errno);
    }
    UniqueFd fd(raw);
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    if (st.st_uid != ::geteuid()) return unexpected(Error{"directory not owned by current user: " + dir.string()});
    mode_t perms = st.st_mode & 0777;
    // A new leaf may have lost bits to the umask and must be exactly 0700. An existing one changes
    // only if group or others have access: 0750 becomes 0700, while 0500 stays.
    bool needs_chmod = created ? perms != 0700 : (perms & 077) != 0;
    if (needs_chmod && ::fchmod(fd.get(), 0700) != 0) return os_failure(errno);
    return {};
}

Result<int> open_nofollow(const fs::path& p, int flags, mode_t mode) {
    int fd = open_nofollow_raw(p, flags, mode);
    if (fd < 0) return os_failure(-fd);
    return fd;
}

Result<std::string> read_file(const fs::path& p) { return read_path(p, std::nullopt); }

Result<std::optional<std::string>> read_file_if_exists(const fs::path& p) {
    // The raw open keeps the errno as a number, so a missing file can be told apart before the
    // error turns into text.
    int fd = open_nofollow_raw(p, O_RDONLY, 0);
    if (fd == -ENOENT) return std::optional<std::string>{};
    if (fd < 0) return os_failure(-fd);
    UniqueFd owned(fd);
    auto text = read_fd(owned.get(), std::nullopt);
    if (!text) return unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> read_file_limited(const fs::path& p, std::size_t max_bytes) { return read_path(p, max_bytes); }

namespace {

Result<UniqueFd> open_lock_file(const fs::path& p) {
    auto fd = open_nofollow(p, O_RDWR | O_CREAT, 0600);
    if (!fd) return unexpected(std::move(fd).error());
    return UniqueFd(*fd);
}

}  // namespace

// `fd` is taken over in every case: when another holder has the lock, it closes on return, and a
// further attempt needs a newly opened file.
Result<std::optional<FileLock>> FileLock::try_lock_exclusive(UniqueFd fd) {
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
        return os_failure(errno);
    }
}

Result<FileLock> FileLock::lock_exclusive(UniqueFd fd) {
    for (;;) {
        if (::flock(fd.get(), LOCK_EX) == 0) return FileLock(std::move(fd));
        // A signal merely interrupts the wait, so the request is made again.
        if (errno == EINTR) continue;
        return os_failure(errno);
    }
}

Result<std::optional<FileLock>> FileLock::try_lock_exclusive(const fs::path& p) {
    auto fd = open_lock_file(p);
    if (!fd) return unexpected(std::move(fd).error());
    return try_lock_exclusive(std::move(*fd));
}

Result<FileLock> FileLock::lock_exclusive(const fs::path& p) {
    auto fd = open_lock_file(p);
    if (!fd) return unexpected(std::move(fd).error());
    return lock_exclusive(std::move(*fd));
}

}  // namespace tavrin::platform
