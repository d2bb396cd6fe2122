/*
 * Reduces requests to text forms and hashes them, so that a repeated key can be checked against
 * the request first stored under it. The form functions fix which members count, the hash
 * functions feed those forms to one shared hash, and the final check compares the result with a
 * stored one. Scope strings separate keys by operation and client. Changing a form or the hash
 * makes records already stored look like conflicts.
 */
#include "protocol/idempotency.hpp"

#include "platform/digest.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/session.hpp"

namespace tavrin::protocol {

// No prefix begins another, so two operations never share a scope, whatever the client id.
std::string session_create_scope(std::string_view client_id) { return "session_create_" + std::string(client_id); }
std::string execution_start_scope(std::string_view client_id) { return "execution_start_" + std::string(client_id); }
std::string grant_scope(std::string_view client_id) { return "grant_" + std::string(client_id); }
std::string revoke_scope(std::string_view client_id) { return "revoke_" + std::string(client_id); }

std::string request_hash(std::string_view form) { return platform::hex16(platform::siphash13_hashed_form(form)); }

Result<std::string> session_create_form(const CreateSessionRequestV1& request) { return json::try_to_compact(request); }

std::string execution_start_form(const ExecuteRequest& request) {
    // Built from the path's bytes as they are: the form is only hashed, so even a path
    // that is not UTF-8 gives a stable text.
    nlohmann::json form = nlohmann::json::object();
    form["args"] = request.args;
    form["client_id"] = request.client_id;
    // An absent value becomes null instead of being left out: no cwd gives null and an empty path
    // gives "", so the two forms differ.
    form["cwd"] = request.cwd ? nlohmann::json(request.cwd->native()) : nlohmann::json(nullptr);
    form["detach"] = request.detach;
    form["environment"] = json::to_value(request.environment);
    form["program"] = request.program;
    form["session_id"] = request.session_id ? nlohmann::json(*request.session_id) : nlohmann::json(nullptr);
    form["terminal_mode"] = std::string(json::enum_name(request.terminal_mode));
    form["timeout_ms"] = request.timeout_ms ? nlohmann::json(*request.timeout_ms) : nlohmann::json(nullptr);
    form["workspace"] = request.workspace.native();
    return json::to_compact(form);
}

// Nothing catches a WriteFailure here, so the request must stay free of paths that could fail to
// write.
std::string grant_form(const GrantSessionAccessRequest& request) { return json::to_compact(request); }

std::string revoke_form(const RevokeSessionAccessRequest& request) { return json::to_compact(request); }

Result<std::string> session_create_idempotency_hash(const CreateSessionRequestV1& request) {
    auto form = session_create_form(request);
    if (!form) return unexpected(form.error());
    return request_hash(*form);
}

std::string execution_idempotency_hash(const ExecuteRequest& request) {
    return request_hash(execution_start_form(request));
}

std::string grant_idempotency_hash(const GrantSessionAccessRequest& request) {
    return request_hash(grant_form(request));
}

std::string revoke_idempotency_hash(const RevokeSessionAccessRequest& request) {
    return request_hash(revoke_form(request));
}

bool idempotency_hash_conflicts(const nlohmann::json& stored_hash, std::string_view hash) {
    // The type test comes first because get_ref throws on a value that is not a string.
    if (!stored_hash.is_string()) return false;
    const auto& stored = stored_hash.get_ref<const std::string&>();
    return !stored.empty() && stored != hash;
}

}  // namespace tavrin::protocol
