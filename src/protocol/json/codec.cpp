/*
 * Holds the parts of the JSON codecs that need no template: failure wording, enumeration names,
 * paths, timestamps and generic parsing. Reading code reports trouble through the reader's fail,
 * which leaves by throwing; the entry points catch the ReadFailure and turn it into a returned
 * error. Writing works alike with WriteFailure. The wording helpers build on each other, so a
 * change to one shows in many messages.
 */
#include "protocol/json/codec.hpp"

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tavrin::json {

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64:
            break;
    }
    return "floating point `" + format_f64(n.f) + "`";
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    platform::append_debug_escaped(out, s);
    out += "\"";
    return out;
}

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + format_f64(v.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return describe_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Binary and discarded values, which JSON text cannot produce, end here.
        default:
            return "sequence";
    }
}

// Wording depends on the count: `a`; then `a` or `b`; from three names on, one of `a`, `b`, `c`.
std::string expected_list(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "there are no fields";
        case 1:
            return "`" + std::string(names[0]) + "`";
        case 2:
            return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
        default:
            break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

// For a number of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
void fail_invalid_value(Reader& r, const Number& n, std::string_view expected) {
    r.fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
    // Reaching this is undefined behaviour, so fail must never return; the same holds after the
    // other fail calls here.
    __builtin_unreachable();
}

// For a number of the wrong kind, such as a float where an integer is expected.
void fail_invalid_type(Reader& r, const Number& n, std::string_view expected) {
    r.fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
    __builtin_unreachable();
}

namespace detail {

// The switch in read_record_members has no break after this call and relies on it not returning.
void fail_missing(Reader& r, std::string_view name) {
    r.fail("missing field `" + std::string(name) + "`");
    __builtin_unreachable();
}

void fail_duplicate(Reader& r, std::string_view name) {
    r.fail("duplicate field `" + std::string(name) + "`");
    __builtin_unreachable();
}

void fail_unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> names) {
    r.fail("unknown field `" + std::string(key) + "`, expected " + expected_list(names));
    __builtin_unreachable();
}

// `got` includes a union's tag: a three-field record whose array stops after one element reports
// length 1, or 2 with a tag before it.
void fail_length(Reader& r, std::size_t got, std::string_view expected) {
    r.fail("invalid length " + std::to_string(got) + ", expected " + std::string(expected));
    __builtin_unreachable();
}

}  // namespace detail

// Accepts "pty" or {"pty": null}. The result indexes the codec's table, so `names` must keep the
// table's order; aliases have their own index but map to the same value.
std::size_t read_enum_index(Reader& r, std::span<const std::string_view> names) {
    auto lookup = [&](const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        r.fail("unknown variant `" + name + "`, expected " + expected_list(names));
        __builtin_unreachable();
    };
    switch (r.peek()) {
        case Reader::Next::String:
            return lookup(r.string("variant identifier"));
        case Reader::Next::Object: {
            r.begin_object("string or map");
            auto key = r.next_key();
            if (!key) {
                r.end_object();
                r.fail("invalid value: map, expected map with a single key");
                __builtin_unreachable();
            }
            // The name is looked up before its value is read, so an unknown name is reported even
            // when the value is wrong too.
            std::size_t index = lookup(*key);
            if (!r.null_if_present()) r.invalid_type("unit");
            // This call is also what moves past the only member before end_object.
            if (r.next_key()) r.fail("invalid value: map, expected map with a single key");
            r.end_object();
            return index;
        }
        default:
            r.invalid_type("string or map");
    }
    __builtin_unreachable();
}

ReadResult<nlohmann::json> parse(std::string_view text) {
    try {
        TextReader r(text);
        nlohmann::json v = r.value();
        // Runs before the value is returned, so a failure here discards what was parsed.
        r.finish();
        return v;
    } catch (ReadFailure& f) {
        return unexpected(ReadError{std::move(f.message)});
    }
}

nlohmann::json Codec<std::filesystem::path>::to_value(const std::filesystem::path& v) {
    // The value would accept any bytes, and nlohmann's dump would throw only later, so bad paths
    // are refused here.
    if (!platform::is_valid_utf8(v.native())) throw WriteFailure{"path contains invalid UTF-8 characters"};
    return nlohmann::json(v.native());
}

platform::Timestamp Codec<platform::Timestamp>::read(Reader& r) {
    std::string text = r.string("an RFC 3339 formatted date and time string");
    auto ts = platform::parse_rfc3339(text);
    // Text that is a string but no valid timestamp fails with the parser's own message, not the
    // expected-type wording above.
    if (!ts) r.fail(ts.error());
    return *ts;
}

void Codec<platform::Timestamp>::write(Writer& w, const platform::Timestamp& v) {
    w.string(platform::format_rfc3339(v));
}

nlohmann::json Codec<platform::Timestamp>::to_value(const platform::Timestamp& v) {
    return nlohmann::json(platform::format_rfc3339(v));
}

}  // namespace tavrin::json
