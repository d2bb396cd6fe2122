// What command handlers write on standard output: pretty JSON documents, compact JSON lines
// and short text lines. Errors never go through here: the program's edge prints them.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>

namespace tavrin::cli {

/// The value as pretty JSON (two-space indent, keys in byte order) and a line feed.
void print_json(const nlohmann::json& value);

/// The value as one compact JSON line.
void print_json_line(const nlohmann::json& value);

/// `text` and a line feed.
void print_line(std::string_view text);

}  // namespace tavrin::cli
