// The bearer token of the HTTP front and its file `http-token` in the data directory.
// Writers (creation, rotation) serialise on `http-token.lock`; a running server follows the
// file when its token came from there.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/expected.hpp"
#include "protocol/http_token.hpp"

namespace tavrin::http {

inline constexpr const char* kTokenFileName = "http-token";

using protocol::load_or_create_http_token;
using protocol::rotate_http_token;

/// The token in force for one server. A token given by the operator stays fixed; one taken
/// from the file follows the file: a rotation by any process takes effect at the next check.
class HttpBearerToken {
public:
    HttpBearerToken(std::string token, std::filesystem::path path, bool follow_file);

    /// The token in force, after reload_if_changed.
    std::string current();
    /// Reloads the file when its inode or modification time changed since the last load; an
    /// unreadable, missing or blank file leaves the token as it was.
    void reload_if_changed();

private:
    struct FileStamp {
        dev_t dev = 0;
        ino_t ino = 0;
        long long mtime_sec = 0;
        long mtime_nsec = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };

    std::filesystem::path path_;
    bool follow_file_;
    std::shared_mutex value_mu_;
    std::string value_;
    std::mutex stamp_mu_;
    std::optional<FileStamp> loaded_;
};

}  // namespace tavrin::http
