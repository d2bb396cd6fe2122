// What a file's status says about its content, for caches that read a file again only when
// it may have changed.
#pragma once
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <optional>

namespace tavrin::platform {

/// Device, inode, size and modification time; a replaced or rewritten file differs in one of
/// them, unless it was written again within one tick of the file-time clock (see `settled`).
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }

    /// True once the modification time is more than 100 ms before `taken` (the wall clock read
    /// before the stamp was): file times advance in ticks of a few milliseconds, so a write
    /// later within the tick of the last one would leave the same stamp. A cache trusts only
    /// a settled stamp.
    bool settled(const timespec& taken) const;
};

/// The stamp of `path`, a final symbolic link not followed; `exists` false when nothing is
/// there; none when the status cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// The wall clock file times are taken from.
timespec wall_clock_now();

}  // namespace tavrin::platform
