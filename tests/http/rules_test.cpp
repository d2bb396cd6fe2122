/*
 * Checks the small rules behind HTTP access: bearer tokens, loopback origins and hosts, bind
 * addresses, and where a client id is taken from. Each function is called directly with table
 * values, without a reader, router or socket. Most rows are near misses, one character or number
 * away from an accepted value.
 */
#include "http/rules.hpp"

#include <gtest/gtest.h>

namespace tavrin::http {
namespace {

// The scheme passes as "Bearer" or "bearer" but not in capitals, and extra spaces around the token
// are ignored. The token itself must match in full, including its case: one character less or more
// fails.
TEST(HttpRules, BearerCheck) {
    struct Case {
        std::optional<std::string> header;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Bearer tvht_abc", true},  {"bearer tvht_abc", true},  {"Bearer   tvht_abc  ", true},
        {"BEARER tvht_abc", false}, {"Bearer tvht_ab", false},  {"Bearer tvht_abcd", false},
        {"Bearer ", false},         {"Bearer", false},          {"Basic tvht_abc", false},
        {std::nullopt, false},      {"Bearer TVHT_ABC", false},
    };
    for (const Case& c : cases) {
        HeaderMap headers;
        if (c.header) headers["authorization"] = *c.header;
        EXPECT_EQ(authorize_bearer(headers, "tvht_abc"), c.ok) << c.header.value_or("(none)");
    }
}

// An allowed origin comes back trimmed but otherwise as it was written. The host must end there or
// be followed by a port, so "localhostx" and "localhost.evil.example" fail although they begin
// correctly.
TEST(HttpRules, LoopbackCorsOrigin) {
    struct Case {
        std::string origin;
        std::optional<std::string> allowed;
    };
    const std::vector<Case> cases = {
        {"HTTP://LOCALHOST:3000", "HTTP://LOCALHOST:3000"},
        {"  http://127.0.0.1  ", "http://127.0.0.1"},
        {"https://localhost:8443", "https://localhost:8443"},
        {"http://localhostx", std::nullopt},
        {"http://localhost.evil.example", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"https://evil.example", std::nullopt},
        {"null", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(loopback_cors_origin(&c.origin), c.allowed) << c.origin;
    // A null pointer stands for a request without an Origin header.
    EXPECT_EQ(loopback_cors_origin(nullptr), std::nullopt);
}

TEST(HttpRules, LoopbackHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},  {"LOCALHOST:8790", true},  {"127.0.0.1:1", true},        {"127.45.6.7", true},
        {"[::1]:8790", true}, {"[::1]", true},           {"evil.example:8790", false}, {"127.0.0.256", false},
        {"128.0.0.1", false}, {"localhost.evil", false}, {"[::2]:80", false},          {"127.0.0.1:80x", false},
        {"", false},          {"127.1", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(loopback_host(host), ok) << host;
}

TEST(HttpRules, BindAddresses) {
    struct Case {
        std::string text;
        bool valid;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", true, true},
        {"127.0.0.2:8790", true, true},
        {"[::1]:8790", true, true},
        {"0.0.0.0:8790", true, false},
        {"[::ffff:127.0.0.1]:1", true, false},
        {"10.1.2.3:80", true, false},
        {"localhost:1", false, false},
        {"127.0.0.1", false, false},
        {"127.0.0.1:65536", false, false},
        {"::1:80", false, false},
        {"[::1]", false, false},
        {"127.0.0.1:-1", false, false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_bind_address(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed) {
            EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.text;
        }
    }
    EXPECT_EQ(parse_bind_address("[::1]:80")->text(), "[::1]:80");
}

TEST(HttpRules, ClientIdLookups) {
    HeaderMap headers;
    nlohmann::json body = {{"client_id", "from_body"}};
    EXPECT_EQ(query_client_id(headers, body), "from_body");
    // An id that is not a string is treated as absent, not converted.
    EXPECT_EQ(query_client_id(headers, nlohmann::json{{"client_id", 7}}), std::nullopt);
    headers["x-tavrin-client-id"] = "";
    EXPECT_EQ(query_client_id(headers, body), "");  // a present header wins even when empty

    const auto ctx = server::RequestContext::make(server::TransportKind::Http, "conn_x");
    auto missing = required_client(ctx, HeaderMap{}, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "invalid_request");
    EXPECT_EQ(missing.error().message, "client_id required (header X-Tavrin-Client-Id or body)");
    // The error carries the request's own correlation id, so it can be matched to that request.
    EXPECT_EQ(missing.error().correlation_id, ctx.correlation_id);
    EXPECT_TRUE(missing.error().details.is_null());
}

}  // namespace
}  // namespace tavrin::http
