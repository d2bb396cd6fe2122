/*
 * Turns a byte stream into MCP messages and writes messages back, either one per line or after a
 * Content-Length header. McpInput keeps its unread bytes between pos_ and len_ of a fixed buffer;
 * read_message skips white space, settles the framing once from the first bytes and then lets
 * read_content_length or read_line take one message, leaving later bytes for the next call.
 * accept_mcp_message parses that text or, when it does not parse, searches it for an id to which a
 * parse error can be addressed.
 */
#include "mcp/wire.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::mcp {

namespace {

constexpr std::string_view kContentLength = "content-length";
constexpr std::size_t kReadBuffer = 8192;

// The white space skipped before a message: vertical tab is not among it.
bool is_skipped_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_rough_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// An unsigned decimal with an optional leading "+"; anything else, or an overflow, is none.
std::optional<std::uint64_t> parse_unsigned(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: with
        // 1844674407370955161 held, a next digit 5 gives the largest value and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

std::optional<std::int64_t> parse_signed(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    // Accumulated as a negative number so that the smallest value fits.
    std::int64_t out = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division rounds towards zero, which makes this bound exact: with -922337203685477580
        // held, 8 is accepted and reaches the minimum, 9 is refused.
        if (out < (kMin + digit) / 10) return std::nullopt;
        out = out * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 is refused although
        // -9223372036854775808 parses.
        if (out == kMin) return std::nullopt;
        return -out;
    }
    return out;
}

// The Content-Length of a header block: the last valid line counts, an invalid one fails.
Result<std::uint64_t> content_length_of(std::string_view block) {
    const std::string text = platform::from_utf8_lossy(block);
    std::optional<std::uint64_t> length;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The name has to reach right up to the colon; other headers, and a name followed by a
        // space, are passed over.
        if (!platform::ascii_iequals(line.substr(0, colon), kContentLength)) continue;
        auto value = parse_unsigned(platform::trim_unicode_space(line.substr(colon + 1)));
        if (!value) return unexpected(Error{"invalid Content-Length"});
        length = *value;
    }
    if (!length) return unexpected(Error{"missing Content-Length"});
    return *length;
}

Json error_reply(Json id, int code, std::string message) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = Json{{"code", code}, {"message", std::move(message)}};
    return reply;
}

}  // namespace

bool looks_like_content_length(std::string_view bytes) {
    return bytes.size() >= kContentLength.size() &&
           platform::ascii_iequals(bytes.substr(0, kContentLength.size()), kContentLength);
}

McpInput::McpInput(int fd, std::string early_eof_text)
    : fd_(fd), early_eof_text_(std::move(early_eof_text)), buffer_(kReadBuffer) {}

// Throws away whatever the buffer holds, so call it only when pos_ equals len_; read_more is the
// one that keeps unread bytes.
Result<bool> McpInput::fill() {
    pos_ = 0;
    len_ = 0;
    return read_more();
}

Result<bool> McpInput::read_more() {
    // Moves the unread bytes to the front to make room behind them: pos_ 2 and len_ 5 become 0 and
    // 3. Views into the buffer are stale after this.
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    for (;;) {
        // A full buffer would ask for zero bytes, and the resulting 0 would pass for end of input;
        // the callers come with an empty buffer or fewer than 14 bytes held.
        const ssize_t n = ::read(fd_, buffer_.data() + len_, buffer_.size() - len_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error{platform::os_error_text(errno)});
        }
        len_ += static_cast<std::size_t>(n);
        return n > 0;
    }
}

// Gives 1 with the byte in out, or 0 at end of input with out left alone.
Result<int> McpInput::next_byte(unsigned char& out) {
    if (pos_ == len_) {
        auto more = fill();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return 0;
    }
    out = static_cast<unsigned char>(buffer_[pos_++]);
    return 1;
}

Result<std::optional<std::string>> McpInput::read_message(McpFraming& framing) {
    for (;;) {
        if (pos_ == len_) {
            auto more = fill();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) return std::optional<std::string>();
        }
        if (!is_skipped_space(buffer_[pos_])) break;
        ++pos_;
    }
    if (framing == McpFraming::Unknown) {
        // Wait while what is held could still grow into the header name; a client whose first
        // write is cut short must not be read as line framing.
        for (;;) {
            // Built anew each round because read_more shifts the bytes. "Con" could still become
            // the header and waits for more; "{" differs at once and settles on lines.
            std::string_view held(buffer_.data() + pos_, len_ - pos_);
            if (held.size() >= kContentLength.size()) break;
            if (!platform::ascii_iequals(held, kContentLength.substr(0, held.size()))) break;
            auto more = read_more();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) break;
        }
        framing = looks_like_content_length(std::string_view(buffer_.data() + pos_, len_ - pos_))
                      ? McpFraming::ContentLength
                      : McpFraming::Line;
    }
    return framing == McpFraming::ContentLength ? read_content_length() : read_line();
}

Result<std::optional<std::string>> McpInput::read_content_length() {
    std::string header;
    bool line_feed_seen = false;
    for (;;) {
        unsigned char byte = 0;
        auto got = next_byte(byte);
        if (!got) return unexpected(std::move(got).error());
        if (*got == 0) {
            if (header.empty()) return std::optional<std::string>();
            return unexpected(Error{"truncated MCP headers"});
        }
        // Taken before the byte is added: the headers, closing blank line included, may fill
        // kMaxMcpHeaderBytes exactly, and one byte more fails.
        const bool was_full = header.size() >= kMaxMcpHeaderBytes;
        header.push_back(static_cast<char>(byte));
        if (was_full) return unexpected(Error{"MCP headers too large"});
        // Carriage returns leave line_feed_seen as it is, so both "\n\n" and "\r\n\r\n" end the
        // block.
        if (byte == '\r') continue;
        if (byte == '\n') {
            if (line_feed_seen) break;
            line_feed_seen = true;
            continue;
        }
        line_feed_seen = false;
    }
    auto length = content_length_of(header);
    if (!length) return unexpected(std::move(length).error());
    // Checked before the reserve below, so that a header alone cannot demand a huge allocation.
    if (*length > kMaxMcpMessageBytes) return unexpected(Error{"mcp message exceeds max bytes"});

    std::string body;
    body.reserve(static_cast<std::size_t>(*length));
    while (body.size() < *length) {
        if (pos_ == len_) {
            auto more = fill();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) return unexpected(Error{early_eof_text_});
        }
        // Takes no more than the body still needs: with 100 bytes held and 30 missing, 70 stay for
        // the next message.
        const std::size_t take = std::min(len_ - pos_, static_cast<std::size_t>(*length) - body.size());
        body.append(buffer_.data() + pos_, take);
        pos_ += take;
    }
    // Converted only when complete, since the length counts raw bytes and a replaced sequence can
    // change the size.
    return std::optional<std::string>(platform::from_utf8_lossy(body));
}

// Drops every carriage return, not just one before the line feed. A last line that ends with the
// input instead of a line feed still counts as a message.
Result<std::optional<std::string>> McpInput::read_line() {
    std::string line;
    for (;;) {
        if (pos_ == len_) {
            auto more = fill();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) break;
        }
        const char c = buffer_[pos_++];
        if (c == '\n') return std::optional<std::string>(platform::from_utf8_lossy(line));
        // Comes after the line feed test, so a line of exactly the limit is accepted.
        if (line.size() >= kMaxMcpMessageBytes) return unexpected(Error{"mcp message exceeds max_jsonrpc_line_bytes"});
        if (c != '\r') line.push_back(c);
    }
    if (line.empty()) return std::optional<std::string>();
    return std::optional<std::string>(platform::from_utf8_lossy(line));
}

Result<void> write_mcp_frame(int fd, McpFraming framing, const Json& message) {
    std::string text = json::to_compact(message);
    std::string frame;
    if (framing == McpFraming::ContentLength) {
        frame = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    } else {
        frame = std::move(text);
        frame.push_back('\n');
    }
    return platform::write_all(fd, frame);
}

// A plain text search, since the message did not parse: the first quoted "id" must be followed by
// a colon, so {"id":7,"method": gives 7. No value means there is no id to answer, whereas a null
// id is returned as a value.
std::optional<Json> extract_jsonrpc_id_rough(std::string_view text) {
    const auto at = text.find("\"id\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 4;
    auto skip_space = [&] {
        while (i < text.size() && is_rough_space(text[i])) ++i;
    };
    skip_space();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '"') {
        const auto close = text.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return Json(std::string(text.substr(i + 1, close - i - 1)));
    }
    std::size_t end = i;
    while (end < text.size() && !is_rough_space(text[end]) && text[end] != ',' && text[end] != '}') ++end;
    const std::string_view token = text.substr(i, end - i);
    if (token.empty()) return std::nullopt;
    if (token == "null") return Json(nullptr);
    // Only whole numbers in the signed 64-bit range count; 1.5 or true gives none.
    if (auto number = parse_signed(token)) return Json(*number);
    return std::nullopt;
}

AcceptedMessage accept_mcp_message(std::string_view text) {
    AcceptedMessage out;
    if (platform::trim_unicode_space(text).empty()) return out;
    auto parsed = json::parse(text);
    if (parsed) {
        out.value = std::move(parsed).value();
        return out;
    }
    // Without an id both fields stay empty and run_mcp_loop skips the message unanswered.
    if (auto id = extract_jsonrpc_id_rough(text)) out.reply = error_reply(std::move(*id), -32700, "parse error");
    return out;
}

}  // namespace tavrin::mcp
