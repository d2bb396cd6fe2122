// The coordination records: what each agent session knows, the commands sessions ran, the
// warnings raised between sessions, and the stored forms of handoff packets and context
// capsules. Each record declares its members once, in the order its files are written in;
// absent optional members and the lists marked so are left out of every form, never written
// as null. RPC results take the value form, whose members come out in byte order of the keys.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/workspace_facts.hpp"

namespace tavrin::coordination {

using platform::Timestamp;
using protocol::GitState;
using protocol::ProcessFact;
using protocol::SessionFact;

enum class WarningType { FileWriteCollision, RecentFileOverlap, DuplicateProcess, DuplicateTestRun, StaleFileState };
enum class WarningSeverity { High, Medium, Low };
enum class WarningStatus { Active, Acknowledged, Resolved, Expired };

constexpr std::array<json::EnumName<WarningType>, 5> json_enum_names(WarningType) {
    using E = WarningType;
    return {{{"file_write_collision", E::FileWriteCollision},
             {"recent_file_overlap", E::RecentFileOverlap},
             {"duplicate_process", E::DuplicateProcess},
             {"duplicate_test_run", E::DuplicateTestRun},
             {"stale_file_state", E::StaleFileState}}};
}
constexpr std::array<json::EnumName<WarningSeverity>, 3> json_enum_names(WarningSeverity) {
    using E = WarningSeverity;
    return {{{"high", E::High}, {"medium", E::Medium}, {"low", E::Low}}};
}
constexpr std::array<json::EnumName<WarningStatus>, 4> json_enum_names(WarningStatus) {
    using E = WarningStatus;
    return {
        {{"active", E::Active}, {"acknowledged", E::Acknowledged}, {"resolved", E::Resolved}, {"expired", E::Expired}}};
}

/// How far one agent session has been told about its workspace's numbered events.
struct AgentKnownState {
    std::string workspace_id;
    std::optional<std::string> harness;
    std::string session_id;
    std::uint64_t known_through_sequence = 0;
    std::optional<Timestamp> last_sync_at;
    std::optional<std::string> source_checkpoint_id;
    std::optional<std::string> binding_version;

    bool operator==(const AgentKnownState&) const = default;
    static constexpr std::string_view json_name = "AgentKnownState";
    template <class = void>
    static const auto& json_fields() {
        using T = AgentKnownState;
        static const auto f =
            json::fields(json::field("workspace_id", &T::workspace_id), json::field("harness", &T::harness),
                         json::field("session_id", &T::session_id),
                         json::field("known_through_sequence", &T::known_through_sequence),
                         json::field("last_sync_at", &T::last_sync_at),
                         json::field("source_checkpoint_id", &T::source_checkpoint_id),
                         json::field("binding_version", &T::binding_version));
        return f;
    }
};

/// One command a session ran, and how it ended when that is known.
struct CommandOutcome {
    std::string session_id;
    std::optional<std::string> harness;
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::string fingerprint;
    std::optional<std::uint32_t> pid;
    std::uint64_t started_sequence = 0;
    std::optional<std::uint64_t> exited_sequence;
    std::optional<std::int32_t> exit_code;
    std::string kind;

    bool operator==(const CommandOutcome&) const = default;
    static constexpr std::string_view json_name = "CommandOutcome";
    template <class = void>
    static const auto& json_fields() {
        using T = CommandOutcome;
        static const auto f = json::fields(
            json::field("session_id", &T::session_id), json::field("harness", &T::harness),
            json::field("program", &T::program), json::field("args", &T::args), json::field("cwd", &T::cwd),
            json::field("fingerprint", &T::fingerprint), json::field("pid", &T::pid),
            json::field("started_sequence", &T::started_sequence), json::field("exited_sequence", &T::exited_sequence),
            json::field("exit_code", &T::exit_code), json::field("kind", &T::kind));
        return f;
    }
};

/// A conflict detected between sessions of one workspace.
struct CoordinationWarning {
    std::string warning_id;
    std::string workspace_id;
    WarningType type = WarningType::FileWriteCollision;
    WarningSeverity severity = WarningSeverity::High;
    std::vector<std::string> sessions;
    std::vector<std::string> harnesses;
    std::vector<std::string> affected_paths;
    std::vector<std::uint32_t> process_ids;
    std::optional<std::string> command_fingerprint;
    std::vector<std::uint64_t> evidence_sequences;
    Timestamp created_at;
    std::optional<Timestamp> updated_at;
    WarningStatus status = WarningStatus::Active;
    std::optional<Timestamp> expires_at;
    std::optional<std::uint64_t> known_through_sequence;
    std::optional<std::uint64_t> modifying_sequence;
    std::optional<std::uint64_t> acting_sequence;

    bool operator==(const CoordinationWarning&) const = default;
    static constexpr std::string_view json_name = "CoordinationWarning";
    template <class = void>
    static const auto& json_fields() {
        using T = CoordinationWarning;
        static const auto f =
            json::fields(json::field("warning_id", &T::warning_id), json::field("workspace_id", &T::workspace_id),
                         json::field("type", &T::type), json::field("severity", &T::severity),
                         json::field("sessions", &T::sessions), json::field("harnesses", &T::harnesses),
                         json::field("affected_paths", &T::affected_paths).defaults({}).omit_when_empty(),
                         json::field("process_ids", &T::process_ids).defaults({}).omit_when_empty(),
                         json::field("command_fingerprint", &T::command_fingerprint),
                         json::field("evidence_sequences", &T::evidence_sequences),
                         json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at),
                         json::field("status", &T::status), json::field("expires_at", &T::expires_at),
                         json::field("known_through_sequence", &T::known_through_sequence),
                         json::field("modifying_sequence", &T::modifying_sequence),
                         json::field("acting_sequence", &T::acting_sequence));
        return f;
    }
};

/// The result of "coordination/status": the store's sequence and the active warnings.
struct CoordinationStatus {
    std::string workspace_id;
    std::uint64_t sequence = 0;
    std::vector<CoordinationWarning> warnings;

    static constexpr std::string_view json_name = "CoordinationStatus";
    template <class = void>
    static const auto& json_fields() {
        using T = CoordinationStatus;
        static const auto f =
            json::fields(json::field("workspace_id", &T::workspace_id), json::field("sequence", &T::sequence),
                         json::field("warnings", &T::warnings));
        return f;
    }
};

/// A frozen summary of a window of workspace events, handed from one session to another.
struct HandoffPacket {
    std::string handoff_id;
    std::string workspace_id;
    std::optional<std::string> source_harness;
    std::optional<std::string> source_session_id;
    std::optional<std::string> destination_harness;
    std::optional<std::string> destination_session_id;
    std::uint64_t from_sequence = 0;
    std::uint64_t through_sequence = 0;
    std::vector<std::string> changed_files;
    GitState git_state;
    std::vector<std::string> sessions_changed;
    std::vector<SessionFact> active_sessions;
    std::vector<ProcessFact> active_processes;
    std::vector<CommandOutcome> command_outcomes;
    std::vector<CommandOutcome> test_outcomes;
    std::vector<CommandOutcome> build_outcomes;
    std::vector<CommandOutcome> unresolved_failures;
    std::vector<CoordinationWarning> coordination_warnings;
    Timestamp created_at;

    bool operator==(const HandoffPacket&) const = default;
    static constexpr std::string_view json_name = "HandoffPacket";
    template <class = void>
    static const auto& json_fields() {
        using T = HandoffPacket;
        static const auto f = json::fields(
            json::field("handoff_id", &T::handoff_id), json::field("workspace_id", &T::workspace_id),
            json::field("source_harness", &T::source_harness), json::field("source_session_id", &T::source_session_id),
            json::field("destination_harness", &T::destination_harness),
            json::field("destination_session_id", &T::destination_session_id),
            json::field("from_sequence", &T::from_sequence), json::field("through_sequence", &T::through_sequence),
            json::field("changed_files", &T::changed_files), json::field("git_state", &T::git_state),
            json::field("sessions_changed", &T::sessions_changed), json::field("active_sessions", &T::active_sessions),
            json::field("active_processes", &T::active_processes),
            json::field("command_outcomes", &T::command_outcomes).defaults({}).omit_when_empty(),
            json::field("test_outcomes", &T::test_outcomes).defaults({}).omit_when_empty(),
            json::field("build_outcomes", &T::build_outcomes).defaults({}).omit_when_empty(),
            json::field("unresolved_failures", &T::unresolved_failures).defaults({}).omit_when_empty(),
            json::field("coordination_warnings", &T::coordination_warnings).defaults({}).omit_when_empty(),
            json::field("created_at", &T::created_at));
        return f;
    }
};

/// The limits a capsule was packed under and what it measured.
struct CapsuleBudget {
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_tokens;
    std::string tokenizer;
    std::uint64_t actual_bytes = 0;
    std::uint64_t actual_tokens = 0;
    bool token_count_exact = false;
    bool bytes_exceeded = false;
    bool tokens_exceeded = false;
    std::optional<std::string> limiting;
    bool minimum_envelope = false;

    bool operator==(const CapsuleBudget&) const = default;
    static constexpr std::string_view json_name = "CapsuleBudget";
    template <class = void>
    static const auto& json_fields() {
        using T = CapsuleBudget;
        static const auto f = json::fields(
            json::field("max_bytes", &T::max_bytes), json::field("max_tokens", &T::max_tokens),
            json::field("tokenizer", &T::tokenizer).defaults({}),
            json::field("actual_bytes", &T::actual_bytes).defaults(0),
            json::field("actual_tokens", &T::actual_tokens).defaults(0),
            json::field("token_count_exact", &T::token_count_exact).defaults(false),
            json::field("bytes_exceeded", &T::bytes_exceeded).defaults(false),
            json::field("tokens_exceeded", &T::tokens_exceeded).defaults(false), json::field("limiting", &T::limiting),
            json::field("minimum_envelope", &T::minimum_envelope).defaults(false));
        return f;
    }
};

/// How many candidate items of each kind a capsule left out.
struct OmittedCounts {
    std::uint64_t files = 0;
    std::uint64_t outcomes = 0;
    std::uint64_t warnings = 0;
    std::uint64_t processes = 0;
    std::uint64_t sessions = 0;

    bool operator==(const OmittedCounts&) const = default;
    static constexpr std::string_view json_name = "OmittedCounts";
    template <class = void>
    static const auto& json_fields() {
        using T = OmittedCounts;
        static const auto f = json::fields(
            json::field("files", &T::files).defaults(0), json::field("outcomes", &T::outcomes).defaults(0),
            json::field("warnings", &T::warnings).defaults(0), json::field("processes", &T::processes).defaults(0),
            json::field("sessions", &T::sessions).defaults(0));
        return f;
    }
};

/// The workspace facts prepared for one agent session.
struct ContextCapsule {
    std::string capsule_id;
    std::string workspace_id;
    std::optional<std::string> target_harness;
    std::string target_session_id;
    std::uint64_t from_sequence = 0;
    std::uint64_t through_sequence = 0;
    std::vector<std::string> relevant_files;
    std::vector<SessionFact> relevant_sessions;
    std::vector<ProcessFact> relevant_processes;
    GitState relevant_git_state;
    std::vector<CommandOutcome> relevant_command_outcomes;
    std::vector<CommandOutcome> relevant_test_outcomes;
    std::vector<CoordinationWarning> relevant_warnings;
    std::vector<std::string> handoff_refs;
    OmittedCounts omitted;
    std::uint64_t byte_size = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint64_t token_count = 0;
    std::string tokenizer;
    bool token_count_exact = false;
    bool minimum_envelope = false;
    CapsuleBudget budget;
    std::optional<std::string> reuse_key;
    bool acknowledged = false;
    Timestamp created_at;

    bool operator==(const ContextCapsule&) const = default;
    static constexpr std::string_view json_name = "ContextCapsule";
    template <class = void>
    static const auto& json_fields() {
        using T = ContextCapsule;
        static const auto f = json::fields(
            json::field("capsule_id", &T::capsule_id), json::field("workspace_id", &T::workspace_id),
            json::field("target_harness", &T::target_harness), json::field("target_session_id", &T::target_session_id),
            json::field("from_sequence", &T::from_sequence), json::field("through_sequence", &T::through_sequence),
            json::field("relevant_files", &T::relevant_files).defaults({}).omit_when_empty(),
            json::field("relevant_sessions", &T::relevant_sessions).defaults({}).omit_when_empty(),
            json::field("relevant_processes", &T::relevant_processes).defaults({}).omit_when_empty(),
            json::field("relevant_git_state", &T::relevant_git_state),
            json::field("relevant_command_outcomes", &T::relevant_command_outcomes).defaults({}).omit_when_empty(),
            json::field("relevant_test_outcomes", &T::relevant_test_outcomes).defaults({}).omit_when_empty(),
            json::field("relevant_warnings", &T::relevant_warnings).defaults({}).omit_when_empty(),
            json::field("handoff_refs", &T::handoff_refs).defaults({}).omit_when_empty(),
            json::field("omitted", &T::omitted), json::field("byte_size", &T::byte_size),
            json::field("estimated_tokens", &T::estimated_tokens).defaults(0),
            json::field("token_count", &T::token_count).defaults(0),
            json::field("tokenizer", &T::tokenizer).defaults({}),
            json::field("token_count_exact", &T::token_count_exact).defaults(false),
            json::field("minimum_envelope", &T::minimum_envelope).defaults(false),
            json::field("budget", &T::budget).defaults({}), json::field("reuse_key", &T::reuse_key),
            json::field("acknowledged", &T::acknowledged).defaults(false), json::field("created_at", &T::created_at));
        return f;
    }
};

/// The three forms of every record list, and its strict reader. Readers fail with the
/// record's message followed by " at line L column C"; they yield a whole list or nothing.
template <class T>
std::string write_pretty_list(const std::vector<T>& records);
template <class T>
std::string write_compact_list(const std::vector<T>& records);
template <class T>
Expected<std::vector<T>, std::string> read_list(std::string_view text);
/// The value form (members in byte order of their keys).
template <class T>
nlohmann::json to_value(const T& record);

/// The records a list's pretty text was last put together from, each with its own text.
template <class T>
struct PrettyListCache {
    std::deque<T> records;
    std::deque<std::string> texts;  // each record's pretty form, indented as a list element
    // ",\n  " and the text of each record in turn, and where each record's part ends: the list
    // text is put together from the parts of the records that changed only.
    std::string joined;
    std::deque<std::size_t> ends;
};

/// The text `write_pretty_list` gives for `records` (a vector, deque or the values of a map,
/// in order), formatting only the records that are not in `cache` as they were; the cache
/// then holds `records`. Lists that change by a record or two between writes (one added at
/// the end, one dropped at the front, one changed in place) cost a comparison per record
/// instead of formatting them all.
template <class T, class Records>
std::string write_pretty_list_cached(const Records& records, PrettyListCache<T>& cache);
/// The same for a list known to have lost its first `dropped` records since `cache` was made
/// from it and to hold its first `unchanged` records after that as they were: only the
/// records after those are compared with the cache.
template <class T, class Records>
std::string write_pretty_list_cached(const Records& records, PrettyListCache<T>& cache, std::size_t dropped,
                                     std::size_t unchanged);

}  // namespace tavrin::coordination
