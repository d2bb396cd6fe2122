/*
 * Checks the JSON-RPC message layer as exact text: request lines go through read_request_line,
 * responses come out of write_response. Reading is lenient about unknown keys, a null id and the
 * positional array form, but its failure messages are fixed down to the column. Writing is
 * compared byte for byte, because key order differs between the response itself and the JSON
 * values it carries. Error envelopes and error code names are checked alongside.
 */
#include "protocol/jsonrpc.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;

namespace {

TEST(JsonRpcRequest, ReadsLines) {
    // A missing id and an explicit null id both read as no id, so the two cannot be told apart
    // afterwards.
    for (const char* line :
         {R"({"jsonrpc":"2.0","method":"runtime/ready"})", R"({"jsonrpc":"2.0","id":null,"method":"runtime/ready"})"}) {
        auto r = read_request_line(line);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->id) << line;
        EXPECT_TRUE(r->params.is_null());
    }
    auto r = read_request_line(R"({"jsonrpc":"2.0","id":"a7","method":"session/get","params":{},"extra":[1,2]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->id, "a7");
    EXPECT_TRUE(r->params.is_object());

    // An id may be any JSON value. It comes back with its keys sorted, so {"b":[1],"a":2} is
    // answered as {"a":2,"b":[1]}.
    auto obj_id = read_request_line(R"({"jsonrpc":"2.0","id":{"b":[1],"a":2},"method":"x"})");
    ASSERT_TRUE(obj_id);
    JsonRpcResponse resp;
    resp.id = obj_id->id;
    resp.result = nlohmann::json::object();
    EXPECT_EQ(write_response(resp), R"({"jsonrpc":"2.0","id":{"a":2,"b":[1]},"result":{}})");

    // The array form is positional: jsonrpc, id, method, params. Only the trailing params may be
    // left off, and it then reads as null.
    auto arr = read_request_line(R"(["2.0", 3, "session/list"])");
    ASSERT_TRUE(arr) << arr.error().message;
    EXPECT_EQ(*arr->id, 3);
    EXPECT_EQ(arr->method, "session/list");
    EXPECT_TRUE(arr->params.is_null());
}

TEST(JsonRpcRequest, Failures) {
    // Columns count from 1 and mark where reading stopped. The duplicate id is reported at column
    // 28, the closing quote of the second key, while a missing field is reported at the closing
    // brace. With both fields absent, jsonrpc is named before method.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 28"},
        {R"({"id":1,"method":"x"})", "missing field `jsonrpc` at line 1 column 21"},
        {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
        {R"({"id":1})", "missing field `jsonrpc` at line 1 column 8"},
        {R"({"jsonrpc":"2.0","method":"x"}x)", "trailing characters at line 1 column 31"},
        {R"(["2.0"])", "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
    };
    for (const auto& [line, err] : cases) {
        auto r = read_request_line(line);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error().message, err) << line;
    }
}

TEST(JsonRpcResponse, ErrorWrittenInDeclarationOrderWithSortedData) {
    auto env = make_error_envelope(ErrorCode::InvalidRequest, "method not found: nope", false, "corr_1");
    JsonRpcResponse resp;
    resp.id = 4;
    resp.error = JsonRpcError{-32601, env.message, error_envelope_value(env)};
    EXPECT_EQ(
        write_response(resp),
        R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: nope","data":)"
        R"({"code":"invalid_request","correlation_id":"corr_1","details":null,"message":"method not found: nope","retryable":false}}})");
    // The same envelope has two key orders: declaration order as text of its own, sorted order as
    // the data value inside a response.
    EXPECT_EQ(
        error_envelope_text(env),
        R"({"code":"invalid_request","message":"method not found: nope","retryable":false,"correlation_id":"corr_1","details":null})");
    // An unset id and unset data are left out entirely rather than written as null.
    JsonRpcResponse parse_failure;
    parse_failure.error = JsonRpcError{-32700, "parse error: x", std::nullopt};
    EXPECT_EQ(write_response(parse_failure), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: x"}})");
}

TEST(ErrorCodes, UnknownNamesAreInternal) {
    EXPECT_EQ(error_code_from_name("grant_revoked"), ErrorCode::GrantRevoked);
    // Names match case-sensitively, and a name that does not match becomes InternalError instead
    // of a failure.
    EXPECT_EQ(error_code_from_name("Grant_Revoked"), ErrorCode::InternalError);
    EXPECT_EQ(json::enum_name(ErrorCode::DaemonNotReady), "daemon_not_ready");
}

}  // namespace
