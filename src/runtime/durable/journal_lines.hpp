// Reading journal lines in pieces: by byte offset forwards, and from the end backwards. For the
// durable store, the journal index and start-up's reading of journals.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/durable/error.hpp"

namespace tavrin::runtime::durable {

/// The top-level "sequence" of a journal line when it can be told without decoding the line: a
/// plain unsigned decimal under that key, written without escapes. Anything else gives none and
/// the caller decodes the whole line. For a line that decodes, the answer is its sequence: an
/// event refuses a second member of one name, however it is spelt.
std::optional<std::uint64_t> scan_sequence(std::string_view line);

/// The line as the journal readers take it: without its line feed and one carriage return.
inline std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

/// The complete lines of `[begin, end)` of an open file, front to back, read through a bounded
/// buffer. A line runs up to its line feed; bytes after the last line feed before `end` are not
/// a line here (they may be a line still being written).
class ForwardLines {
public:
    ForwardLines(int fd, std::uint64_t begin, std::uint64_t end);

    /// The next line without its line feed, and where it starts; false at the end or on a read
    /// failure (see error()).
    bool next(std::string_view& line, std::uint64_t& offset);
    /// Where the line after the last one handed out starts.
    std::uint64_t position() const { return consumed_; }
    const std::optional<DurableError>& error() const { return error_; }

private:
    bool fill();

    int fd_;
    std::uint64_t end_;
    std::uint64_t read_to_;   // file offset just past the buffer's bytes
    std::uint64_t consumed_;  // file offset of buffer_[at_]
    std::string buffer_;      // its first filled_ bytes read from the file; only ever grown
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    std::optional<DurableError> error_;
};

/// The lines of a whole file from its last to its first, read backwards through a bounded
/// buffer. Lines are split as the loaders split them: a last line without a line feed counts.
class BackwardLines {
public:
    BackwardLines(int fd, std::uint64_t size);

    bool next(std::string_view& line, std::uint64_t& offset);
    const std::optional<DurableError>& error() const { return error_; }

private:
    int fd_;
    std::uint64_t low_;   // file offset of buffer_[0]
    std::string buffer_;  // the loaded part of the file not yet handed out, from low_ on
    bool first_ = true;
    bool ended_ = false;
    bool cut_pending_ = false;
    std::size_t cut_ = 0;
    std::optional<DurableError> error_;
};

/// Reads up to `size` bytes at `offset`, retrying interrupted reads; fewer only at the end of the file.
DurableResult<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t offset);

}  // namespace tavrin::runtime::durable
