/*
 * Tests base64 from three sides: known pairs and round trips, the exact error text for malformed
 * input, and agreement with a slow decoder written here. That decoder settles both whether a text
 * is acceptable and which bytes it gives. Tests assert success before they dereference a result,
 * because a failed decode holds a message instead of bytes.
 */
#include "platform/base64.hpp"

#include <optional>

namespace tp = tavrin::platform;

namespace {

// Success becomes text too, so an input accepted by mistake shows up as a mismatch with its byte
// count.
std::string decode_error(std::string_view text) {
    auto r = tp::base64_decode(text);
    return r ? "decoded " + std::to_string(r->size()) + " bytes" : r.error();
}

}  // namespace

TEST(Base64, RoundTripsEveryTailLength) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"l", "bA=="},
        {"ls", "bHM="},
        {"lsx", "bHN4"},
        {"hello world", "aGVsbG8gd29ybGQ="},
        {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tp::base64_encode(c.bytes), c.text);
        auto back = tp::base64_decode(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        EXPECT_EQ(*back, c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths run 0, 37, 74 up to 222. As 37 leaves 1 when divided by 3, they pass through tails
    // of zero, one and two bytes in turn.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        auto back = tp::base64_decode(tp::base64_encode(all.substr(0, n)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, all.substr(0, n));
    }
}

TEST(Base64, StrictDecodingFailures) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Symbols are given by byte value and offsets count from zero. In AB== the B stands for
    // 000001, whose low four bits belong to no byte and must be zero; in AAB= the same holds for
    // the low two.
    const Case cases[] = {
        {"bHM", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"bHM=\nbHM=", "Invalid symbol 61, offset 3."},
        {"AAAA\nAAA", "Invalid symbol 10, offset 4."},
        {"AA\nAAAAA", "Invalid symbol 10, offset 2."},
        {"AAAA AAAA", "Invalid symbol 32, offset 4."},
        {"AAAAA", "Invalid input length: 5"},
        {"A", "Invalid input length: 1"},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"====", "Invalid symbol 61, offset 0."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AAAA=", "Invalid symbol 61, offset 4."},
        {"AAAAA=", "Invalid symbol 61, offset 5."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"AAA-", "Invalid symbol 45, offset 3."},
        {"AA_A", "Invalid symbol 95, offset 2."},
        // A stray last byte of a 4n+1 text is reported before anything earlier.
        {"=AAA!", "Invalid symbol 33, offset 4."},
        {"AAAA AAA ", "Invalid symbol 32, offset 8."},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
}

namespace {

// Decoding as the standard has it, symbol by symbol: the text the decoder must accept, and its bytes.
std::optional<std::string> reference_decode(std::string_view t) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (t.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!t.empty() && t.back() == '=') pad = t.size() >= 2 && t[t.size() - 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    int have = 0;
    std::string out;
    // The subtraction cannot underflow: a non-empty text has at least four symbols here and pad is
    // at most 2.
    for (std::size_t i = 0; i < t.size() - pad; ++i) {
        const auto at = alphabet.find(t[i]);
        if (at == std::string::npos) return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(at);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<char>(bits >> have));
            // Keeps just the bits not yet written out. For bA== the values 27 and 0 make 12 bits:
            // the upper eight give l, and four zero bits stay behind.
            bits &= (1u << have) - 1;
        }
    }
    if (bits != 0) return std::nullopt;  // unused bits of the last symbol
    return out;
}

}  // namespace

// The decoder takes canonical text in one pass and leaves the rest to a careful one: both
// together accept exactly what the standard accepts, and give its bytes.
TEST(Base64, AcceptsExactlyTheCanonicalTexts) {
    // A, Q, g and w end in four zero bits, so they may stand before padding; +, /, Z and 9 may
    // not, and _ is outside the alphabet.
    const std::string symbols = "AQgw/+=Z9_";
    auto check = [&](const std::string& text) {
        const auto want = reference_decode(text);
        const auto got = tp::base64_decode(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            EXPECT_EQ(*got, *want) << text;
            std::string appended = "x";
            ASSERT_TRUE(tp::base64_decode_append(appended, text));
            EXPECT_EQ(appended, "x" + *want);
        } else {
            // A failed append must leave the destination as it was, even after a good first group.
            std::string untouched = "x";
            EXPECT_FALSE(tp::base64_decode_append(untouched, text));
            EXPECT_EQ(untouched, "x");
        }
    };
    for (std::size_t a = 0; a < symbols.size(); ++a)
        for (std::size_t b = 0; b < symbols.size(); ++b)
            for (std::size_t c = 0; c < symbols.size(); ++c)
                for (std::size_t d = 0; d < symbols.size(); ++d) {
                    const std::string q{symbols[a], symbols[b], symbols[c], symbols[d]};
                    check(q);
                    check("AAAA" + q);
                    // Padding is valid only at the end: AA== passes alone but not with more text
                    // behind it.
                    check(q + "AAAA");
                }
}
