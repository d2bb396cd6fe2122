#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavrin::platform {

namespace {

struct Step {
    bool valid;
    std::size_t len;  // bytes consumed: the whole character, or the maximal ill-formed subpart
};

// Decodes the sequence that starts at `i`. The allowed range of the second
// byte depends on the lead byte; that is what rules out overlong forms,
// surrogates and values above U+10FFFF.
Step step_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {true, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {false, k};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {false, k};
        lo = 0x80;
        hi = 0xBF;
    }
    return {true, need + 1};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_char_length(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const Step st = step_at(s, i);
    return st.valid ? st.len : 0;
}

// The end of the run of bytes below 0x80 that starts at `i`, taken eight at a time: they stand
// for themselves, and terminal output is mostly made of them.
static std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        i = ascii_run_end(s, i);
        if (i == s.size()) break;
        const Step st = step_at(s, i);
        if (!st.valid) return false;
        i += st.len;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t plain = ascii_run_end(s, i);
        out.append(s.data() + i, plain - i);
        i = plain;
        if (i == s.size()) break;
        const Step st = step_at(s, i);
        if (st.valid) {
            out.append(s.substr(i, st.len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += st.len;
    }
    return out;
}

std::size_t utf8_incomplete_suffix(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
        const std::size_t i = n - k;
        if (is_continuation(s[i])) continue;
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0xC2 || lead > 0xF4) return 0;
        // A lead byte whose sequence is right so far and only runs out at the end.
        const Step st = step_at(s, i);
        return !st.valid && i + st.len == n ? k : 0;
    }
    return 0;
}

std::string Utf8Carry::take(std::string_view piece) {
    std::string whole = std::move(held_);
    held_.clear();
    whole.append(piece);
    const std::size_t keep = utf8_incomplete_suffix(whole);
    held_.assign(whole, whole.size() - keep, keep);
    whole.resize(whole.size() - keep);
    return whole;
}

std::string Utf8Carry::take_owned(std::string piece) {
    if (!held_.empty()) return take(piece);
    const std::size_t keep = utf8_incomplete_suffix(piece);
    held_.assign(piece, piece.size() - keep, keep);
    piece.resize(piece.size() - keep);
    return piece;
}

std::string Utf8Carry::finish() {
    std::string rest = std::move(held_);
    held_.clear();
    return rest;
}

std::size_t utf8_floor_boundary(std::string_view s, std::size_t max_bytes) {
    if (max_bytes >= s.size()) return s.size();
    std::size_t i = max_bytes;
    // A character is at most four bytes, so at most three continuation bytes
    // can precede the cut within it.
    for (int back = 0; back < 3 && i > 0 && is_continuation(s[i]); ++back) --i;
    if (is_continuation(s[i])) return max_bytes;
    // `i` starts a sequence; keep it only if it ends at or before the cut.
    if (i < max_bytes) {
        const Step st = step_at(s, i);
        if (!st.valid || i + st.len <= max_bytes) return max_bytes;
    }
    return i;
}

std::string truncate_utf8(std::string_view s, std::size_t max_bytes) {
    return std::string(s.substr(0, utf8_floor_boundary(s, max_bytes)));
}

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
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
        if (len != end - start || !is_unicode_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace tavrin::platform
