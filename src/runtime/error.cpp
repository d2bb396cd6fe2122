/*
 * Builds runtime error values and renders them as text in two forms: message() gives a sentence,
 * diagnostic() the variant's name with its fields. A factory sets the kind and the fields that
 * kind uses; both renderings then switch on the kind, so a field that belongs to another kind is
 * not printed. Store errors can take two paths: from_durable flattens one into a Durable error
 * holding its message, while durable_error_diagnostic prints the fields of the store error itself.
 */
#include "runtime/error.hpp"

#include <array>

#include "platform/utf8.hpp"
#include "protocol/diagnostic.hpp"
#include "runtime/durable/error.hpp"

namespace tavrin::runtime {

namespace {

// Indexed by the numeric value of Kind, so the order must be that of the enum: Policy is 6 and
// finds the seventh name. A kind inserted in the enum alone would shift the names after it, and a
// name missing at the end would still compile, as an empty view.
constexpr std::array<std::string_view, 26> kKindNames = {
    "UnknownClient",
    "UnknownSession",
    "UnknownExecution",
    "UnknownLane",
    "UnknownCheckpoint",
    "CheckpointIntegrity",
    "Policy",
    "InvalidTransition",
    "Process",
    "LaneAccessDenied",
    "AuthorizationDenied",
    "SessionNotFoundOrNotVisible",
    "UnknownGrant",
    "IdempotencyConflict",
    "ClientIdentityMismatch",
    "UnsupportedProtocolVersion",
    "PayloadTooLarge",
    "InvalidRequest",
    "GrantExpired",
    "GrantRevoked",
    "PtyUnavailable",
    "NotReady",
    "Durable",
    "Io",
    "Json",
    "Other",
};

}  // namespace

// `text` stays empty for this kind; `code` appears in diagnostic() but not in message().
RuntimeError RuntimeError::authorization_denied(std::string code, std::string reason, std::string action,
                                                std::string session_id) {
    RuntimeError e = of(Kind::AuthorizationDenied);
    e.code = std::move(code);
    e.reason = std::move(reason);
    e.action = std::move(action);
    e.session_id = std::move(session_id);
    return e;
}

// The scope and key show in diagnostic(); message() is the same sentence whatever they hold.
RuntimeError RuntimeError::idempotency_conflict(std::string scope, std::string key) {
    RuntimeError e = of(Kind::IdempotencyConflict);
    e.scope = std::move(scope);
    e.key = std::move(key);
    return e;
}

RuntimeError RuntimeError::client_identity_mismatch(std::string authenticated, std::string requested) {
    RuntimeError e = of(Kind::ClientIdentityMismatch);
    e.authenticated_client_id = std::move(authenticated);
    e.requested_client_id = std::move(requested);
    return e;
}

// The causes travel with the value and count in ==, but neither message() nor diagnostic() prints
// them.
RuntimeError RuntimeError::other(std::string t, std::vector<std::string> causes) {
    RuntimeError e = with_text(Kind::Other, std::move(t));
    e.causes = std::move(causes);
    return e;
}

RuntimeError RuntimeError::from_durable(const durable::DurableError& e) {
    // Inside the class, durable(...) calls the static factory, while durable:: still finds the
    // namespace, because lookup before :: ignores functions.
    RuntimeError r = durable(e.message());
    // The store error's own kind is not kept, so besides the message this flag is what remains of
    // it. Io and Json leave it false.
    r.not_retryable =
        e.kind == durable::DurableError::Kind::Corrupt || e.kind == durable::DurableError::Kind::UnsupportedVersion;
    return r;
}

// The index is not checked, so `kind` must hold a declared enumerator. The view points at a string
// literal and stays valid after the error is gone.
std::string_view RuntimeError::kind_name() const { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string RuntimeError::message() const {
    switch (kind) {
        case Kind::UnknownClient:
            return "unknown client: " + text;
        case Kind::UnknownSession:
            return "unknown session: " + text;
        case Kind::UnknownExecution:
            return "unknown execution: " + text;
        case Kind::UnknownLane:
            return "unknown lane: " + text;
        case Kind::UnknownCheckpoint:
            return "unknown checkpoint: " + text;
        case Kind::CheckpointIntegrity:
            return "checkpoint integrity failed: " + text;
        case Kind::Policy:
            return "policy denied: " + text;
        case Kind::InvalidTransition:
            return "invalid state transition: " + text;
        case Kind::Process:
            return "process error: " + text;
        case Kind::LaneAccessDenied:
            return "lane access denied";
        case Kind::AuthorizationDenied:
            // With reason "expired", action "read" and session "s1" this gives "authorization
            // denied: expired action=read session=s1".
            return "authorization denied: " + reason + " action=" + action + " session=" + session_id;
        case Kind::SessionNotFoundOrNotVisible:
            return "session_not_found_or_not_visible";
        case Kind::UnknownGrant:
            return "unknown grant: " + text;
        case Kind::IdempotencyConflict:
            return "idempotency conflict: same key with different body";
        case Kind::ClientIdentityMismatch:
            return "client identity mismatch";
        case Kind::UnsupportedProtocolVersion:
            return "unsupported protocol version: " + text;
        case Kind::PayloadTooLarge:
            return "payload too large";
        case Kind::InvalidRequest:
            return "invalid request: " + text;
        case Kind::GrantExpired:
            return "grant expired";
        case Kind::GrantRevoked:
            return "grant revoked";
        case Kind::PtyUnavailable:
            return "PTY unavailable for attach: " + text;
        case Kind::NotReady:
            return "runtime not ready";
        case Kind::Durable:
            return "durable store: " + text;
        // These three add no prefix, so the text must make sense by itself.
        case Kind::Io:
        case Kind::Json:
        case Kind::Other:
            return text;
    }
    // Reached only when `kind` holds no declared enumerator. The switch has no default, which lets
    // a compiler warn when a new kind has no case.
    return text;
}

std::string RuntimeError::diagnostic() const {
    using protocol::diag_record;
    using protocol::diag_str;
    using protocol::diag_tuple;
    const std::string_view name = kind_name();
    switch (kind) {
        // Kinds without data print as the bare name, with no parentheses or braces.
        case Kind::LaneAccessDenied:
        case Kind::SessionNotFoundOrNotVisible:
        case Kind::PayloadTooLarge:
        case Kind::GrantExpired:
        case Kind::GrantRevoked:
        case Kind::NotReady:
            return std::string(name);
        case Kind::AuthorizationDenied:
            // The fields are passed in the order they are to be printed, which is not the
            // factory's parameter order: `code` comes last.
            return diag_record(name, {{"reason", diag_str(reason)},
                                      {"action", diag_str(action)},
                                      {"session_id", diag_str(session_id)},
                                      {"code", diag_str(code)}});
        case Kind::IdempotencyConflict:
            return diag_record(name, {{"scope", diag_str(scope)}, {"key", diag_str(key)}});
        case Kind::ClientIdentityMismatch:
            return diag_record(name, {{"authenticated_client_id", diag_str(authenticated_client_id)},
                                      {"requested_client_id", diag_str(requested_client_id)}});
        // The one-text kinds end here. A new kind with fields of its own needs its own case above,
        // or it prints its name with `text` and loses those fields.
        default:
            return diag_tuple(name, diag_str(text));
    }
}

std::string json_error_text(std::string_view message, std::size_t line, std::size_t column) {
    if (line == 0) return std::string(message);
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string durable_error_diagnostic(const durable::DurableError& e) {
    using protocol::diag_int;
    using protocol::diag_record;
    using protocol::diag_str;
    using Kind = durable::DurableError::Kind;
    switch (e.kind) {
        case Kind::UnsupportedVersion:
            return diag_record("UnsupportedVersion",
                               {{"found", diag_int(e.found)}, {"supported", diag_int(e.supported)}});
        case Kind::Corrupt:
            // A native path need not be valid UTF-8, so it is converted before it is quoted, and
            // the printed path may differ from the real one.
            return diag_record("Corrupt", {{"path", diag_str(platform::from_utf8_lossy(e.path.native()))},
                                           {"reason", diag_str(e.text)}});
        case Kind::Io:
            return protocol::diag_tuple("Io", diag_str(e.text));
        case Kind::Json:
            return protocol::diag_tuple("Json", diag_str(e.text));
    }
    // For a kind value outside the four cases, the plain message stands in.
    return e.message();
}

}  // namespace tavrin::runtime
