/*
 * Cuts a connection's byte stream into HTTP requests, keeping partial input between calls so that
 * a request may arrive in pieces of any size. `feed` gathers bytes up to a line feed and passes
 * the line to `take_line`, which fills in the request; a blank line leads to `head_complete`,
 * which refuses, answers, emits the request or switches to reading a body. Emitting a request
 * resets the state for the next one, whereas `answer` and `drop` leave the reader in Done, where
 * it takes no more bytes. `finish` must be called at the end of the stream to settle what is still
 * buffered.
 */
#include "http/reader.hpp"

#include <algorithm>

#include "http/response.hpp"
#include "http/rules.hpp"
#include "platform/text.hpp"
#include "server/errors.hpp"

namespace tavrin::http {

namespace {

using protocol::ErrorCode;

// Takes an unsigned char because bytes from 0x80 up may be negative as plain char, and 0x85 and
// 0xA0 would then never match. It judges raw bytes, so trimming has to come before
// `latin1_to_utf8`, which turns each of those two into a pair of bytes.
bool http_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return http_space(static_cast<unsigned char>(c)); });
}

protocol::TavrinErrorEnvelope fixed_error(ErrorCode code, std::string message, nlohmann::json details) {
    return protocol::make_error_envelope(code, std::move(message), false, server::random_correlation_id(),
                                         std::move(details));
}

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // Two bytes are enough for 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
            // = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && http_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && http_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `n` never wraps. With n = 1844674407370955161 the digit 5
        // still fits and gives UINT64_MAX, while for 6 the bound falls to 1844674407370955160 and
        // the value is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

ReaderEvent RequestReader::answer(int status, std::string text) {
    state_ = State::Done;
    ReaderEvent event;
    event.kind = ReaderEvent::Kind::Answer;
    event.status = status;
    event.answer = std::move(text);
    return event;
}

ReaderEvent RequestReader::drop(std::string reason) {
    state_ = State::Done;
    ReaderEvent event;
    event.kind = ReaderEvent::Kind::Drop;
    event.reason = std::move(reason);
    return event;
}

// Assigns a fresh request because a moved-from optional still holds a value, and a stale
// `content_length` would carry over to the next request. `line_` is left alone: it is already
// empty whenever a request completes.
void RequestReader::reset() {
    state_ = State::RequestLine;
    request_ = HttpRequest{};
    header_bytes_ = 0;
    header_lines_ = 0;
}

// Stops at the first event, so the caller must feed the remainder again from the returned offset.
// Two GETs arriving in one buffer take two calls.
std::pair<std::size_t, std::optional<ReaderEvent>> RequestReader::feed(std::string_view data) {
    std::size_t used = 0;
    while (used < data.size()) {
        if (state_ == State::Done) return {used, std::nullopt};
        if (state_ == State::Body) {
            // Never zero, because the Body state is entered only for a positive length and left as
            // soon as the body is full. The loop therefore always advances, and bytes beyond the
            // body stay unread for the next request.
            const std::size_t want = static_cast<std::size_t>(*request_.content_length) - request_.body.size();
            const std::size_t take = std::min(want, data.size() - used);
            request_.body.append(data.substr(used, take));
            used += take;
            if (request_.body.size() == *request_.content_length) {
                ReaderEvent event;
                event.request = std::move(request_);
                reset();
                return {used, std::move(event)};
            }
            continue;
        }
        const std::string_view rest = data.substr(used);
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            // Checked before appending, so an endless line cannot grow the buffer past the limit.
            if (line_.size() + rest.size() > kMaxLineBytes) return {data.size(), drop("http line exceeds max bytes")};
            line_.append(rest);
            return {data.size(), std::nullopt};
        }
        // Counts the line's raw bytes with its line ending, across calls: "Host" followed by ":
        // a\r\n" gives 4 + 4 + 1 = 9. The header byte limit relies on this figure, as `take_line`
        // strips carriage returns.
        const std::size_t consumed = line_.size() + lf + 1;
        if (consumed > kMaxLineBytes) return {data.size(), drop("http line exceeds max bytes")};
        line_.append(rest.substr(0, lf));
        used += lf + 1;
        std::string line = std::move(line_);
        line_.clear();
        if (auto event = take_line(std::move(line), consumed)) return {used, std::move(event)};
    }
    return {used, std::nullopt};
}

std::optional<ReaderEvent> RequestReader::finish() {
    switch (state_) {
        case State::RequestLine: {
            if (line_.empty()) return std::nullopt;
            // A last request line without its line feed still counts; the header block then
            // ends with the stream.
            std::string line = std::move(line_);
            line_.clear();
            const std::size_t consumed = line.size();
            if (auto event = take_line(std::move(line), consumed)) return event;
            if (state_ != State::Headers) return std::nullopt;
            // The line buffer is now empty and the state is Headers, so this second call goes
            // straight to the 431 answer.
            return finish();
        }
        case State::Headers: {
            // An unterminated last line may still complete the head: a lone carriage return counts
            // as blank and can yield a request here. If the head announces a body, no bytes are
            // left to fill it, hence the drop.
            if (!line_.empty()) {
                std::string line = std::move(line_);
                line_.clear();
                const std::size_t consumed = line.size();
                if (auto event = take_line(std::move(line), consumed)) return event;
                if (state_ == State::Body) return drop("early eof");
                if (state_ != State::Headers) return std::nullopt;
            }
            return answer(431, envelope_response(431,
                                                 fixed_error(ErrorCode::PayloadTooLarge, "HTTP headers too large",
                                                             {{"max_http_header_bytes", kMaxHeaderBytes},
                                                              {"max_http_header_count", kMaxHeaderLines}}),
                                                 cors_lines_for(request_.headers)));
        }
        case State::Body:
            return drop("early eof");
        case State::Done:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ReaderEvent> RequestReader::take_line(std::string raw, std::size_t consumed) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // Carriage returns inside a line are dropped as well.
    raw.erase(std::remove(raw.begin(), raw.end(), '\r'), raw.end());

    if (state_ == State::RequestLine) {
        // Blank lines ahead of a request are skipped without a change of state and count toward no
        // header limit.
        if (blank(raw)) return std::nullopt;
        std::string_view rest = trim_http_space(raw);
        // Returns views into `raw`, which outlives them. Anything after the second token, such as
        // the HTTP version, is ignored, and "GET" alone gets the target "/".
        auto next_token = [&rest]() {
            std::size_t end = 0;
            while (end < rest.size() && !http_space(static_cast<unsigned char>(rest[end]))) ++end;
            std::string_view token = rest.substr(0, end);
            rest = trim_http_space(rest.substr(end));
            return token;
        };
        request_.method = latin1_to_utf8(next_token());
        const std::string_view target = next_token();
        request_.target = target.empty() ? "/" : latin1_to_utf8(target);
        state_ = State::Headers;
        return std::nullopt;
    }

    // Header block.
    header_bytes_ += consumed;
    const auto too_large = [this] {
        return answer(431, envelope_response(431,
                                             fixed_error(ErrorCode::PayloadTooLarge, "HTTP headers too large",
                                                         {{"max_http_header_bytes", kMaxHeaderBytes},
                                                          {"max_http_header_count", kMaxHeaderLines}}),
                                             cors_lines_for(request_.headers)));
    };
    // Comes before the blank-line test, so the line that ends the head counts toward the bytes,
    // though not toward the line count below. The 100th header line passes and the 101st is
    // refused.
    if (header_bytes_ > kMaxHeaderBytes) return too_large();
    if (blank(raw)) return head_complete();
    if (++header_lines_ > kMaxHeaderLines) return too_large();
    const std::size_t colon = raw.find(':');
    // A line without a colon is ignored, but it has already counted toward both limits.
    if (colon == std::string::npos) return std::nullopt;
    std::string name = platform::ascii_lower(latin1_to_utf8(trim_http_space(std::string_view(raw).substr(0, colon))));
    const std::string_view value = trim_http_space(std::string_view(raw).substr(colon + 1));
    if (name == "content-length") {
        auto length = parse_content_length(value);
        if (!length)
            return answer(400, envelope_response(400,
                                                 fixed_error(ErrorCode::InvalidRequest, "invalid Content-Length",
                                                             nlohmann::json::object()),
                                                 cors_lines_for(request_.headers)));
        request_.content_length = *length;
    }
    request_.headers[std::move(name)] = latin1_to_utf8(value);
    return std::nullopt;
}

// The order matters: Host and Origin are judged before a preflight is answered, and the declared
// length before any body is read. A missing Host or Origin header passes. The two 403 answers
// carry no CORS lines.
std::optional<ReaderEvent> RequestReader::head_complete() {
    if (limits_.loopback_bind) {
        if (const std::string* host = request_.header("host"); host != nullptr && !loopback_host(*host)) {
            return answer(403, envelope_response(403, fixed_error(ErrorCode::AuthorizationDenied,
                                                                  "HTTP Host not allowed", {{"host", *host}})));
        }
        // A preflight from a foreign origin is not refused here; it gets its 204 below, built from
        // the result of the same origin test.
        if (request_.method != "OPTIONS") {
            if (const std::string* origin = request_.header("origin");
                origin != nullptr && !loopback_cors_origin(origin)) {
                return answer(
                    403, envelope_response(403, fixed_error(ErrorCode::AuthorizationDenied, "HTTP Origin not allowed",
                                                            {{"origin", *origin}})));
            }
        }
    }
    if (request_.method == "OPTIONS")
        return answer(204, preflight_response(loopback_cors_origin(request_.header("origin"))));
    // An explicit length of 0 satisfies this, and other methods may leave the header out.
    const bool needs_length = request_.method == "POST" || request_.method == "PUT" || request_.method == "PATCH";
    if (needs_length && !request_.content_length)
        return answer(
            400, envelope_response(
                     400, fixed_error(ErrorCode::InvalidRequest, "Content-Length required", nlohmann::json::object()),
                     cors_lines_for(request_.headers)));
    // Exceeding either limit is enough. Judging the declared length first also bounds the
    // `reserve` below.
    if (request_.content_length && (*request_.content_length > limits_.max_http_body_bytes ||
                                    *request_.content_length > limits_.max_request_bytes)) {
        return answer(413, envelope_response(413,
                                             fixed_error(ErrorCode::PayloadTooLarge, "payload too large",
                                                         {{"max_http_body_bytes", limits_.max_http_body_bytes},
                                                          {"max_request_bytes", limits_.max_request_bytes}}),
                                             cors_lines_for(request_.headers)));
    }
    // A zero length must not enter Body: `feed` completes a body only while it has bytes to
    // consume, so the request would wait for more input.
    if (request_.content_length && *request_.content_length > 0) {
        request_.body.reserve(static_cast<std::size_t>(*request_.content_length));
        state_ = State::Body;
        return std::nullopt;
    }
    ReaderEvent event;
    event.request = std::move(request_);
    reset();
    return event;
}

}  // namespace tavrin::http
