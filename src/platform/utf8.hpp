// UTF-8 checks, lossy conversion and cutting at character boundaries.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::platform {

/// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

/// Length of the well-formed character starting at byte `i` of `s`, or 0 when the
/// bytes there do not form one.
std::size_t utf8_char_length(std::string_view s, std::size_t i);

/// `s` with every maximal ill-formed subsequence replaced by one U+FFFD, the
/// substitution practice the Unicode standard recommends.
std::string from_utf8_lossy(std::string_view s);

/// How many bytes at the end of `s` (0 to 3) begin a character that `s` does not finish: a
/// well-formed start of a sequence cut short by the end. Bytes that can never be UTF-8 give 0.
std::size_t utf8_incomplete_suffix(std::string_view s);

/// Joins the pieces of one byte stream read at arbitrary points so that a character split
/// between two reads is decoded whole: each piece comes back with the bytes held from the
/// piece before in front, and without a cut-short character at its end, which is held.
class Utf8Carry {
public:
    /// The held bytes and `piece`, less the character cut short at the end (at most 3 bytes).
    std::string take(std::string_view piece);
    /// As take(), without copying `piece` when nothing is held.
    std::string take_owned(std::string piece);
    /// The bytes still held, at the end of the stream.
    std::string finish();
    bool empty() const { return held_.empty(); }

private:
    std::string held_;
};

/// The largest length <= max_bytes that does not end inside a character of
/// `s` (s.size() when it already fits). Meant for valid UTF-8; in ill-formed
/// text it never backs up past bytes that cannot belong to one character.
std::size_t utf8_floor_boundary(std::string_view s, std::size_t max_bytes);

/// The first utf8_floor_boundary(s, max_bytes) bytes of `s`.
std::string truncate_utf8(std::string_view s, std::size_t max_bytes);

/// `s` without white space (in the Unicode sense) at either end; trimming stops at bytes
/// that are not well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tavrin::platform
