/*
 * Builds the exact text of HTTP responses and event-stream frames as strings and writes nothing
 * itself. Errors go from envelope to JSON value to `json_response`, which adds the head. Event
 * streams instead take one `sse_head`, followed by frames appended after it. Extra head text
 * passed in must be empty or whole lines that each end in CRLF, because the blank line closing the
 * head is added straight after it.
 */
#include "http/response.hpp"

#include "protocol/json/writer.hpp"
#include "server/errors.hpp"

namespace tavrin::http {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        // A status not listed still gives a well-formed status line: 431 is sent as "431 Error".
        default:
            return "Error";
    }
}

std::string cors_head_lines(const std::optional<std::string>& allowed_origin) {
    if (!allowed_origin) return {};
    // `Vary: Origin` tells caches that the answer depends on the asking origin, so one origin's
    // copy is not served to another.
    return "Access-Control-Allow-Origin: " + *allowed_origin + "\r\nVary: Origin\r\n";
}

std::string json_response(int status, const nlohmann::json& body, std::string_view extra_head) {
    // Serialised before the head is built, because Content-Length needs the size in bytes, which
    // exceeds the character count for non-ASCII text. A body of {"ok":true} gives 11.
    const std::string text = json::to_compact(body);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n";
    out += extra_head;
    out += "\r\n";
    out += text;
    return out;
}

std::string envelope_response(const protocol::TavrinErrorEnvelope& envelope, std::string_view extra_head) {
    return envelope_response(server::http_status_for(envelope.code), envelope, extra_head);
}

// Takes the status separately because one error code may go out under several: the reader sends
// PayloadTooLarge as 413 for a body and as 431 for headers.
std::string envelope_response(int status, const protocol::TavrinErrorEnvelope& envelope, std::string_view extra_head) {
    return json_response(status, protocol::error_envelope_value(envelope), extra_head);
}

// Every request header the API reads, so that a page may send each of them. The headers of the
// answers a client reads (Content-Type, Content-Length, Cache-Control) are ones a browser shows
// to any page the answer allows, so the answers need not expose them.
std::string preflight_response(const std::optional<std::string>& allowed_origin) {
    std::string out =
        "HTTP/1.1 204 No Content\r\nConnection: close\r\n"
        "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Authorization, Content-Type, X-Tavrin-Client-Id, X-Tavrin-Client-Session, "
        "X-Tavrin-Client-Instance, X-Tavrin-Since, Last-Event-ID\r\n"
        "Access-Control-Max-Age: 600\r\n";
    // Without an allowed origin this adds nothing. The answer is still a 204, but a browser then
    // blocks the real request because Access-Control-Allow-Origin is missing.
    out += cors_head_lines(allowed_origin);
    out += "\r\n";
    return out;
}

std::string sse_head(int status, std::string_view extra_head) {
    std::string out;
    switch (status) {
        case 200:
            out =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: keep-alive\r\n";
            break;
        case 401:
            out =
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\n";
            break;
        case 403:
            out =
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\n";
            break;
        // Every status other than the three above gets the 429 head, so a new refusal status needs
        // its own case.
        default:
            out =
                "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\n";
            break;
    }
    out += extra_head;
    out += "\r\n";
    return out;
}

// `data` must hold no line breaks, since one would end the data field early. Sequence 7 with {}
// gives "id: 7", "event: tavrin", "data: {}" and a blank line, which makes the client dispatch the
// event. A browser sends the last id back as Last-Event-ID when it reconnects.
std::string sse_event_frame(std::uint64_t sequence, std::string_view data) {
    std::string out;
    out.reserve(128 + data.size());
    out += "id: ";
    out += std::to_string(sequence);
    out += "\nevent: tavrin\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

// Carries no id, so the client's last event id stays at the last real event.
std::string sse_error_frame(std::string_view object_text) {
    std::string out = "event: error\ndata: ";
    out += object_text;
    out += "\n\n";
    return out;
}

}  // namespace tavrin::http
