#include "cli/command_tree.hpp"

#include "cli/args.hpp"

namespace tavrin::cli {
namespace {

using enum ValueType;

constexpr CommandSpec leaf(const char* name, const char* about, std::span<const ArgSpec> args = {}) {
    CommandSpec c;
    c.name = name;
    c.about = about;
    c.args = args;
    return c;
}

constexpr CommandSpec group(const char* name, const char* about, std::span<const CommandSpec> subcommands) {
    CommandSpec c;
    c.name = name;
    c.about = about;
    c.subcommands = subcommands;
    c.rule = SubcommandRule::Required;
    return c;
}

constexpr ArgSpec kJson = flag("json");
constexpr ArgSpec kWorkspaceDir = option("workspace", Path);

constexpr ArgSpec kJsonOnly[] = {kJson};
constexpr ArgSpec kSessionIdOnly[] = {positional("session_id", Text).req()};
constexpr ArgSpec kOutputOnly[] = {option("output", Path)};

// ---- legacy session commands ----

constexpr ArgSpec kLaunchArgs[] = {
    choice("mode", kModeArgWords).with_default("subprocess"),
    option("cwd", Text),
    option("timeout", U64),
    flag("shell"),
    positional("command", Text).req(),
    trailing_list("arguments"),
};
constexpr ArgSpec kSessionAfterArgs[] = {
    positional("session_id", Text).req(),
    option("after", U64).with_default("0"),
};
constexpr ArgSpec kLegacyAttachArgs[] = {
    positional("session_id", Text).req(),
    option("after", U64).with_default("0"),
    flag("read_only"),
};
constexpr ArgSpec kLegacyInputArgs[] = {
    positional("session_id", Text).req(),
    positional("data", Text).req(),
};
constexpr ArgSpec kLegacyResizeArgs[] = {
    positional("session_id", Text).req(),
    positional("rows", U16).req(),
    positional("cols", U16).req(),
};

// ---- request and model commands ----

constexpr ArgSpec kAskArgs[] = {
    positional("text", Text).req().unless("request_id").with_help(
        "Natural-language request. Optional when `--request-id` resumes a checkpoint"),
    option("workspace", Text).with_default("."),
    option("harness", Text).with_default("none").with_help(
        "Deprecated: Tavrin no longer selects AI harnesses. Kept for CLI compatibility"),
    flag("approve").with_help("Grant policy approval for this request. Does not start execution by itself"),
    option("request_id", Text).with_help(
        "Resume a prior ask checkpoint waiting for approval (H16). Requires `--approve`"),
    flag("local_only"),
    flag("require_resume"),
    flag("allow_fallback").with_help("Deprecated and ignored: Tavrin no longer selects AI harnesses"),
    flag("no_fallback").with_help("Deprecated and ignored: Tavrin no longer selects AI harnesses"),
};

constexpr CommandSpec kModelCommands[] = {
    leaf("status", nullptr),
    leaf("verify", nullptr),
    leaf("repair", nullptr),
    leaf("info", nullptr),
};

constexpr ArgSpec kHarnessIdArgs[] = {positional("id", Text).req()};
constexpr ArgSpec kHarnessRegisterArgs[] = {positional("manifest", Path).req()};
constexpr ArgSpec kHarnessSelectArgs[] = {option("for_request", Text).spelled("for").req()};
constexpr CommandSpec kHarnessCommands[] = {
    leaf("list", nullptr),
    leaf("discover", nullptr),
    leaf("status", nullptr, kHarnessIdArgs),
    leaf("doctor", nullptr, kHarnessIdArgs),
    leaf("capabilities", nullptr, kHarnessIdArgs),
    leaf("register", nullptr, kHarnessRegisterArgs),
    leaf("unregister", nullptr, kHarnessIdArgs),
    leaf("select", nullptr, kHarnessSelectArgs),
};

// ---- exec ----

constexpr ArgSpec kExecArgs[] = {
    flag("json"),
    flag("jsonl"),
    flag("detach"),
    flag("pty"),
    option("session", Text),
    trailing_list("command").req(),
};

// ---- session ----

constexpr ArgSpec kSessionCreateArgs[] = {flag("json"), flag("pty"), flag("persistent")};
constexpr ArgSpec kSessionWriteArgs[] = {
    positional("session_id", Text).req(),
    positional("data", Text).req(),
};
constexpr ArgSpec kSessionResizeArgs[] = {
    positional("session_id", Text).req(),
    option("cols", U16).req(),
    option("rows", U16).req(),
};
constexpr ArgSpec kSessionEventsArgs[] = {
    positional("session_id", Text).req(),
    option("since", U64).with_default("0"),
    flag("jsonl"),
};
constexpr ArgSpec kSessionIdJsonArgs[] = {positional("session_id", Text).req(), kJson};
constexpr ArgSpec kSessionGrantArgs[] = {
    positional("session_id", Text).req(),
    option("to", Text).req().with_help("Client id to grant access to"),
    choice("role", kRoleArgWords),
    option("permissions", Text).with_help("Comma-separated SessionPermission names (snake_case)"),
    option("idempotency_key", Text),
    kJson,
};
constexpr ArgSpec kSessionRevokeArgs[] = {
    positional("session_id", Text).req(),
    positional("grant_id", Text).req(),
    option("idempotency_key", Text),
    kJson,
};
constexpr ArgSpec kSessionCanArgs[] = {
    positional("session_id", Text).req(),
    positional("action", Text).req().with_help("SessionAction name (snake_case), e.g. write_input, read_events, close"),
    kJson,
};
constexpr CommandSpec kSessionCommands[] = {
    leaf("create", nullptr, kSessionCreateArgs),
    leaf("list", nullptr, kJsonOnly),
    leaf("activity", "Install-wide Live agents + token meters (Operator surface)", kJsonOnly),
    leaf("attach", nullptr, kSessionIdOnly),
    leaf("detach", nullptr, kSessionIdOnly),
    leaf("write", nullptr, kSessionWriteArgs),
    leaf("resize", nullptr, kSessionResizeArgs),
    leaf("events", nullptr, kSessionEventsArgs),
    leaf("close", nullptr, kSessionIdOnly),
    leaf("grants", nullptr, kSessionIdJsonArgs),
    leaf("grant", nullptr, kSessionGrantArgs),
    leaf("revoke", nullptr, kSessionRevokeArgs),
    leaf("permissions", nullptr, kSessionIdJsonArgs),
    leaf("can", nullptr, kSessionCanArgs),
};

// ---- workspace, handoff, coordination ----

constexpr ArgSpec kJsonWorkspace[] = {kJson, kWorkspaceDir};
constexpr ArgSpec kWorkspaceDiffArgs[] = {kJson, kWorkspaceDir, option("checkpoint", Text), option("since", U64)};
constexpr CommandSpec kWorkspaceCommands[] = {
    leaf("state", "Current deterministic workspace facts", kJsonWorkspace),
    leaf("checkpoint", "Record a sequence boundary (not an AI summary)", kJsonWorkspace),
    leaf("diff", "Structured changes since a checkpoint or sequence", kWorkspaceDiffArgs),
};

constexpr ArgSpec kHandoffCreateArgs[] = {
    kJson,
    kWorkspaceDir,
    option("checkpoint", Text),
    option("since", U64),
    option("source_session", Text),
    option("destination_session", Text),
};
constexpr ArgSpec kHandoffGetArgs[] = {positional("handoff_id", Text).req(), kJson, kWorkspaceDir};
constexpr CommandSpec kHandoffCommands[] = {
    leaf("create", "Build a compact deterministic packet from Workspace State + diff_since", kHandoffCreateArgs),
    leaf("get", "Fetch a persisted handoff by id", kHandoffGetArgs),
    leaf("latest", "Most recently created handoff in this workspace", kJsonWorkspace),
};

constexpr ArgSpec kCoordinationAckArgs[] = {positional("warning_id", Text).req(), kJson, kWorkspaceDir};
constexpr CommandSpec kCoordinationCommands[] = {
    leaf("status", nullptr, kJsonWorkspace),
    leaf("warnings", nullptr, kJsonWorkspace),
    leaf("acknowledge", nullptr, kCoordinationAckArgs),
};

// ---- agent, context ----

constexpr ArgSpec kRequiredSession = option("session", Text).req();
constexpr ArgSpec kAgentSessionArgs[] = {kRequiredSession, kJson, kWorkspaceDir};
constexpr ArgSpec kAgentSyncArgs[] = {
    kRequiredSession, option("sequence", U64).req(), option("checkpoint", Text), kJson, kWorkspaceDir,
};
constexpr ArgSpec kAgentSyncPrepareArgs[] = {
    kRequiredSession,
    option("harness", Text),
    option("max_bytes", Size),
    option("max_tokens", U64),
    option("tokenizer", Text),
    kJson,
    kWorkspaceDir,
};
constexpr ArgSpec kCapsuleAckArgs[] = {positional("capsule_id", Text).req(), kRequiredSession, kJson, kWorkspaceDir};
constexpr CommandSpec kAgentCommands[] = {
    leaf("state", "Show the delivery cursor for a session", kAgentSessionArgs),
    leaf("sync", "Advance the cursor after successful delivery", kAgentSyncArgs),
    leaf("diff-pending", "Workspace changes after known_through_sequence", kAgentSessionArgs),
    leaf("sync-prepare", "Known state + pending diff + capsule. Does not advance the cursor", kAgentSyncPrepareArgs),
    leaf("sync-ack", "Acknowledge a delivered capsule (alias of context acknowledge)", kCapsuleAckArgs),
};

constexpr ArgSpec kContextCreateArgs[] = {
    kRequiredSession,
    option("harness", Text),
    option("path", Text).repeat(),
    option("checkpoint", Text),
    option("since", U64),
    option("max_bytes", Size),
    option("max_tokens", U64),
    option("tokenizer", Text),
    kJson,
    kWorkspaceDir,
};
constexpr ArgSpec kContextGetArgs[] = {positional("capsule_id", Text).req(), kJson, kWorkspaceDir};
constexpr ArgSpec kContextLatestArgs[] = {option("session", Text), kJson, kWorkspaceDir};
constexpr CommandSpec kContextCommands[] = {
    leaf("create", nullptr, kContextCreateArgs),
    leaf("get", nullptr, kContextGetArgs),
    leaf("latest", nullptr, kContextLatestArgs),
    leaf("acknowledge", nullptr, kCapsuleAckArgs),
};

// ---- execution, serve, http, transport, daemon, recovery ----

constexpr ArgSpec kExecutionIdArgs[] = {positional("execution_id", Text).req()};
constexpr CommandSpec kExecutionCommands[] = {
    leaf("interrupt", nullptr, kExecutionIdArgs),
    leaf("terminate", nullptr, kExecutionIdArgs),
};

constexpr ArgSpec kServeArgs[] = {
    flag("stdio"),
    flag("mcp"),
    flag("unix"),
    flag("http"),
    option("http_bind", Text).with_default("127.0.0.1:8790"),
    option("auth_token", Text),
    flag("allow_non_loopback"),
};

constexpr CommandSpec kHttpTokenCommands[] = {
    leaf("rotate", "Rotate the local HTTP bearer token (writes $DATA/http-token, does not print it)"),
    leaf("path", "Print the path to the HTTP token file (not the token)"),
};
constexpr CommandSpec kHttpCommands[] = {
    group("token", nullptr, kHttpTokenCommands),
};

constexpr ArgSpec kTransportSmokeArgs[] = {flag("all"), kJson};
constexpr CommandSpec kTransportCommands[] = {
    leaf("status", nullptr, kJsonOnly),
    leaf("smoke", nullptr, kTransportSmokeArgs),
};

constexpr CommandSpec kDaemonCommands[] = {
    leaf("start", nullptr),
    leaf("status", nullptr, kJsonOnly),
    leaf("stop", nullptr),
    leaf("install", "Install user-scoped service (LaunchAgent on macOS, systemd --user on Linux)"),
    leaf("uninstall", "Uninstall user-scoped service (preserves durable state)"),
};

constexpr CommandSpec kRecoveryCommands[] = {
    leaf("list", nullptr, kJsonOnly),
    leaf("status", nullptr, kSessionIdJsonArgs),
};

// ---- metrics, health, diagnosis ----

constexpr ArgSpec kMonitorArgs[] = {
    option("interval_ms", U64).with_default("1000"),
    option("iterations", U64),
    flag("host").with_default("true").with_help("Include compact host attribution (Tavrin/AI/VM/Browser/Other)"),
    flag("no_host").with_default("false").with_help("Disable host attribution line"),
};

constexpr ArgSpec kCompareArgs[] = {
    positional("left", Path).req(),
    positional("right", Path).req(),
    kJson,
    flag("markdown"),
};
constexpr CommandSpec kDiagnoseCommands[] = {
    leaf("compare", "Compare two persisted diagnosis JSON reports", kCompareArgs),
};
constexpr ArgSpec kDiagnoseArgs[] = {
    kJson,
    flag("markdown"),
    option("output", Path),
    option("samples", U64).with_default("1").with_help("Number of host samples for a short timeline (default 1)"),
    option("interval_ms", U64).with_default("5000").with_help("Interval between samples in ms (default 5000)"),
    option("top", Size).with_default("10"),
};

constexpr ArgSpec kTopArgs[] = {
    flag("watch").with_default("false"),
    option("interval_ms", U64).with_default("2000"),
    option("limit", Size).with_default("10"),
};

constexpr ArgSpec kBenchmarkArgs[] = {
    kJson,
    flag("markdown"),
    option("duration", Text).with_default("10s"),
    option("output", Path),
    option("tasks", U64).with_default("24"),
    option("concurrent", U64).with_default("8"),
};

// ---- security, legal ----

constexpr CommandSpec kSecurityPolicyCommands[] = {leaf("inspect", nullptr, kJsonOnly)};
constexpr CommandSpec kSecurityEvidenceCommands[] = {leaf("export", nullptr, kOutputOnly)};
constexpr ArgSpec kSecurityCheckArgs[] = {
    option("command", Text).req(),
    option("workspace", Path).with_default("."),
    kJson,
    trailing_list("args"),
};
constexpr ArgSpec kSecurityAuditArgs[] = {option("limit", U64).with_default("50"), kJson};
constexpr ArgSpec kVerifyCheckpointArgs[] = {positional("file", Path).req(), option("client_id", Text), kJson};
constexpr ArgSpec kVerifyBackupArgs[] = {positional("file", Path).req(), kJson};
constexpr ArgSpec kQualifyArgs[] = {
    option("policy", Text).with_default("tavrin-production-security-v1"),
    option("evidence", Path).req(),
    kJson,
};
constexpr CommandSpec kSecurityCommands[] = {
    leaf("status", "Show security enforcement status", kJsonOnly),
    group("policy", "Inspect the versioned security policy file", kSecurityPolicyCommands),
    leaf("check", "Dry-run security evaluation for a command", kSecurityCheckArgs),
    leaf("audit", "Show recent security audit records", kSecurityAuditArgs),
    group("evidence", "Export Stelvane security evidence bundle", kSecurityEvidenceCommands),
    leaf("verify-checkpoint", "Verify a checkpoint integrity envelope", kVerifyCheckpointArgs),
    leaf("verify-backup", "Verify a backup archive checksum", kVerifyBackupArgs),
    leaf("qualify", "Evaluate evidence with Stelvane-style gates (local evaluator)", kQualifyArgs),
};

constexpr CommandSpec kLegalExportCommands[] = {leaf("export", nullptr, kOutputOnly)};
constexpr CommandSpec kLegalBundleCommands[] = {leaf("create", nullptr, kOutputOnly)};
constexpr CommandSpec kLegalCompatibilityCommands[] = {leaf("check", nullptr)};
constexpr CommandSpec kLegalCommands[] = {
    group("evidence", "Export producer evidence + stelvane.bundle/v2 + submitted claim", kLegalExportCommands),
    group("claim", "Export a submitted stelvane.claim/v2 (no Stelvane verdict)", kLegalExportCommands),
    group("bundle", "Create a Stelvane-native producer bundle directory", kLegalBundleCommands),
    group("compatibility", "Check presence of vendored Stelvane schemas", kLegalCompatibilityCommands),
};

// ---- administration ----

constexpr ArgSpec kInitArgs[] = {flag("start_daemon").with_default("true"), flag("no_start_daemon"), kJson};
constexpr ArgSpec kManifestJson[] = {option("manifest", Path), kJson};
constexpr ArgSpec kManifestOnly[] = {option("manifest", Path)};
constexpr CommandSpec kUpgradeCommands[] = {
    leaf("check", nullptr, kManifestJson),
    leaf("apply", "Reserved — M7 does not auto-replace the running binary", kManifestOnly),
};
constexpr ArgSpec kMigrateArgs[] = {flag("dry_run"), kJson};
constexpr CommandSpec kStateCommands[] = {
    leaf("status", nullptr, kJsonOnly),
    leaf("migrate", nullptr, kMigrateArgs),
};
constexpr ArgSpec kBackupInspectArgs[] = {positional("archive", Path).req(), kJson};
constexpr ArgSpec kBackupRestoreArgs[] = {positional("archive", Path).req(), flag("overwrite")};
constexpr CommandSpec kBackupCommands[] = {
    leaf("create", nullptr, kOutputOnly),
    leaf("inspect", nullptr, kBackupInspectArgs),
    leaf("restore", nullptr, kBackupRestoreArgs),
};
constexpr ArgSpec kUninstallArgs[] = {flag("delete_state"), flag("remove_binary")};
constexpr CommandSpec kSupportCommands[] = {leaf("bundle", nullptr, kOutputOnly)};
constexpr CommandSpec kFeedbackCommands[] = {leaf("template", nullptr, kJsonOnly)};

// ---- protect ----

constexpr ArgSpec kProtectRunArgs[] = {
    flag("apply").with_default("true").with_help("Apply the optimisation and security actions (default: true)"),
    flag("alert_only").with_default("false").with_help("Report only — never throttle or close PTY"),
    kJson,
};
constexpr CommandSpec kProtectCommands[] = {
    leaf("run", "Sample GPU temperature, RAM and usage pattern; always alert, then act", kProtectRunArgs),
};

// ---- the top-level commands, in the order of the CliCommand variants ----

constexpr CommandSpec kDiagnose = [] {
    CommandSpec c = leaf("diagnose", "Answer \"why is my computer slow?\" from host + Tavrin evidence (M5.5)",
                         kDiagnoseArgs);
    c.subcommands = kDiagnoseCommands;
    c.rule = SubcommandRule::Optional;
    return c;
}();

constexpr CommandSpec kTopLevel[] = {
    leaf("create", nullptr, kLaunchArgs),
    leaf("run", nullptr, kLaunchArgs),
    leaf("start", nullptr, kSessionIdOnly),
    leaf("get", nullptr, kSessionIdOnly),
    leaf("list", nullptr),
    leaf("events", nullptr, kSessionAfterArgs),
    leaf("output", nullptr, kSessionAfterArgs),
    leaf("attach", nullptr, kLegacyAttachArgs),
    leaf("compact", nullptr, kSessionAfterArgs),
    leaf("replay", nullptr, kSessionIdOnly),
    leaf("cancel", nullptr, kSessionIdOnly),
    leaf("input", nullptr, kLegacyInputArgs),
    leaf("close-input", nullptr, kSessionIdOnly),
    leaf("resize", nullptr, kLegacyResizeArgs),
    leaf("ping", nullptr),
    leaf("ask",
         "Understand a natural-language request into a typed intent (path A). Does not select or launch AI "
         "harnesses. Use `--approve` only to grant policy approval; execution still waits for an external harness "
         "or `tavrin exec`",
         kAskArgs),
    group("model", "Embedded model diagnostics (optional NL path)", kModelCommands),
    group("harness", "Legacy harness registry diagnostics (not used for AI harness selection)", kHarnessCommands),
    leaf("exec", "Structured process execution (path B — AI harnesses use this protocol)", kExecArgs),
    group("session", nullptr, kSessionCommands),
    group("workspace", "Deterministic workspace facts (files, git, sessions, processes). Not an LLM summary",
          kWorkspaceCommands),
    group("handoff", "Compact deterministic handoff packets (not an LLM summary)", kHandoffCommands),
    group("coordination", "Advisory duplicate-work warnings. Never blocks agents", kCoordinationCommands),
    group("agent", "Per-agent delivery cursor (what facts were synchronized, not what the model understood)",
          kAgentCommands),
    group("context", "Explicit deterministic Context Capsules. Never injected automatically", kContextCommands),
    group("execution", nullptr, kExecutionCommands),
    leaf("serve", nullptr, kServeArgs),
    group("http", "HTTP token management (path only — never prints the token value)", kHttpCommands),
    group("transport", "Transport discovery and smoke checks", kTransportCommands),
    group("daemon", "Start/stop/status for the local Tavrin daemon (`tavrin daemon start`)", kDaemonCommands),
    group("recovery", nullptr, kRecoveryCommands),
    leaf("endpoint", "Print the discovered Unix socket / endpoint JSON for SDK clients", kJsonOnly),
    leaf("capabilities", nullptr, kJsonOnly),
    leaf("doctor",
         "Local diagnostics for runtime, endpoints, and capabilities. Diagnose daemon readiness, socket path, and "
         "protocol versions (start here when onboarding)",
         kJsonOnly),
    leaf("metrics", "Current runtime metrics (JSON). Tip: `tavrin metrics --json`", kJsonOnly),
    leaf("health", "Runtime health summary. Tip: `tavrin health --json`", kJsonOnly),
    leaf("monitor", "Live resource monitor (refreshes continuously)", kMonitorArgs),
    kDiagnose,
    leaf("top", "Show top host CPU/memory consumers (M5.5)", kTopArgs),
    leaf("benchmark", "Run an execution benchmark using runtime metrics", kBenchmarkArgs),
    leaf("security-report", "Informational security telemetry report", kJsonOnly),
    group("security", "Runtime security enforcement helpers and Stelvane evidence export", kSecurityCommands),
    group("legal", "Emit Stelvane-native producer contracts (evidence/claims; Stelvane owns verdicts)", kLegalCommands),
    leaf("version", "Print Tavrin version / protocol / schema", kJsonOnly),
    leaf("init", "First-run onboarding (data dir, integration metadata, optional daemon start)", kInitArgs),
    group("upgrade", "Check for upgrades against a local release manifest", kUpgradeCommands),
    group("state", "Durable-state status and forward migration", kStateCommands),
    group("backup", "Backup and restore durable Tavrin state", kBackupCommands),
    leaf("uninstall", "Remove service/binary; durable state preserved unless --delete-state", kUninstallArgs),
    group("support", "Create a sanitized support bundle for pilots", kSupportCommands),
    group("feedback", "Local feedback template (no automatic telemetry)", kFeedbackCommands),
    group("protect", "Local GPU/RAM protection and usage-surge guard", kProtectCommands),
};

constexpr ArgSpec kRootArgs[] = {
    option("socket", Path).with_default(".tavrin/runtime.sock").with_env("TAVRIN_SOCKET"),
    option("data_dir", Path).with_default(".tavrin").with_env("TAVRIN_DATA_DIR"),
};

constexpr const char* kRootAbout = "Tavrin: local execution runtime for AI harnesses";

constexpr const char* kRootLongAbout =
    "Tavrin runs durable local executions (sessions, PTY/pipe, checkpoints, multi-client grants)\n"
    "and exposes them over tavrin.execution.v1 (Unix JSON-RPC, stdio, MCP, HTTP).\n"
    "\n"
    "Quick start:\n"
    "  tavrin daemon start\n"
    "  tavrin doctor --json\n"
    "  tavrin exec -- echo hello\n"
    "  tavrin health\n"
    "  tavrin metrics\n"
    "\n"
    "SDKs (Python / TypeScript / Rust): see docs/quickstart.md\n"
    "Discovery: TAVRIN_SOCKET, tavrin doctor, ~/.tavrin/integration.json\n"
    "Troubleshoot: tavrin doctor";

constexpr const char* kRootAfterHelp =
    "Examples:\n"
    "  tavrin daemon start\n"
    "  tavrin exec -- make test\n"
    "  tavrin session list\n"
    "  tavrin health --json\n"
    "  tavrin metrics --json\n"
    "\n"
    "Docs: docs/quickstart.md  docs/sdk.md  docs/troubleshooting.md";

constexpr CommandSpec kRoot{
    .name = "tavrin",
    .about = kRootAbout,
    .long_about = kRootLongAbout,
    .after_help = kRootAfterHelp,
    .args = kRootArgs,
    .subcommands = kTopLevel,
    .rule = SubcommandRule::Required,
};

}  // namespace

const CommandSpec& root_command() { return kRoot; }

}  // namespace tavrin::cli
