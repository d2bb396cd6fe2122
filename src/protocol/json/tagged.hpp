// Unions internally tagged by one key: the object holds the tag (the variant's wire name)
// beside the variant's own members.
//
// A union derives from a std::variant of records and names itself and its tag key:
//
//     struct Close {
//         static constexpr std::string_view json_name = "Close";          // "struct variant U::Close"
//         static constexpr std::string_view json_variant_name = "close";  // the tag's value
//         template <class = void>
//         static const auto& json_fields() { static const auto f = json::fields(); return f; }
//     };
//     struct Message : std::variant<Hello, Close> {
//         using variant::variant;
//         static constexpr std::string_view json_name = "Message";
//         static constexpr std::string_view json_tag = "op";
//     };
//
// Reading takes an object whose tag stands anywhere among its keys, or an array whose first
// element is the tag followed by the variant's members in declaration order. The tag is found
// by a first pass over the object (which also reports a second tag and a missing one before
// any member failure); the members are then read by the variant's own rules. Writing puts the
// tag first, then the variant's members.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/json/codec.hpp"

namespace tavrin::json {

namespace detail {

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

template <class U>
using variant_base_t = decltype(variant_base(std::declval<const U&>()));

}  // namespace detail

template <class R>
concept JsonTaggedVariant = JsonRecord<R> && requires {
    { R::json_variant_name } -> std::convertible_to<std::string_view>;
};

template <class U>
concept JsonTaggedUnion = requires {
    { U::json_name } -> std::convertible_to<std::string_view>;
    { U::json_tag } -> std::convertible_to<std::string_view>;
    typename detail::variant_base_t<U>;
};

/// "unknown variant ..." for a tag value that names none of `names`.
[[noreturn]] void fail_unknown_variant(Reader& r, std::string_view name, std::span<const std::string_view> names);

template <JsonTaggedUnion U>
struct Codec<U> {
    using V = detail::variant_base_t<U>;
    static constexpr std::size_t N = std::variant_size_v<V>;
    static_assert(
        []<std::size_t... I>(std::index_sequence<I...>) {
            return (JsonTaggedVariant<std::variant_alternative_t<I, V>> && ...);
        }(std::make_index_sequence<N>{}),
        "every alternative needs json_name, json_variant_name and json_fields()");

    static constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{std::variant_alternative_t<I, V>::json_variant_name...};
    }
    (std::make_index_sequence<N>{});

    static std::string expected() { return "internally tagged enum " + std::string(U::json_name); }

    static U read(Reader& r) {
        if (r.begin_record(expected()) == Reader::Form::Object) {
            const auto start = r.mark();
            std::size_t index = N;
            while (auto key = r.next_key()) {
                if (*key != U::json_tag) {
                    r.skip();
                    continue;
                }
                if (index != N) detail::fail_duplicate(r, U::json_tag);
                index = read_tag(r);
            }
            if (index == N) {
                r.end_object();
                detail::fail_missing(r, U::json_tag);
            }
            r.reset(start);
            return dispatch(index, [&](auto& out) { read_record_members(r, out, U::json_tag); });
        }
        if (!r.next_element()) {
            r.end_array();
            detail::fail_missing(r, U::json_tag);
        }
        const std::size_t index = read_tag(r);
        return dispatch(index, [&](auto& out) {
            using A = std::remove_cvref_t<decltype(out)>;
            read_record_elements(r, out,
                                 "struct variant " + std::string(U::json_name) + "::" + std::string(A::json_name));
        });
    }

    static void write(Writer& w, const U& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                w.begin_object();
                w.key(U::json_tag);
                w.string(A::json_variant_name);
                Codec<A>::write_members(w, alt);
                w.end_object();
            },
            static_cast<const V&>(v));
    }

    static nlohmann::json to_value(const U& v) {
        return std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                nlohmann::json o = Codec<A>::to_value(alt);
                o[std::string(U::json_tag)] = std::string(A::json_variant_name);
                return o;
            },
            static_cast<const V&>(v));
    }

    /// The wire name of the variant a value holds.
    static std::string_view variant_name(const U& v) { return names[static_cast<const V&>(v).index()]; }

private:
    static std::size_t read_tag(Reader& r) {
        const std::string name = r.string("variant identifier");
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == name) return i;
        fail_unknown_variant(r, name, names);
    }

    template <class Fn>
    static U dispatch(std::size_t index, Fn&& fn) {
        return dispatch_from<0>(index, fn);
    }

    template <std::size_t I, class Fn>
    static U dispatch_from(std::size_t index, Fn& fn) {
        if constexpr (I + 1 < N) {
            if (index != I) return dispatch_from<I + 1>(index, fn);
        }
        std::variant_alternative_t<I, V> out{};
        fn(out);
        return U(std::move(out));
    }
};

/// The tag value of the variant `v` holds.
template <JsonTaggedUnion U>
std::string_view variant_name(const U& v) {
    return Codec<U>::variant_name(v);
}

}  // namespace tavrin::json
