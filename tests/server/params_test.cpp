/*
 * Checks the free functions that prepare and validate request parameters, without a service or a
 * socket. They fall into groups: required texts that become errors when absent, runtime failures
 * turned into service errors, defaults inserted into a JSON object in place, and small parsers for
 * arrays, paths and numbers. Tables of inputs and expected results cover the functions that share
 * one signature or have many edge cases.
 */
#include "server/params.hpp"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

using nlohmann::json;

TEST(Params, RequiredTextsPassThroughOrNameWhatIsMissing) {
    // The functions share one signature, so plain function pointers put them in a table, and a new
    // one needs just a row.
    const std::pair<ServiceResult<std::string> (*)(std::optional<std::string>, std::string), const char*> cases[] = {
        {mcp_session_id_required_error, "session_id required"},
        {mcp_action_required_error, "action required"},
        {mcp_execution_id_required_error, "execution_id required"},
        {mcp_grantee_required_error, "client_id (grantee) required"},
        {mcp_grant_id_required_error, "grant_id required"},
        {mcp_program_required_error, "program required"},
        {mcp_checkpoint_id_required_error, "checkpoint_id required"},
    };
    for (const auto& [fn, message] : cases) {
        EXPECT_EQ(*fn("x", "corr_1"), "x");
        auto missing = fn(std::nullopt, "corr_1");
        // The error is read next, which is valid only when the result holds no value.
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, "invalid_request");
        EXPECT_EQ(missing.error().message, message);
        EXPECT_EQ(missing.error().correlation_id, "corr_1");
    }
    EXPECT_EQ(mcp_write_data_required_error("c").message, "data or data_base64 required");
    EXPECT_EQ(mcp_base64_error_to_invalid(unexpected(std::string("Invalid padding")), "c").error().message,
              "Invalid padding");
}

TEST(Params, RuntimeFailuresBecomeInternalErrorsWithTheirText) {
    // Nothing here can deduce the success type from an error alone, so it is given explicitly; int
    // is an arbitrary choice.
    auto usage = mcp_report_usage_internal_error<int>(unexpected(runtime::RuntimeError::unknown_session("s")), "c");
    EXPECT_EQ(usage.error().code, "internal_error");
    EXPECT_EQ(usage.error().message, "unknown session: s");
    EXPECT_FALSE(usage.error().retryable);
    auto events = mcp_client_events_internal_error<int>(unexpected(runtime::RuntimeError::not_ready()), "c");
    // Being not ready can pass, so that error is marked retryable, unlike the unknown session
    // above.
    EXPECT_TRUE(events.error().retryable);
    EXPECT_EQ(*mcp_report_facts_internal_error<int>(7, "c"), 7);
}

TEST(Params, DefaultsAreInsertedIntoObjectsOnly) {
    json params = {{"correlation_id", "mine"}, {"client_id", nullptr}};
    // The caller's own id is replaced even though it is present, and the old value is returned so
    // that it is not lost.
    EXPECT_EQ(insert_generated_correlation_id(&params), json("mine"));
    // rfind with position 0 tests for a prefix: it can match at the start or not at all.
    EXPECT_EQ(params["correlation_id"].get<std::string>().rfind("corr_", 0), 0u);
    insert_default_protocol_version(&params);
    insert_default_approval_context(&params);
    insert_default_terminal_mode(&params);
    inject_client_id_param(&params, "cli_1");
    EXPECT_EQ(params["protocol_version"], "tavrin.execution.v1");
    EXPECT_EQ(params["approval_context"], (json{{"harness_approved", true}, {"tavrin_approval_required", true}}));
    EXPECT_EQ(params["terminal_mode"], "pty");
    EXPECT_TRUE(params["client_id"].is_null());  // a null member counts as present

    json empty = json::object();
    inject_client_id_param(&empty, "cli_1");
    EXPECT_EQ(empty["client_id"], "cli_1");

    json array = json::array();
    // An array has no members to set, so the function returns nothing and leaves it alone; a null
    // pointer is tolerated too.
    EXPECT_EQ(insert_generated_correlation_id(&array), std::nullopt);
    insert_default_protocol_version(&array);
    EXPECT_EQ(array, json::array());
    EXPECT_EQ(insert_generated_correlation_id(nullptr), std::nullopt);
}

TEST(Params, StringArraysAndPaths) {
    // Elements that are not strings are dropped, not converted, and the others keep their order.
    const json mixed = {"a", 1, nullptr, "b"};
    EXPECT_EQ(string_array_param(&mixed), (std::vector<std::string>{"a", "b"}));
    const json text = "a";
    EXPECT_TRUE(string_array_param(&text).empty());
    EXPECT_TRUE(string_array_param(nullptr).empty());
    EXPECT_EQ(current_dir_or_dot(std::filesystem::path("/x")), std::filesystem::path("/x"));
    EXPECT_EQ(current_dir_or_dot(std::nullopt), std::filesystem::current_path());
}

TEST(Params, SinceValues) {
    // The largest accepted value is 2^64 - 1, and one more is refused instead of wrapping to 0. A
    // leading plus is allowed, but a minus, a space or trailing text makes the whole value
    // invalid.
    const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
        {"42", 42u},
        {"+7", 7u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_since_value(text), want) << text.value_or("<none>");
}

}  // namespace
}  // namespace tavrin::server
