// MCP messages on standard input and output: cutting one message out of the input in either
// framing (a Content-Length header block or one message per line), writing a reply in the
// framing the first message chose, and recovering the id of a message that is not JSON.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::mcp {

using Json = nlohmann::json;

/// How one server process frames its messages; settled by the first message, then fixed.
enum class McpFraming : std::uint8_t { Unknown, Line, ContentLength };

inline constexpr std::size_t kMaxMcpHeaderBytes = 8192;
inline constexpr std::size_t kMaxMcpMessageBytes = 1048576;

/// True when `bytes` has at least 14 bytes and the first 14 are "content-length" in any
/// ASCII letter case. Nothing after them is looked at.
bool looks_like_content_length(std::string_view bytes);

/// Reads MCP messages from a descriptor with blocking reads through an 8192-byte buffer. The
/// descriptor may be a pipe, a terminal or a regular file; it is never changed.
class McpInput {
public:
    /// `early_eof_text` is the failure of a body cut short by end of input.
    McpInput(int fd, std::string early_eof_text);

    /// The next message text (UTF-8, invalid sequences replaced by U+FFFD), none at end of
    /// input, or the input error that ends the loop. Settles `framing` on the first call:
    /// ContentLength when the first bytes after white space are "content-length" in any case,
    /// Line otherwise. A shorter prefix of that word waits for more bytes before deciding.
    Result<std::optional<std::string>> read_message(McpFraming& framing);

private:
    // 1 with a byte, 0 at end of input.
    Result<int> next_byte(unsigned char& out);
    Result<bool> fill();       // false at end of input; only when the buffer is used up
    Result<bool> read_more();  // appends to what the buffer holds; false at end of input
    Result<std::optional<std::string>> read_content_length();
    Result<std::optional<std::string>> read_line();

    int fd_;
    std::string early_eof_text_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

/// Writes one reply in `framing` ("Content-Length: N\r\n\r\n" and the compact text, or the
/// compact text and a line feed). Keys come out in ascending byte order.
Result<void> write_mcp_frame(int fd, McpFraming framing, const Json& message);

/// The `id` of text that is not valid JSON, found by looking at the text after the first
/// `"id"`: a string up to the next quote (escapes not read), null, or a signed 64-bit integer.
std::optional<Json> extract_jsonrpc_id_rough(std::string_view text);

/// What one message text amounts to before dispatch.
struct AcceptedMessage {
    std::optional<Json> value;  // the parsed message
    std::optional<Json> reply;  // the parse-error reply to write instead
};

/// Skips blank text; parses the rest; for text that is not JSON, the -32700 "parse error"
/// reply when an id can be recovered, else nothing.
AcceptedMessage accept_mcp_message(std::string_view text);

}  // namespace tavrin::mcp
