#include "platform/utf8.hpp"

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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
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

}  // namespace tavrin::platform
