// Gzip-compressed tar archives through libarchive, read and written on open descriptors so
// that one file is hashed, checked and extracted without being opened again.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::platform {

/// Writes a gzip tar of the tree below `root` to `fd`: a "./" entry, then "./<path>" for every
/// directory ("./<path>/") and regular file below it, in name order, with their permission bits
/// and modification times. Anything else below `root` is an error. Errors carry libarchive's
/// text or the system's.
Result<void> write_tar_gz(int fd, const std::filesystem::path& root);

struct TarEntry {
    enum class Kind { Directory, Regular, Other };
    std::string name;  // as stored
    Kind kind = Kind::Other;
};

/// Every entry of the gzip tar read from `fd` (from its start), each entry's data read through
/// so that a damaged or truncated archive fails here. A hard link counts as Other.
Result<std::vector<TarEntry>> list_tar_gz(int fd);

/// Extracts the archive read from `fd` (from its start) into the existing directory `dest`:
/// each entry `name` goes to `dest/name` (a leading "/" and "." parts dropped), directories with
/// mode 0700 and regular files 0600, owners and times not restored. No symbolic link is followed
/// on the way, ".." is refused and every entry must be a directory or a regular file.
Result<void> extract_tar_gz(int fd, const std::filesystem::path& dest);

}  // namespace tavrin::platform
