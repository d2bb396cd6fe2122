#include "platform/text.hpp"

namespace tavrin::platform {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    // "É" and "é" are two bytes each (0xC3 0x89, 0xC3 0xA9): they stay as they are.
    const std::string mixed = "Content-LENGTH: 42 \xC3\x89t\xC3\xA9 [@`{]";
    EXPECT_EQ(ascii_lower(mixed), "content-length: 42 \xC3\x89t\xC3\xA9 [@`{]");
    EXPECT_EQ(ascii_upper(mixed), "CONTENT-LENGTH: 42 \xC3\x89T\xC3\xA9 [@`{]");
    EXPECT_EQ(ascii_lower(std::string_view("A\0Z", 3)), std::string("a\0z", 3));
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(AsciiCase, EqualityIgnoresOnlyAsciiCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    for (const Case& c : {Case{"Content-Length", "content-length", true}, Case{"PTY", "pty", true}, Case{"", "", true},
                          Case{"pty", "ptys", false}, Case{"closed", "close", false},
                          // 0xC9 and 0xE9 differ only in the bit that separates A from a.
                          Case{"\xC9", "\xE9", false}, Case{"[", "{", false}, Case{"@", "`", false}}) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(DebugEscape, EscapesQuotesBackslashesAndControlBytesOnly) {
    struct Case {
        std::string_view text, escaped;
    };
    for (const Case& c : {Case{"plain", "plain"}, Case{"a\"b\\c", "a\\\"b\\\\c"}, Case{"\n\r\t", "\\n\\r\\t"},
                          Case{std::string_view("\0x", 2), "\\0x"}, Case{"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
                          // UTF-8 and stray high bytes pass through.
                          Case{"\xC3\xA9\xFF", "\xC3\xA9\xFF"}, Case{"", ""}}) {
        std::string out = "<";
        append_debug_escaped(out, c.text);
        EXPECT_EQ(out, "<" + std::string(c.escaped));
    }
}

}  // namespace
}  // namespace tavrin::platform
