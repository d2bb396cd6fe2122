// The persisted forms of a session and an execution: one pretty JSON file each, rewritten
// whole and read back at start-up. No member is written as null; a none member is left out.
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
#include "protocol/json/codec.hpp"
#include "protocol/process_identity.hpp"
#include "protocol/session.hpp"
#include "protocol/tokens.hpp"

namespace tavrin::protocol {

/// The newest form this program reads and writes; 0 is read as well.
inline constexpr std::uint32_t kDurableSchemaVersion = 1;

/// Refuses a version above kDurableSchemaVersion with
/// "unsupported durable schema version {} (max supported 1)".
Result<void> check_durable_schema_version(std::uint32_t version);

/// The session's meter as its record keeps it: left out of the file while empty, so the
/// model id and time of an otherwise empty meter are not kept.
struct DurableTokenMeter : TokenMeter {
    DurableTokenMeter() = default;
    DurableTokenMeter(TokenMeter meter) : TokenMeter(std::move(meter)) {}  // NOLINT: a meter stands in
    bool empty() const { return is_empty(); }
};

/// A persistent session, as sessions/<stem>.json holds it.
struct DurableSessionRecord {
    std::uint32_t schema_version = kDurableSchemaVersion;
    std::string session_id;
    std::string client_id;
    std::string lane_id;
    std::filesystem::path workspace;
    TerminalMode terminal_mode = TerminalMode::Auto;
    TerminalSize terminal_size;
    Persistence persistence = Persistence::Persistent;
    SessionState session_state = SessionState::Ready;
    std::optional<ProcessIdentity> process_identity;
    std::optional<std::string> active_execution_id;
    std::uint64_t last_event_cursor = 0;
    std::optional<std::string> checkpoint_id;
    std::optional<RecoveryStatus> recovery_status;
    std::optional<ResumeMode> resume_mode;
    platform::Timestamp created_at;
    platform::Timestamp updated_at;
    SessionVisibility visibility = SessionVisibility::Private;
    std::optional<std::string> owner_instance_id;
    std::uint64_t grant_revision = 0;
    std::optional<std::string> model_id;
    DurableTokenMeter token_meter;
    std::optional<std::string> display_name;
    std::optional<std::string> branch;
    std::optional<platform::Timestamp> last_seen_at;
    std::optional<std::string> worker_generation;

    bool operator==(const DurableSessionRecord&) const = default;

    static constexpr std::string_view json_name = "DurableSessionRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = DurableSessionRecord;
        static const auto f = json::fields(
            json::field("schema_version", &T::schema_version), json::field("session_id", &T::session_id),
            json::field("client_id", &T::client_id), json::field("lane_id", &T::lane_id),
            json::field("workspace", &T::workspace), json::field("terminal_mode", &T::terminal_mode),
            json::field("terminal_size", &T::terminal_size), json::field("persistence", &T::persistence),
            json::field("session_state", &T::session_state), json::field("process_identity", &T::process_identity),
            json::field("active_execution_id", &T::active_execution_id),
            json::field("last_event_cursor", &T::last_event_cursor), json::field("checkpoint_id", &T::checkpoint_id),
            json::field("recovery_status", &T::recovery_status), json::field("resume_mode", &T::resume_mode),
            json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at),
            json::field("visibility", &T::visibility).defaults(SessionVisibility::Private),
            json::field("owner_instance_id", &T::owner_instance_id),
            json::field("grant_revision", &T::grant_revision).defaults(0), json::field("model_id", &T::model_id),
            json::field("token_meter", &T::token_meter).defaults(DurableTokenMeter{}).omit_when_empty(),
            json::field("display_name", &T::display_name), json::field("branch", &T::branch),
            json::field("last_seen_at", &T::last_seen_at), json::field("worker_generation", &T::worker_generation));
        return f;
    }
};

/// An execution, as executions/<stem>.json holds it. Written when its process has started (a
/// terminal execution's also before its worker is spawned, as `starting`) and rewritten whole
/// when it ends, so that state and exit status are current; `finished_at` is set by a write
/// that found the execution in a final state.
struct DurableExecutionRecord {
    std::uint32_t schema_version = kDurableSchemaVersion;
    std::string execution_id;
    std::string session_id;
    ExecutionState state = ExecutionState::Accepted;
    std::optional<ProcessIdentity> process_identity;
    std::string program;
    std::vector<std::string> args;
    std::optional<platform::Timestamp> started_at;
    std::optional<platform::Timestamp> finished_at;
    std::optional<ExitStatusRecord> exit_status;
    std::uint64_t last_event_cursor = 0;
    /// The client that started the execution (a session's grantee as well as its owner); files
    /// written before it was kept lack it.
    std::optional<std::string> client_id;
    /// A terminal execution's session worker, written before the worker is spawned; files
    /// written before it was kept lack it.
    std::optional<std::string> worker_generation;
    /// True once an interrupt asked a terminal run's worker to end its program, while the run
    /// has not ended yet; left out otherwise.
    std::optional<bool> interrupt_requested;

    bool operator==(const DurableExecutionRecord&) const = default;

    static constexpr std::string_view json_name = "DurableExecutionRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = DurableExecutionRecord;
        static const auto f = json::fields(
            json::field("schema_version", &T::schema_version), json::field("execution_id", &T::execution_id),
            json::field("session_id", &T::session_id), json::field("state", &T::state),
            json::field("process_identity", &T::process_identity), json::field("program", &T::program),
            json::field("args", &T::args).defaults({}), json::field("started_at", &T::started_at),
            json::field("finished_at", &T::finished_at), json::field("exit_status", &T::exit_status),
            json::field("last_event_cursor", &T::last_event_cursor),
            // Last, and defaulted, so that the older eleven-member array form still reads.
            json::field("client_id", &T::client_id).defaults(std::nullopt),
            json::field("worker_generation", &T::worker_generation).defaults(std::nullopt),
            json::field("interrupt_requested", &T::interrupt_requested).defaults(std::nullopt));
        return f;
    }
};

/// The reason an execution record of a too new version is set aside with: "unsupported schema {}".
std::string unsupported_execution_schema_reason(std::uint32_t version);

}  // namespace tavrin::protocol

namespace tavrin::json {

template <>
struct Codec<protocol::DurableTokenMeter> {
    static std::string expected() { return Codec<protocol::TokenMeter>::expected(); }
    static protocol::DurableTokenMeter read(Reader& r) { return Codec<protocol::TokenMeter>::read(r); }
    static void write(Writer& w, const protocol::DurableTokenMeter& v) { Codec<protocol::TokenMeter>::write(w, v); }
    static nlohmann::json to_value(const protocol::DurableTokenMeter& v) {
        return Codec<protocol::TokenMeter>::to_value(v);
    }
};

}  // namespace tavrin::json

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::DurableSessionRecord);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::DurableExecutionRecord);
