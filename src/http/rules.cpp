/*
 * Decides from text alone whether a request or an address is acceptable and which client a request
 * names, keeping no state between calls. Credentials, origins and hosts are trimmed before they
 * are compared. Origins are held against a short list of prefixes, while a Host value is first
 * split into name and port because a whole range of IPv4 addresses may stand there.
 * parse_bind_address produces the checked, canonical address whose text is_loopback then tests, so
 * the two have to change together.
 */
#include "http/rules.hpp"

#include <arpa/inet.h>

#include <array>

#include "http/response.hpp"
#include "platform/text.hpp"

namespace tavrin::http {

namespace {

// Header values hold bytes 0x80 and up as two-byte UTF-8; NEL and NBSP count as space.
std::string_view trim_value(std::string_view s) {
    // One space per pass, since one-byte and two-byte spaces may be mixed: NBSP followed by a tab
    // takes two passes.
    for (;;) {
        if (!s.empty() && ((s.front() >= 0x09 && s.front() <= 0x0D) || s.front() == ' ')) {
            s.remove_prefix(1);
        } else if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) {
            s.remove_prefix(2);
        } else {
            break;
        }
    }
    for (;;) {
        if (!s.empty() && ((s.back() >= 0x09 && s.back() <= 0x0D) || s.back() == ' ')) {
            s.remove_suffix(1);
        } else if (s.ends_with("\xC2\x85") || s.ends_with("\xC2\xA0")) {
            // Both bytes must match before they are cut. A last byte of A0 alone proves nothing:
            // "à" is C3 A0 and has to stay whole.
            s.remove_suffix(2);
        } else {
            break;
        }
    }
    return s;
}

// Empty text is refused, which is what makes a colon without a port, or an IPv4 part with nothing
// in it, fail in the callers.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool loopback_ipv4(std::string_view s) {
    int parts = 0;
    int first = -1;
    while (true) {
        const std::size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        // Must come before stoi: one to three digits can neither make it throw nor overflow.
        if (!all_digits(part) || part.size() > 3) return false;
        const int value = std::stoi(std::string(part));
        if (value > 255) return false;
        // -1 marks that no part has been read yet; parsed values are never negative, so only the
        // first part is stored.
        if (first < 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    // All four parts are required: "127.1" has two and is refused.
    return parts == 4 && first == 127;
}

}  // namespace

bool authorize_bearer(const HeaderMap& headers, std::string_view current) {
    auto it = headers.find("authorization");
    // Seven is the length of "Bearer " with its space, so both substr calls below stay in range.
    if (it == headers.end() || it->second.size() < 7) return false;
    const std::string_view value = it->second;
    const std::string_view prefix = value.substr(0, 7);
    if (prefix != "Bearer " && prefix != "bearer ") return false;
    const std::string_view presented = trim_value(value.substr(7));
    // Bytes past the shorter value's end are read as 0 below, so without this a token followed by
    // zero bytes would equal the token alone.
    unsigned char diff = presented.size() != current.size() ? 1 : 0;
    const std::size_t n = std::max(presented.size(), current.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        const auto b = i < current.size() ? static_cast<unsigned char>(current[i]) : 0;
        // Differences are gathered and not acted on, so the loop runs to the end wherever the
        // first mismatch lies.
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

std::optional<std::string> loopback_cors_origin(const std::string* origin) {
    if (origin == nullptr) return std::nullopt;
    const std::string_view trimmed = trim_value(*origin);
    if (trimmed.empty()) return std::nullopt;
    // Lower case serves the comparison only; the caller gets the origin in the spelling that was
    // sent, ready to be named in the answer.
    const std::string lowered = platform::ascii_lower(trimmed);
    static constexpr std::array<std::string_view, 4> kBases = {"http://127.0.0.1", "http://localhost",
                                                               "https://127.0.0.1", "https://localhost"};
    for (std::string_view base : kBases) {
        if (lowered == base ||
            (lowered.starts_with(base) && lowered.size() > base.size() && lowered[base.size()] == ':'))
            return std::string(trimmed);
    }
    return std::nullopt;
}

std::string cors_lines_for(const HeaderMap& headers) {
    auto it = headers.find("origin");
    return cors_head_lines(loopback_cors_origin(it == headers.end() ? nullptr : &it->second));
}

bool loopback_host(std::string_view host) {
    const std::string lowered = platform::ascii_lower(trim_value(host));
    std::string_view h = lowered;
    std::string_view name;
    std::string_view rest;
    // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:80" becomes
    // the name "[::1]" and the rest ":80".
    if (h.starts_with("[")) {
        const std::size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        name = h.substr(0, close + 1);
        rest = h.substr(close + 1);
    } else {
        const std::size_t colon = h.find(':');
        name = h.substr(0, colon);
        // The rest keeps its colon, so the port test below serves both branches.
        rest = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
    }
    // "localhost" and "localhost:80" pass, "localhost:" does not. The port's digits are not
    // checked for range.
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    return name == "localhost" || name == "[::1]" || loopback_ipv4(name);
}

std::optional<std::string> query_client_id(const HeaderMap& headers, const nlohmann::json& body) {
    if (auto it = headers.find("x-tavrin-client-id"); it != headers.end()) return it->second;
    if (body.is_object()) {
        auto member = body.find("client_id");
        if (member != body.end() && member->is_string()) return member->get<std::string>();
    }
    return std::nullopt;
}

server::ServiceResult<std::string> required_client(const server::RequestContext& ctx, const HeaderMap& headers,
                                                   const nlohmann::json& body) {
    // Only absence is an error; an empty header value is returned as the id.
    if (auto id = query_client_id(headers, body)) return *id;
    return unexpected(
        server::invalid_request_error("client_id required (header X-Tavrin-Client-Id or body)", ctx.correlation_id));
}

std::optional<BindAddress> parse_bind_address(std::string_view text) {
    BindAddress out;
    std::string_view port;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        // The length is tested before text[close + 1] is read. In "[::1]:8080" the bracket closes
        // at 4, so the host is the 3 characters from 1 and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        out.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        out.v6 = true;
        in6_addr addr{};
        if (::inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) return std::nullopt;
        char canonical[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) == nullptr) return std::nullopt;
        // One spelling for each address: "0:0:0:0:0:0:0:1" becomes "::1", the form is_loopback
        // compares with.
        out.host = canonical;
    } else {
        // An IPv6 address without brackets also gets here: "::1:80" splits into "::1" and "80",
        // and then fails as an IPv4 host.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr addr{};
        if (::inet_pton(AF_INET, out.host.c_str(), &addr) != 1) return std::nullopt;
    }
    // At most five digits keeps stoul within 99999, so it cannot throw; the range test follows.
    // Port 0 is accepted.
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

// Relies on a host checked by parse_bind_address: the prefix test would also accept a name such as
// "127.example".
bool is_loopback(const BindAddress& address) {
    if (address.v6) return address.host == "::1";
    return address.host.starts_with("127.");
}

}  // namespace tavrin::http
