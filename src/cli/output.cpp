#include "cli/output.hpp"

#include <cstdio>
#include <string>

#include "protocol/json/writer.hpp"

namespace tavrin::cli {

namespace {

// Flushed at once: a harness reading a stream of lines must see each as it is printed.
void write_out(std::string text) {
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void print_json(const nlohmann::json& value) { write_out(json::to_pretty(value)); }

void print_json_line(const nlohmann::json& value) { write_out(json::to_compact(value)); }

void print_line(std::string_view text) { write_out(std::string(text)); }

}  // namespace tavrin::cli
