/*
 * Tests reading and writing of a variant whose alternative is named by a tag member inside the
 * same JSON object. Hello and Close describe their fields, Message joins them under the tag `op`,
 * and Holder nests messages in a list. Each route is covered: json::read_text works on the raw
 * text and reports a position, while json::decode works on a parsed value and reports none. The
 * reader has to find the tag first, wherever it stands, and only then read the members of the
 * chosen alternative.
 */
#include "protocol/json/tagged.hpp"

namespace json = tavrin::json;

namespace {

// The field list drives both directions: its order is the order of written members and of elements
// in the array form, as in ["hello","s",3]. json_variant_name is the tag value, while json_name
// appears in messages such as `Message::Hello`.
struct Hello {
    std::string session_id;
    std::uint64_t after = 0;
    static constexpr std::string_view json_name = "Hello";
    static constexpr std::string_view json_variant_name = "hello";
    static const auto& json_fields() {
        // Built once, on the first call, and kept for the life of the program, so returning a
        // reference is valid.
        static const auto f =
            json::fields(json::field("session_id", &Hello::session_id), json::field("after", &Hello::after));
        return f;
    }
    bool operator==(const Hello&) const = default;
};

struct Close {
    static constexpr std::string_view json_name = "Close";
    static constexpr std::string_view json_variant_name = "close";
    static const auto& json_fields() {
        static const auto f = json::fields();
        return f;
    }
    bool operator==(const Close&) const = default;
};

// Deriving from std::variant gives the union a type of its own to carry the JSON names, and the
// inherited constructors allow Message{Close{}}. The order of alternatives shows in the error
// text: `hello` or `close`.
struct Message : std::variant<Hello, Close> {
    using variant::variant;
    static constexpr std::string_view json_name = "Message";
    static constexpr std::string_view json_tag = "op";
};

struct Holder {
    std::vector<Message> messages;
    static constexpr std::string_view json_name = "Holder";
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("messages", &Holder::messages));
        return f;
    }
};

// Uses EXPECT because the fatal ASSERT macros need a function returning void. An unexpected
// success is recorded as a failure and yields an empty string.
std::string read_error(std::string_view text) {
    auto r = json::read_text<Message>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

// The text must be valid JSON, since the parsed value is dereferenced even if the check before it
// fails.
std::string decode_error(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value());
    auto r = json::decode<Message>(*v);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

TEST(TaggedUnion, TagAnywhereReadsTheSameVariant) {
    // The tag comes first, in the middle and last, and then as the first array element, where the
    // remaining elements fill the fields by position. The nested `extra` value has to be skipped
    // whole.
    for (std::string_view text :
         {R"({"op":"hello","session_id":"s","after":3})", R"({"session_id":"s","op":"hello","after":3})",
          R"({"session_id":"s","after":3,"op":"hello","extra":[1,{"a":2}]})", R"(["hello","s",3])"}) {
        auto m = json::read_text<Message>(text);
        ASSERT_TRUE(m.has_value()) << text << ": " << m.error().message;
        EXPECT_EQ(std::get<Hello>(*m), (Hello{"s", 3})) << text;
        auto v = json::parse(text);
        auto d = json::decode<Message>(*v);
        ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message;
        EXPECT_EQ(std::get<Hello>(*d), (Hello{"s", 3})) << text;
    }
}

TEST(TaggedUnion, WritesTagFirstAndRoundTrips) {
    const std::string text = R"({"op":"hello","session_id":"s","after":18446744073709551615})";
    auto m = json::read_text<Message>(text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(json::to_compact(*m), text);
    EXPECT_EQ(json::to_compact(Message{Close{}}), R"({"op":"close"})");
    // Compared as trees, where key order plays no part; the compact text above is what pins the
    // tag to the front.
    EXPECT_EQ(json::to_value(*m), nlohmann::json::parse(text));
    EXPECT_EQ(json::variant_name(*m), "hello");
    auto c = json::read_text<Message>(R"(["close"])");
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(std::holds_alternative<Close>(*c));
}

TEST(TaggedUnion, FailureTexts) {
    struct Case {
        std::string_view text;
        std::string_view text_error;
        // Left empty for the duplicate key cases, which are then checked on the text route only.
        std::string_view value_error;
    };
    // Columns count from 1 and mark where the reader stood: a missing tag is noticed at the
    // closing brace, column 28 in the first case. In the array form the tag is not counted, so
    // ["hello","s"] has length 1 against the 2 fields of Hello.
    const Case cases[] = {
        {R"({"session_id":"s","after":1})", "missing field `op` at line 1 column 28", "missing field `op`"},
        {R"({"op":"hello","session_id":"s","op":"hello"})", "duplicate field `op` at line 1 column 35", ""},
        {R"({"op":"bye"})", "unknown variant `bye`, expected `hello` or `close` at line 1 column 11",
         "unknown variant `bye`, expected `hello` or `close`"},
        {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7",
         "invalid type: integer `5`, expected variant identifier"},
        {R"({"op":"hello","after":1})", "missing field `session_id` at line 1 column 24", "missing field `session_id`"},
        {R"({"op":"hello","session_id":"s","session_id":"t","after":1})",
         "duplicate field `session_id` at line 1 column 43", ""},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Message at line 1 column 7",
         "invalid type: string \"hello\", expected internally tagged enum Message"},
        {R"([])", "missing field `op` at line 1 column 2", "missing field `op`"},
        {R"(["hello","s"])",
         "invalid length 1, expected struct variant Message::Hello with 2 elements at line 1 column 13",
         "invalid length 1, expected struct variant Message::Hello with 2 elements"},
        {R"({"op":"hello","session_id":5,"after":1})",
         "invalid type: integer `5`, expected a string at line 1 column 28",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.text), c.text_error) << c.text;
        if (!c.value_error.empty()) {
            EXPECT_EQ(decode_error(c.text), c.value_error) << c.text;
        }
    }
}

TEST(TaggedUnion, TagFailuresComeBeforeMemberFailures) {
    // The tag is checked over the whole object before any member is read.
    EXPECT_EQ(read_error(R"({"session_id":5,"op":"hello","op":"close"})"), "duplicate field `op` at line 1 column 33");
    // The number 5 is a wrong type for session_id, yet the missing tag is what gets reported,
    // because without a tag no alternative is known to check it against.
    EXPECT_EQ(read_error(R"({"session_id":5})"), "missing field `op` at line 1 column 16");
    // A syntax fault in a member still surfaces during the tag search.
    EXPECT_EQ(read_error(R"({"session_id":[1,],"op":"hello"})"), "expected value at line 1 column 18");
}

TEST(TaggedUnion, NestedInListsKeepsReaderState) {
    // After looking ahead for the tag, the reader must return to the members and then stop exactly
    // at the end of the element. Losing its place in the first message would spoil the two that
    // follow.
    const std::string text = R"({"messages":[{"after":2,"op":"hello","session_id":"a"},["close"],{"op":"close"}]})";
    auto h = json::read_text<Holder>(text);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    ASSERT_EQ(h->messages.size(), 3u);
    EXPECT_EQ(std::get<Hello>(h->messages[0]), (Hello{"a", 2}));
    EXPECT_EQ(json::to_compact(*h),
              R"({"messages":[{"op":"hello","session_id":"a","after":2},{"op":"close"},{"op":"close"}]})");
    auto d = json::decode<Holder>(nlohmann::json::parse(text));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(std::get<Hello>(d->messages[0]), (Hello{"a", 2}));
}

}  // namespace
