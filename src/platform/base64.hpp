// Standard base64 (RFC 4648 section 4) with strict decoding.
#pragma once
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::platform {

/// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);
/// The same text appended to `out`.
void base64_encode_append(std::string& out, std::string_view bytes);

/// Strict decoding: padding exactly as the standard requires, no characters
/// outside the alphabet (white space included), and zero unused bits in the
/// last symbol. The empty text decodes to zero bytes. Failures are one of
/// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
/// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding".
tavrin::Expected<std::string, std::string> base64_decode(std::string_view text);
/// The same, the bytes appended to `out`; on failure `out` is left as it was.
tavrin::Expected<void, std::string> base64_decode_append(std::string& out, std::string_view text);

}  // namespace tavrin::platform
