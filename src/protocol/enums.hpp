// The protocol's closed sets of values with their wire names in declaration order.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

enum class SessionState { Creating, Ready, Attached, Detached, Running, Closed, Failed };
// The argument only selects the overload for the enum; its value is not read. The array length is
// written by hand and has to grow with the list: one entry too many does not compile, while a
// length beyond the entries leaves value-initialised ones at the end.
constexpr std::array<json::EnumName<SessionState>, 7> json_enum_names(SessionState) {
    using E = SessionState;
    return {{{"creating", E::Creating},
             {"ready", E::Ready},
             {"attached", E::Attached},
             {"detached", E::Detached},
             {"running", E::Running},
             {"closed", E::Closed},
             {"failed", E::Failed}}};
}
/// closed and failed: live-activity listings leave such sessions out.
constexpr bool is_final(SessionState s) { return s == SessionState::Closed || s == SessionState::Failed; }

// Declaration order says nothing about finality: Completed (6) is final, but ApprovalPending (7)
// and Detached (8) after it are not. Use is_final instead of comparing numbers.
enum class ExecutionState {
    Accepted,
    SessionPreparing,
    Starting,
    Running,
    WaitingForInput,
    Exiting,
    Completed,
    ApprovalPending,
    Detached,
    Interrupted,
    Terminated,
    TimedOut,
    Failed,
    Canceled,
    Orphaned,
    ResumeRequired,
};
constexpr std::array<json::EnumName<ExecutionState>, 16> json_enum_names(ExecutionState) {
    using E = ExecutionState;
    return {{{"accepted", E::Accepted},
             {"session_preparing", E::SessionPreparing},
             {"starting", E::Starting},
             {"running", E::Running},
             {"waiting_for_input", E::WaitingForInput},
             {"exiting", E::Exiting},
             {"completed", E::Completed},
             {"approval_pending", E::ApprovalPending},
             {"detached", E::Detached},
             {"interrupted", E::Interrupted},
             {"terminated", E::Terminated},
             {"timed_out", E::TimedOut},
             {"failed", E::Failed},
             {"canceled", E::Canceled},
             {"orphaned", E::Orphaned},
             {"resume_required", E::ResumeRequired}}};
}
// Seven states end an execution, Orphaned among them; Detached and ResumeRequired do not.
constexpr bool is_final(ExecutionState s) {
    switch (s) {
        case ExecutionState::Completed:
        case ExecutionState::Interrupted:
        case ExecutionState::Terminated:
        case ExecutionState::TimedOut:
        case ExecutionState::Failed:
        case ExecutionState::Canceled:
        case ExecutionState::Orphaned:
            return true;
        // A newly added state counts as not final until it gets a case above, and with a default
        // here the usual missing-case warning stays silent.
        default:
            return false;
    }
}

/// "pipes" is read as pipe; pipe is always written as "pipe".
enum class TerminalMode { Pty, Pipe, Auto };
// Four names for three values, so an index here is not an enumerator's number: "auto" is at index
// 3 while Auto is 2.
constexpr std::array<json::EnumName<TerminalMode>, 4> json_enum_names(TerminalMode) {
    using E = TerminalMode;
    // "pipe" has to stay ahead of "pipes" for a value-to-name search that takes the first match.
    return {{{"pty", E::Pty}, {"pipe", E::Pipe}, {"pipes", E::Pipe}, {"auto", E::Auto}}};
}

// The zero value is Ephemeral, whereas a DurableSessionRecord defaults to Persistent, so a
// value-initialised Persistence is not the record's default.
enum class Persistence { Ephemeral, UntilClientDisconnect, Persistent };
constexpr std::array<json::EnumName<Persistence>, 3> json_enum_names(Persistence) {
    using E = Persistence;
    return {{{"ephemeral", E::Ephemeral},
             {"until_client_disconnect", E::UntilClientDisconnect},
             {"persistent", E::Persistent}}};
}

// Private comes first, so it is the zero value as well as what a session record gets when its file
// has no visibility.
enum class SessionVisibility { Private, Shared };
constexpr std::array<json::EnumName<SessionVisibility>, 2> json_enum_names(SessionVisibility) {
    return {{{"private", SessionVisibility::Private}, {"shared", SessionVisibility::Shared}}};
}

// A mode has two spellings, the wire name in json_enum_names and the one from capitalised_name; a
// new mode needs both.
enum class ResumeMode {
    NativeAttach,
    ProcessReattach,
    EventReplayOnly,
    ReconstructedSession,
    RestartRequired,
    NotResumable,
};
constexpr std::array<json::EnumName<ResumeMode>, 6> json_enum_names(ResumeMode) {
    using E = ResumeMode;
    return {{{"native_attach", E::NativeAttach},
             {"process_reattach", E::ProcessReattach},
             {"event_replay_only", E::EventReplayOnly},
             {"reconstructed_session", E::ReconstructedSession},
             {"restart_required", E::RestartRequired},
             {"not_resumable", E::NotResumable}}};
}
/// The mode as the type spells it ("NativeAttach"): in the texts of attach refusals and in a
/// checkpoint's canonical text.
constexpr std::string_view capitalised_name(ResumeMode mode) {
    using M = ResumeMode;
    // There is no default case, so a compiler that checks switches over enums can point out a mode
    // left without a name.
    switch (mode) {
        case M::NativeAttach:
            return "NativeAttach";
        case M::ProcessReattach:
            return "ProcessReattach";
        case M::EventReplayOnly:
            return "EventReplayOnly";
        case M::ReconstructedSession:
            return "ReconstructedSession";
        case M::RestartRequired:
            return "RestartRequired";
        case M::NotResumable:
            return "NotResumable";
    }
    // Reached only when mode holds a number outside the six enumerators, for example from a cast.
    return "";
}

// EventReplayOnly and RestartRequired also exist in ResumeMode under the same wire names but with
// other numbers (5 and 6 here, 2 and 4 there), so convert between the two types by name, not by
// cast.
enum class RecoveryStatus {
    NativeAttachAvailable,
    ProcessAlivePtyUnavailable,
    ProcessExited,
    ProcessIdentityReused,
    ProcessMissing,
    EventReplayOnly,
    RestartRequired,
    CorruptRecord,
    UnsupportedRecordVersion,
};
constexpr std::array<json::EnumName<RecoveryStatus>, 9> json_enum_names(RecoveryStatus) {
    using E = RecoveryStatus;
    return {{{"native_attach_available", E::NativeAttachAvailable},
             {"process_alive_pty_unavailable", E::ProcessAlivePtyUnavailable},
             {"process_exited", E::ProcessExited},
             {"process_identity_reused", E::ProcessIdentityReused},
             {"process_missing", E::ProcessMissing},
             {"event_replay_only", E::EventReplayOnly},
             {"restart_required", E::RestartRequired},
             {"corrupt_record", E::CorruptRecord},
             {"unsupported_record_version", E::UnsupportedRecordVersion}}};
}

enum class InterruptSignal { CtrlC, SigInt, SigTerm, PlatformDefault };
constexpr std::array<json::EnumName<InterruptSignal>, 4> json_enum_names(InterruptSignal) {
    using E = InterruptSignal;
    return {{{"ctrl_c", E::CtrlC},
             {"sig_int", E::SigInt},
             {"sig_term", E::SigTerm},
             {"platform_default", E::PlatformDefault}}};
}

enum class StdinMode { None, Inherit, Pipe };
constexpr std::array<json::EnumName<StdinMode>, 3> json_enum_names(StdinMode) {
    return {{{"none", StdinMode::None}, {"inherit", StdinMode::Inherit}, {"pipe", StdinMode::Pipe}}};
}

enum class CheckpointPolicy { None, OnComplete, Periodic };
constexpr std::array<json::EnumName<CheckpointPolicy>, 3> json_enum_names(CheckpointPolicy) {
    return {{{"none", CheckpointPolicy::None},
             {"on_complete", CheckpointPolicy::OnComplete},
             {"periodic", CheckpointPolicy::Periodic}}};
}

// None is the zero value, so EnvironmentSpec names SafeDefaults explicitly, both for its member
// and for a missing `inherit` key.
enum class EnvironmentInherit { None, SafeDefaults, Allowlist };
constexpr std::array<json::EnumName<EnvironmentInherit>, 3> json_enum_names(EnvironmentInherit) {
    return {{{"none", EnvironmentInherit::None},
             {"safe_defaults", EnvironmentInherit::SafeDefaults},
             {"allowlist", EnvironmentInherit::Allowlist}}};
}

/// The `kind` tag of a secret reference.
enum class SecretReferenceKind { EnvironmentVariable, OsKeyringEntry, ExternalProvider };
// These names repeat the json_variant_name of the matching secret structs, and the enumerators
// follow the order of SecretReference's alternatives. A new kind has to be added in both places,
// and in make and kind.
constexpr std::array<json::EnumName<SecretReferenceKind>, 3> json_enum_names(SecretReferenceKind) {
    using E = SecretReferenceKind;
    return {{{"environment_variable", E::EnvironmentVariable},
             {"os_keyring_entry", E::OsKeyringEntry},
             {"external_provider", E::ExternalProvider}}};
}

enum class TokenSource { None, Estimated, Reported, Mixed };
constexpr std::array<json::EnumName<TokenSource>, 4> json_enum_names(TokenSource) {
    using E = TokenSource;
    return {{{"none", E::None}, {"estimated", E::Estimated}, {"reported", E::Reported}, {"mixed", E::Mixed}}};
}

enum class TokenMethod { None, Utf8Div4, ModelAwareBytes, ProviderUsage, TokenizerV1 };
constexpr std::array<json::EnumName<TokenMethod>, 5> json_enum_names(TokenMethod) {
    using E = TokenMethod;
    return {{{"none", E::None},
             {"utf8_div4", E::Utf8Div4},
             {"model_aware_bytes", E::ModelAwareBytes},
             {"provider_usage", E::ProviderUsage},
             {"tokenizer_v1", E::TokenizerV1}}};
}

enum class TokenCoverage { None, ExecutionIoOnly, FullTranscript };
constexpr std::array<json::EnumName<TokenCoverage>, 3> json_enum_names(TokenCoverage) {
    using E = TokenCoverage;
    return {{{"none", E::None}, {"execution_io_only", E::ExecutionIoOnly}, {"full_transcript", E::FullTranscript}}};
}

/// What a connection has proved about its client. `registered` carries the client id and is
/// written {"registered":{"client_id":"..."}}; the others are bare names.
struct AuthenticationState {
    // The codec casts between this enum and positions in its name table, so reordering or
    // inserting a kind requires the same change there.
    enum class Kind { Anonymous, Registered, BearerRequired, BearerAuthenticated } kind = Kind::Anonymous;
    // Left empty by read for the other kinds, and dropped by write if one of them holds an id.
    std::string client_id;  // for Registered

    static AuthenticationState anonymous() { return {}; }
    static AuthenticationState registered(std::string id) { return {Kind::Registered, std::move(id)}; }
    // Compares client_id whatever the kind, so an anonymous state that still holds an id differs
    // from anonymous(), though both are written as the same JSON.
    friend bool operator==(const AuthenticationState&, const AuthenticationState&) = default;
};

}  // namespace tavrin::protocol

namespace tavrin::json {

// Written by hand because the JSON is a string for some kinds and an object for another, which a
// json_fields table of one object's members does not express. The specialisation has to be
// declared before the codec for this type is first used.
template <>
struct Codec<protocol::AuthenticationState> {
    static std::string expected() { return "enum AuthenticationState"; }
    static protocol::AuthenticationState read(Reader& r);
    static void write(Writer& w, const protocol::AuthenticationState& v);
    static nlohmann::json to_value(const protocol::AuthenticationState& v);
};

}  // namespace tavrin::json
