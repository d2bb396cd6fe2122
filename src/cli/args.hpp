// The decoded command line of `tavrin`: one plain value per command, filled only from the
// command line and its defaults. Handlers receive these values; they carry no behaviour.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

using Path = std::filesystem::path;

/// `--mode` of `create` and `run`.
enum class ModeArg : std::uint8_t { Subprocess, Pty };
/// `--role` of `session grant`.
enum class RoleArg : std::uint8_t { Reader, Controller };

/// The words of each enumeration, in declared order (the order help and errors list them).
inline constexpr std::string_view kModeArgWords[] = {"subprocess", "pty"};
inline constexpr std::string_view kRoleArgWords[] = {"reader", "controller"};

std::string_view word(ModeArg value);
std::string_view word(RoleArg value);
/// Exact, case-sensitive match against the words above.
std::optional<ModeArg> parse_mode_arg(std::string_view text);
std::optional<RoleArg> parse_role_arg(std::string_view text);

struct ModelCommand {
    struct Status { bool operator==(const Status&) const = default; };
    struct Verify { bool operator==(const Verify&) const = default; };
    struct Repair { bool operator==(const Repair&) const = default; };
    struct Info { bool operator==(const Info&) const = default; };
    std::variant<Status, Verify, Repair, Info> value;
    bool operator==(const ModelCommand&) const = default;
};

struct HarnessCommand {
    struct List { bool operator==(const List&) const = default; };
    struct Discover { bool operator==(const Discover&) const = default; };
    struct Status { std::string id; bool operator==(const Status&) const = default; };
    struct Doctor { std::string id; bool operator==(const Doctor&) const = default; };
    struct Capabilities { std::string id; bool operator==(const Capabilities&) const = default; };
    struct Register { Path manifest; bool operator==(const Register&) const = default; };
    struct Unregister { std::string id; bool operator==(const Unregister&) const = default; };
    struct Select { std::string for_request; bool operator==(const Select&) const = default; };
    std::variant<List, Discover, Status, Doctor, Capabilities, Register, Unregister, Select> value;
    bool operator==(const HarnessCommand&) const = default;
};

struct SessionCommand {
    struct Create {
        bool json = false;
        bool pty = false;
        bool persistent = false;
        bool operator==(const Create&) const = default;
    };
    struct List { bool json = false; bool operator==(const List&) const = default; };
    struct Activity { bool json = false; bool operator==(const Activity&) const = default; };
    struct Attach { std::string session_id; bool operator==(const Attach&) const = default; };
    struct Detach { std::string session_id; bool operator==(const Detach&) const = default; };
    struct Write {
        std::string session_id;
        std::string data;
        bool operator==(const Write&) const = default;
    };
    struct Resize {
        std::string session_id;
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        bool operator==(const Resize&) const = default;
    };
    struct Events {
        std::string session_id;
        std::uint64_t since = 0;
        bool jsonl = false;
        bool operator==(const Events&) const = default;
    };
    struct Close { std::string session_id; bool operator==(const Close&) const = default; };
    struct Grants {
        std::string session_id;
        bool json = false;
        bool operator==(const Grants&) const = default;
    };
    struct Grant {
        std::string session_id;
        std::string to;
        std::optional<RoleArg> role;
        std::optional<std::string> permissions;
        std::optional<std::string> idempotency_key;
        bool json = false;
        bool operator==(const Grant&) const = default;
    };
    struct Revoke {
        std::string session_id;
        std::string grant_id;
        std::optional<std::string> idempotency_key;
        bool json = false;
        bool operator==(const Revoke&) const = default;
    };
    struct Permissions {
        std::string session_id;
        bool json = false;
        bool operator==(const Permissions&) const = default;
    };
    struct Can {
        std::string session_id;
        std::string action;
        bool json = false;
        bool operator==(const Can&) const = default;
    };
    std::variant<Create, List, Activity, Attach, Detach, Write, Resize, Events, Close, Grants, Grant, Revoke,
                 Permissions, Can>
        value;
    bool operator==(const SessionCommand&) const = default;
};

struct WorkspaceCommand {
    struct State {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const State&) const = default;
    };
    struct Checkpoint {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Checkpoint&) const = default;
    };
    struct Diff {
        bool json = false;
        std::optional<Path> workspace;
        std::optional<std::string> checkpoint;
        std::optional<std::uint64_t> since;
        bool operator==(const Diff&) const = default;
    };
    std::variant<State, Checkpoint, Diff> value;
    bool operator==(const WorkspaceCommand&) const = default;
};

struct HandoffCommand {
    struct Create {
        bool json = false;
        std::optional<Path> workspace;
        std::optional<std::string> checkpoint;
        std::optional<std::uint64_t> since;
        std::optional<std::string> source_session;
        std::optional<std::string> destination_session;
        bool operator==(const Create&) const = default;
    };
    struct Get {
        std::string handoff_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Get&) const = default;
    };
    struct Latest {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Latest&) const = default;
    };
    std::variant<Create, Get, Latest> value;
    bool operator==(const HandoffCommand&) const = default;
};

struct CoordinationCommand {
    struct Status {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Status&) const = default;
    };
    struct Warnings {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Warnings&) const = default;
    };
    struct Acknowledge {
        std::string warning_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Acknowledge&) const = default;
    };
    std::variant<Status, Warnings, Acknowledge> value;
    bool operator==(const CoordinationCommand&) const = default;
};

struct AgentCommand {
    struct State {
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const State&) const = default;
    };
    struct Sync {
        std::string session;
        std::uint64_t sequence = 0;
        std::optional<std::string> checkpoint;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Sync&) const = default;
    };
    struct DiffPending {
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const DiffPending&) const = default;
    };
    struct SyncPrepare {
        std::string session;
        std::optional<std::string> harness;
        std::optional<std::size_t> max_bytes;
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::string> tokenizer;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const SyncPrepare&) const = default;
    };
    struct SyncAck {
        std::string capsule_id;
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const SyncAck&) const = default;
    };
    std::variant<State, Sync, DiffPending, SyncPrepare, SyncAck> value;
    bool operator==(const AgentCommand&) const = default;
};

struct ContextCommand {
    struct Create {
        std::string session;
        std::optional<std::string> harness;
        std::vector<std::string> path;
        std::optional<std::string> checkpoint;
        std::optional<std::uint64_t> since;
        std::optional<std::size_t> max_bytes;
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::string> tokenizer;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Create&) const = default;
    };
    struct Get {
        std::string capsule_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Get&) const = default;
    };
    struct Latest {
        std::optional<std::string> session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Latest&) const = default;
    };
    struct Acknowledge {
        std::string capsule_id;
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Acknowledge&) const = default;
    };
    std::variant<Create, Get, Latest, Acknowledge> value;
    bool operator==(const ContextCommand&) const = default;
};

struct ExecutionCommand {
    struct Interrupt { std::string execution_id; bool operator==(const Interrupt&) const = default; };
    struct Terminate { std::string execution_id; bool operator==(const Terminate&) const = default; };
    std::variant<Interrupt, Terminate> value;
    bool operator==(const ExecutionCommand&) const = default;
};

struct HttpTokenCommand {
    struct Rotate { bool operator==(const Rotate&) const = default; };
    struct Path { bool operator==(const Path&) const = default; };
    std::variant<Rotate, Path> value;
    bool operator==(const HttpTokenCommand&) const = default;
};

struct HttpCommand {
    struct Token { HttpTokenCommand command; bool operator==(const Token&) const = default; };
    std::variant<Token> value;
    bool operator==(const HttpCommand&) const = default;
};

struct TransportCommand {
    struct Status { bool json = false; bool operator==(const Status&) const = default; };
    struct Smoke {
        bool all = false;
        bool json = false;
        bool operator==(const Smoke&) const = default;
    };
    std::variant<Status, Smoke> value;
    bool operator==(const TransportCommand&) const = default;
};

struct DaemonCommand {
    struct Start { bool operator==(const Start&) const = default; };
    struct Status { bool json = false; bool operator==(const Status&) const = default; };
    struct Stop { bool operator==(const Stop&) const = default; };
    struct Install { bool operator==(const Install&) const = default; };
    struct Uninstall { bool operator==(const Uninstall&) const = default; };
    std::variant<Start, Status, Stop, Install, Uninstall> value;
    bool operator==(const DaemonCommand&) const = default;
};

struct RecoveryCommand {
    struct List { bool json = false; bool operator==(const List&) const = default; };
    struct Status {
        std::string session_id;
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    std::variant<List, Status> value;
    bool operator==(const RecoveryCommand&) const = default;
};

struct DiagnoseCommand {
    struct Compare {
        Path left;
        Path right;
        bool json = false;
        bool markdown = false;
        bool operator==(const Compare&) const = default;
    };
    std::variant<Compare> value;
    bool operator==(const DiagnoseCommand&) const = default;
};

struct PolicyCommand {
    struct Inspect { bool json = false; bool operator==(const Inspect&) const = default; };
    std::variant<Inspect> value;
    bool operator==(const PolicyCommand&) const = default;
};

struct EvidenceCommand {
    struct Export { std::optional<Path> output; bool operator==(const Export&) const = default; };
    std::variant<Export> value;
    bool operator==(const EvidenceCommand&) const = default;
};

struct SecurityCommand {
    struct Status { bool json = false; bool operator==(const Status&) const = default; };
    struct Policy { PolicyCommand command; bool operator==(const Policy&) const = default; };
    struct Check {
        std::string command;
        Path workspace;
        bool json = false;
        std::vector<std::string> args;
        bool operator==(const Check&) const = default;
    };
    struct Audit {
        std::uint64_t limit = 0;
        bool json = false;
        bool operator==(const Audit&) const = default;
    };
    struct Evidence { EvidenceCommand command; bool operator==(const Evidence&) const = default; };
    struct VerifyCheckpoint {
        Path file;
        std::optional<std::string> client_id;
        bool json = false;
        bool operator==(const VerifyCheckpoint&) const = default;
    };
    struct VerifyBackup {
        Path file;
        bool json = false;
        bool operator==(const VerifyBackup&) const = default;
    };
    struct Qualify {
        std::string policy;
        Path evidence;
        bool json = false;
        bool operator==(const Qualify&) const = default;
    };
    std::variant<Status, Policy, Check, Audit, Evidence, VerifyCheckpoint, VerifyBackup, Qualify> value;
    bool operator==(const SecurityCommand&) const = default;
};

struct LegalEvidenceCommand {
    struct Export { std::optional<Path> output; bool operator==(const Export&) const = default; };
    std::variant<Export> value;
    bool operator==(const LegalEvidenceCommand&) const = default;
};

struct LegalClaimCommand {
    struct Export { std::optional<Path> output; bool operator==(const Export&) const = default; };
    std::variant<Export> value;
    bool operator==(const LegalClaimCommand&) const = default;
};

struct LegalBundleCommand {
    struct Create { std::optional<Path> output; bool operator==(const Create&) const = default; };
    std::variant<Create> value;
    bool operator==(const LegalBundleCommand&) const = default;
};

struct LegalCompatibilityCommand {
    struct Check { bool operator==(const Check&) const = default; };
    std::variant<Check> value;
    bool operator==(const LegalCompatibilityCommand&) const = default;
};

struct LegalCommand {
    struct Evidence { LegalEvidenceCommand command; bool operator==(const Evidence&) const = default; };
    struct Claim { LegalClaimCommand command; bool operator==(const Claim&) const = default; };
    struct Bundle { LegalBundleCommand command; bool operator==(const Bundle&) const = default; };
    struct Compatibility { LegalCompatibilityCommand command; bool operator==(const Compatibility&) const = default; };
    std::variant<Evidence, Claim, Bundle, Compatibility> value;
    bool operator==(const LegalCommand&) const = default;
};

struct UpgradeCommand {
    struct Check {
        std::optional<Path> manifest;
        bool json = false;
        bool operator==(const Check&) const = default;
    };
    struct Apply { std::optional<Path> manifest; bool operator==(const Apply&) const = default; };
    std::variant<Check, Apply> value;
    bool operator==(const UpgradeCommand&) const = default;
};

struct StateCommand {
    struct Status { bool json = false; bool operator==(const Status&) const = default; };
    struct Migrate {
        bool dry_run = false;
        bool json = false;
        bool operator==(const Migrate&) const = default;
    };
    std::variant<Status, Migrate> value;
    bool operator==(const StateCommand&) const = default;
};

struct BackupCommand {
    struct Create { std::optional<Path> output; bool operator==(const Create&) const = default; };
    struct Inspect {
        Path archive;
        bool json = false;
        bool operator==(const Inspect&) const = default;
    };
    struct Restore {
        Path archive;
        bool overwrite = false;
        bool operator==(const Restore&) const = default;
    };
    std::variant<Create, Inspect, Restore> value;
    bool operator==(const BackupCommand&) const = default;
};

struct SupportCommand {
    struct Bundle { std::optional<Path> output; bool operator==(const Bundle&) const = default; };
    std::variant<Bundle> value;
    bool operator==(const SupportCommand&) const = default;
};

struct FeedbackCommand {
    struct Template { bool json = false; bool operator==(const Template&) const = default; };
    std::variant<Template> value;
    bool operator==(const FeedbackCommand&) const = default;
};

struct ProtectCommand {
    struct Run {
        bool apply = true;
        bool alert_only = false;
        bool json = false;
        bool operator==(const Run&) const = default;
    };
    std::variant<Run> value;
    bool operator==(const ProtectCommand&) const = default;
};

/// The fields of `create` and `run`, which share one grammar; only their handlers differ.
struct LegacyLaunch {
    ModeArg mode = ModeArg::Subprocess;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> timeout;
    bool shell = false;
    std::string command;
    std::vector<std::string> arguments;
    bool operator==(const LegacyLaunch&) const = default;
};

/// One variant per top-level command, in the order of the root help.
struct CliCommand {
    struct Create : LegacyLaunch { bool operator==(const Create&) const = default; };
    struct Run : LegacyLaunch { bool operator==(const Run&) const = default; };
    struct Start { std::string session_id; bool operator==(const Start&) const = default; };
    struct Get { std::string session_id; bool operator==(const Get&) const = default; };
    struct List { bool operator==(const List&) const = default; };
    struct Events {
        std::string session_id;
        std::uint64_t after = 0;
        bool operator==(const Events&) const = default;
    };
    struct Output {
        std::string session_id;
        std::uint64_t after = 0;
        bool operator==(const Output&) const = default;
    };
    struct Attach {
        std::string session_id;
        std::uint64_t after = 0;
        bool read_only = false;
        bool operator==(const Attach&) const = default;
    };
    struct Compact {
        std::string session_id;
        std::uint64_t after = 0;
        bool operator==(const Compact&) const = default;
    };
    struct Replay { std::string session_id; bool operator==(const Replay&) const = default; };
    struct Cancel { std::string session_id; bool operator==(const Cancel&) const = default; };
    struct Input {
        std::string session_id;
        std::string data;
        bool operator==(const Input&) const = default;
    };
    struct CloseInput { std::string session_id; bool operator==(const CloseInput&) const = default; };
    struct Resize {
        std::string session_id;
        std::uint16_t rows = 0;
        std::uint16_t cols = 0;
        bool operator==(const Resize&) const = default;
    };
    struct Ping { bool operator==(const Ping&) const = default; };
    struct Ask {
        std::optional<std::string> text;
        std::string workspace;
        std::string harness;
        bool approve = false;
        std::optional<std::string> request_id;
        bool local_only = false;
        bool require_resume = false;
        bool allow_fallback = false;
        bool no_fallback = false;
        bool operator==(const Ask&) const = default;
    };
    struct Model { ModelCommand command; bool operator==(const Model&) const = default; };
    struct Harness { HarnessCommand command; bool operator==(const Harness&) const = default; };
    struct Exec {
        bool json = false;
        bool jsonl = false;
        bool detach = false;
        bool pty = false;
        std::optional<std::string> session;
        std::vector<std::string> command;
        bool operator==(const Exec&) const = default;
    };
    struct Session { SessionCommand command; bool operator==(const Session&) const = default; };
    struct Workspace { WorkspaceCommand command; bool operator==(const Workspace&) const = default; };
    struct Handoff { HandoffCommand command; bool operator==(const Handoff&) const = default; };
    struct Coordination { CoordinationCommand command; bool operator==(const Coordination&) const = default; };
    struct Agent { AgentCommand command; bool operator==(const Agent&) const = default; };
    struct Context { ContextCommand command; bool operator==(const Context&) const = default; };
    struct Execution { ExecutionCommand command; bool operator==(const Execution&) const = default; };
    struct Serve {
        bool stdio = false;
        bool mcp = false;
        bool unix = false;
        bool http = false;
        std::string http_bind;
        std::optional<std::string> auth_token;
        bool allow_non_loopback = false;
        bool operator==(const Serve&) const = default;
    };
    struct Http { HttpCommand command; bool operator==(const Http&) const = default; };
    struct Transport { TransportCommand command; bool operator==(const Transport&) const = default; };
    struct Daemon { DaemonCommand command; bool operator==(const Daemon&) const = default; };
    struct Recovery { RecoveryCommand command; bool operator==(const Recovery&) const = default; };
    struct Endpoint { bool json = false; bool operator==(const Endpoint&) const = default; };
    struct Capabilities { bool json = false; bool operator==(const Capabilities&) const = default; };
    struct Doctor { bool json = false; bool operator==(const Doctor&) const = default; };
    struct Metrics { bool json = false; bool operator==(const Metrics&) const = default; };
    struct Health { bool json = false; bool operator==(const Health&) const = default; };
    struct Monitor {
        std::uint64_t interval_ms = 0;
        std::optional<std::uint64_t> iterations;
        bool host = false;
        bool no_host = false;
        bool operator==(const Monitor&) const = default;
    };
    struct Diagnose {
        std::optional<DiagnoseCommand> command;
        bool json = false;
        bool markdown = false;
        std::optional<Path> output;
        std::uint64_t samples = 0;
        std::uint64_t interval_ms = 0;
        std::size_t top = 0;
        bool operator==(const Diagnose&) const = default;
    };
    struct Top {
        bool watch = false;
        std::uint64_t interval_ms = 0;
        std::size_t limit = 0;
        bool operator==(const Top&) const = default;
    };
    struct Benchmark {
        bool json = false;
        bool markdown = false;
        std::string duration;
        std::optional<Path> output;
        std::uint64_t tasks = 0;
        std::uint64_t concurrent = 0;
        bool operator==(const Benchmark&) const = default;
    };
    struct SecurityReport { bool json = false; bool operator==(const SecurityReport&) const = default; };
    struct Security { SecurityCommand command; bool operator==(const Security&) const = default; };
    struct Legal { LegalCommand command; bool operator==(const Legal&) const = default; };
    struct Version { bool json = false; bool operator==(const Version&) const = default; };
    struct Init {
        bool start_daemon = true;
        bool no_start_daemon = false;
        bool json = false;
        bool operator==(const Init&) const = default;
    };
    struct Upgrade { UpgradeCommand command; bool operator==(const Upgrade&) const = default; };
    struct State { StateCommand command; bool operator==(const State&) const = default; };
    struct Backup { BackupCommand command; bool operator==(const Backup&) const = default; };
    struct Uninstall {
        bool delete_state = false;
        bool remove_binary = false;
        bool operator==(const Uninstall&) const = default;
    };
    struct Support { SupportCommand command; bool operator==(const Support&) const = default; };
    struct Feedback { FeedbackCommand command; bool operator==(const Feedback&) const = default; };
    struct Protect { ProtectCommand command; bool operator==(const Protect&) const = default; };

    using Value = std::variant<Create, Run, Start, Get, List, Events, Output, Attach, Compact, Replay, Cancel, Input,
                               CloseInput, Resize, Ping, Ask, Model, Harness, Exec, Session, Workspace, Handoff,
                               Coordination, Agent, Context, Execution, Serve, Http, Transport, Daemon, Recovery,
                               Endpoint, Capabilities, Doctor, Metrics, Health, Monitor, Diagnose, Top, Benchmark,
                               SecurityReport, Security, Legal, Version, Init, Upgrade, State, Backup, Uninstall,
                               Support, Feedback, Protect>;
    Value value;
    bool operator==(const CliCommand&) const = default;
};

/// The decoded command line: the two root options and the command.
struct Args {
    Path socket;
    Path data_dir;
    CliCommand command;
};

}  // namespace tavrin::cli
