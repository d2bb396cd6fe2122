/*
 * Writes a failed command's error message with its causes as indented text, and reads the last
 * such report back out of a longer text. The parser depends on the exact prefixes and blank line
 * the formatter emits, so both functions must change together.
 */
#include "protocol/error_report.hpp"

#include <cstdio>

namespace tavrin::protocol {
namespace {

// Appends `text` line by line: `first` before its first line, `rest` before every further one.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
    std::string_view prefix = first;
    for (;;) {
        // Without a newline nl is npos, so substr takes the rest and the loop ends. Empty text
        // still yields one line holding the prefix.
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
        // Seven characters for indexes up to 99999 ("    0: "), which is why continuation lines
        // take seven spaces and the parser cuts at 7.
        std::snprintf(number, sizeof number, "%5zu: ", i);
        append_indented(out, causes[i], number, "       ");
    }
    return out;
}

std::optional<ErrorReport> parse_last_error_report(std::string_view text) {
    constexpr std::string_view kError = "Error: ";
    // Searches backwards for a match at the start of a line, so "x Error: y" is passed over.
    std::size_t at = text.rfind(kError);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.rfind(kError, at - 1);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(at + kError.size());

    ErrorReport report;
    constexpr std::string_view kCaused = "\n\nCaused by:\n";
    // The first newline of the match is the one that ends the message, so it is not kept in the
    // message.
    const std::size_t caused = body.find(kCaused);
    if (caused == std::string_view::npos) {
        if (body.ends_with('\n')) body.remove_suffix(1);
        report.message = std::string(body);
        return report;
    }
    report.message = std::string(body.substr(0, caused));
    std::string_view rest = body.substr(caused + kCaused.size());

    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Several causes are numbered from 0, each continuation line indented by seven spaces; a
    // single cause has every line indented by four.
    auto numbered_as = [](std::string_view line, std::size_t n) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%5zu: ", n);
        return line.starts_with(prefix);
    };
    bool numbered = !lines.empty() && numbered_as(lines[0], 0);
    // A lone cause with the text "0: x" is printed as "    0: x", just like index 0 of a list.
    // Since a numbered list has at least two causes, some line must also carry index 1.
    if (numbered) {
        numbered = false;
        for (std::string_view line : lines) numbered = numbered || numbered_as(line, 1);
    }
    for (std::string_view line : lines) {
        if (numbered) {
            // The number must be the next one due: after two causes, "    2: " starts the third.
            if (numbered_as(line, report.causes.size())) {
                report.causes.emplace_back(line.substr(7));
            } else if (line.starts_with("       ") && !report.causes.empty()) {
                report.causes.back() += '\n';
                report.causes.back() += line.substr(7);
            } else {
                // A line that fits neither form ends the causes, so unrelated output after the
                // report is left out.
                break;
            }
        } else if (line.starts_with("    ")) {
            if (report.causes.empty()) {
                report.causes.emplace_back(line.substr(4));
            } else {
                report.causes.back() += '\n';
                report.causes.back() += line.substr(4);
            }
        } else {
            break;
        }
    }
    return report;
}

}  // namespace tavrin::protocol
