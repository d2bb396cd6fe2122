// The exact bytes that idempotency compares, and their request hash: a repeated request
// with the same key gets the stored answer only when its form hashes the same.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::protocol {

struct CreateSessionRequestV1;
struct ExecuteRequest;
struct GrantSessionAccessRequest;
struct RevokeSessionAccessRequest;

inline constexpr std::string_view kIdempotencyConflict = "idempotency conflict: same key with different body";

// Scopes: a fixed prefix and the client id, so one key used by two clients never collides.
std::string session_create_scope(std::string_view client_id);
std::string execution_start_scope(std::string_view client_id);
std::string grant_scope(std::string_view client_id);
std::string revoke_scope(std::string_view client_id);

/// SipHash-1-3 (zero key) of the form's length as 8 little-endian bytes followed by the
/// form, as 16 lower-case hexadecimal digits.
std::string request_hash(std::string_view form);

/// The whole request in compact text, members in declaration order. Fails only on a path
/// that is not UTF-8, which no request read from JSON holds.
Result<std::string> session_create_form(const CreateSessionRequestV1& request);
/// Selected members of the request as a value (keys in byte order at every level): args,
/// client_id, cwd, detach, environment, program, session_id, terminal_mode, timeout_ms,
/// workspace. Correlation id, lane, metadata and the key itself are not part of it.
std::string execution_start_form(const ExecuteRequest& request);
/// The whole request in compact text; permissions come out de-duplicated, in their order.
std::string grant_form(const GrantSessionAccessRequest& request);
std::string revoke_form(const RevokeSessionAccessRequest& request);

Result<std::string> session_create_idempotency_hash(const CreateSessionRequestV1& request);
std::string execution_idempotency_hash(const ExecuteRequest& request);
std::string grant_idempotency_hash(const GrantSessionAccessRequest& request);
std::string revoke_idempotency_hash(const RevokeSessionAccessRequest& request);

/// Whether a stored record's request hash refuses `hash`: only a non-empty text that
/// differs does; a stored hash that is empty, missing (null) or not text passes.
bool idempotency_hash_conflicts(const nlohmann::json& stored_hash, std::string_view hash);

}  // namespace tavrin::protocol
