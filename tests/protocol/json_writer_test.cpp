/*
 * Checks the exact bytes the JSON writer produces and the way it reports failure. Events or whole
 * values pass through a Writer, in a pretty or compact layout, into a sink that keeps a string or
 * writes to a file descriptor; quoting and number formatting are also tested directly. A failed
 * system write or a path that is not UTF-8 arrives as a WriteFailure exception. What was written
 * before the failure stays in the sink.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "protocol/json/writer.hpp"

namespace tavrin::json {
namespace {

// The same record driven through the event API in both layouts.
void write_sample(Writer& w) {
    // The caller supplies the structure: a key before each member's value, and an end for each
    // begin. Commas, colons and line breaks come from the Writer.
    w.begin_object();
    w.key("name");
    w.string("a");
    w.key("tags");
    // An empty container has to close on the same line in the pretty layout; the empty object
    // inside flags checks this for array elements.
    w.begin_array();
    w.end_array();
    w.key("size");
    w.begin_object();
    w.key("rows");
    w.u64(24);
    w.key("delta");
    w.i64(-3);
    w.key("flags");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    w.key("ratio");
    w.f64(0.5);
    w.end_object();
}

TEST(JsonWriter, LayoutsAreByteExact) {
    // Each level indents by two spaces, and no line break follows the last brace.
    StringSink pretty_sink;
    Writer pretty(pretty_sink, Writer::Layout::Pretty);
    write_sample(pretty);
    EXPECT_EQ(pretty_sink.out,
              "{\n"
              "  \"name\": \"a\",\n"
              "  \"tags\": [],\n"
              "  \"size\": {\n"
              "    \"rows\": 24,\n"
              "    \"delta\": -3,\n"
              "    \"flags\": [\n"
              "      true,\n"
              "      null,\n"
              "      {}\n"
              "    ]\n"
              "  },\n"
              "  \"ratio\": 0.5\n"
              "}");

    StringSink compact_sink;
    Writer compact(compact_sink, Writer::Layout::Compact);
    write_sample(compact);
    EXPECT_EQ(compact_sink.out,
              R"({"name":"a","tags":[],"size":{"rows":24,"delta":-3,"flags":[true,null,{}]},"ratio":0.5})");
}

TEST(JsonWriter, TopLevelContainersAndScalars) {
    // The braces make an array, not an object, because the elements are not pairs that start with
    // a string.
    const nlohmann::ordered_json arr = {1, "x"};
    EXPECT_EQ(to_pretty(arr), "[\n  1,\n  \"x\"\n]");
    EXPECT_EQ(to_pretty(nlohmann::json::object()), "{}");
    EXPECT_EQ(to_pretty(nlohmann::json::array()), "[]");
    EXPECT_EQ(to_compact(nlohmann::json("s")), "\"s\"");
    EXPECT_EQ(to_compact(nlohmann::json(nullptr)), "null");
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext", R"("line\nnext")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\n", R"("\n")"},
        {"\x01", R"("\u0001")"},
        {"\x1f", R"("\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"caf\xc3\xa9 / ok", "\"caf\xc3\xa9 / ok\""},  // accented letter and solidus as they are
        {"\x7f", "\"\x7f\""},
        {"bad \xff\xc0 bytes", "\"bad \xff\xc0 bytes\""},  // ordinary strings are not validated
    };
    for (const auto& c : cases) {
        std::string out;
        append_quoted(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // Member names and generic values take the same path.
        EXPECT_EQ(to_compact(nlohmann::json{{c.in, c.in}}), "{" + c.out + ":" + c.out + "}");
    }
    // Texts are scanned eight bytes at a time: a byte to escape is found at every place of a
    // word and of the tail, among bytes that stay as they are, appended behind what is there.
    for (const auto& c : cases) {
        // With its quotes an escaped byte takes at least four characters, as \n does; 0x7f takes
        // three because it is not escaped, and is passed over.
        if (c.in.size() != 1 || c.out.size() < 4) continue;  // the one-byte escapes
        const std::string escaped = c.out.substr(1, c.out.size() - 2);
        // 21 bytes are two words of eight and a tail of five, so the escape lands on each place in
        // both.
        for (std::size_t at = 0; at < 21; ++at) {
            std::string in(21, 'a');
            // Two bytes with the high bit set share the first word, to show that they are not
            // mistaken for bytes to escape. When the escape replaces one of them, the other stays
            // as a stray byte, which is allowed here.
            in[5] = '\xc3';
            in[6] = '\xa9';
            in.replace(at, 1, c.in);
            std::string want = "x\"" + in + "\"";
            // The offset skips the "x" already in the output and the opening quote.
            want.replace(1 + 1 + at, 1, escaped);
            std::string out = "x";
            append_quoted(out, in);
            EXPECT_EQ(out, want) << at;
        }
    }
}

TEST(JsonWriter, ValueObjectsComeOutInByteOrder) {
    // The second assignment to "a" replaces 2 with 4, so the name is written once.
    nlohmann::json v = nlohmann::json::object();
    v["b"] = 1;
    v["a"] = 2;
    v["ab"] = 3;
    v["a"] = 4;
    v["\xc3\xa9"] = 5;  // a non-ASCII lead byte sorts after every ASCII name
    v["z"] = 6;
    EXPECT_EQ(to_compact(v), "{\"a\":4,\"ab\":3,\"b\":1,\"z\":6,\"\xc3\xa9\":5}");

    // ordered_json keeps the order of insertion, and the writer must not sort it.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["b"] = 1;
    o["a"] = 2;
    EXPECT_EQ(to_compact(o), R"({"b":1,"a":2})");
}

TEST(JsonWriter, ValueNumberKinds) {
    // Both integer limits are written digit for digit, which a detour through double would spoil.
    // NaN has no JSON form and becomes null; binary data becomes an array of byte values.
    const nlohmann::json v = {
        std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1.0, std::nan(""),
        nlohmann::json::binary({1, 255}),
    };
    EXPECT_EQ(to_compact(v), "[18446744073709551615,-9223372036854775808,1.0,null,[1,255]]");
}

TEST(JsonWriter, FormatF64) {
    struct Case {
        double in;
        const char* out;
    };
    // Plain decimals are used from 0.00001 up to below 1e16, and an exponent outside that: 1e15 is
    // written out with ".0", while 1e16 and 1e-6 are not. A whole number keeps ".0" so that it
    // reads back as a double. The float 0.1 is widened first, so the digits of its double value
    // appear.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.25, "0.25"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e20, "1.2345678901234568e+20"},
        {-2.5, "-2.5"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e100, "1e+100"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.in), c.out) << c.out;
}

TEST(JsonWriter, FormatF64RoundTrips) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, not random values, spread the samples over the whole range of exponents,
        // very small and very large ones included.
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaN are written as null and have no number to read back.
        if (!std::isfinite(v)) continue;
        const std::string text = format_f64(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(JsonWriter, PathMustBeUtf8) {
    struct Case {
        std::string path;
        bool ok;
    };
    // \xc0\xaf is a two-byte spelling of "/", \xed\xa0\x80 would be the surrogate U+D800,
    // \xf4\x90\x80\x80 would be U+110000, one past the last code point, and \xe2\x82 lacks its
    // third byte.
    const Case cases[] = {
        {"/home/\xc3\xa9t\xc3\xa9/work", true},
        {"/emoji/\xf0\x9f\x98\x80", true},
        {"/bad/\xff", false},
        {"/overlong/\xc0\xaf", false},
        {"/surrogate/\xed\xa0\x80", false},
        {"/too-big/\xf4\x90\x80\x80", false},
        {"/truncated/\xe2\x82", false},
    };
    for (const auto& c : cases) {
        StringSink sink;
        Writer w(sink, Writer::Layout::Pretty);
        w.begin_object();
        w.key("workspace");
        if (c.ok) {
            EXPECT_NO_THROW(w.path(c.path)) << c.path;
            continue;
        }
        try {
            w.path(c.path);
            // Reached only if no exception was thrown; without it an accepted bad path could go
            // unnoticed.
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const WriteFailure& f) {
            EXPECT_EQ(f.message, "path contains invalid UTF-8 characters");
        }
        // The member name is already out when the path is refused.
        EXPECT_EQ(sink.out, "{\n  \"workspace\": ");
    }
}

TEST(FdSink, FullDeviceReportsSystemError) {
    // On Linux each write to this device fails with ENOSPC, which is error 28, so no disk has to
    // be filled.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    FdSink sink(fd);
    try {
        // The error must come out of write itself, not be held back until the sink is destroyed.
        sink.write("{}");
        ADD_FAILURE() << "write to /dev/full succeeded";
    } catch (const WriteFailure& f) {
        EXPECT_EQ(f.message, std::string(std::strerror(ENOSPC)) + " (os error 28)");
    }
    ::close(fd);
}

TEST(FdSink, WritesThroughPipe) {
    int fds[2];
    // Writing before anyone reads works because the text is far smaller than a pipe's buffer.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        FdSink sink(fds[1]);
        Writer w(sink, Writer::Layout::Pretty);
        w.value(nlohmann::json{{"b", {1, 2}}, {"a", "x"}});
    }
    ::close(fds[1]);
    // The write end is closed by now; while it stayed open, the read loop would wait for more
    // instead of seeing the end.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // "a" comes first although "b" was given first, since nlohmann::json sorts its keys.
    EXPECT_EQ(got, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace tavrin::json
