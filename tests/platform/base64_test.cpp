#include "platform/base64.hpp"

namespace tp = tavrin::platform;

namespace {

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
