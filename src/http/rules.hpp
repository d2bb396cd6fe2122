// The request rules of the HTTP front that need no socket: the bearer comparison, the
// loopback CORS and Host rules, the client-id lookups, and the bind address rule.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/reader.hpp"
#include "server/context.hpp"
#include "server/errors.hpp"

namespace tavrin::http {

/// The "authorization" header carries "Bearer " or "bearer " and then, trimmed, exactly
/// `current`. The comparison takes time by the longer length only.
bool authorize_bearer(const HeaderMap& headers, std::string_view current);

/// The origin, trimmed and with its case kept, when it is http(s)://127.0.0.1 or
/// http(s)://localhost, alone or followed by ':'; none otherwise.
std::optional<std::string> loopback_cors_origin(const std::string* origin);

/// The head lines that let the page of an allowed Origin read the answer to `headers`' request
/// (see cors_head_lines); empty for a request without an allowed Origin.
std::string cors_lines_for(const HeaderMap& headers);

/// A Host value that names this machine: localhost, 127.x.y.z or [::1], with any port;
/// case ignored.
bool loopback_host(std::string_view host);

/// The "x-tavrin-client-id" header when present (even empty), else the body's string
/// "client_id", else none.
std::optional<std::string> query_client_id(const HeaderMap& headers, const nlohmann::json& body);

/// query_client_id, or invalid_request "client_id required (header X-Tavrin-Client-Id or body)".
server::ServiceResult<std::string> required_client(const server::RequestContext& ctx, const HeaderMap& headers,
                                                   const nlohmann::json& body);

/// An IP socket address: "a.b.c.d:port" or "[v6]:port".
struct BindAddress {
    std::string host;  // the address without brackets
    std::uint16_t port = 0;
    bool v6 = false;
    std::string text() const {
        return v6 ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
    }
};

/// None for host names or anything else that is not an IP socket address.
std::optional<BindAddress> parse_bind_address(std::string_view text);

/// 127.0.0.0/8 or ::1.
bool is_loopback(const BindAddress& address);

}  // namespace tavrin::http
