// The text the command line writes to standard error when a command fails.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::protocol {

/// "Error: <message>\n", then, when there are causes (outermost first), a blank line,
/// "Caused by:" and one line per cause. A single cause is indented by four spaces; several
/// are numbered from 0, the index right-aligned in five columns and followed by ": ", with
/// the further lines of a multi-line cause indented by seven spaces. Every line ends in "\n".
std::string format_error_report(std::string_view message, const std::vector<std::string>& causes);

struct ErrorReport {
    std::string message;
    std::vector<std::string> causes;
};

/// The last report of the form above in `text`, which may hold other lines before it: the one
/// that begins at the last line starting with "Error: ". None when no line starts so.
std::optional<ErrorReport> parse_last_error_report(std::string_view text);

}  // namespace tavrin::protocol
