// Records, enumerations and field types of the system's JSON, declared once and read and
// written from that one declaration.
//
// A record declares its fields in declaration order:
//
//     struct ProcessIdentity {
//         std::uint32_t pid = 0;
//         std::optional<std::uint32_t> process_group_id;
//         static constexpr std::string_view json_name = "ProcessIdentity";
//         template <class = void>
//         static const auto& json_fields() {
//             using T = ProcessIdentity;
//             static const auto f = json::fields(json::field("pid", &T::pid),
//                                                json::field("process_group_id", &T::process_group_id));
//             return f;
//         }
//     };
//
// Reading: a plain member is required; a std::optional member is optional (absent or null
// read as none); `.defaults(v)` makes a member take v when absent (null refused unless
// `.null_is_default()`). Writing: plain members always; optional members are left out when
// none unless `.null_when_none()`; `.omit_when_empty()` leaves out empty strings and lists.
// `static constexpr bool json_deny_unknown = true;` makes unknown keys fail.
//
// The table is a template so that it, and the reading and writing code it drives, are built
// only in the files that read or write the record, not in every file that includes its
// header (a plain inline function would be compiled wherever it is seen).
//
// An enumeration provides, in its own namespace,
//     constexpr std::array<json::EnumName<E>, N> json_enum_names(E) { return {{{"pty", E::Pty}, ...}}; }
// listing the accepted names in declaration order; a value is written as the first name
// that maps to it (so aliases go after the canonical name).
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/json/read.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::json {

// ---------------------------------------------------------------------------------------
// Field declarations

enum class Presence { Required, Optional, Default };
enum class WriteRule { Always, NullWhenNone, OmitWhenNone, OmitWhenEmpty };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class S, class M>
struct Field {
    std::string_view name;
    M S::*member;
    Presence presence;
    WriteRule write;
    std::optional<M> default_value{};
    bool null_is_default = false;

    Field defaults(M v) const {
        Field f = *this;
        f.presence = Presence::Default;
        f.default_value = std::move(v);
        return f;
    }
    Field null_is_default_too() const {
        Field f = *this;
        f.null_is_default = true;
        return f;
    }
    Field null_when_none() const {
        Field f = *this;
        f.write = WriteRule::NullWhenNone;
        return f;
    }
    Field omit_when_none() const {
        Field f = *this;
        f.write = WriteRule::OmitWhenNone;
        return f;
    }
    Field omit_when_empty() const {
        Field f = *this;
        f.write = WriteRule::OmitWhenEmpty;
        return f;
    }
    Field required() const {
        Field f = *this;
        f.presence = Presence::Required;
        return f;
    }
    Field always() const {
        Field f = *this;
        f.write = WriteRule::Always;
        return f;
    }
};

template <class S, class M>
Field<S, M> field(std::string_view name, M S::*member) {
    if constexpr (is_optional<M>::value) {
        return Field<S, M>{name, member, Presence::Optional, WriteRule::OmitWhenNone};
    } else {
        return Field<S, M>{name, member, Presence::Required, WriteRule::Always};
    }
}

template <class... F>
std::tuple<F...> fields(F... f) {
    return std::tuple<F...>(std::move(f)...);
}

template <class E>
struct EnumName {
    std::string_view name;
    E value;
};

// ---------------------------------------------------------------------------------------
// Codecs: how one type is read, written and turned into a generic value.

template <class T, class = void>
struct Codec;

// A record names itself and lists its fields; a tagged union (json/tagged.hpp) names itself and
// its tag. The field table is not looked at here: deducing its type would build it in every file
// that merely names the record's codec.
template <class T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
}
&&!requires { T::json_tag; };

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
    json_enum_names(e);
};

template <class T>
concept HasCodec = requires(Reader& r) {
    Codec<T>::read(r);
};

/// "struct Name" for records, as failures name them.
template <JsonRecord T>
std::string struct_description() {
    return "struct " + std::string(T::json_name);
}

[[noreturn]] void fail_invalid_value(Reader& r, const Number& n, std::string_view expected);
[[noreturn]] void fail_invalid_type(Reader& r, const Number& n, std::string_view expected);

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, unsigned long> || std::is_same_v<I, unsigned long long>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else
        return "i64";
}

/// Integers; `usize` counts are spelled as their own name in failures.
template <class I>
struct IntegerCodec {
    static I from(Reader& r, std::string_view name) {
        Number n = r.number(name);
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) fail_invalid_value(r, n, name);
                return static_cast<I>(n.u);
            case Number::Kind::I64:
                if constexpr (std::is_unsigned_v<I>) {
                    fail_invalid_value(r, n, name);
                } else {
                    if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) fail_invalid_value(r, n, name);
                    return static_cast<I>(n.i);
                }
            case Number::Kind::F64:
                break;
        }
        fail_invalid_type(r, n, name);
    }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static std::string expected() { return std::string(integer_name<I>()); }
    static I read(Reader& r) { return IntegerCodec<I>::from(r, integer_name<I>()); }
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>)
            w.u64(v);
        else
            w.i64(v);
    }
    static nlohmann::json to_value(I v) { return nlohmann::json(v); }
};

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    static bool read(Reader& r) { return r.boolean("a boolean"); }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static nlohmann::json to_value(bool v) { return nlohmann::json(v); }
};

template <>
struct Codec<double> {
    static std::string expected() { return "f64"; }
    static double read(Reader& r) {
        Number n = r.number("f64");
        switch (n.kind) {
            case Number::Kind::U64:
                return static_cast<double>(n.u);
            case Number::Kind::I64:
                return static_cast<double>(n.i);
            case Number::Kind::F64:
                return n.f;
        }
        return 0;
    }
    static void write(Writer& w, double v) { w.f64(v); }
    static nlohmann::json to_value(double v) { return nlohmann::json(v); }
};

/// 32-bit floats are widened when written: (double)0.1f is 0.10000000149011612.
template <>
struct Codec<float> {
    static std::string expected() { return "f32"; }
    static float read(Reader& r) {
        Number n = r.number("f32");
        switch (n.kind) {
            case Number::Kind::U64:
                return static_cast<float>(n.u);
            case Number::Kind::I64:
                return static_cast<float>(n.i);
            case Number::Kind::F64:
                return static_cast<float>(n.f);
        }
        return 0;
    }
    static void write(Writer& w, float v) { w.f64(static_cast<double>(v)); }
    static nlohmann::json to_value(float v) { return nlohmann::json(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    static std::string read(Reader& r) { return r.string("a string"); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static nlohmann::json to_value(const std::string& v) { return nlohmann::json(v); }
};

/// Paths are read from any string and must be valid UTF-8 to be written.
template <>
struct Codec<std::filesystem::path> {
    static std::string expected() { return "path string"; }
    static std::filesystem::path read(Reader& r) { return std::filesystem::path(r.string("path string")); }
    static void write(Writer& w, const std::filesystem::path& v) { w.path(v.native()); }
    static nlohmann::json to_value(const std::filesystem::path& v);
};

template <>
struct Codec<platform::Timestamp> {
    static std::string expected() { return "an RFC 3339 formatted date and time string"; }
    static platform::Timestamp read(Reader& r);
    static void write(Writer& w, const platform::Timestamp& v);
    static nlohmann::json to_value(const platform::Timestamp& v);
};

/// A generic JSON value (keys in byte order, the last of a repeated key wins).
template <>
struct Codec<nlohmann::json> {
    static std::string expected() { return "any valid JSON value"; }
    static nlohmann::json read(Reader& r) { return r.value(); }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
    static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static std::string expected() { return Codec<T>::expected(); }
    static std::optional<T> read(Reader& r) {
        if (r.null_if_present()) return std::nullopt;
        return Codec<T>::read(r);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static nlohmann::json to_value(const std::optional<T>& v) {
        return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static std::vector<T> read(Reader& r) {
        std::vector<T> out;
        r.begin_array("a sequence");
        while (r.next_element()) out.push_back(Codec<T>::read(r));
        r.end_array();
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static nlohmann::json to_value(const std::vector<T>& v) {
        auto a = nlohmann::json::array();
        for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
        return a;
    }
};

/// Maps from string keys; written in ascending byte order of keys, a repeated key keeps
/// its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expected() { return "a map"; }
    static std::map<std::string, T> read(Reader& r) {
        std::map<std::string, T> out;
        r.begin_object("a map");
        while (auto key = r.next_key()) out.insert_or_assign(std::move(*key), Codec<T>::read(r));
        r.end_object();
        return out;
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static nlohmann::json to_value(const std::map<std::string, T>& v) {
        auto o = nlohmann::json::object();
        for (const auto& [k, e] : v) o[k] = Codec<T>::to_value(e);
        return o;
    }
};

// ---------------------------------------------------------------------------------------
// Enumerations

/// Reads an enumeration name from a string or a one-key object whose value is null.
/// Returns the index into `names`.
std::size_t read_enum_index(Reader& r, std::span<const std::string_view> names);

template <JsonEnum E>
struct Codec<E> {
    static constexpr auto table = json_enum_names(E{});
    static constexpr auto names = [] {
        std::array<std::string_view, table.size()> n{};
        for (std::size_t i = 0; i < table.size(); ++i) n[i] = table[i].name;
        return n;
    }();
    static std::string expected() { return "variant identifier"; }
    static E read(Reader& r) { return table[read_enum_index(r, names)].value; }
    static std::string_view name_of(E v) {
        for (const auto& e : table)
            if (e.value == v) return e.name;
        return {};
    }
    static void write(Writer& w, E v) { w.string(name_of(v)); }
    static nlohmann::json to_value(E v) { return nlohmann::json(std::string(name_of(v))); }
};

/// The wire name of an enumeration value.
template <JsonEnum E>
std::string_view enum_name(E v) {
    return Codec<E>::name_of(v);
}

/// Parses a wire name (exact, case-sensitive); none when unknown.
template <JsonEnum E>
std::optional<E> enum_from_name(std::string_view name) {
    for (const auto& e : Codec<E>::table)
        if (e.name == name) return e.value;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Records

namespace detail {

template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            (fn(f, i++), ...);
        },
        t);
}

template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value) {
        return !v.has_value() || is_empty_value(*v);
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <class M>
bool is_none(const M& v) {
    if constexpr (is_optional<M>::value)
        return !v.has_value();
    else
        return false;
}

/// Whether a member is left out of the written forms by its write rule.
template <class M>
bool left_out(WriteRule rule, const M& v) {
    switch (rule) {
        case WriteRule::Always:
        case WriteRule::NullWhenNone:
            return false;
        case WriteRule::OmitWhenNone:
            return is_none(v);
        case WriteRule::OmitWhenEmpty:
            return is_empty_value(v);
    }
    return false;
}

template <class S, class M>
void read_field_value(Reader& r, S& out, const Field<S, M>& f) {
    if (f.presence == Presence::Default && f.null_is_default && r.null_if_present()) {
        out.*(f.member) = *f.default_value;
        return;
    }
    out.*(f.member) = Codec<M>::read(r);
}

[[noreturn]] void fail_missing(Reader& r, std::string_view name);
[[noreturn]] void fail_duplicate(Reader& r, std::string_view name);
[[noreturn]] void fail_unknown_field(Reader& r, std::string_view key, std::span<const std::string_view> names);
[[noreturn]] void fail_length(Reader& r, std::size_t got, std::string_view expected);

}  // namespace detail

template <JsonRecord T>
constexpr bool denies_unknown() {
    if constexpr (requires { T::json_deny_unknown; })
        return T::json_deny_unknown;
    else
        return false;
}

/// Field names of a record in declaration order.
template <JsonRecord T>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> n;
        detail::for_each_field(T::json_fields(), [&](const auto& f, std::size_t) { n.push_back(f.name); });
        return n;
    }();
    return names;
}

/// Reads the members of a record whose opening brace has been consumed. `tag`, when
/// given, is a key that belongs to an enclosing union: it is skipped, once.
template <JsonRecord T>
void read_record_members(Reader& r, T& out, std::string_view tag = {}) {
    const auto& fs = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
    std::array<bool, n> seen{};
    bool tag_seen = false;
    while (auto key = r.next_key()) {
        bool matched = false;
        detail::for_each_field(fs, [&](const auto& f, std::size_t i) {
            if (matched || f.name != *key) return;
            matched = true;
            if (seen[i]) detail::fail_duplicate(r, f.name);
            seen[i] = true;
            detail::read_field_value(r, out, f);
        });
        if (matched) continue;
        if (!tag.empty() && *key == tag) {
            if (tag_seen) detail::fail_duplicate(r, tag);
            tag_seen = true;
            r.skip();
            continue;
        }
        if constexpr (denies_unknown<T>()) {
            detail::fail_unknown_field(r, *key, field_names<T>());
        }
        r.skip();
    }
    r.end_object();
    detail::for_each_field(fs, [&](const auto& f, std::size_t i) {
        if (seen[i]) return;
        switch (f.presence) {
            case Presence::Required:
                detail::fail_missing(r, f.name);
            case Presence::Optional:
                break;
            case Presence::Default:
                out.*(f.member) = *f.default_value;
                break;
        }
    });
}

/// Reads the elements of a record's array form whose opening bracket has been consumed.
/// `offset` elements (a union's tag) were already read.
/// A record whose later members came after its array form was fixed may name the count that
/// form's failures give (`static constexpr std::size_t json_array_elements`).
template <JsonRecord T>
void read_record_elements(Reader& r, T& out, std::string_view description, std::size_t offset = 0) {
    const auto& fs = T::json_fields();
    constexpr std::size_t n = [] {
        if constexpr (requires { T::json_array_elements; })
            return T::json_array_elements;
        else
            return std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields())>>;
    }();
    bool ended = false;
    detail::for_each_field(fs, [&](const auto& f, std::size_t i) {
        if (!ended && r.next_element()) {
            detail::read_field_value(r, out, f);
            return;
        }
        ended = true;
        if (f.presence == Presence::Default) {
            out.*(f.member) = *f.default_value;
            return;
        }
        r.end_array();
        detail::fail_length(r, i + offset,
                            std::string(description) + " with " + std::to_string(n + offset) +
                                (n + offset == 1 ? " element" : " elements"));
    });
    r.end_array();
}

// The members are defined outside the class so that they are not inline: a record header can
// then declare its codec an explicit instantiation (TAVRIN_JSON_EXTERN_CODEC), built once in its
// library instead of in every file that reads or writes it.
// (Written with enable_if rather than a constrained partial specialization: with several of those,
// an out-of-class member definition is matched to the wrong one by some compilers.)
template <class T>
struct Codec<T, std::enable_if_t<JsonRecord<T>>> {
    static std::string expected();
    static T read(Reader& r);
    static void write_members(Writer& w, const T& v);
    static void write(Writer& w, const T& v);
    static nlohmann::json to_value(const T& v);
};

template <class T>
std::string Codec<T, std::enable_if_t<JsonRecord<T>>>::expected() {
    return struct_description<T>();
}

template <class T>
T Codec<T, std::enable_if_t<JsonRecord<T>>>::read(Reader& r) {
    T out{};
    const std::string desc = struct_description<T>();
    if (r.begin_record(desc) == Reader::Form::Object) {
        read_record_members(r, out);
    } else {
        read_record_elements(r, out, desc);
    }
    return out;
}

template <class T>
void Codec<T, std::enable_if_t<JsonRecord<T>>>::write_members(Writer& w, const T& v) {
    detail::for_each_field(T::json_fields(), [&](const auto& f, std::size_t) {
        const auto& m = v.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if (detail::left_out(f.write, m)) return;
        w.key(f.name);
        Codec<M>::write(w, m);
    });
}

template <class T>
void Codec<T, std::enable_if_t<JsonRecord<T>>>::write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
}

template <class T>
nlohmann::json Codec<T, std::enable_if_t<JsonRecord<T>>>::to_value(const T& v) {
    auto o = nlohmann::json::object();
    detail::for_each_field(T::json_fields(), [&](const auto& f, std::size_t) {
        const auto& m = v.*(f.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if (detail::left_out(f.write, m)) return;
        o[std::string(f.name)] = Codec<M>::to_value(m);
    });
    return o;
}

// ---------------------------------------------------------------------------------------
// Entry points

struct ReadError {
    std::string message;
};

template <class T>
using ReadResult = Expected<T, ReadError>;

/// Reads a whole text as T; failures carry " at line L column C".
template <HasCodec T>
ReadResult<T> read_text(std::string_view text) {
    try {
        TextReader r(text);
        T v = Codec<T>::read(r);
        r.finish();
        return v;
    } catch (ReadFailure& f) {
        return unexpected(ReadError{std::move(f.message)});
    }
}

/// Decodes T from a generic value; failures carry no position.
template <HasCodec T>
ReadResult<T> decode(const nlohmann::json& value) {
    try {
        ValueReader r(value);
        return Codec<T>::read(r);
    } catch (ReadFailure& f) {
        return unexpected(ReadError{std::move(f.message)});
    }
}

/// Parses a generic value from text (nesting limit 127, last of a repeated key wins).
ReadResult<nlohmann::json> parse(std::string_view text);

/// Compact text of T in declaration order. Fails only on a path that is not UTF-8.
template <HasCodec T>
Result<std::string> try_to_compact(const T& v) {
    try {
        StringSink sink;
        Writer w(sink, Writer::Layout::Compact);
        Codec<T>::write(w, v);
        return std::move(sink.out);
    } catch (WriteFailure& f) {
        return unexpected(Error{std::move(f.message)});
    }
}

/// Compact text for records that hold no paths (or whose paths are known to be UTF-8).
template <HasCodec T>
std::string to_compact(const T& v) {
    StringSink sink;
    Writer w(sink, Writer::Layout::Compact);
    Codec<T>::write(w, v);
    return std::move(sink.out);
}

/// Pretty text, without the final line feed that files add.
template <HasCodec T>
Result<std::string> try_to_pretty(const T& v) {
    try {
        StringSink sink;
        Writer w(sink, Writer::Layout::Pretty);
        Codec<T>::write(w, v);
        return std::move(sink.out);
    } catch (WriteFailure& f) {
        return unexpected(Error{std::move(f.message)});
    }
}

/// Streams the pretty form and the final line feed into `sink`; stops at the first failure.
template <HasCodec T>
Result<void> write_pretty(Sink& sink, const T& v) {
    try {
        Writer w(sink, Writer::Layout::Pretty);
        Codec<T>::write(w, v);
        sink.write("\n");
        return {};
    } catch (WriteFailure& f) {
        return unexpected(Error{std::move(f.message)});
    }
}

/// The value form (members in byte order of their names).
template <HasCodec T>
Result<nlohmann::json> try_to_value(const T& v) {
    try {
        return Codec<T>::to_value(v);
    } catch (WriteFailure& f) {
        return unexpected(Error{std::move(f.message)});
    }
}

/// The value form, for records without paths that could be invalid.
template <HasCodec T>
nlohmann::json to_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace tavrin::json

// Declares in a record's header that the record's codec is built once, in its library's file of
// codec instances (TAVRIN_JSON_CODEC_INSTANCE), rather than wherever the record is read or written.
#define TAVRIN_JSON_EXTERN_CODEC(...) extern template struct ::tavrin::json::Codec<__VA_ARGS__>
#define TAVRIN_JSON_CODEC_INSTANCE(...) template struct ::tavrin::json::Codec<__VA_ARGS__>
