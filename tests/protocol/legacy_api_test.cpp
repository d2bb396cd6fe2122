/*
 * Pins the text of the older API's messages in both directions. Requests are built as structs and
 * serialized to one exact string, covering member order, sorted maps and number formatting.
 * Responses are read from keyed or positional JSON, and each refusal must give an exact message
 * with its column.
 */
#include "protocol/legacy_api.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace tavrin::protocol;

TEST(ApiRequestText, CreateSessionWritesEveryMemberInOrder) {
    ExecutionRequest request = ExecutionRequest::make(AdapterType::Pty, "/w", 9, true, "sh", {"-c", "x"});
    request.correlation_id = "c1";
    // Maps are written in byte order, whatever order they are filled in: "B" comes before "a", and
    // "a" before "b".
    request.environment = {{"b", "2"}, {"B", "1"}, {"a", "\n"}};
    request.metadata = {{"z", 1}, {"y", nlohmann::json::object({{"k", nullptr}})}};
    // The 32-bit value must print as 0.1, not as the widened 0.10000000149011612. The limit left
    // unset, process_count, is still written, as null.
    request.resource_limits.cpu_percent = 0.1f;
    request.resource_limits.memory_bytes = 1024;
    const ApiRequest api{std::string(kApiSchema), "id-1", api::CreateSession{request}};
    EXPECT_EQ(api.serialize(),
              R"({"schema":"tavrin.api.v1","request_id":"id-1","method":"create_session","params":)"
              R"({"schema":"tavrin.execution_request.v1","correlation_id":"c1","command":"sh","arguments":["-c","x"],)"
              R"("cwd":"/w","environment":{"B":"1","a":"\n","b":"2"},"mode":"pty","timeout_seconds":9,)"
              R"("metadata":{"y":{"k":null},"z":1},)"
              R"("resource_limits":{"memory_bytes":1024,"cpu_percent":0.1,"process_count":null,"enforced":false},)"
              R"("shell":true}})");

    // JSON has no NaN, so a non-finite limit is written as null and the text stays parseable.
    request.resource_limits.cpu_percent = std::nanf("");
    const std::string text = ApiRequest{std::string(kApiSchema), "id-1", api::CreateSession{request}}.serialize();
    EXPECT_NE(text.find(R"("cpu_percent":null)"), std::string::npos) << text;
}

TEST(ApiResponseReading, ResultAndErrorAreOptionalAndErrorsAreTyped) {
    const auto bare = ApiResponse::deserialize(R"( {"request_id":"r","extra":[1,{"x":2}],"schema":"s"} )");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_FALSE(bare->result);
    EXPECT_FALSE(bare->error);

    // The positional order is schema, request_id, result, error. A result and an error may both be
    // present, and the unknown member x inside the error is ignored.
    const auto both = ApiResponse::deserialize(
        R"(["s","r",{"a":1},{"code":"sequence_out_of_range","message":"past the end","x":0}])");
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(*both->result, nlohmann::json({{"a", 1}}));
    ASSERT_TRUE(both->error);
    // text() uses the variant name, SequenceOutOfRange, not the wire name sequence_out_of_range
    // that was read.
    EXPECT_EQ(both->error->text(), "SequenceOutOfRange: past the end");

    struct Case {
        const char* text;
        const char* message;
    };
    // A missing field is reported where its own object closes: column 57 is the brace of the
    // nested error, one before the end of the text. A repeated key is refused even when both
    // values are null.
    for (const Case& c : {
             Case{R"({"request_id":"r"})", "missing field `schema` at line 1 column 18"},
             Case{R"({"schema":"s","request_id":"r","error":{"code":"timeout"}})",
                  "missing field `message` at line 1 column 57"},
             Case{R"({"schema":"s","request_id":"r","error":null,"error":null})",
                  "duplicate field `error` at line 1 column 51"},
             Case{"7", "invalid type: integer `7`, expected struct ApiResponse at line 1 column 1"},
         }) {
        const auto read = ApiResponse::deserialize(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().message, c.message);
    }
}

}  // namespace
