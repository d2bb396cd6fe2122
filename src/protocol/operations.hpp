// The protocol's operations, one row each: the method's name, what the caller needs, where the
// daemon runs it, and the HTTP route and MCP tools that reach it. The name is written only here;
// every transport and client names an operation through these constants. The handlers live
// with the service (`kMethods` in server/dispatcher.cpp), one per row.
//
// Adding an operation: a constant and a row here, a handler row and a service operation in the
// server, and, where the operation has them, its route and tools below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::protocol {

namespace method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kRuntimeReady = "runtime/ready";
inline constexpr std::string_view kRuntimeIdentity = "runtime/identity";
inline constexpr std::string_view kRuntimeCapabilities = "runtime/capabilities";
inline constexpr std::string_view kRuntimeRecoverySummary = "runtime/recovery_summary";
inline constexpr std::string_view kClientRegister = "client/register";
inline constexpr std::string_view kClientResume = "client/resume";
inline constexpr std::string_view kSessionCreate = "session/create";
inline constexpr std::string_view kSessionGet = "session/get";
inline constexpr std::string_view kSessionList = "session/list";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionActivity = "session/activity";
inline constexpr std::string_view kSessionWrite = "session/write";
inline constexpr std::string_view kSessionAttach = "session/attach";
inline constexpr std::string_view kSessionDetach = "session/detach";
inline constexpr std::string_view kSessionResize = "session/resize";
inline constexpr std::string_view kSessionReportUsage = "session/report_usage";
inline constexpr std::string_view kSessionReportFacts = "session/report_facts";
inline constexpr std::string_view kSessionGrant = "session/grant";
inline constexpr std::string_view kSessionRevoke = "session/revoke";
inline constexpr std::string_view kSessionGrants = "session/grants";
inline constexpr std::string_view kSessionPermissions = "session/permissions";
inline constexpr std::string_view kSessionCan = "session/can";
inline constexpr std::string_view kSessionRecover = "session/recover";
inline constexpr std::string_view kSessionRecoveryStatus = "session/recovery_status";
inline constexpr std::string_view kExecutionStart = "execution/start";
inline constexpr std::string_view kExecutionGet = "execution/get";
inline constexpr std::string_view kExecutionInterrupt = "execution/interrupt";
inline constexpr std::string_view kExecutionTerminate = "execution/terminate";
inline constexpr std::string_view kCheckpointCreate = "checkpoint/create";
inline constexpr std::string_view kCheckpointResume = "checkpoint/resume";
inline constexpr std::string_view kEventsReplay = "events/replay";
inline constexpr std::string_view kProtectListSessions = "security/protect_list_sessions";
inline constexpr std::string_view kProtectCloseSession = "security/protect_close_session";
inline constexpr std::string_view kWorkspaceOpen = "workspace/open";
inline constexpr std::string_view kWorkspaceState = "workspace/state";
inline constexpr std::string_view kWorkspaceCheckpoint = "workspace/checkpoint";
inline constexpr std::string_view kWorkspaceDiffSince = "workspace/diff_since";
inline constexpr std::string_view kAgentSync = "agent/sync";
inline constexpr std::string_view kAgentState = "agent/state";
inline constexpr std::string_view kAgentDiffPending = "agent/diff_pending";
inline constexpr std::string_view kCoordinationStatus = "coordination/status";
inline constexpr std::string_view kCoordinationAcknowledge = "coordination/acknowledge";
inline constexpr std::string_view kContextCreate = "context/create";
inline constexpr std::string_view kAgentSyncPrepare = "agent/sync_prepare";
inline constexpr std::string_view kContextGet = "context/get";
inline constexpr std::string_view kContextLatest = "context/latest";
inline constexpr std::string_view kContextAcknowledge = "context/acknowledge";
inline constexpr std::string_view kHandoffCreate = "handoff/create";
inline constexpr std::string_view kHandoffGet = "handoff/get";
inline constexpr std::string_view kHandoffLatest = "handoff/latest";
inline constexpr std::string_view kAgentSyncAck = "agent/sync_ack";
inline constexpr std::string_view kMetrics = "metrics";
inline constexpr std::string_view kRuntimeMetrics = "runtime/metrics";
inline constexpr std::string_view kRuntimeHealth = "runtime/health";
inline constexpr std::string_view kRuntimeMonitor = "runtime/monitor";
inline constexpr std::string_view kRuntimeSecurityReport = "runtime/security-report";
inline constexpr std::string_view kRuntimeBenchmarkSnapshot = "runtime/benchmark-snapshot";
inline constexpr std::string_view kPlacementRegisterSession = "placement/register_session";
inline constexpr std::string_view kPlacementPlace = "placement/place";
inline constexpr std::string_view kPlacementGet = "placement/get";
inline constexpr std::string_view kPlacementHealth = "placement/health";
inline constexpr std::string_view kDaemonShutdown = "daemon/shutdown";
inline constexpr std::string_view kShutdown = "shutdown";
}  // namespace method

/// Who may call an operation.
enum class Access : std::uint8_t {
    Open,        // answered on a connection without a registered client
    Registered,  // refused with "client registration required" until a client is registered
};

/// Where the daemon runs an operation.
enum class Runs : std::uint8_t {
    Blocking,  // on the blocking pool: it may wait on the disk, a lock or a process
    Inline,    // on the thread that read it: answers from memory only
};

/// An HTTP route: the verb and the path under which an operation is served, with `{name}`
/// standing for one path segment that fills the request's `name`.
struct HttpRoute {
    std::string_view verb;
    std::string_view path;
};

struct Operation {
    std::string_view method;
    Access access;
    Runs runs;
    HttpRoute http{};  // empty verb: no route
};

/// Every operation, in the order the daemon lists them.
std::span<const Operation> operations();
/// The operation of that name, or null.
const Operation* find_operation(std::string_view method);

// ---- MCP tools -------------------------------------------------------------------------------

/// What an MCP tool does, one value per behaviour; the tool's name is written only in the table
/// (operations.cpp), and an alias is another row with the same value. Handlers of the tools
/// (the in-process server's, the proxy's rules) are keyed by these values.
enum class McpToolKind : std::uint8_t {
    RuntimeStatus,
    Capabilities,
    ClientRegister,
    ClientResume,
    SessionCreate,
    SessionList,
    SessionStatus,
    SessionDetach,
    SessionEvents,
    Execute,
    ExecutionGet,
    Interrupt,
    Terminate,
    Checkpoint,
    Resume,
    SessionRecoveryStatus,
    SessionGrants,
    SessionGrant,
    SessionRevoke,
    SessionPermissions,
    SessionCan,
    Attach,
    WriteInput,
    Resize,
    Events,
    Close,
    RecoverySummary,
    SessionRecover,
    SessionReportFacts,
    SessionReportUsage,
    SessionActivity,
};
inline constexpr std::size_t kMcpToolKinds = static_cast<std::size_t>(McpToolKind::SessionActivity) + 1;

/// How the MCP proxy makes a tool's request params from the call's arguments.
enum class McpParams : std::uint8_t {
    Plain,  // the arguments, with the bound client filled in when they name none
    Empty,  // {} whatever the arguments
    Own,    // a tool with its own defaults (the proxy's rules for it)
};

struct McpTool {
    std::string_view name;
    McpToolKind kind;
    std::string_view method;  // the operation the tool reaches through a daemon
    McpParams params;
    bool alias = false;  // another name of the tool of the same kind
};

/// Every tool `tools/list` announces, in list order, aliases among them.
std::span<const McpTool> mcp_tools();
/// The tool of that name, an alias resolved to its tool; null when unknown.
const McpTool* find_mcp_tool(std::string_view name);
/// The tool of that kind under its own name (not an alias).
const McpTool& mcp_tool(McpToolKind kind);
/// The first tool the list announces for an operation (an alias, when that comes first), or
/// null when no listed tool reaches it.
const McpTool* mcp_tool_for(std::string_view method);

}  // namespace tavrin::protocol
