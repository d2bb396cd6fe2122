// Sessions from the outside: the creation request with its terminal settings, and the
// views the runtime returns (session, presence after a facts report, activity rows).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/environment.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/tokens.hpp"

namespace tavrin::protocol {

/// A boolean member that is written only when true (absent reads as false).
struct TrueOnlyFlag {
    bool value = false;
    TrueOnlyFlag() = default;
    TrueOnlyFlag(bool v) : value(v) {}  // NOLINT: used like a plain bool
    operator bool() const { return value; }
    bool empty() const { return !value; }
    bool operator==(const TrueOnlyFlag&) const = default;
};

/// Terminal settings of a session.
struct TerminalConfig {
    TerminalMode mode = TerminalMode::Auto;
    std::optional<std::filesystem::path> shell;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> term;
    std::string encoding = "utf-8";

    bool operator==(const TerminalConfig&) const = default;

    /// Auto mode, no shell, 120 columns by 40 rows, "xterm-256color", "utf-8": used when a
    /// request names no terminal at all (a given terminal without `term` gets none).
    static TerminalConfig default_settings();

    static constexpr std::string_view json_name = "TerminalConfig";
    template <class = void>
    static const auto& json_fields() {
        using T = TerminalConfig;
        static const auto f =
            json::fields(json::field("mode", &T::mode), json::field("shell", &T::shell), json::field("cols", &T::cols),
                         json::field("rows", &T::rows), json::field("term", &T::term),
                         json::field("encoding", &T::encoding).defaults(std::string("utf-8")));
        return f;
    }
};

/// Columns and rows, as the durable session record keeps them.
struct TerminalSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    bool operator==(const TerminalSize&) const = default;

    static constexpr std::string_view json_name = "TerminalSize";
    template <class = void>
    static const auto& json_fields() {
        static const auto f =
            json::fields(json::field("cols", &TerminalSize::cols), json::field("rows", &TerminalSize::rows));
        return f;
    }
};

/// The params of "session/create" and the body of POST /v1/sessions. Only the first three
/// members are required. The daemon writes it only as the hashed idempotency form.
struct CreateSessionRequestV1 {
    std::string client_id;
    std::string correlation_id;
    std::filesystem::path workspace;
    std::optional<std::string> lane_id;  // none: the runtime makes a new lane
    TerminalConfig terminal = TerminalConfig::default_settings();
    EnvironmentSpec environment;
    Persistence persistence = Persistence::Persistent;
    PolicyContext policy_context;
    Metadata metadata;
    std::optional<std::string> idempotency_key;

    bool operator==(const CreateSessionRequestV1&) const = default;

    static constexpr std::string_view json_name = "CreateSessionRequestV1";
    template <class = void>
    static const auto& json_fields() {
        using T = CreateSessionRequestV1;
        static const auto f = json::fields(
            json::field("client_id", &T::client_id), json::field("correlation_id", &T::correlation_id),
            json::field("workspace", &T::workspace), json::field("lane_id", &T::lane_id),
            json::field("terminal", &T::terminal).defaults(TerminalConfig::default_settings()),
            json::field("environment", &T::environment).defaults(EnvironmentSpec{}),
            json::field("persistence", &T::persistence).defaults(Persistence::Persistent),
            json::field("policy_context", &T::policy_context).defaults(PolicyContext{}),
            json::field("metadata", &T::metadata).defaults({}), json::field("idempotency_key", &T::idempotency_key));
        return f;
    }
};

/// Resource figures an agent observed for its session. `cpu_percent` is kept as a 32-bit
/// float and written widened (0.1 comes back as 0.10000000149011612); not finite: null.
struct ObservedResourceReport {
    std::optional<std::uint64_t> rss_bytes;
    std::optional<float> cpu_percent;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> child_process_count;
    std::optional<std::string> source;
    std::optional<std::string> project;

    bool operator==(const ObservedResourceReport&) const = default;

    static constexpr std::string_view json_name = "ObservedResourceReport";
    template <class = void>
    static const auto& json_fields() {
        using T = ObservedResourceReport;
        static const auto f = json::fields(
            json::field("rss_bytes", &T::rss_bytes), json::field("cpu_percent", &T::cpu_percent),
            json::field("elapsed_ms", &T::elapsed_ms), json::field("child_process_count", &T::child_process_count),
            json::field("source", &T::source), json::field("project", &T::project));
        return f;
    }
};

/// The session view of "session/create", "session/get" and "session/list".
struct SessionV1 {
    std::string session_id;
    std::string client_id;
    std::string lane_id;
    std::filesystem::path workspace;
    SessionState state = SessionState::Ready;
    platform::Timestamp created_at;
    std::uint64_t event_cursor = 0;
    std::optional<RecoveryStatus> recovery_status;
    std::optional<ResumeMode> resume_mode;
    SessionVisibility visibility = SessionVisibility::Private;
    std::optional<std::string> owner_instance_id;
    std::optional<std::string> model_id;
    TokenMeter token_meter;
    std::optional<std::uint64_t> token_total;  // see session_token_total
    std::optional<TokenSource> token_source;   // see session_token_source
    TrueOnlyFlag live;
    std::optional<std::string> display_name;
    std::optional<std::string> branch;
    std::optional<ObservedResourceReport> observed_resource_usage;
    std::optional<platform::Timestamp> last_seen_at;

    bool operator==(const SessionV1&) const = default;

    static constexpr std::string_view json_name = "SessionV1";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionV1;
        static const auto f = json::fields(
            json::field("session_id", &T::session_id), json::field("client_id", &T::client_id),
            json::field("lane_id", &T::lane_id), json::field("workspace", &T::workspace),
            json::field("state", &T::state), json::field("created_at", &T::created_at),
            json::field("event_cursor", &T::event_cursor), json::field("recovery_status", &T::recovery_status),
            json::field("resume_mode", &T::resume_mode),
            json::field("visibility", &T::visibility).defaults(SessionVisibility::Private),
            json::field("owner_instance_id", &T::owner_instance_id), json::field("model_id", &T::model_id),
            json::field("token_meter", &T::token_meter).defaults(TokenMeter{}),
            json::field("token_total", &T::token_total), json::field("token_source", &T::token_source),
            json::field("live", &T::live).defaults(TrueOnlyFlag{}).omit_when_empty(),
            json::field("display_name", &T::display_name), json::field("branch", &T::branch),
            json::field("observed_resource_usage", &T::observed_resource_usage),
            json::field("last_seen_at", &T::last_seen_at));
        return f;
    }
};

/// The answer of "session/report_facts"; only written.
struct SessionPresence {
    std::string session_id;
    std::optional<RecoveryStatus> recovery_status;
    TokenMeter token_meter;
    std::optional<std::string> display_name;
    std::optional<std::string> branch;
    bool connected = false;
    std::optional<platform::Timestamp> last_seen_at;

    bool operator==(const SessionPresence&) const = default;

    static constexpr std::string_view json_name = "SessionPresence";
    template <class = void>
    static const auto& json_fields() {
        using T = SessionPresence;
        static const auto f =
            json::fields(json::field("session_id", &T::session_id), json::field("recovery_status", &T::recovery_status),
                         json::field("token_meter", &T::token_meter), json::field("display_name", &T::display_name),
                         json::field("branch", &T::branch), json::field("connected", &T::connected),
                         json::field("last_seen_at", &T::last_seen_at));
        return f;
    }
};

/// One row of the "session/activity" answer; only written.
struct AgentActivityRow {
    std::string session_id;
    std::string client_id;
    std::optional<std::string> client_name;
    std::filesystem::path workspace;
    SessionState state = SessionState::Ready;
    bool live = false;
    std::optional<std::string> active_execution_id;
    bool has_pty = false;
    std::optional<std::string> model_id;
    TokenMeter token_meter;
    std::uint64_t token_total = 0;
    TokenSource token_source = TokenSource::None;
    std::optional<std::string> display_name;
    std::optional<std::string> branch;
    std::optional<ObservedResourceReport> observed_resource_usage;
    bool connected = false;
    std::optional<platform::Timestamp> last_seen_at;
    std::optional<RecoveryStatus> recovery_status;

    bool operator==(const AgentActivityRow&) const = default;

    static constexpr std::string_view json_name = "AgentActivityRow";
    template <class = void>
    static const auto& json_fields() {
        using T = AgentActivityRow;
        static const auto f = json::fields(
            json::field("session_id", &T::session_id), json::field("client_id", &T::client_id),
            json::field("client_name", &T::client_name), json::field("workspace", &T::workspace),
            json::field("state", &T::state), json::field("live", &T::live),
            json::field("active_execution_id", &T::active_execution_id), json::field("has_pty", &T::has_pty),
            json::field("model_id", &T::model_id), json::field("token_meter", &T::token_meter),
            json::field("token_total", &T::token_total), json::field("token_source", &T::token_source),
            json::field("display_name", &T::display_name), json::field("branch", &T::branch),
            json::field("observed_resource_usage", &T::observed_resource_usage),
            json::field("connected", &T::connected), json::field("last_seen_at", &T::last_seen_at),
            json::field("recovery_status", &T::recovery_status));
        return f;
    }
};

/// Token total of a session view: none for an empty meter; else the reported total when
/// anything was reported, else the estimated total.
std::optional<std::uint64_t> session_token_total(const TokenMeter& meter);
/// Token source of a session view: none for an empty meter; else the meter's source, or
/// for a meter labelled none, estimated / reported after whichever side has counts.
std::optional<TokenSource> session_token_source(const TokenMeter& meter);
/// The same figures for activity rows, where an empty meter shows 0 and none.
std::uint64_t activity_token_total(const TokenMeter& meter);
TokenSource activity_token_source(const TokenMeter& meter);

/// The string member `key` of creation metadata; members of other types count as absent.
std::optional<std::string> metadata_string(const Metadata& metadata, std::string_view key);

/// Puts rows in the order of the activity listing: closed and failed sessions dropped, then
/// live first, connected first, larger token total first, ties by session id.
void order_activity_rows(std::vector<AgentActivityRow>& rows);

}  // namespace tavrin::protocol

namespace tavrin::json {

template <>
struct Codec<protocol::TrueOnlyFlag> {
    static std::string expected() { return "a boolean"; }
    static protocol::TrueOnlyFlag read(Reader& r) { return protocol::TrueOnlyFlag(r.boolean("a boolean")); }
    static void write(Writer& w, const protocol::TrueOnlyFlag& v) { w.boolean(v.value); }
    static nlohmann::json to_value(const protocol::TrueOnlyFlag& v) { return nlohmann::json(v.value); }
};

}  // namespace tavrin::json

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TerminalConfig);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TerminalSize);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::CreateSessionRequestV1);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ObservedResourceReport);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::SessionV1);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::SessionPresence);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::AgentActivityRow);
