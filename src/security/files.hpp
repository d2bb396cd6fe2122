// Owner-only directories and files under `<data dir>/security`.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::security {

/// Makes `<data dir>/security` and `<data dir>/security/<name>` owner-only directories
/// (creating them as needed, refusing symbolic links) and returns the latter.
Result<std::filesystem::path> ensure_security_dir(const std::filesystem::path& data_dir, std::string_view name);

/// `<data dir>/security/<name>` when it and `<data dir>/security` exist as real directories
/// (not symbolic links); readers use it so that they never create anything.
std::optional<std::filesystem::path> existing_security_dir(const std::filesystem::path& data_dir,
                                                           std::string_view name);

/// Opens `path` for appending without following a link, creating it 0600, and sets it
/// to 0600.
Result<platform::UniqueFd> open_private_append(const std::filesystem::path& path);

/// Appends `line` (which ends with "\n") in one write; a partial last line left by an
/// earlier failed write is ended first so that the new line stays readable.
Result<void> append_line(int fd, std::string line);

}  // namespace tavrin::security
