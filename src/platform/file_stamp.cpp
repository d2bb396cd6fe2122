/*
 * Compares files by an lstat snapshot, and judges from a clock reading taken beforehand whether
 * that snapshot is old enough to rely on.
 */
#include "platform/file_stamp.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace tavrin::platform {

namespace {

std::int64_t nanos_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

bool FileStamp::settled(const timespec& taken) const {
    constexpr std::int64_t kTickBound = 100'000'000;
    if (!exists) return true;
    // Exactly 100 ms is still unsettled, and a modification time ahead of `taken` gives a negative
    // age and stays unsettled too.
    return nanos_of(taken) - nanos_of(mtime) > kTickBound;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
        return std::nullopt;
    }
    return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

timespec wall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace tavrin::platform
