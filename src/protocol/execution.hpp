// Starting, inspecting, interrupting and terminating executions: the params of
// "execution/start", "execution/interrupt" and "execution/terminate" and their answers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/environment.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/process_identity.hpp"

namespace tavrin::protocol {

/// An output the client expects the execution to produce; read and validated only.
struct ExpectedOutput {
    std::string name;
    // Unset when the client names the output without saying where it will appear.
    std::optional<std::string> path_glob;

    bool operator==(const ExpectedOutput&) const = default;

    static constexpr std::string_view json_name = "ExpectedOutput";
    // A template, so the body is instantiated only where it is used; the table is built on the
    // first call and the same object is returned by later ones.
    template <class = void>
    static const auto& json_fields() {
        using T = ExpectedOutput;
        static const auto f = json::fields(json::field("name", &T::name), json::field("path_glob", &T::path_glob));
        return f;
    }
};

/// The params of "execution/start". Unknown keys are refused. Only the first five keys
/// named below as required must be given; in the array form every other member may be
/// cut off, so optional members count as defaulted.
struct ExecuteRequest {
    std::string protocol_version;
    std::string client_id;
    std::string correlation_id;
    // Both ids may be absent here, while the ExecutionHandle sent in answer has plain strings for
    // them.
    std::optional<std::string> session_id;
    std::optional<std::string> lane_id;
    std::filesystem::path workspace;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    EnvironmentSpec environment;
    // The key on the wire is "stdin", not the member's name, so renaming the member does not
    // change the protocol.
    StdinMode stdin_mode = StdinMode::Pipe;
    TerminalMode terminal_mode = TerminalMode::Pipe;  // plain pipes unless asked, not auto
    std::optional<std::uint64_t> timeout_ms;          // none: 30 s in the foreground, unlimited detached
    // Also decides which limit applies when timeout_ms is none.
    bool detach = false;
    CheckpointPolicy checkpoint_policy = CheckpointPolicy::OnComplete;
    ApprovalContext approval_context;
    PolicyContext policy_context;
    std::vector<ExpectedOutput> expected_outputs;
    Metadata metadata;
    // Kept apart from correlation_id: this one is optional, while a correlation id must be given.
    std::optional<std::string> idempotency_key;

    // Compares every member, correlation_id and idempotency_key included, so two requests for the
    // same program with different correlation ids are unequal.
    bool operator==(const ExecuteRequest&) const = default;

    static constexpr std::string_view json_name = "ExecuteRequest";
    // Most members have a default, so without this a misspelled key would pass unnoticed and its
    // default would apply. The interrupt and terminate params do not set the flag.
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = ExecuteRequest;
        // The order is part of the protocol, because the array form goes by position. The required
        // members stand at positions 0, 1, 2, 5 and 6, so an array must reach at least seven
        // elements, with session_id and lane_id filled in at 3 and 4; an array of eight ends with
        // args. New members belong at the end, with a default. The defaults repeat the member
        // initializers above and must change together with them, or a request built in code would
        // differ from a decoded one.
        static const auto f =
            json::fields(json::field("protocol_version", &T::protocol_version), json::field("client_id", &T::client_id),
                         json::field("correlation_id", &T::correlation_id),
                         json::field("session_id", &T::session_id).defaults(std::nullopt),
                         json::field("lane_id", &T::lane_id).defaults(std::nullopt),
                         json::field("workspace", &T::workspace), json::field("program", &T::program),
                         json::field("args", &T::args).defaults({}), json::field("cwd", &T::cwd).defaults(std::nullopt),
                         json::field("environment", &T::environment).defaults(EnvironmentSpec{}),
                         json::field("stdin", &T::stdin_mode).defaults(StdinMode::Pipe),
                         json::field("terminal_mode", &T::terminal_mode).defaults(TerminalMode::Pipe),
                         json::field("timeout_ms", &T::timeout_ms).defaults(std::nullopt),
                         json::field("detach", &T::detach).defaults(false),
                         json::field("checkpoint_policy", &T::checkpoint_policy).defaults(CheckpointPolicy::OnComplete),
                         json::field("approval_context", &T::approval_context).defaults(ApprovalContext{}),
                         json::field("policy_context", &T::policy_context).defaults(PolicyContext{}),
                         json::field("expected_outputs", &T::expected_outputs).defaults({}),
                         json::field("metadata", &T::metadata).defaults({}),
                         json::field("idempotency_key", &T::idempotency_key).defaults(std::nullopt));
        return f;
    }
};

/// The answer of "execution/start" and "execution/get". `process` is left out when none.
struct ExecutionHandle {
    std::string execution_id;
    std::string session_id;
    std::string lane_id;
    // The starting value for a handle built in code; the field table below declares no default for
    // it.
    ExecutionState state = ExecutionState::Accepted;
    std::optional<ProcessIdentity> process;
    // Unsigned and starting at 0, so there is no separate value for "no cursor".
    std::uint64_t event_cursor = 0;
    platform::Timestamp started_at;

    // Includes state, event_cursor and started_at, so two handles for one execution differ as soon
    // as its cursor has moved. Compare execution_id to ask whether they mean the same execution.
    bool operator==(const ExecutionHandle&) const = default;

    static constexpr std::string_view json_name = "ExecutionHandle";
    template <class = void>
    static const auto& json_fields() {
        using T = ExecutionHandle;
        // No field declares a default here, unlike in the request types: the answer is meant to be
        // complete, with only an optional member able to be none.
        static const auto f = json::fields(
            json::field("execution_id", &T::execution_id), json::field("session_id", &T::session_id),
            json::field("lane_id", &T::lane_id), json::field("state", &T::state), json::field("process", &T::process),
            json::field("event_cursor", &T::event_cursor), json::field("started_at", &T::started_at));
        return f;
    }

    /// The value stored as an idempotent result and returned to clients. Fails only on an
    /// executable path that is not UTF-8.
    Result<nlohmann::json> to_json_value() const;
    // The counterpart of to_json_value, for reading a stored result back. A value that does not
    // decode comes back as an error holding the decoder's message, not as an exception from this
    // function's own code.
    static Result<ExecutionHandle> from_json_value(const nlohmann::json& value);
};

/// The params of "execution/interrupt".
struct InterruptExecutionRequest {
    std::string client_id;
    std::string execution_id;
    // Must stay equal to the default in the table below, so that leaving the key out and leaving
    // the member alone mean the same.
    InterruptSignal signal = InterruptSignal::PlatformDefault;

    bool operator==(const InterruptExecutionRequest&) const = default;

    static constexpr std::string_view json_name = "InterruptExecutionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = InterruptExecutionRequest;
        // client_id and execution_id have no default; a request with just those two decodes with
        // PlatformDefault.
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("execution_id", &T::execution_id),
                         json::field("signal", &T::signal).defaults(InterruptSignal::PlatformDefault));
        return f;
    }
};

/// What an interrupt or terminate was aimed at.
namespace targeted {
// These are the texts sent to clients in the `targeted` member of both results, so changing one
// changes the protocol.
inline constexpr std::string_view kProcessGroup = "process_group";
inline constexpr std::string_view kRootProcess = "root_process";
inline constexpr std::string_view kNone = "none";
// Stands for a refusal, not a target: the process identity could not be verified, so nothing was
// signalled. kStalePidMessage is its explanation.
inline constexpr std::string_view kStalePidRejected = "stale_pid_rejected";
}  // namespace targeted

/// The message that goes with "stale_pid_rejected".
inline constexpr std::string_view kStalePidMessage = "process identity verification failed; refusing to signal";

/// The answer of "execution/interrupt".
struct InterruptResult {
    std::string execution_id;
    // Starts as false, so a result counts as undelivered until the code that sent the signal says
    // otherwise.
    bool delivered = false;
    // A plain string and not an enum, so the type does not check it; fill it from the constants in
    // the namespace of the same name.
    std::string targeted;
    // Has no declared default in the table, though the request's signal has one.
    InterruptSignal signal = InterruptSignal::PlatformDefault;
    std::optional<std::string> message;

    bool operator==(const InterruptResult&) const = default;

    static constexpr std::string_view json_name = "InterruptResult";
    template <class = void>
    static const auto& json_fields() {
        using T = InterruptResult;
        static const auto f =
            json::fields(json::field("execution_id", &T::execution_id), json::field("delivered", &T::delivered),
                         json::field("targeted", &T::targeted), json::field("signal", &T::signal),
                         json::field("message", &T::message));
        return f;
    }
};

/// The params of "execution/terminate".
struct TerminateExecutionRequest {
    std::string client_id;
    std::string execution_id;
    // In milliseconds, so 2000 is two seconds. The number is repeated in the table below, and both
    // must change together.
    std::uint64_t grace_period_ms = 2000;
    // When true, the request asks for the whole process group and not just the root process, the
    // same distinction that kProcessGroup and kRootProcess report.
    bool kill_process_group = true;

    bool operator==(const TerminateExecutionRequest&) const = default;

    static constexpr std::string_view json_name = "TerminateExecutionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = TerminateExecutionRequest;
        // A request giving only the two ids decodes to a grace period of 2000 ms with the group
        // included.
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("execution_id", &T::execution_id),
                         json::field("grace_period_ms", &T::grace_period_ms).defaults(2000),
                         json::field("kill_process_group", &T::kill_process_group).defaults(true));
        return f;
    }
};

/// The answer of "execution/terminate"; only written.
struct TerminateResult {
    std::string execution_id;
    // Starts as true, the opposite of InterruptResult::delivered, so an answer for an execution
    // that was not ended must set it to false explicitly.
    bool terminated = true;
    std::string targeted;
    // None means that no exit code is given, which differs from an exit code of 0; signed, so
    // negative codes fit.
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> message;

    bool operator==(const TerminateResult&) const = default;

    static constexpr std::string_view json_name = "TerminateResult";
    template <class = void>
    static const auto& json_fields() {
        using T = TerminateResult;
        // The order in which the fields are listed for the codec; exit_code and message are the
        // two that may be none.
        static const auto f =
            json::fields(json::field("execution_id", &T::execution_id), json::field("terminated", &T::terminated),
                         json::field("targeted", &T::targeted), json::field("exit_code", &T::exit_code),
                         json::field("message", &T::message));
        return f;
    }
};

}  // namespace tavrin::protocol

// One line for each type above that has a json_fields table, given outside the namespace with its
// full name. A new message type follows the same pattern.
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExpectedOutput);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExecuteRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExecutionHandle);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::InterruptExecutionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::InterruptResult);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TerminateExecutionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TerminateResult);
