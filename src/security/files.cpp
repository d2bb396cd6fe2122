/*
 * Prepares private directories and append-only line files beneath the data directory. Writers
 * create or tighten the directory, open a file in it and pass the descriptor to the line appender;
 * readers only look the directory up.
 */
#include "security/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavrin::security {

namespace fs = std::filesystem;

Result<fs::path> ensure_security_dir(const fs::path& data_dir, std::string_view name) {
    const fs::path security = data_dir / "security";
    if (auto r = platform::ensure_private_dir(security); !r) return unexpected(std::move(r).error());
    fs::path dir = security / std::string(name);
    if (auto r = platform::ensure_private_dir(dir); !r) return unexpected(std::move(r).error());
    return dir;
}

std::optional<fs::path> existing_security_dir(const fs::path& data_dir, std::string_view name) {
    const fs::path security = data_dir / "security";
    const fs::path dir = security / std::string(name);
    struct stat st {};
    // lstat reports a link itself and not its target, so a linked directory fails S_ISDIR and
    // counts as absent.
    if (::lstat(security.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return dir;
}

Result<platform::UniqueFd> open_private_append(const fs::path& path) {
    // Read access is needed as well because append_line reads the last byte back through this
    // descriptor.
    auto fd = platform::open_nofollow(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!fd) return unexpected(std::move(fd).error());
    platform::UniqueFd owned(*fd);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return unexpected(Error{platform::os_error_text(errno)});
    if (!S_ISREG(st.st_mode)) return unexpected(Error{"not a regular file: " + path.string()});
    (void)::fchmod(owned.get(), 0600);
    return owned;
}

Result<void> append_line(int fd, std::string line) {
    struct stat st {};
    // With a file ending in `abc` and the line "x\n", the text written is "\nx\n"; an empty file
    // or a failed check leaves the line as it is.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
        if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    return platform::write_all(fd, line);
}

}  // namespace tavrin::security
