/*
 * Hands out the bearer token in force; when it follows a file, a stamp that differs from the last
 * one loaded makes the next check read the file again.
 */
#include "http/token_file.hpp"

#include <sys/stat.h>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::http {

namespace fs = std::filesystem;

HttpBearerToken::HttpBearerToken(std::string token, fs::path path, bool follow_file)
    : path_(std::move(path)), follow_file_(follow_file), value_(std::move(token)) {}

std::string HttpBearerToken::current() {
    reload_if_changed();
    std::shared_lock lock(value_mu_);
    return value_;
}

void HttpBearerToken::reload_if_changed() {
    if (!follow_file_) return;
    struct stat st {};
    std::optional<FileStamp> stamp;
    if (::lstat(path_.c_str(), &st) == 0)
        stamp = FileStamp{st.st_dev, st.st_ino, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    std::lock_guard lock(stamp_mu_);
    if (stamp == loaded_ || !stamp) return;
    auto text = platform::read_file(path_);
    if (!text) return;
    const std::string_view token = platform::trim_unicode_space(*text);
    if (token.empty()) return;
    {
        std::unique_lock write(value_mu_);
        value_ = std::string(token);
    }
    // Stored only after a successful load, so a blank or unreadable file is tried again at the
    // next call. The stamp predates the read, so a later change shows up as a new one.
    loaded_ = stamp;
}

}  // namespace tavrin::http
