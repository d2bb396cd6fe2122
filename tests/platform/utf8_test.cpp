#include "platform/utf8.hpp"

namespace tp = tavrin::platform;

namespace {
constexpr const char* kFffd = "\xEF\xBF\xBD";
std::string r(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFffd;
    return s;
}
}  // namespace

TEST(Utf8, ValidityAndMaximalSubpartReplacement) {
    struct Case {
        std::string in;
        std::string lossy;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF0\x90\x80"
         "A",
         r(1) + "A"},
        {"\xC0\xAF", r(2)},
        {"\xED\xA0\x80", r(3)},
        {"\xE0\x80\x80", r(3)},
        {"\xF4\x90\x80\x80", r(4)},
        {"\xF5\x80", r(2)},
        {"a\x80"
         "b",
         "a" + r(1) + "b"},
        {"\xE2\x82", r(1)},
        {"\xE2\x82\xE2\x82\xAC", r(1) + "\xE2\x82\xAC"},
        {"\xC3", r(1)},
        {"\xFF\xFE", r(2)},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tp::from_utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(tp::is_valid_utf8(c.in), c.in == c.lossy) << c.in;
        // Plain text is passed over several bytes at a time: every case again at each offset
        // within such a step, with plain text behind it.
        for (std::size_t pad = 1; pad <= 17; ++pad) {
            const std::string before(pad, 'p'), after(pad % 9, 's');
            EXPECT_EQ(tp::from_utf8_lossy(before + c.in + after), before + c.lossy + after) << pad << ' ' << c.in;
            EXPECT_EQ(tp::is_valid_utf8(before + c.in + after), c.in == c.lossy) << pad << ' ' << c.in;
        }
    }
    EXPECT_TRUE(tp::is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
    EXPECT_TRUE(tp::is_valid_utf8("\xED\x9F\xBF"));      // U+D7FF, just below the surrogates
    EXPECT_FALSE(tp::is_valid_utf8("\xEF\xBF\xBD\x80"));
}

TEST(Utf8, TruncationNeverCutsACharacter) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: boundaries 0 1 3 6 10 11
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        EXPECT_EQ(tp::utf8_floor_boundary(s, max), expected[max]) << max;
        EXPECT_EQ(tp::truncate_utf8(s, max), s.substr(0, expected[max])) << max;
        EXPECT_TRUE(tp::is_valid_utf8(tp::truncate_utf8(s, max)));
    }
    EXPECT_EQ(tp::utf8_floor_boundary("", 5), 0u);
    // Stray continuation bytes belong to no character, so a cut among them stays where it is.
    EXPECT_EQ(tp::utf8_floor_boundary("\x80\x80\x80\x80\x80", 4), 4u);
    EXPECT_EQ(tp::utf8_floor_boundary("a\x80"
                                      "b",
                                      1),
              1u);
}

TEST(Utf8, ACharacterSplitBetweenReadsIsHeldForTheNextRead) {
    struct Case {
        std::string in;
        std::size_t held;
    };
    const Case cases[] = {
        {"ab", 0},
        {"a\xC3", 1},
        {"a\xE2\x82", 2},
        {"\xF0\x9F\x98", 3},
        {"\xF0\x9F\x98\x80", 0},  // complete
        {"\xE0\x80", 0},          // overlong: never a character
        {"\xED\xA0", 0},          // surrogate
        {"\xFF", 0},
        {"\x80\x80\x80", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tp::utf8_incomplete_suffix(c.in), c.held) << c.in;

    // "é✓" and 1600 bytes of mixed text, fed a byte at a time and in 7-byte pieces, through
    // both ways in (an owned piece is passed on as it is when nothing is held).
    std::string text = "\xC3\xA9\xE2\x9C\x93";
    std::string long_text;
    while (long_text.size() < 1600) long_text += "x\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80";
    for (const auto& [whole, piece] : {std::pair{text, 1}, std::pair{long_text, 7}}) {
        tp::Utf8Carry carry;
        std::string out;
        for (std::size_t at = 0; at < whole.size(); at += piece) {
            const std::string_view next = std::string_view(whole).substr(at, piece);
            out += tp::from_utf8_lossy(at % 2 == 0 ? carry.take(next) : carry.take_owned(std::string(next)));
        }
        EXPECT_TRUE(carry.empty());
        EXPECT_EQ(out + carry.finish(), whole);
    }
    // A stream that ends inside a character gives the rest back for the lossy decoding.
    tp::Utf8Carry carry;
    EXPECT_EQ(carry.take("a\xE2\x9C"), "a");
    EXPECT_EQ(carry.finish(), "\xE2\x9C");
    EXPECT_TRUE(carry.empty());
}
