// Splits a byte stream into lines of at most a given length without ever holding more than
// that: a longer line is discarded up to its line feed and reported as oversized.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::server {

class LineFramer {
public:
    struct Event {
        enum class Kind { Line, Oversized } kind = Kind::Line;
        std::string line;  // without its line feed; empty for Oversized
    };

    explicit LineFramer(std::size_t max_line_bytes) : max_(max_line_bytes) {}

    /// Consumes bytes of `data` up to and including the first line feed (or all of it when it
    /// holds none) and returns how many it used, with the line that feed completed.
    std::pair<std::size_t, std::optional<Event>> feed(std::string_view data);

    /// At the end of the stream: a last line without a line feed, if any.
    std::optional<Event> finish();

    /// Bytes of the current unfinished line held in memory.
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    std::size_t max_;
    std::string pending_;
    bool discarding_ = false;  // the current line is already over the limit
};

}  // namespace tavrin::server
