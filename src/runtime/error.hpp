// The runtime's error value: every runtime operation returns its result or a RuntimeError,
// which the service layer turns into the protocol's error envelope.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::runtime::durable {
struct DurableError;
}

namespace tavrin::runtime {

/// One of 26 variants. Which members are meaningful depends on the kind:
///   - the one-text variants (UnknownClient ... PtyUnavailable, Durable, Io, Json, Other): `text`
///   - AuthorizationDenied: `code`, `reason`, `action`, `session_id`
///   - IdempotencyConflict: `scope`, `key`
///   - ClientIdentityMismatch: `authenticated_client_id`, `requested_client_id`
/// Io, Json and Other may carry the messages of their causes, outermost first.
struct RuntimeError {
    enum class Kind {
        UnknownClient,
        UnknownSession,
        UnknownExecution,
        UnknownLane,
        UnknownCheckpoint,
        CheckpointIntegrity,
        Policy,
        InvalidTransition,
        Process,
        LaneAccessDenied,
        AuthorizationDenied,
        SessionNotFoundOrNotVisible,
        UnknownGrant,
        IdempotencyConflict,
        ClientIdentityMismatch,
        UnsupportedProtocolVersion,
        PayloadTooLarge,
        InvalidRequest,
        GrantExpired,
        GrantRevoked,
        PtyUnavailable,
        NotReady,
        Durable,
        Io,
        Json,
        Other,
    };

    Kind kind = Kind::Other;
    std::string text;
    std::string code;
    std::string reason;
    std::string action;
    std::string session_id;
    std::string scope;
    std::string key;
    std::string authenticated_client_id;
    std::string requested_client_id;
    std::vector<std::string> causes;
    /// Set when the failed operation had already started a program (since stopped), so that
    /// asking again would start another one, when the program could not be started at all, or
    /// when a stored record is damaged or of a newer version: the failure is not offered as
    /// retryable.
    bool not_retryable = false;
    /// Set when a limit of what the daemon holds was met (its descriptors): the request may
    /// succeed once what holds them has ended.
    bool limit_reached = false;

    /// The fixed message text of the variant ("unknown client: cli_1", "runtime not ready", ...).
    std::string message() const;
    /// The mechanical rendering: NotReady, UnknownClient("cli_1"), IdempotencyConflict { scope: .., key: .. }.
    std::string diagnostic() const;
    /// The variant's name as written in diagnostics ("UnknownClient").
    std::string_view kind_name() const;

    bool operator==(const RuntimeError&) const = default;

    static RuntimeError unknown_client(std::string id) { return with_text(Kind::UnknownClient, std::move(id)); }
    static RuntimeError unknown_session(std::string id) { return with_text(Kind::UnknownSession, std::move(id)); }
    static RuntimeError unknown_execution(std::string id) { return with_text(Kind::UnknownExecution, std::move(id)); }
    static RuntimeError unknown_lane(std::string id) { return with_text(Kind::UnknownLane, std::move(id)); }
    static RuntimeError unknown_checkpoint(std::string id) { return with_text(Kind::UnknownCheckpoint, std::move(id)); }
    static RuntimeError checkpoint_integrity(std::string t) {
        return with_text(Kind::CheckpointIntegrity, std::move(t));
    }
    static RuntimeError policy(std::string t) { return with_text(Kind::Policy, std::move(t)); }
    static RuntimeError invalid_transition(std::string t) { return with_text(Kind::InvalidTransition, std::move(t)); }
    static RuntimeError process(std::string t) { return with_text(Kind::Process, std::move(t)); }
    static RuntimeError lane_access_denied() { return of(Kind::LaneAccessDenied); }
    static RuntimeError authorization_denied(std::string code, std::string reason, std::string action,
                                             std::string session_id);
    static RuntimeError session_not_found_or_not_visible() { return of(Kind::SessionNotFoundOrNotVisible); }
    static RuntimeError unknown_grant(std::string id) { return with_text(Kind::UnknownGrant, std::move(id)); }
    static RuntimeError idempotency_conflict(std::string scope, std::string key);
    static RuntimeError client_identity_mismatch(std::string authenticated, std::string requested);
    static RuntimeError unsupported_protocol_version(std::string v) {
        return with_text(Kind::UnsupportedProtocolVersion, std::move(v));
    }
    static RuntimeError payload_too_large() { return of(Kind::PayloadTooLarge); }
    static RuntimeError invalid_request(std::string t) { return with_text(Kind::InvalidRequest, std::move(t)); }
    static RuntimeError grant_expired() { return of(Kind::GrantExpired); }
    static RuntimeError grant_revoked() { return of(Kind::GrantRevoked); }
    static RuntimeError pty_unavailable(std::string t) { return with_text(Kind::PtyUnavailable, std::move(t)); }
    static RuntimeError not_ready() { return of(Kind::NotReady); }
    static RuntimeError durable(std::string t) { return with_text(Kind::Durable, std::move(t)); }
    static RuntimeError io(std::string t) { return with_text(Kind::Io, std::move(t)); }
    static RuntimeError json(std::string t) { return with_text(Kind::Json, std::move(t)); }
    static RuntimeError other(std::string t, std::vector<std::string> causes = {});

    /// Any store error becomes Durable carrying the store error's message; a damaged record or
    /// one of a newer version stays so, and is not retryable.
    static RuntimeError from_durable(const durable::DurableError& e);

private:
    static RuntimeError of(Kind k) {
        RuntimeError e;
        e.kind = k;
        return e;
    }
    static RuntimeError with_text(Kind k, std::string t) {
        RuntimeError e;
        e.kind = k;
        e.text = std::move(t);
        return e;
    }
};

template <class T>
using RuntimeResult = Expected<T, RuntimeError>;

/// "{message} at line {line} column {column}" when the reader gave a position (line not 0),
/// else the message alone.
std::string json_error_text(std::string_view message, std::size_t line, std::size_t column);

/// The diagnostic text of a store error: UnsupportedVersion { found: 2, supported: 1 },
/// Corrupt { path: "...", reason: "..." }, Io("...") or Json("...").
std::string durable_error_diagnostic(const durable::DurableError& e);

}  // namespace tavrin::runtime
