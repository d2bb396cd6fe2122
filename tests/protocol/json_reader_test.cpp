/*
 * Checks how JSON is read into records and generic values, and the exact wording and position of
 * each failure. The small record types describe their fields to the codec through json_fields; the
 * tests feed them through read_text, whose errors carry a line and column, or through decode on a
 * value already in memory, whose errors do not. Other tests call parse alone for nesting depth,
 * escapes and a corpus of files. Messages are compared whole, so rewording one or moving its
 * column by one fails a test.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/json/codec.hpp"

namespace json = tavrin::json;

namespace {

enum class Mode { Pty, Pipe, Auto };
// Both "pipe" and "pipes" read as Pipe, and the first of them is the one written back. Error
// messages list all four names in this order, so reordering the table changes them.
constexpr std::array<json::EnumName<Mode>, 4> json_enum_names(Mode) {
    return {{{"pty", Mode::Pty}, {"pipe", Mode::Pipe}, {"pipes", Mode::Pipe}, {"auto", Mode::Auto}}};
}

// The member order is also the order of the elements when the record is given as an array, so
// moving a field changes what ["a",1,"n"] means.
struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    Mode mode = Mode::Auto;
    std::vector<std::string> tags;
    static constexpr std::string_view json_name = "Sample";
    static const auto& json_fields() {
        using T = Sample;
        // name and port must be present. note needs no default in the object form because it is
        // optional, but ["a",1] is still too short as an array; mode and tags have defaults and
        // may be left off the end.
        static const auto f = json::fields(
            json::field("name", &T::name), json::field("port", &T::port), json::field("note", &T::note),
            json::field("mode", &T::mode).defaults(Mode::Auto), json::field("tags", &T::tags).defaults({}));
        return f;
    }
};

struct Strict {
    std::string a;
    std::int32_t b = 0;
    static constexpr std::string_view json_name = "Strict";
    // Makes an unlisted key an error; records without this flag skip such keys.
    static constexpr bool json_deny_unknown = true;
    static const auto& json_fields() {
        static const auto f = json::fields(json::field("a", &Strict::a), json::field("b", &Strict::b));
        return f;
    }
};

// Each field has a default, so a test can give just the one number it is about.
struct Numbers {
    std::uint16_t u16 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    double f = 0;
    static constexpr std::string_view json_name = "Numbers";
    static const auto& json_fields() {
        using T = Numbers;
        static const auto f =
            json::fields(json::field("u16", &T::u16).defaults(0), json::field("u64", &T::u64).defaults(0),
                         json::field("i32", &T::i32).defaults(0), json::field("f", &T::f).defaults(0));
        return f;
    }
};

struct Outer {
    Sample inner;
    nlohmann::json params;
    static constexpr std::string_view json_name = "Outer";
    static const auto& json_fields() {
        // params takes whatever JSON it is given. Its default is null and an explicit null is
        // treated as the default, so a missing member and a null one end up the same.
        static const auto f =
            json::fields(json::field("inner", &Outer::inner),
                         json::field("params", &Outer::params).defaults(nullptr).null_is_default_too());
        return f;
    }
};

// Success comes back as "<ok>", so a text that is wrongly accepted shows up as a plain mismatch in
// the comparison.
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::read_text<T>(text);
    return r ? std::string("<ok>") : r.error().message;
}

// The same for a value already in memory, where no text is left to give a position.
template <class T>
std::string value_error(const nlohmann::json& v) {
    auto r = json::decode<T>(v);
    return r ? std::string("<ok>") : r.error().message;
}

struct TextCase {
    const char* text;
    const char* error;
};

TEST(JsonReader, RecordFailuresFromText) {
    // Columns count from 1 and name the last byte read: in the 70000 case the number fills columns
    // 20 to 24, so the error is at 24. A missing field is reported at the closing brace, a
    // duplicate at the end of the second key, and a sequence in place of a number at 19, before
    // its bracket is consumed. A line break starts the count again, and empty input gives column
    // 0. In the array form a sixth element counts as trailing characters.
    const TextCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {R"({"name":"a","port":1}x)", "trailing characters at line 1 column 22"},
        {R"({"port":1})", "missing field `name` at line 1 column 10"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":"5"})", "invalid type: string \"5\", expected u16 at line 1 column 22"},
        {R"({"name":"a","port":[1]})", "invalid type: sequence, expected u16 at line 1 column 19"},
        {R"({"name":"a","port":1,"mode":"PTY"})",
         "unknown variant `PTY`, expected one of `pty`, `pipe`, `pipes`, `auto` at line 1 column 33"},
        {R"({"name":"a","port":1,"mode":{"pty":1}})", "invalid type: integer `1`, expected unit at line 1 column 36"},
        {R"({"name":"a","port":1,"mode":7})", "invalid type: integer `7`, expected string or map at line 1 column 29"},
        {R"({"name":"a","port":1,"mode":null})", "invalid type: null, expected string or map at line 1 column 32"},
        {R"({"name":"a","port":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 32"},
        {"{\"name\":\"a\",\n\"port\":1,\n\"x\":[1,}", "expected value at line 3 column 8"},
        {R"({"name":"a" "port":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
        {"{\"name\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"name":"\u12"})", "invalid escape at line 1 column 14"},
        {R"({"name":"a","port":01})", "invalid number at line 1 column 21"},
        {R"({"name":"a","port":1,"x":tru})", "expected ident at line 1 column 29"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"name":"a","port":1)", "EOF while parsing an object at line 1 column 20"},
        {R"(["a",1,null,"pty",[],5])", "trailing characters at line 1 column 22"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
        {R"(["a",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
    };
    // The input is printed on a mismatch because many cases share nearly the same message.
    for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.text), c.error) << c.text;
}

TEST(JsonReader, RecordReadsBothForms) {
    // Keys may come in another order, blanks may surround the object, and the unknown "extra" is
    // skipped with all it contains. The null for note gives an empty optional.
    auto r =
        json::read_text<Sample>(R"( {"tags":["x"],"port":8,"extra":{"deep":[1,{"a":null}]},"name":"n","note":null} )");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->port, 8);
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->mode, Mode::Auto);
    EXPECT_EQ(r->tags, std::vector<std::string>{"x"});

    // A variant may also be a map with one key and a null value, so {"pipes":null} reads like
    // "pipes". The fifth element is missing and tags takes its default.
    auto a = json::read_text<Sample>(R"(["a",1,"n",{"pipes":null}])");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->note, "n");
    EXPECT_EQ(a->mode, Mode::Pipe);
    EXPECT_TRUE(a->tags.empty());
    // The alias is written back under the canonical name.
    EXPECT_EQ(json::to_compact(*a), R"({"name":"a","port":1,"note":"n","mode":"pipe","tags":[]})");
}

TEST(JsonReader, UnknownKeysRefusedWhereDeclared) {
    // Column 12 is the end of the key "c": the key is refused before its value is read.
    EXPECT_EQ(text_error<Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
    // The i32 range ends at 2147483647 and -2147483648; these two values lie just one step
    // outside, and need LL to be held.
    EXPECT_EQ(value_error<Strict>(nlohmann::json{{"a", "x"}, {"b", 2147483648LL}}),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(value_error<Strict>(nlohmann::json{{"a", "x"}, {"b", -2147483649LL}}),
              "invalid value: integer `-2147483649`, expected i32");
}

TEST(JsonReader, NumberLimits) {
    // A negative integer is still an integer, so this is an invalid value, not an invalid type.
    EXPECT_EQ(text_error<Numbers>(R"({"u64":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 9");
    // This is 2^64, one more than u64 can hold. It is then read as a double, which is why the
    // message speaks of a floating point.
    EXPECT_EQ(text_error<Numbers>(R"({"u64":18446744073709551616})"),
              "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27");
    // The exponent is beyond the range of a double, and the number is refused instead of becoming
    // infinity.
    EXPECT_EQ(text_error<Numbers>(R"({"f":1e999})"), "number out of range at line 1 column 10");
    // Unknown keys are only scanned: their numbers are not range-checked.
    EXPECT_TRUE(json::read_text<Numbers>(R"({"x":1e999})"));
    EXPECT_EQ(text_error<Numbers>(R"({"i32":2147483648})"),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 17");
    // An exponent makes the number a floating point even when it is whole: 1e2 is 100.0 and does
    // not fit a u16 field.
    EXPECT_EQ(text_error<Numbers>(R"({"u16":1e2})"),
              "invalid type: floating point `100.0`, expected u16 at line 1 column 10");
    // Minus zero is kept as a double, since an integer would lose the sign; integer fields
    // therefore refuse it.
    EXPECT_EQ(text_error<Numbers>(R"({"u16":-0})"),
              "invalid type: floating point `-0.0`, expected u16 at line 1 column 9");
    // The ends of the ranges are themselves accepted, and a double field takes a number written as
    // an integer.
    auto ok = json::read_text<Numbers>(R"({"u64":18446744073709551615,"i32":-2147483648,"f":3})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->u64, UINT64_MAX);
    EXPECT_EQ(ok->i32, INT32_MIN);
    EXPECT_EQ(ok->f, 3.0);
}

TEST(JsonReader, DecodingFromValueHasNoPosition) {
    // The wording matches that for text except for the array with six elements, which here gives
    // its length. A map for mode needs exactly one key, so the empty map and the one with two keys
    // fail alike.
    const std::pair<nlohmann::json, const char*> cases[] = {
        {nlohmann::json{{"port", 1}}, "missing field `name`"},
        {nlohmann::json{{"name", "a"}, {"port", 70000}}, "invalid value: integer `70000`, expected u16"},
        {nlohmann::json{{"name", "a"}, {"port", 1.5}}, "invalid type: floating point `1.5`, expected u16"},
        {nlohmann::json{{"name", "a"}, {"port", 1}, {"mode", nlohmann::json::object()}},
         "invalid value: map, expected map with a single key"},
        {nlohmann::json{{"name", "a"}, {"port", 1}, {"mode", {{"pty", nullptr}, {"auto", nullptr}}}},
         "invalid value: map, expected map with a single key"},
        {nlohmann::json{{"name", "a"}, {"port", 1}, {"mode", true}},
         "invalid type: boolean `true`, expected string or map"},
        {nlohmann::json::array({"a", 1, nullptr, "pty", nlohmann::json::array(), 9}),
         "invalid length 6, expected fewer elements in array"},
        {nlohmann::json::array({"a"}), "invalid length 1, expected struct Sample with 5 elements"},
        {nlohmann::json("s"), "invalid type: string \"s\", expected struct Sample"},
    };
    for (const auto& [v, err] : cases) EXPECT_EQ(value_error<Sample>(v), err) << v.dump();
    auto ok = json::decode<Sample>(nlohmann::json{{"name", "a"}, {"port", 1}, {"mode", {{"pty", nullptr}}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->mode, Mode::Pty);
}

TEST(JsonReader, GenericValuesKeepLastDuplicateAndNumberKinds) {
    // In a generic value the second "session_id" replaces the first, whereas a repeated field of a
    // record is an error.
    auto r = json::read_text<Outer>(
        R"({"inner":{"name":"a","port":1},"params":{"session_id":"a","session_id":"b","n":-3,"u":3,"f":1.0}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->params["session_id"], "b");
    // The number kind follows the spelling: -3 is signed, 3 unsigned and 1.0 floating. Losing the
    // last would write it back as 1.
    EXPECT_TRUE(r->params["n"].is_number_integer());
    EXPECT_TRUE(r->params["u"].is_number_unsigned());
    EXPECT_TRUE(r->params["f"].is_number_float());
    // The keys come out sorted because nlohmann::json keeps its objects in an ordered map.
    EXPECT_EQ(json::to_compact(r->params), R"({"f":1.0,"n":-3,"session_id":"b","u":3})");
    // Nested record failures are positioned inside the nested object.
    EXPECT_EQ(text_error<Outer>(R"({"inner":{"port":1},"params":null})"), "missing field `name` at line 1 column 19");
    auto n = json::read_text<Outer>(R"({"inner":{"name":"a","port":1},"params":null})");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->params.is_null());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimit) {
    // 127 open containers are allowed. The 128th bracket is refused as it is met, hence column
    // 128.
    EXPECT_TRUE(json::parse(nested(127)));
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
    // The record's own object counts as one level.
    std::string params = R"({"inner":{"name":"a","port":1},"params":)" + nested(126) + "}";
    EXPECT_TRUE(json::read_text<Outer>(params));
    // The record takes one level and params 127 more, which makes 128 and is one too many; with
    // 126 the total is 127 and passes.
    params = R"({"inner":{"name":"a","port":1},"params":)" + nested(127) + "}";
    EXPECT_FALSE(json::read_text<Outer>(params));
    // Skipped values of unknown keys are not limited and must not exhaust the stack.
    std::string skipped = R"({"name":"a","port":1,"x":)" + nested(100000) + "}";
    // Depth here must cost no call stack, so a skip that recursed per bracket would not do for
    // 100000 levels.
    EXPECT_TRUE(json::read_text<Sample>(skipped));
}

TEST(JsonReader, ParsesStringsAndEscapes) {
    auto v = json::parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "é"])");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ((*v)[0], "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\");
    EXPECT_EQ((*v)[1], "\xC3\xA9");
    // The bad byte is at column 2, but the error is at 3, the closing quote: the string is read to
    // its end before its bytes are checked.
    auto bad = json::parse("\"\xff\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid unicode code point at line 1 column 3");
}

// The public conformance corpus: y_ must be read, n_ refused, i_ may go either way but
// must not crash.
TEST(JsonReader, ConformanceCorpus) {
    std::filesystem::path dir = std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "json-test-suite" / "test_parsing";
    // Stops the test with a clear message, as directory_iterator would throw on a missing
    // directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus at " << dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode hands the parser the exact bytes, since the samples may turn on line ends or
        // invalid encodings.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string name = entry.path().filename().string();
        // Runs for every entry, so an i_ file is exercised too although its result is not looked
        // at.
        auto r = json::parse(ss.str());
        if (name.starts_with("y_")) {
            EXPECT_TRUE(r) << name;
        }
        if (name.starts_with("n_")) {
            EXPECT_FALSE(r) << name;
        }
        ++files;
    }
    // An empty directory would otherwise pass without having checked anything.
    EXPECT_GT(files, 0);
}

}  // namespace
