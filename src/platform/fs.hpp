// File-system helpers: atomic replacement, owner-only directories, no-follow opens, advisory locks.
//
// Failures of a system call are reported as the system's own text, "<strerror> (os error N)",
// without a path or step prefix: callers know what they were doing and add that context.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::platform {

/// "<strerror(err)> (os error <err>)".
std::string os_error_text(int err);

/// Owns one file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    /// Gives up ownership without closing.
    int release();
    /// Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes);

/// Adds O_NONBLOCK to the descriptor's status flags; false with errno set when fcntl fails.
bool set_nonblocking(int fd);

/// Adds one to an eventfd's counter, waking whoever polls it.
void signal_eventfd(int fd);

/// Takes an eventfd's counter back to zero with one read (nothing to take from a non-blocking
/// one at zero).
void drain_eventfd(int fd);

/// Replaces `target` with `bytes`: the content goes to a hidden sibling temporary file
/// (".<name>.tmp.<hex>") with mode `mode`, is synced, renamed over the target, and the directory is synced.
/// Before the rename the old target is untouched; on failure the temporary file is removed.
/// A failure of the final directory sync is reported although the new content is already in place.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

/// Replaces `target` through its sibling with the extension "tmp" (`meta.json` via `meta.tmp`):
/// created or truncated, written, set to 0600 (retried when interrupted), renamed over the
/// target. Nothing is synced: the new content survives the process ending at any moment, not
/// a power loss. On failure the temporary file stays and the next write overwrites it.
Result<void> replace_file_unsynced(const std::filesystem::path& target, std::string_view bytes);

/// The streaming form of `write_file_atomic`: write the document through `fd()` or `write()`, then `commit()`.
/// Until `commit()` succeeds in renaming, the target is untouched; destroying an uncommitted
/// AtomicFile closes and removes its temporary file.
class AtomicFile {
public:
    static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode = 0600);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    /// The temporary file's descriptor; -1 after commit.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    Result<void> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
    /// fsync, close, rename over the target, fsync the directory. Call at most once.
    Result<void> commit();

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    UniqueFd fd_;
    bool committed_ = false;
};

/// Syncs a directory, making renames and creations inside it durable.
Result<void> fsync_dir(const std::filesystem::path& dir);

/// Makes `dir` an owner-only directory. Missing parents and the leaf are created with mode 0700
/// (a new leaf gets exactly 0700). An existing leaf must be a real directory, not a symbolic link
/// ("refusing symbolic link: <path>", "not a directory: <path>"), owned by the effective user
/// ("directory not owned by current user: <path>"); group or other permission bits are removed.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

/// open(2) with O_NOFOLLOW | O_CLOEXEC added; the caller owns the returned descriptor.
Result<int> open_nofollow(const std::filesystem::path& p, int flags, mode_t mode = 0600);

/// The whole content of a file; a symbolic link at `p` is refused (ELOOP).
Result<std::string> read_file(const std::filesystem::path& p);

/// As `read_file`, or nullopt when the file does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& p);

/// As `read_file`, but a file longer than `max_bytes` fails with "file exceeds <max_bytes> bytes".
Result<std::string> read_file_limited(const std::filesystem::path& p, std::size_t max_bytes);

/// An exclusive advisory whole-file lock (flock) held through its own open file description,
/// released on destruction. The lock file is opened read-write, created 0600 when missing, never
/// truncated or removed; a symbolic link is refused. Two FileLocks on one file conflict even
/// inside one process.
class FileLock {
public:
    /// Takes the lock without waiting; nullopt when another holder has it.
    static Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& p);
    /// Takes the lock, waiting as long as needed.
    static Result<FileLock> lock_exclusive(const std::filesystem::path& p);
    /// The same on an already opened file, for callers that report the open and the lock apart.
    static Result<std::optional<FileLock>> try_lock_exclusive(UniqueFd fd);
    static Result<FileLock> lock_exclusive(UniqueFd fd);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the descriptor releases the lock

    int fd() const { return fd_.get(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tavrin::platform
