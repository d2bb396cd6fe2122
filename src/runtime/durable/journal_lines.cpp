/*
 * Splits a journal file into lines without loading it whole, forwards from a byte offset or
 * backwards from the end, and picks a line's sequence out of its text without decoding it. Both
 * readers load pieces through read_at, which passes explicit offsets and so leaves the
 * descriptor's own position alone. Lines are handed out as views into the reader's buffer, so each
 * is valid only until the following call to next(). A false from next() means the end or a failed
 * read; error() tells which.
 */
#include "runtime/durable/journal_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::runtime::durable {

namespace {

// Large enough that a long journal costs few system calls, small enough that a page of replay
// reads little beyond its last line.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

// Returns at the number without looking at the rest, so an answer does not prove the line well
// formed: a torn {"sequence":7 still gives 7.
std::optional<std::uint64_t> scan_sequence(std::string_view line) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size() && white(line[i])) ++i;
    if (i == line.size() || line[i] != '{') return std::nullopt;
    ++i;
    int depth = 1;
    // Tells a top-level key from a string value: in {"type":"sequence","sequence":7} the first
    // "sequence" is passed over, as only a comma at depth 1 makes a key due again.
    bool expect_key = true;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            const std::size_t start = ++i;
            bool escaped = false;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\') {
                    escaped = true;
                    // Skips the escaped character, so that \" does not end the string. This can
                    // step past the end of a torn line, hence the >= below.
                    ++i;
                }
                ++i;
            }
            if (i >= line.size()) return std::nullopt;
            const std::string_view text = line.substr(start, i - start);
            ++i;
            if (depth != 1 || !expect_key) continue;
            expect_key = false;
            if (escaped || text != "sequence") continue;
            while (i < line.size() && white(line[i])) ++i;
            if (i == line.size() || line[i] != ':') return std::nullopt;
            ++i;
            while (i < line.size() && white(line[i])) ++i;
            std::uint64_t value = 0;
            const std::size_t digits = i;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
                const std::uint64_t d = static_cast<std::uint64_t>(line[i] - '0');
                // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a
                // final 5 gives exactly UINT64_MAX, while a 6 is refused.
                if (value > (UINT64_MAX - d) / 10) return std::nullopt;
                value = value * 10 + d;
                ++i;
            }
            // A lone 0 passes; 007, -1 and "7" do not.
            if (i == digits || (line[digits] == '0' && i - digits > 1)) return std::nullopt;
            // Refuses 12.5 and 1e3, whose leading digits alone would give a wrong sequence.
            if (i < line.size() && !white(line[i]) && line[i] != ',' && line[i] != '}') return std::nullopt;
            return value;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        ++i;
    }
    return std::nullopt;
}

DurableResult<std::size_t> read_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(DurableError::io_errno(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

ForwardLines::ForwardLines(int fd, std::uint64_t begin, std::uint64_t end)
    : fd_(fd), end_(end), read_to_(begin), consumed_(begin) {}

// Moves the unfinished line to the front of the buffer, then reads up to a chunk behind it, never
// beyond end_. Needs read_to_ < end_, which next() checks first.
bool ForwardLines::fill() {
    if (at_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
        filled_ -= at_;
        at_ = 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - read_to_));
    // Grown (and so cleared) only when a line outgrows it: not cleared before every read.
    if (buffer_.size() < filled_ + want) buffer_.resize(filled_ + want);
    auto got = read_at(fd_, buffer_.data() + filled_, want, read_to_);
    if (!got) {
        error_ = std::move(got).error();
        return false;
    }
    filled_ += *got;
    read_to_ += *got;
    if (*got == 0) {
        // The file is shorter than it was: what is there has been read.
        end_ = read_to_;
        // Not an error: with end_ lowered, later calls stop without reading again.
        return false;
    }
    return true;
}

bool ForwardLines::next(std::string_view& line, std::uint64_t& offset) {
    std::size_t searched = at_;
    for (;;) {
        const char* base = buffer_.data();
        const void* nl = std::memchr(base + searched, '\n', filled_ - searched);
        if (nl != nullptr) {
            const auto stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            line = std::string_view(base + at_, stop - at_);
            offset = consumed_;
            consumed_ += stop + 1 - at_;
            at_ = stop + 1;
            return true;
        }
        if (read_to_ >= end_) return false;
        const std::size_t pending = filled_ - at_;
        if (!fill()) return false;
        // fill() moved the pending bytes to the front and they hold no line feed, so the search
        // resumes behind them. With at_ 60000 and filled_ 65536, it resumes at 5536.
        searched = pending;
    }
}

BackwardLines::BackwardLines(int fd, std::uint64_t size) : fd_(fd), low_(size) {}

bool BackwardLines::next(std::string_view& line, std::uint64_t& offset) {
    if (cut_pending_) {
        // The line handed out last, with the line feed before it, is done with.
        buffer_.resize(cut_);
        cut_pending_ = false;
    }
    if (ended_) return false;
    for (;;) {
        if (!first_) {
            const void* nl = buffer_.empty() ? nullptr : ::memrchr(buffer_.data(), '\n', buffer_.size());
            if (nl != nullptr) {
                const auto start = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
                line = std::string_view(buffer_.data() + start, buffer_.size() - start);
                offset = low_ + start;
                // The cut waits for the next call because line still points into these bytes. For
                // "a\nb", b starts at 2 and the cut at 1 leaves "a".
                cut_ = start - 1;
                cut_pending_ = true;
                return true;
            }
            // No line feed is left and the file's start is loaded, so the remainder, even if
            // empty, is the first line.
            if (low_ == 0) {
                line = buffer_;
                offset = 0;
                cut_ = 0;
                cut_pending_ = true;
                ended_ = true;
                return true;
            }
        } else if (low_ == 0) {
            ended_ = true;
            return false;
        }
        // Load the piece before what is loaded: at least a chunk, and as much again as a long
        // line has taken already, so that a huge line is not copied over and over.
        const std::uint64_t want = std::min<std::uint64_t>(low_, std::max<std::size_t>(kChunk, buffer_.size()));
        std::string piece(static_cast<std::size_t>(want), '\0');
        auto got = read_at(fd_, piece.data(), piece.size(), low_ - want);
        // A short piece would leave a gap before the bytes already held and falsify every offset,
        // so here it is an error, unlike in ForwardLines.
        if (!got || *got != piece.size()) {
            error_ = got ? DurableError::io("journal shrank while it was read") : std::move(got).error();
            ended_ = true;
            return false;
        }
        low_ -= want;
        buffer_.insert(0, piece);
        if (first_) {
            first_ = false;
            // A line feed at the very end closes the last line; it does not open another.
            if (buffer_.back() == '\n') buffer_.pop_back();
        }
    }
}

}  // namespace tavrin::runtime::durable
