/*
 * Checks how runtime errors are turned into what goes over the wire, in three steps. map_err makes
 * an envelope of code, message, retry flag, correlation id and details from a RuntimeError;
 * envelope_to_jsonrpc makes a JSON-RPC error from such an envelope; http_status_for picks an HTTP
 * status from the code string alone. The tests are tables of literal inputs and expected outputs
 * and share no state, so their order does not matter. The code strings link the steps, so renaming
 * one means changing it in the tables of the later steps as well.
 */
#include "server/errors.hpp"

#include <gtest/gtest.h>

#include "runtime/durable/error.hpp"

namespace tavrin::server {
namespace {

using runtime::RuntimeError;

// Takes the error by value and hands back the changed copy, so a case can set the flag inside its
// table row. The pty and process rows use it to show that the flag, not the kind of error, turns
// their retryable from true to false.
RuntimeError not_retryable(RuntimeError e) {
    e.not_retryable = true;
    return e;
}

// One row of the table: an error going in, and the code and retry flag that must come out.
struct MapCase {
    const char* name;
    RuntimeError error;
    // Several errors may share a code. An unknown session and a hidden one both give
    // session_not_found_or_not_visible, so the code does not tell a client whether the session
    // exists.
    const char* code;
    bool retryable;
};

TEST(MapErr, GivesEachRuntimeErrorItsWireCodeAndRetryFlag) {
    const MapCase cases[] = {
        {"unknown client", RuntimeError::unknown_client("cli_1"), "client_not_registered", false},
        {"unknown session", RuntimeError::unknown_session("sess_1"), "session_not_found_or_not_visible", false},
        {"hidden session", RuntimeError::session_not_found_or_not_visible(), "session_not_found_or_not_visible", false},
        {"unknown execution", RuntimeError::unknown_execution("exec_1"), "execution_not_found_or_not_visible", false},
        {"policy", RuntimeError::policy("workspace_outside_root"), "authorization_denied", false},
        {"lane", RuntimeError::lane_access_denied(), "authorization_denied", false},
        {"transition", RuntimeError::invalid_transition("closed -> running"), "invalid_state_transition", false},
        {"idempotency", RuntimeError::idempotency_conflict("grant_cli_1", "k"), "idempotency_conflict", false},
        {"not ready", RuntimeError::not_ready(), "daemon_not_ready", true},
        {"grant expired", RuntimeError::grant_expired(), "grant_expired", false},
        {"grant revoked", RuntimeError::grant_revoked(), "grant_revoked", false},
        {"protocol", RuntimeError::unsupported_protocol_version("2"), "unsupported_protocol_version", false},
        {"payload", RuntimeError::payload_too_large(), "payload_too_large", false},
        {"invalid request", RuntimeError::invalid_request("PTY dimensions must be between 1 and 1000"),
         "invalid_request", false},
        // What can never succeed is not worth asking again; what the machine failed at may be.
        {"unknown grant", RuntimeError::unknown_grant("grant_1"), "internal_error", false},
        {"unknown checkpoint", RuntimeError::unknown_checkpoint("ckpt_1"), "internal_error", false},
        {"unknown lane", RuntimeError::unknown_lane("lane_1"), "internal_error", false},
        {"integrity", RuntimeError::checkpoint_integrity("hash"), "internal_error", false},
        // A terminal session has a terminal again once a run starts; a pipe session never does.
        {"pty", RuntimeError::pty_unavailable("gone"), "internal_error", true},
        {"pty of a pipe session", not_retryable(RuntimeError::pty_unavailable("gone")), "internal_error", false},
        {"damaged record",
         RuntimeError::from_durable(runtime::durable::DurableError::corrupt("/d/x.json", "empty file")),
         "internal_error", false},
        {"newer record", RuntimeError::from_durable(runtime::durable::DurableError::unsupported_version(2)),
         "internal_error", false},
        {"program not started", not_retryable(RuntimeError::process("No such file or directory")), "internal_error",
         false},
        {"disk full", RuntimeError::from_durable(runtime::durable::DurableError::io("No space left on device")),
         "internal_error", true},
        {"durable", RuntimeError::durable("disk full"), "internal_error", true},
        {"io", RuntimeError::io("Input/output error"), "internal_error", true},
        {"process", RuntimeError::process("worker control channel: full"), "internal_error", true},
        {"other", RuntimeError::other("boom"), "internal_error", true},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The correlation id is no part of the error: it is passed in separately and must come out
        // unchanged, even for the errors that map to internal_error.
        const protocol::TavrinErrorEnvelope e = map_err(c.error, "corr_7");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.retryable, c.retryable);
        // The text is compared with the error's own message, so rewording a message needs no
        // change here, while a mapping that replaced or shortened it would fail.
        EXPECT_EQ(e.message, c.error.message());
        EXPECT_EQ(e.correlation_id, "corr_7");
    }
}

TEST(MapErr, CarriesCodeSpecificDetails) {
    // Whole objects are compared, so an extra key in the details fails just as a missing one does.
    EXPECT_EQ(map_err(RuntimeError::unknown_client("cli_1"), "c").details, (nlohmann::json{{"client_id", "cli_1"}}));
    EXPECT_EQ(map_err(RuntimeError::idempotency_conflict("grant_cli_1", "k1"), "c").details,
              (nlohmann::json{{"key", "k1"}, {"scope", "grant_cli_1"}}));
    // An error with nothing to add gives null details, not an empty object.
    EXPECT_TRUE(map_err(RuntimeError::not_ready(), "c").details.is_null());
}

// A lapsed grant is recognised either by the denial's code or by words in its reason. The pair
// authorization_denied and "grant expired at noon" becomes grant_expired through the reason,
// grant_expired with missing_permission does so through the code, and a denial with neither sign
// stays authorization_denied.
TEST(MapErr, AuthorizationDenialBecomesTheLapsedGrantCodeByCodeOrReason) {
    struct Case {
        const char* code;
        const char* reason;
        const char* wire;
    } cases[] = {
        {"grant_expired", "missing_permission", "grant_expired"},
        {"authorization_denied", "grant expired at noon", "grant_expired"},
        {"grant_revoked", "missing_permission", "grant_revoked"},
        {"authorization_denied", "grant was revoked", "grant_revoked"},
        {"authorization_denied", "missing_permission", "authorization_denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        auto e = map_err(RuntimeError::authorization_denied(c.code, c.reason, "writeinput", "sess_1"), "c");
        EXPECT_EQ(e.code, c.wire);
        EXPECT_FALSE(e.retryable);
        // The details keep the code and reason as they were given, even where the envelope's own
        // code changed. In the second row the envelope says grant_expired while details.code still
        // says authorization_denied.
        EXPECT_EQ(e.details,
                  (nlohmann::json{
                      {"action", "writeinput"}, {"code", c.code}, {"reason", c.reason}, {"session_id", "sess_1"}}));
    }
}

// Codes without a number of their own share -32000; no_such_code shows that an unknown string gets
// it too instead of failing.
TEST(EnvelopeToJsonRpc, NumbersFollowTheCodeAndDataIsTheSortedEnvelope) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"rate_limited", -32005},
        {"invalid_request", -32602},
        {"daemon_not_ready", -32003},
        {"payload_too_large", -32004},
        {"unsupported_protocol_version", -32001},
        {"client_not_registered", -32000},
        {"internal_error", -32000},
        {"no_such_code", -32000},
    };
    for (const auto& [code, number] : cases) {
        SCOPED_TRACE(code);
        // Filled by position: code, message, retryable, correlation id, details. Reordering the
        // struct's fields would break this line.
        protocol::TavrinErrorEnvelope e{code, "m", false, "corr_1", nullptr};
        const protocol::JsonRpcError error = envelope_to_jsonrpc(e);
        EXPECT_EQ(error.code, number);
        EXPECT_EQ(error.message, "m");
        // Stops the test here when there is no data, because the next check dereferences it.
        ASSERT_TRUE(error.data.has_value());
        // Compares the serialized text, which pins the key order and the presence of details as an
        // explicit null. nlohmann::json sorts object keys, hence code, correlation_id, details,
        // message, retryable.
        EXPECT_EQ(error.data->dump(),
                  std::string(R"({"code":")") + code +
                      R"(","correlation_id":"corr_1","details":null,"message":"m","retryable":false})");
    }
}

// The last row is a string that is no known code: it must fall back to 500, the same status as
// internal_error.
TEST(HttpStatusFor, MapsEveryCode) {
    const std::pair<const char*, int> cases[] = {
        {"invalid_request", 400},
        {"http_unauthorized", 401},
        {"client_not_registered", 401},
        {"grant_expired", 403},
        {"grant_revoked", 403},
        {"authorization_denied", 403},
        {"client_identity_mismatch", 403},
        {"session_not_found_or_not_visible", 404},
        {"execution_not_found_or_not_visible", 404},
        {"idempotency_conflict", 409},
        {"invalid_state_transition", 409},
        {"payload_too_large", 413},
        {"unsupported_protocol_version", 422},
        {"rate_limited", 429},
        {"slow_consumer", 429},
        {"daemon_not_ready", 503},
        {"internal_error", 500},
        {"something_else", 500},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(http_status_for(code), status) << code;
}

}  // namespace
}  // namespace tavrin::server
