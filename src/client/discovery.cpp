#include "client/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::client {
namespace {

DiscoverError untrusted(std::string text) {
    return DiscoverError{DiscoverError::Kind::UntrustedSocket, std::move(text), {}, {}};
}

}  // namespace

std::string DiscoverError::message() const {
    switch (kind) {
        case Kind::BinaryMissing:
            return "Tavrin binary not found: " + detail;
        case Kind::CommandFailed:
            return "discovery command failed: " + detail;
        case Kind::ProtocolIncompatible: {
            std::string list = "[";
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (i > 0) list += ", ";
                json::append_quoted(list, got[i]);
            }
            list += "]";
            return "protocol incompatible: wanted " + wanted + ", got " + list;
        }
        case Kind::StaleEndpoint:
            return "stale or missing endpoint: " + detail;
        case Kind::UntrustedSocket:
            return "untrusted socket path: " + detail;
        case Kind::Io:
        case Kind::Json:
            return detail;
    }
    return detail;
}

Expected<void, DiscoverError> validate_client_socket(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(DiscoverError{DiscoverError::Kind::Io, platform::os_error_text(errno), {}, {}});
    }
    const std::string shown = path.string();
    if (S_ISSOCK(st.st_mode)) {
        const uid_t me = ::getuid();
        if (st.st_uid == me) return {};
        return unexpected(untrusted("socket " + shown + " owned by uid " + std::to_string(st.st_uid) + ", expected " +
                                    std::to_string(me)));
    }
    if (S_ISLNK(st.st_mode)) return unexpected(untrusted("refusing symlink socket " + shown));
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) return {};  // vanished in between
    return unexpected(untrusted("path " + shown + " is not a unix socket"));
}

}  // namespace tavrin::client
