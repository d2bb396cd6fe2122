// ASCII case for protocol words, header names and identifiers. Only the letters A-Z and a-z
// change; every other byte, UTF-8 included, is kept as it is.
#pragma once
#include <string>
#include <string_view>

namespace tavrin::platform {

inline constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

/// Equal once both are lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

/// Appends `text` escaped as a quoted debug view shows it: `\"`, `\\`, `\n`, `\r`, `\t`, `\0`,
/// other control bytes as `\u{1f}`; every other byte, UTF-8 included, as it is. The quotes are the
/// caller's.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace tavrin::platform
