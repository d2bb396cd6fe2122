/*
 * Trims white space from both ends by decoding one UTF-8 character at a time, first forward from
 * the start, then backward from the end. The result is a view into the caller's bytes, so it must
 * not outlive them.
 */
#include "security/text.hpp"

#include "platform/utf8.hpp"

namespace tavrin::security {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs `i + len` within `s`. For example E2 80 83 gives 0x2000 | 0 | 3 = U+2003, a space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = platform::utf8_char_length(s, begin);
        if (len == 0 || !is_unicode_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = platform::utf8_char_length(s, start);
        // The character must fill the bytes up to `end` exactly: after a space, a stray 0x80 makes
        // two bytes where the length is 1, and trimming stops.
        if (len != end - start || !is_unicode_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tavrin::security
