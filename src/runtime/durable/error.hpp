// The durable store's error and the file-name rule shared by every record kind.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::runtime::durable {

/// The newest record schema this store reads and writes.
inline constexpr std::uint32_t kSupportedSchemaVersion = 1;

/// Why a store operation failed. `message()` is the text the runtime passes on.
struct DurableError {
    enum class Kind { UnsupportedVersion, Corrupt, Io, Json };

    Kind kind = Kind::Io;
    std::uint32_t found = 0;      // UnsupportedVersion
    std::uint32_t supported = 0;  // UnsupportedVersion
    std::filesystem::path path;   // Corrupt
    std::string text;             // Corrupt: the reason; Io and Json: the whole message

    static DurableError unsupported_version(std::uint32_t found, std::uint32_t supported = kSupportedSchemaVersion);
    static DurableError corrupt(std::filesystem::path path, std::string reason);
    /// `text` is the system's own message, as platform::os_error_text gives it.
    static DurableError io(std::string text);
    static DurableError io_errno(int err);
    static DurableError json(std::string text);

    /// "unsupported durable schema version F (max supported S)", "corrupt durable record at P: R",
    /// or the I/O or JSON message itself.
    std::string message() const;
};

template <class T>
using DurableResult = Expected<T, DurableError>;

/// The file stem of an id: ASCII letters, digits and "-" stay, every other character
/// (one per Unicode scalar value; "_" and "." included) becomes "_". The stem can never
/// hold a separator or a dot. Invalid UTF-8 bytes each count as one character.
std::string durable_file_stem(std::string_view id);

}  // namespace tavrin::runtime::durable
