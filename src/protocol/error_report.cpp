#include "protocol/error_report.hpp"

#include <cstdio>

namespace tavrin::protocol {
namespace {

// Appends `text` line by line: `first` before its first line, `rest` before every further one.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
    std::string_view prefix = first;
    for (;;) {
        const std::size_t nl = text.find('\n');
        out += prefix;
        out += text.substr(0, nl);
        out += '\n';
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
        prefix = rest;
    }
}

}  // namespace

std::string format_error_report(std::string_view message, const std::vector<std::string>& causes) {
    std::string out = "Error: ";
    out += message;
    out += '\n';
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        append_indented(out, causes.front(), "    ", "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%5zu: ", i);
        append_indented(out, causes[i], number, "       ");
    }
    return out;
}

}  // namespace tavrin::protocol
