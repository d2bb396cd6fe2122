#include "protocol/redaction.hpp"

using namespace tavrin::protocol;

namespace {

RedactionPatterns compile(std::vector<std::string> patterns) {
    auto r = RedactionPatterns::compile(patterns);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : RedactionPatterns{};
}

TEST(Redaction, Cases) {
    struct Case {
        std::vector<std::string> patterns;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "key=abc123", "key=abc123"},
        {{"abc[0-9]+"}, "key=abc123 token=abc123", "key=[REDACTED] token=[REDACTED]"},
        // Each pattern sees the previous one's output, replacements included.
        {{"abc", R"(\[REDACTED\]x)"}, "abcx", "[REDACTED]"},
        {{"x*"}, "ab", "[REDACTED]a[REDACTED]b[REDACTED]"},
        // No empty match right where a match ended; an empty match steps a whole character.
        {{"x*"}, "xxa", "[REDACTED]a[REDACTED]"},
        {{"x*"}, "é", "[REDACTED]é[REDACTED]"},
        {{"(ab)-([a-z]+)"}, "ab-xyz", "[REDACTED]"},
        // Substitution syntax of the engine is not interpreted in the replacement.
        {{R"(\d)"}, R"(a1\0)", R"(a[REDACTED]\[REDACTED])"},
        // Leftmost-first, not leftmost-longest.
        {{"a|ab"}, "ab", "[REDACTED]b"},
        {{"secret"}, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, compile(c.patterns)), c.expected) << c.text;
}

TEST(Redaction, SecretSplitAcrossChunksIsNotMatched) {
    auto patterns = compile({"abc123"});
    EXPECT_EQ(redact("key=abc", patterns) + redact("123", patterns), "key=abc123");
}

TEST(Redaction, PatternThatDoesNotCompileFailsTheList) {
    std::vector<std::string> patterns{"ok", "(unclosed"};
    auto r = RedactionPatterns::compile(patterns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "missing ): (unclosed");
    auto good = compile({"a", "b"});
    EXPECT_EQ(good.size(), 2u);
    EXPECT_TRUE(compile({}).empty());
}

}  // namespace
