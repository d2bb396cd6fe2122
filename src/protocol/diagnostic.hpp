// Builders for the one-line diagnostic text of error and record values:
//   Name                      a variant without fields
//   Name("x")                 a variant with one unnamed field
//   Name { a: 1, b: "x" }     a record or a variant with named fields
// Each builder takes the already rendered texts of the inner values, so a type renders
// itself in one expression: diag_record("UnsupportedVersion", {{"found", diag_int(2)}, ...}).
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::protocol {

/// A string in double quotes: `"` and `\` get a backslash; line feed, carriage return and
/// tab are \n \r \t; other control characters \u{hex} (lower-case, no leading zeros).
/// Bytes that are not UTF-8 come out as \xHH, so the text itself stays UTF-8.
std::string diag_str(std::string_view s);

inline std::string diag_bool(bool b) { return b ? "true" : "false"; }

template <std::integral T>
requires(!std::same_as<T, bool>) std::string diag_int(T v) { return std::to_string(v); }

/// Shortest round-trip digits; non-finite values as NaN, inf, -inf.
std::string diag_f64(double v);

/// None, or Some(text) around the rendered inner value.
std::string diag_opt(const std::optional<std::string>& rendered);

template <class T, class Render>
std::string diag_opt(const std::optional<T>& v, Render&& render) {
    if (!v) return "None";
    return diag_opt(std::optional<std::string>(render(*v)));
}

/// [a, b, c] from rendered items.
std::string diag_list(const std::vector<std::string>& rendered);

template <class Range, class Render>
std::string diag_list(const Range& items, Render&& render) {
    std::vector<std::string> rendered;
    for (const auto& item : items) rendered.push_back(render(item));
    return diag_list(rendered);
}

/// A variant without fields: its name.
inline std::string diag_unit(std::string_view name) { return std::string(name); }

/// Name(field_text).
std::string diag_tuple(std::string_view name, std::string_view field_text);

/// Name { field: text, ... } with fields in the given order; a record without fields is its name.
std::string diag_record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields);

/// Message of a refused session status change, from the variant names of the two statuses.
std::string transition_error_message(std::string_view from_name, std::string_view to_name);

/// Message of an ApiError: the variant name of its code, a colon and a space, the message.
std::string api_error_message(std::string_view code_name, std::string_view message);

}  // namespace tavrin::protocol
