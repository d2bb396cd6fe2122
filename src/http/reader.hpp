// The HTTP/1.1 request reader: a small line state machine fed with the bytes of one
// connection. It yields each complete request, or the fixed answer that ends the connection
// (header limits, Content-Length rules, preflight, a refused Host or Origin), or tells the
// connection to end without an answer (an overlong line, a body cut short).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::http {

inline constexpr std::size_t kMaxLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr std::size_t kMaxHeaderLines = 100;

/// Lower-cased header names to trimmed values; a later line replaces an earlier one.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct HttpRequest {
    std::string method;  // exact case
    std::string target;  // "/" when the request line has one token
    HeaderMap headers;
    std::optional<std::uint64_t> content_length;
    std::string body;  // raw bytes, exactly content_length of them

    const std::string* header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

struct ReaderLimits {
    std::uint64_t max_http_body_bytes = 1048576;
    std::uint64_t max_request_bytes = 1048576;
    /// On a loopback bind the Host and Origin headers must name this machine.
    bool loopback_bind = true;
};

/// What the reader found; everything but Request ends the connection.
struct ReaderEvent {
    enum class Kind {
        Request,  // serve `request`, then go on reading
        Answer,   // write `answer` (a whole response), then close
        Drop,     // close without an answer; `reason` says why
    };
    Kind kind = Kind::Request;
    HttpRequest request;
    std::string answer;
    int status = 0;
    std::string reason;
};

class RequestReader {
public:
    explicit RequestReader(ReaderLimits limits) : limits_(limits) {}

    /// Consumes bytes up to and including the next event; the bytes after it stay unread.
    std::pair<std::size_t, std::optional<ReaderEvent>> feed(std::string_view data);
    /// The end of the stream: the event it completes, if any (none: close quietly).
    std::optional<ReaderEvent> finish();
    /// True between requests with nothing buffered.
    bool idle() const { return state_ == State::RequestLine && line_.empty(); }
    /// True once a head is complete and its body is still being read.
    bool in_body() const { return state_ == State::Body; }
    /// The request being read: its whole head once in_body() holds.
    const HttpRequest& head() const { return request_; }
    /// The headers of the request being read, as far as they have come.
    const HeaderMap& headers() const { return request_.headers; }

private:
    enum class State { RequestLine, Headers, Body, Done };
    std::optional<ReaderEvent> take_line(std::string line, std::size_t consumed);
    std::optional<ReaderEvent> head_complete();
    ReaderEvent answer(int status, std::string text);
    ReaderEvent drop(std::string reason);
    void reset();

    ReaderLimits limits_;
    State state_ = State::RequestLine;
    std::string line_;  // the partial line, raw bytes
    HttpRequest request_;
    std::size_t header_bytes_ = 0;
    std::size_t header_lines_ = 0;
};

/// Bytes as characters of the same code point, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
/// Trimmed of the white space bytes 0x09 to 0x0D, 0x20, 0x85 and 0xA0.
std::string_view trim_http_space(std::string_view s);
/// An unsigned decimal with one optional leading '+'; none for anything else or an overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tavrin::http
