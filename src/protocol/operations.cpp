#include "protocol/operations.hpp"

namespace tavrin::protocol {

namespace {

namespace m = method;
constexpr Access kOpen = Access::Open;
constexpr Access kClient = Access::Registered;
constexpr Runs kPool = Runs::Blocking;
constexpr Runs kInline = Runs::Inline;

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
    {m::kRuntimeBenchmarkSnapshot, kClient, kPool},  // runs git
    {m::kPlacementRegisterSession, kClient, kInline},
    {m::kPlacementPlace, kClient, kInline},
    {m::kPlacementGet, kClient, kInline},
    {m::kPlacementHealth, kOpen, kInline},
    {m::kDaemonShutdown, kClient, kPool},
    {m::kShutdown, kClient, kPool},
};

constexpr McpParams kPlain = McpParams::Plain;
constexpr McpParams kEmpty = McpParams::Empty;
constexpr McpParams kOwn = McpParams::Own;

// In `tools/list` order; an alias names the tool it stands for and reaches the same operation.
constexpr McpTool kMcpTools[] = {
    {"tavrin_runtime_status", m::kRuntimeIdentity, kEmpty, {}},
    {"tavrin_capabilities", m::kRuntimeCapabilities, kEmpty, {}},
    {"tavrin_client_register", m::kClientRegister, kOwn, {}},
    {"tavrin_client_resume", m::kClientResume, kOwn, {}},
    {"tavrin_session_create", m::kSessionCreate, kOwn, {}},
    {"tavrin_session_list", m::kSessionList, kOwn, {}},
    {"tavrin_session_status", m::kSessionGet, kPlain, {}},
    {"tavrin_session_attach", m::kSessionAttach, kPlain, "tavrin_attach"},
    {"tavrin_session_detach", m::kSessionDetach, kPlain, {}},
    {"tavrin_session_events", m::kEventsReplay, kPlain, {}},
    {"tavrin_session_write_input", m::kSessionWrite, kOwn, "tavrin_write_input"},
    {"tavrin_session_resize", m::kSessionResize, kPlain, "tavrin_resize"},
    {"tavrin_session_close", m::kSessionClose, kPlain, "tavrin_close"},
    {"tavrin_execute", m::kExecutionStart, kOwn, {}},
    {"tavrin_execution_status", m::kExecutionGet, kPlain, "tavrin_execution_get"},
    {"tavrin_interrupt", m::kExecutionInterrupt, kPlain, {}},
    {"tavrin_terminate", m::kExecutionTerminate, kPlain, {}},
    {"tavrin_checkpoint", m::kCheckpointCreate, kPlain, {}},
    {"tavrin_resume", m::kCheckpointResume, kPlain, {}},
    {"tavrin_session_recovery_status", m::kSessionRecoveryStatus, kPlain, {}},
    {"tavrin_session_grants", m::kSessionGrants, kPlain, {}},
    {"tavrin_session_grant", m::kSessionGrant, kOwn, {}},
    {"tavrin_session_revoke", m::kSessionRevoke, kOwn, {}},
    {"tavrin_session_permissions", m::kSessionPermissions, kPlain, {}},
    {"tavrin_session_can", m::kSessionCan, kPlain, {}},
    {"tavrin_attach", m::kSessionAttach, kPlain, {}},
    {"tavrin_write_input", m::kSessionWrite, kOwn, {}},
    {"tavrin_resize", m::kSessionResize, kPlain, {}},
    // Pages of 100 events in process, where tavrin_session_events gives 200; through a daemon
    // both send the arguments as they are.
    {"tavrin_events", m::kEventsReplay, kPlain, {}},
    {"tavrin_close", m::kSessionClose, kPlain, {}},
    {"tavrin_recovery_summary", m::kRuntimeRecoverySummary, kEmpty, {}},
    {"tavrin_session_recover", m::kSessionRecover, kPlain, {}},
    {"tavrin_session_report_facts", m::kSessionReportFacts, kPlain, {}},
    {"tavrin_session_report_usage", m::kSessionReportUsage, kPlain, {}},
    {"tavrin_session_activity", m::kSessionActivity, kEmpty, {}},
};

// Answered under an announced alias only.
constexpr McpTool kUnlistedMcpTools[] = {
    {"tavrin_execution_get", m::kExecutionGet, kPlain, {}},
};

const McpTool* find_tool_row(std::string_view name) {
    for (const McpTool& t : kMcpTools)
        if (t.name == name) return &t;
    for (const McpTool& t : kUnlistedMcpTools)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace

std::span<const Operation> operations() { return kOperations; }

const Operation* find_operation(std::string_view method) {
    for (const Operation& op : kOperations)
        if (op.method == method) return &op;
    return nullptr;
}

std::span<const McpTool> mcp_tools() { return kMcpTools; }

const McpTool* find_mcp_tool(std::string_view name) {
    const McpTool* tool = find_tool_row(name);
    if (tool != nullptr && !tool->alias_of.empty()) tool = find_tool_row(tool->alias_of);
    return tool;
}

const McpTool* mcp_tool_for(std::string_view method) {
    for (const McpTool& t : kMcpTools)
        if (t.method == method) return &t;
    return nullptr;
}

}  // namespace tavrin::protocol
