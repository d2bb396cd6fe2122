/*
 * Splits text at Unicode white space by walking it one UTF-8 character at a time and testing each
 * decoded code point. The pieces are views into the caller's text, which must outlive them.
 */
#include "intent/text.hpp"

#include "platform/utf8.hpp"

namespace tavrin::intent {

namespace {

// Checks nothing itself: len must be the non-zero length utf8_char_length gave for this position.
// The bytes E3 80 80 give 3 << 12 with two zero groups, which is U+3000, a space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3:
            return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default:
            return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_space(std::string_view s) { return platform::trim_unicode_space(s); }

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means that no piece is open; otherwise this is the offset where the current piece
    // began.
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = platform::utf8_char_length(s, i);
        bool space = false;
        if (len == 0) {
            // A byte that starts no valid character is stepped over singly as non-space, which
            // also keeps the loop moving.
            len = 1;
        } else {
            space = is_space(decode_at(s, i, len));
        }
        if (space) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // A piece that runs to the end has no space after it to close it.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace tavrin::intent
