/*
 * Holds two sets of constant tables, the operations and the MCP tools that reach them, and the
 * lookups over both. A transport goes from a method name to its operation row, which says who may
 * call it, where it runs and which HTTP route serves it. A tool name goes first to its row and
 * then, through the row's kind, to the tool's own row, so an alias and its tool end at the same
 * place. The lookups hand out pointers, references and spans into these tables, which live as long
 * as the program and never change.
 */
#include "protocol/operations.hpp"

#include <array>

namespace tavrin::protocol {

namespace {

namespace m = method;
// Short names for the columns of the table below, where a row reads method, access, thread and, if
// there is one, HTTP route.
constexpr Access kOpen = Access::Open;
constexpr Access kClient = Access::Registered;
constexpr Runs kPool = Runs::Blocking;
constexpr Runs kInline = Runs::Inline;

// The row order is what operations() gives its callers. client/register and client/resume have to
// be open: a registered-only row is refused until a client exists, so nobody could ever register.
// A path alone does not pick an operation, since POST /v1/sessions creates a session and GET
// /v1/sessions lists them; the verb has to match too. A row without a route leaves the verb empty.
// An inline row occupies the thread that read the request, so a handler that starts to wait on a
// disk, lock or process needs its row moved to the pool.
constexpr Operation kOperations[] = {
    {m::kInitialize, kOpen, kInline},
    {m::kRuntimeReady, kOpen, kInline},
    {m::kRuntimeIdentity, kClient, kInline, {"GET", "/v1/runtime/identity"}},
    {m::kRuntimeCapabilities, kOpen, kInline, {"GET", "/v1/capabilities"}},
    {m::kRuntimeRecoverySummary, kClient, kInline, {"GET", "/v1/runtime/recovery-summary"}},
    {m::kClientRegister, kOpen, kPool, {"POST", "/v1/clients/register"}},
    {m::kClientResume, kOpen, kPool, {"POST", "/v1/clients/resume"}},
    {m::kSessionCreate, kClient, kPool, {"POST", "/v1/sessions"}},
    {m::kSessionGet, kClient, kPool, {"GET", "/v1/sessions/{session_id}"}},
    {m::kSessionList, kClient, kPool, {"GET", "/v1/sessions"}},
    {m::kSessionClose, kClient, kPool, {"DELETE", "/v1/sessions/{session_id}"}},
    {m::kSessionActivity, kClient, kPool},
    {m::kSessionWrite, kClient, kPool, {"POST", "/v1/sessions/{session_id}/input"}},
    {m::kSessionAttach, kClient, kPool, {"POST", "/v1/sessions/{session_id}/attach"}},
    {m::kSessionDetach, kClient, kPool, {"POST", "/v1/sessions/{session_id}/detach"}},
    {m::kSessionResize, kClient, kPool, {"POST", "/v1/sessions/{session_id}/resize"}},
    {m::kSessionReportUsage, kClient, kPool},
    {m::kSessionReportFacts, kClient, kPool},
    {m::kSessionGrant, kClient, kPool, {"POST", "/v1/sessions/{session_id}/grants"}},
    {m::kSessionRevoke, kClient, kPool, {"DELETE", "/v1/sessions/{session_id}/grants/{grant_id}"}},
    {m::kSessionGrants, kClient, kPool, {"GET", "/v1/sessions/{session_id}/grants"}},
    {m::kSessionPermissions, kClient, kPool, {"GET", "/v1/sessions/{session_id}/permissions"}},
    {m::kSessionCan, kClient, kPool, {"POST", "/v1/sessions/{session_id}/can"}},
    {m::kSessionRecover, kClient, kPool},
    {m::kSessionRecoveryStatus, kClient, kPool, {"GET", "/v1/sessions/{session_id}/recovery-status"}},
    {m::kExecutionStart, kClient, kPool, {"POST", "/v1/executions"}},
    {m::kExecutionGet, kClient, kPool, {"GET", "/v1/executions/{execution_id}"}},
    {m::kExecutionInterrupt, kClient, kPool, {"POST", "/v1/executions/{execution_id}/interrupt"}},
    {m::kExecutionTerminate, kClient, kPool, {"POST", "/v1/executions/{execution_id}/terminate"}},
    {m::kCheckpointCreate, kClient, kPool, {"POST", "/v1/checkpoints"}},
    {m::kCheckpointResume, kClient, kPool, {"POST", "/v1/checkpoints/{checkpoint_id}/resume"}},
    {m::kEventsReplay, kClient, kPool, {"GET", "/v1/sessions/{session_id}/events"}},
    {m::kProtectListSessions, kOpen, kPool},
    {m::kProtectCloseSession, kOpen, kPool},
    {m::kWorkspaceOpen, kClient, kPool},
    {m::kWorkspaceState, kClient, kPool},
    {m::kWorkspaceCheckpoint, kClient, kPool},
    {m::kWorkspaceDiffSince, kClient, kPool},
    {m::kAgentSync, kClient, kPool},
    {m::kAgentState, kClient, kPool},
    {m::kAgentDiffPending, kClient, kPool},
    {m::kCoordinationStatus, kClient, kPool},
    {m::kCoordinationAcknowledge, kClient, kPool},
    {m::kContextCreate, kClient, kPool},
    {m::kAgentSyncPrepare, kClient, kPool},
    {m::kContextGet, kClient, kPool},
    {m::kContextLatest, kClient, kPool},
    {m::kContextAcknowledge, kClient, kPool},
    {m::kHandoffCreate, kClient, kPool},
    {m::kHandoffGet, kClient, kPool},
    {m::kHandoffLatest, kClient, kPool},
    {m::kAgentSyncAck, kClient, kPool},
    {m::kMetrics, kClient, kInline},
    {m::kRuntimeMetrics, kClient, kInline},
    {m::kRuntimeHealth, kClient, kInline},
    {m::kRuntimeMonitor, kClient, kInline},
    {m::kRuntimeSecurityReport, kClient, kInline},
    {m::kRuntimeBenchmarkSnapshot, kClient, kPool},  // reads the machine description from /proc
    {m::kPlacementRegisterSession, kClient, kInline},
    {m::kPlacementPlace, kClient, kInline},
    {m::kPlacementGet, kClient, kInline},
    {m::kPlacementHealth, kOpen, kInline},
    {m::kDaemonShutdown, kClient, kPool},
    {m::kShutdown, kClient, kPool},
};

// Short names for the params column of the tool tables; the true that ends some rows marks an
// alias.
constexpr McpParams kPlain = McpParams::Plain;
constexpr McpParams kEmpty = McpParams::Empty;
constexpr McpParams kOwn = McpParams::Own;
using K = McpToolKind;

// In `tools/list` order; an alias is a second name of a kind and reaches the same operation.
constexpr McpTool kMcpTools[] = {
    {"tavrin_runtime_status", K::RuntimeStatus, m::kRuntimeIdentity, kEmpty},
    {"tavrin_capabilities", K::Capabilities, m::kRuntimeCapabilities, kEmpty},
    {"tavrin_client_register", K::ClientRegister, m::kClientRegister, kOwn},
    {"tavrin_client_resume", K::ClientResume, m::kClientResume, kOwn},
    {"tavrin_session_create", K::SessionCreate, m::kSessionCreate, kOwn},
    {"tavrin_session_list", K::SessionList, m::kSessionList, kOwn},
    {"tavrin_session_status", K::SessionStatus, m::kSessionGet, kPlain},
    {"tavrin_session_attach", K::Attach, m::kSessionAttach, kPlain, true},
    {"tavrin_session_detach", K::SessionDetach, m::kSessionDetach, kPlain},
    {"tavrin_session_events", K::SessionEvents, m::kEventsReplay, kPlain},
    {"tavrin_session_write_input", K::WriteInput, m::kSessionWrite, kOwn, true},
    {"tavrin_session_resize", K::Resize, m::kSessionResize, kPlain, true},
    {"tavrin_session_close", K::Close, m::kSessionClose, kPlain, true},
    {"tavrin_execute", K::Execute, m::kExecutionStart, kOwn},
    {"tavrin_execution_status", K::ExecutionGet, m::kExecutionGet, kPlain, true},
    {"tavrin_interrupt", K::Interrupt, m::kExecutionInterrupt, kPlain},
    {"tavrin_terminate", K::Terminate, m::kExecutionTerminate, kPlain},
    {"tavrin_checkpoint", K::Checkpoint, m::kCheckpointCreate, kPlain},
    {"tavrin_resume", K::Resume, m::kCheckpointResume, kPlain},
    {"tavrin_session_recovery_status", K::SessionRecoveryStatus, m::kSessionRecoveryStatus, kPlain},
    {"tavrin_session_grants", K::SessionGrants, m::kSessionGrants, kPlain},
    {"tavrin_session_grant", K::SessionGrant, m::kSessionGrant, kOwn},
    {"tavrin_session_revoke", K::SessionRevoke, m::kSessionRevoke, kOwn},
    {"tavrin_session_permissions", K::SessionPermissions, m::kSessionPermissions, kPlain},
    {"tavrin_session_can", K::SessionCan, m::kSessionCan, kPlain},
    {"tavrin_attach", K::Attach, m::kSessionAttach, kPlain},
    {"tavrin_write_input", K::WriteInput, m::kSessionWrite, kOwn},
    {"tavrin_resize", K::Resize, m::kSessionResize, kPlain},
    // Pages of 100 events in process, where tavrin_session_events gives 200; through a daemon
    // both send the arguments as they are.
    {"tavrin_events", K::Events, m::kEventsReplay, kPlain},
    {"tavrin_close", K::Close, m::kSessionClose, kPlain},
    {"tavrin_recovery_summary", K::RecoverySummary, m::kRuntimeRecoverySummary, kEmpty},
    {"tavrin_session_recover", K::SessionRecover, m::kSessionRecover, kPlain},
    {"tavrin_session_report_facts", K::SessionReportFacts, m::kSessionReportFacts, kPlain},
    {"tavrin_session_report_usage", K::SessionReportUsage, m::kSessionReportUsage, kPlain},
    {"tavrin_session_activity", K::SessionActivity, m::kSessionActivity, kEmpty},
};

// Answered under an announced alias only.
constexpr McpTool kUnlistedMcpTools[] = {
    {"tavrin_execution_get", K::ExecutionGet, m::kExecutionGet, kPlain},
};

// Finds the row written under exactly this name, without resolving an alias: tavrin_session_close
// gives its own alias row here, not the one of tavrin_close.
const McpTool* find_tool_row(std::string_view name) {
    for (const McpTool& t : kMcpTools)
        if (t.name == name) return &t;
    // These names still work when called, though the tool list does not announce them.
    for (const McpTool& t : kUnlistedMcpTools)
        if (t.name == name) return &t;
    return nullptr;
}

// The row of each kind under its own name, by kind.
const std::array<const McpTool*, kMcpToolKinds> kToolOfKind = [] {
    // Starts with null in every slot. mcp_tool dereferences a slot unchecked, so each kind needs a
    // row that is not an alias in one of the two tables. The array's size comes from the last
    // enumerator, so a kind added after SessionActivity also needs kMcpToolKinds changed.
    std::array<const McpTool*, kMcpToolKinds> out{};
    // Both tables are read because the own name of ExecutionGet stands only in the unlisted one.
    // If two rows of a kind were not aliases, the later would win.
    for (std::span<const McpTool> table :
         {std::span<const McpTool>(kMcpTools), std::span<const McpTool>(kUnlistedMcpTools)})
        for (const McpTool& t : table)
            if (!t.alias) out[static_cast<std::size_t>(t.kind)] = &t;
    return out;
}();

}  // namespace

std::span<const Operation> operations() { return kOperations; }

// Compares whole names, case included, so "metrics" and "runtime/metrics" find different rows.
// With a repeated name only the first row would be found.
const Operation* find_operation(std::string_view method) {
    for (const Operation& op : kOperations)
        if (op.method == method) return &op;
    return nullptr;
}

// Leaves out the unlisted table, so tavrin_execution_get is not among these.
std::span<const McpTool> mcp_tools() { return kMcpTools; }

// Takes two steps, from name to row and from the row's kind to the own-name row. For example,
// tavrin_execution_status is an alias of kind ExecutionGet, so the result is the row of
// tavrin_execution_get.
const McpTool* find_mcp_tool(std::string_view name) {
    const McpTool* tool = find_tool_row(name);
    return tool == nullptr ? nullptr : &mcp_tool(tool->kind);
}

// Indexes by the enumerator's value with no range check, so the kind has to be a declared one.
const McpTool& mcp_tool(McpToolKind kind) { return *kToolOfKind[static_cast<std::size_t>(kind)]; }

// Goes by list order and does not resolve aliases, unlike find_mcp_tool: session/attach gives
// tavrin_session_attach, which stands before tavrin_attach. For events/replay, which two kinds
// share, it gives tavrin_session_events.
const McpTool* mcp_tool_for(std::string_view method) {
    for (const McpTool& t : kMcpTools)
        if (t.method == method) return &t;
    // Reached by operations without a listed tool, such as workspace/open.
    return nullptr;
}

}  // namespace tavrin::protocol
