// The harness's pure pieces: reply decoding, error codes, the MCP shapings and the HTTP head.
#include <gtest/gtest.h>

#include "live/live.hpp"

namespace tavrin::live {
namespace {

using nlohmann::json;

TEST(DecodeJsonRpc, ResultsAndErrors) {
    struct Case {
        const char* line;
        std::optional<json> result;
        const char* error;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","result":{"a":1}})", json{{"a", 1}}, nullptr},
        {R"({"jsonrpc":"2.0","id":"1"})", json(nullptr), nullptr},
        {R"([1,2])", json(nullptr), nullptr},
        {R"({"error":{"message":"method not found: x","code":-32601}})", std::nullopt,
         R"(json-rpc error: {"code":-32601,"message":"method not found: x"})"},
        {R"({"error":{"code":-32000,"message":"m","data":{"code":"session_not_found_or_not_visible","message":"no such session","retryable":false,"correlation_id":"c"}}})",
         std::nullopt, "no such session (session_not_found_or_not_visible)"},
        {R"({"error":{"message":"denied","data":{"code":"grant_revoked"}}})", std::nullopt,
         R"("denied" (grant_revoked))"},
        {R"({"error":{"data":{"code":"grant_revoked"}}})", std::nullopt, "null (grant_revoked)"},
        {R"({"error":null})", std::nullopt, "json-rpc error: null"},
        {"not json", std::nullopt, "decode json-rpc line"},
        {"", std::nullopt, "decode json-rpc line"},
    };
    for (const auto& c : cases) {
        auto r = decode_jsonrpc(c.line);
        if (c.result) {
            ASSERT_TRUE(r) << c.line;
            EXPECT_EQ(*r, *c.result) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            EXPECT_EQ(r.error().plain(), c.error) << c.line;
        }
    }
}

TEST(ErrCode, FirstKnownCodeOfThePlainText) {
    const std::pair<ErrorChain, const char*> cases[] = {
        {ErrorChain("write refused (grant_revoked)"), "grant_revoked"},
        {ErrorChain("x grant_revoked y authorization_denied"), "authorization_denied"},
        {ErrorChain("no session (session_not_found_or_not_visible)"), "session_not_found_or_not_visible"},
        {ErrorChain("reidempotency_conflicted"), "idempotency_conflict"},
        {ErrorChain("Connection refused (os error 111)"), "unknown"},
        {ErrorChain("outer").context("json-rpc failed"), "unknown"},
        {ErrorChain("authorization_denied").context("wrapped"), "unknown"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(err_code(error), code) << error.full();
}

}  // namespace
}  // namespace tavrin::live
