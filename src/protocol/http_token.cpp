/*
 * Keeps one bearer token in the data directory and hands it to callers. Each public function first
 * makes the directory, because the lock file lives inside it, then reads or writes the token while
 * holding the lock. Loading falls through to rotation when no usable token is found, and both
 * share one writing helper that takes no lock.
 */
#include "protocol/http_token.hpp"

#include <fcntl.h>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"

namespace tavrin::protocol {

namespace fs = std::filesystem;

namespace {

Result<void> ensure_data_dir(const fs::path& data_dir) {
    std::error_code ec;
    // The link itself is examined, so even a dangling symlink counts as present and nothing is
    // created; an existing directory keeps its permissions.
    if (fs::exists(fs::symlink_status(data_dir, ec))) return {};
    if (auto made = platform::ensure_private_dir(data_dir); !made)
        return unexpected(Error{"create " + data_dir.string() + ": " + made.error().message});
    return {};
}

Result<platform::FileLock> lock_token_file(const fs::path& data_dir) {
    const fs::path lock_path = data_dir / "http-token.lock";
    auto fd = platform::open_nofollow(lock_path, O_RDWR | O_CREAT, 0600);
    if (!fd) return unexpected(Error{"open " + lock_path.string() + ": " + fd.error().message});
    auto lock = platform::FileLock::lock_exclusive(platform::UniqueFd(*fd));
    if (!lock) return unexpected(Error{"http-token flock failed: " + lock.error().message});
    return std::move(lock).value();
}

// The caller must already hold the token lock, since nothing here takes it.
Result<std::string> rotate_unlocked(const fs::path& data_dir) {
    if (auto dir = ensure_data_dir(data_dir); !dir) return unexpected(std::move(dir).error());
    std::string token = platform::new_id("tvht_");
    const fs::path path = data_dir / kHttpTokenFileName;
    if (auto written = platform::write_file_atomic(path, token + "\n", 0600); !written)
        return unexpected(Error{"write " + path.string() + ": " + written.error().message});
    return token;
}

}  // namespace

Result<std::string> rotate_http_token(const fs::path& data_dir) {
    if (auto dir = ensure_data_dir(data_dir); !dir) return unexpected(std::move(dir).error());
    auto lock = lock_token_file(data_dir);
    if (!lock) return unexpected(std::move(lock).error());
    return rotate_unlocked(data_dir);
}

Result<std::string> load_or_create_http_token(const fs::path& data_dir) {
    if (auto dir = ensure_data_dir(data_dir); !dir) return unexpected(std::move(dir).error());
    auto lock = lock_token_file(data_dir);
    if (!lock) return unexpected(std::move(lock).error());
    const fs::path path = data_dir / kHttpTokenFileName;
    auto text = platform::read_file_if_exists(path);
    if (!text) return unexpected(Error{"read " + path.string() + ": " + text.error().message});
    // An absent file and one holding only white space both lead to a new token; `abc` plus a line
    // feed loads as `abc`.
    if (*text) {
        const std::string_view token = platform::trim_unicode_space(**text);
        if (!token.empty()) return std::string(token);
    }
    return rotate_unlocked(data_dir);
}

}  // namespace tavrin::protocol
