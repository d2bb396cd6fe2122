// Random identifiers from OpenSSL's random source.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::platform {

/// `n` bytes from the operating system's cryptographic random source.
/// Aborts the process if the source fails: nothing here can run safely
/// without unpredictable ids and tokens.
std::string random_bytes(std::size_t n);

/// A random (version 4) UUID in lower case, 8-4-4-4-12.
std::string uuid_v4();

/// `prefix` followed by a fresh uuid_v4(), as in new_id("exec_").
std::string new_id(std::string_view prefix);

/// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace tavrin::platform
