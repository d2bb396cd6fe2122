// The bytes the HTTP front writes: JSON responses, the preflight, and the event-stream heads
// and frames.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonrpc.hpp"

namespace tavrin::http {

/// "OK", "Bad Request", ... for the statuses the front knows; "Error" for every other one.
std::string_view reason_phrase(int status);

/// "Access-Control-Allow-Origin: <origin>\r\nVary: Origin\r\n" for an allowed origin, else
/// nothing: the head lines that let a page on that origin read an answer.
std::string cors_head_lines(const std::optional<std::string>& allowed_origin);

/// One JSON response: the head with Content-Type, Content-Length, "Connection: close" and then
/// `extra_head` (whole lines), then the value as compact JSON with sorted keys.
std::string json_response(int status, const nlohmann::json& body, std::string_view extra_head = {});

/// The response of an error envelope, with the status its code maps to.
std::string envelope_response(const protocol::TavrinErrorEnvelope& envelope, std::string_view extra_head = {});
std::string envelope_response(int status, const protocol::TavrinErrorEnvelope& envelope,
                              std::string_view extra_head = {});

/// The 204 answer to an OPTIONS request, naming `allowed_origin` when there is one.
std::string preflight_response(const std::optional<std::string>& allowed_origin);

// ---- Event stream ----------------------------------------------------------------------

/// The head of a stream answer: 200, 401, 403 or 429, with `extra_head` (whole lines) last.
std::string sse_head(int status, std::string_view extra_head = {});
inline constexpr std::string_view kSseHeartbeat = ": heartbeat\n\n";
/// "id: <sequence>\nevent: tavrin\ndata: <data>\n\n".
std::string sse_event_frame(std::uint64_t sequence, std::string_view data);
/// "event: error\ndata: <object>\n\n".
std::string sse_error_frame(std::string_view object_text);

}  // namespace tavrin::http
