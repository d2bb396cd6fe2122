// The bearer-token file of the HTTP front, `<data dir>/http-token`. Writers (creation,
// rotation) serialise on `http-token.lock`; the server and the live harness both write it.
#pragma once
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

namespace tavrin::protocol {

inline constexpr const char* kHttpTokenFileName = "http-token";

/// Writes a new "tvht_<uuid>" token to `<data_dir>/http-token` (mode 0600, atomically) under
/// the lock and returns it. A missing data directory is created owner-only.
Result<std::string> rotate_http_token(const std::filesystem::path& data_dir);

/// The token the file holds (trimmed), or a new one when there is none, under the lock.
Result<std::string> load_or_create_http_token(const std::filesystem::path& data_dir);

}  // namespace tavrin::protocol
