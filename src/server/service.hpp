// The transport-neutral service: every transport (Unix socket, stdio, MCP, HTTP) turns its
// requests into these operations and their results or envelopes into its own answers.
//
// Operations may block on the disk, on the process table or, for execution/start, until the
// execution ends; transports call them from their blocking-work threads, never from the
// threads that serve sockets. Every operation takes the request's context first; those that
// act for a client take a snapshot of the connection's binding and check the request's
// client against it (check_client_binding) before anything else.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/event_page.hpp"
#include "server/context.hpp"
#include "server/errors.hpp"
#include "server/limits.hpp"

namespace tavrin::runtime {
class InProcessRuntime;
}

namespace tavrin::protocol {
struct AgentSessionRequest;
struct AttachSessionRequest;
struct CapsuleCreateRequest;
struct CapsuleRequest;
struct HandoffRequest;
struct WarningAcknowledgeRequest;
struct WorkspaceDiffRequest;
struct WorkspaceRequest;
struct CanActionRequest;
struct CreateSessionRequestV1;
struct DetachSessionRequest;
struct ExecuteRequest;
struct GrantSessionAccessRequest;
struct InterruptExecutionRequest;
struct RegisterClientRequest;
struct ReportSessionFactsRequest;
struct ReportTokenUsageRequest;
struct ResizeSessionRequest;
struct RevokeSessionAccessRequest;
struct TerminateExecutionRequest;
struct WriteInputRequest;
}  // namespace tavrin::protocol

namespace tavrin::server {

using Json = nlohmann::json;

class TavrinService {
public:
    virtual ~TavrinService() = default;

    virtual const std::shared_ptr<runtime::InProcessRuntime>& runtime() const = 0;
    virtual const TransportLimits& limits() const = 0;

    // ---- Handshake and runtime views -------------------------------------------------------

    /// InitializeResponse for the connection of `ctx`.
    virtual ServiceResult<Json> initialize(const RequestContext& ctx, const AuthSnapshot& auth) = 0;
    /// RuntimeReadyResponse, or daemon_not_ready.
    virtual ServiceResult<Json> runtime_ready(const RequestContext& ctx) = 0;
    /// DaemonIdentity, or null before the identity is established.
    virtual ServiceResult<Json> runtime_identity(const RequestContext& ctx) = 0;
    /// RuntimeCapabilities: every flag but native_resume.
    virtual ServiceResult<Json> runtime_capabilities(const RequestContext& ctx) = 0;
    /// RecoverySummary, or null before start-up recovery.
    virtual ServiceResult<Json> recovery_summary(const RequestContext& ctx) = 0;

    // ---- Clients ---------------------------------------------------------------------------

    /// Refuses a protocol version other than "tavrin.execution.v1", "1" or empty, then
    /// registers and binds `auth` to the new client.
    virtual ServiceResult<Json> register_client(const RequestContext& ctx, ConnectionAuth& auth,
                                                const protocol::RegisterClientRequest& request) = 0;
    /// Binds `auth` to the client known for the request's instance id (or a new one).
    virtual ServiceResult<Json> resume_client(const RequestContext& ctx, ConnectionAuth& auth,
                                              const protocol::RegisterClientRequest& request) = 0;
    /// The client's last connection to the transport has closed. May block briefly.
    virtual void client_disconnected(const std::string& client_id) { (void)client_id; }

    // ---- Sessions --------------------------------------------------------------------------

    /// The sessions visible to `client_id`; without one, an empty list.
    virtual ServiceResult<Json> list_sessions(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const std::optional<std::string>& client_id) = 0;
    virtual ServiceResult<Json> get_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const std::string& client_id, const std::string& session_id) = 0;
    virtual ServiceResult<Json> create_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::CreateSessionRequestV1& request) = 0;
    virtual ServiceResult<Json> close_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const std::string& client_id, const std::string& session_id) = 0;
    /// Every open session's activity row (the bound client needs no permission on them).
    virtual ServiceResult<Json> session_activity(const RequestContext& ctx, const AuthSnapshot& auth) = 0;
    /// The session's events after `since`, as an array.
    virtual ServiceResult<Json> attach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::AttachSessionRequest& request) = 0;
    virtual ServiceResult<Json> detach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::DetachSessionRequest& request) = 0;
    virtual ServiceResult<Json> resize_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::ResizeSessionRequest& request) = 0;
    /// {"bytes_accepted": <bytes written>, "ok": true}.
    virtual ServiceResult<Json> write_input(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::WriteInputRequest& request) = 0;
    virtual ServiceResult<Json> report_usage(const RequestContext& ctx, const AuthSnapshot& auth,
                                             const protocol::ReportTokenUsageRequest& request) = 0;
    virtual ServiceResult<Json> report_facts(const RequestContext& ctx, const AuthSnapshot& auth,
                                             const protocol::ReportSessionFactsRequest& request) = 0;
    /// The bound client needs attach on the session.
    virtual ServiceResult<Json> recover_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                const std::string& session_id) = 0;
    /// The bound client needs read_metadata on the session.
    virtual ServiceResult<Json> recovery_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                                const std::string& session_id) = 0;

    // ---- Executions ------------------------------------------------------------------------

    /// Returns when a non-detached execution has ended or timed out.
    virtual ServiceResult<Json> start_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                const protocol::ExecuteRequest& request) = 0;
    /// The handle as the bound client may see it.
    virtual ServiceResult<Json> get_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const std::string& execution_id) = 0;
    virtual ServiceResult<Json> interrupt_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                    const protocol::InterruptExecutionRequest& request) = 0;
    virtual ServiceResult<Json> terminate_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                    const protocol::TerminateExecutionRequest& request) = 0;

    // ---- Events and checkpoints ------------------------------------------------------------

    /// One page of the session's events after `since`, at most `limit` and at most
    /// `max_mcp_result_bytes` of event text (the first event always goes in).
    virtual ServiceResult<Json> replay_events(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const std::string& client_id, const std::string& session_id,
                                              std::uint64_t since, std::optional<std::uint64_t> limit) = 0;
    /// Params {client_id, session_id} as strings.
    virtual ServiceResult<Json> create_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                  const Json& params) = 0;
    /// Params {checkpoint_id}; resumed for the bound client.
    virtual ServiceResult<Json> resume_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                  const Json& params) = 0;

    // ---- Grants and permissions ------------------------------------------------------------

    virtual ServiceResult<Json> list_grants(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const std::string& client_id, const std::string& session_id) = 0;
    virtual ServiceResult<Json> grant_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                             const protocol::GrantSessionAccessRequest& request) = 0;
    virtual ServiceResult<Json> revoke_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const protocol::RevokeSessionAccessRequest& request) = 0;
    /// {grant_revision, is_owner, permissions, session_id}.
    virtual ServiceResult<Json> permissions(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const std::string& client_id, const std::string& session_id) = 0;
    /// The verdict; a denial is a value with allowed false.
    virtual ServiceResult<Json> can(const RequestContext& ctx, const AuthSnapshot& auth,
                                    const protocol::CanActionRequest& request) = 0;

    // ---- Protection guard ------------------------------------------------------------------

    /// Every session of every client; needs the data directory's protect token.
    virtual ServiceResult<Json> protect_list_sessions(const RequestContext& ctx, const std::string& protect_token) = 0;
    /// Force-closes one session; needs the protect token. {"ok": true, "session_id": id}.
    virtual ServiceResult<Json> protect_close_session(const RequestContext& ctx, const std::string& protect_token,
                                                      const std::string& session_id) = 0;

    // ---- Workspaces ------------------------------------------------------------------------
    // Requests as protocol/coordination_requests.hpp reads them: `workspace` (a path) or
    // `workspace_id`, and an optional `client_id` that must be the connection's. Results are
    // key-sorted at every level.

    /// Needs the workspace path; binds the client. {canonical_root, sequence, workspace_id}.
    virtual ServiceResult<Json> workspace_open(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::WorkspaceRequest& request) = 0;
    virtual ServiceResult<Json> workspace_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                                const protocol::WorkspaceRequest& request) = 0;
    virtual ServiceResult<Json> workspace_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                     const protocol::WorkspaceRequest& request) = 0;
    /// From the checkpoint or `since`; the checkpoint wins, neither means 0.
    virtual ServiceResult<Json> workspace_diff_since(const RequestContext& ctx, const AuthSnapshot& auth,
                                                     const protocol::WorkspaceDiffRequest& request) = 0;

    // ---- Agent coordination ----------------------------------------------------------------
    // The workspace as above; a missing parameter is "<name> required".

    /// Needs the session and the sequence; the session's new known state.
    virtual ServiceResult<Json> agent_sync(const RequestContext& ctx, const AuthSnapshot& auth,
                                           const protocol::AgentSessionRequest& request) = 0;
    /// Needs the session.
    virtual ServiceResult<Json> agent_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::AgentSessionRequest& request) = 0;
    /// Needs the session; the diff from the session's known sequence.
    virtual ServiceResult<Json> agent_diff_pending(const RequestContext& ctx, const AuthSnapshot& auth,
                                                   const protocol::AgentSessionRequest& request) = 0;
    /// {sequence, warnings, workspace_id}: the active warnings.
    virtual ServiceResult<Json> coordination_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                                    const protocol::WorkspaceRequest& request) = 0;
    /// Needs the warning; the acknowledged warning.
    virtual ServiceResult<Json> coordination_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::WarningAcknowledgeRequest& request) = 0;

    // ---- Context capsules and handoff packets (the workspace as for agent coordination) ----
    virtual ServiceResult<Json> context_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::CapsuleCreateRequest& request) = 0;
    virtual ServiceResult<Json> agent_sync_prepare(const RequestContext& ctx, const AuthSnapshot& auth,
                                                   const protocol::CapsuleCreateRequest& request) = 0;
    virtual ServiceResult<Json> context_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::CapsuleRequest& request) = 0;
    virtual ServiceResult<Json> context_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::CapsuleRequest& request) = 0;
    virtual ServiceResult<Json> context_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                                    const protocol::CapsuleRequest& request) = 0;
    virtual ServiceResult<Json> handoff_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::HandoffRequest& request) = 0;
    virtual ServiceResult<Json> handoff_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::HandoffRequest& request) = 0;
    virtual ServiceResult<Json> handoff_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                               const protocol::WorkspaceRequest& request) = 0;

    // ---- Event pages as texts ----------------------------------------------------------------
    /// The page `replay_events` answers, with each event as its compact text, for transports
    /// that write the texts as they are. By default made from `replay_events`.
    virtual ServiceResult<runtime::EventPage> replay_event_texts(const RequestContext& ctx, const AuthSnapshot& auth,
                                                                 const std::string& client_id,
                                                                 const std::string& session_id, std::uint64_t since,
                                                                 std::optional<std::uint64_t> limit);
    /// One poll of an event stream: the `can` answer for read_events when it refuses, else the
    /// page `replay_event_texts` answers. By default made from those two.
    struct StreamPoll {
        std::optional<Json> refusal;
        runtime::EventPage page;
    };
    virtual ServiceResult<StreamPoll> poll_event_stream(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const std::string& client_id, const std::string& session_id,
                                                        std::uint64_t since, std::optional<std::uint64_t> limit);
};

/// The one implementation: the operations of a shared InProcessRuntime under given limits.
class RuntimeTavrinService final : public TavrinService {
public:
    RuntimeTavrinService(std::shared_ptr<runtime::InProcessRuntime> runtime, TransportLimits limits);

    const std::shared_ptr<runtime::InProcessRuntime>& runtime() const override { return runtime_; }
    const TransportLimits& limits() const override { return limits_; }

    ServiceResult<Json> initialize(const RequestContext& ctx, const AuthSnapshot& auth) override;
    ServiceResult<Json> runtime_ready(const RequestContext& ctx) override;
    ServiceResult<Json> runtime_identity(const RequestContext& ctx) override;
    ServiceResult<Json> runtime_capabilities(const RequestContext& ctx) override;
    ServiceResult<Json> recovery_summary(const RequestContext& ctx) override;
    ServiceResult<Json> register_client(const RequestContext& ctx, ConnectionAuth& auth,
                                        const protocol::RegisterClientRequest& request) override;
    ServiceResult<Json> resume_client(const RequestContext& ctx, ConnectionAuth& auth,
                                      const protocol::RegisterClientRequest& request) override;
    void client_disconnected(const std::string& client_id) override;
    ServiceResult<Json> list_sessions(const RequestContext& ctx, const AuthSnapshot& auth,
                                      const std::optional<std::string>& client_id) override;
    ServiceResult<Json> get_session(const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id,
                                    const std::string& session_id) override;
    ServiceResult<Json> create_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::CreateSessionRequestV1& request) override;
    ServiceResult<Json> close_session(const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id,
                                      const std::string& session_id) override;
    ServiceResult<Json> session_activity(const RequestContext& ctx, const AuthSnapshot& auth) override;
    ServiceResult<Json> attach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::AttachSessionRequest& request) override;
    ServiceResult<Json> detach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::DetachSessionRequest& request) override;
    ServiceResult<Json> resize_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::ResizeSessionRequest& request) override;
    ServiceResult<Json> write_input(const RequestContext& ctx, const AuthSnapshot& auth,
                                    const protocol::WriteInputRequest& request) override;
    ServiceResult<Json> report_usage(const RequestContext& ctx, const AuthSnapshot& auth,
                                     const protocol::ReportTokenUsageRequest& request) override;
    ServiceResult<Json> report_facts(const RequestContext& ctx, const AuthSnapshot& auth,
                                     const protocol::ReportSessionFactsRequest& request) override;
    ServiceResult<Json> recover_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                        const std::string& session_id) override;
    ServiceResult<Json> recovery_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                        const std::string& session_id) override;
    ServiceResult<Json> start_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                        const protocol::ExecuteRequest& request) override;
    ServiceResult<Json> get_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                      const std::string& execution_id) override;
    ServiceResult<Json> interrupt_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::InterruptExecutionRequest& request) override;
    ServiceResult<Json> terminate_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::TerminateExecutionRequest& request) override;
    ServiceResult<Json> replay_events(const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id,
                                      const std::string& session_id, std::uint64_t since,
                                      std::optional<std::uint64_t> limit) override;
    ServiceResult<Json> create_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                          const Json& params) override;
    ServiceResult<Json> resume_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                          const Json& params) override;
    ServiceResult<Json> list_grants(const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id,
                                    const std::string& session_id) override;
    ServiceResult<Json> grant_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                     const protocol::GrantSessionAccessRequest& request) override;
    ServiceResult<Json> revoke_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                      const protocol::RevokeSessionAccessRequest& request) override;
    ServiceResult<Json> permissions(const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id,
                                    const std::string& session_id) override;
    ServiceResult<Json> can(const RequestContext& ctx, const AuthSnapshot& auth,
                            const protocol::CanActionRequest& request) override;
    ServiceResult<Json> protect_list_sessions(const RequestContext& ctx, const std::string& protect_token) override;
    ServiceResult<Json> protect_close_session(const RequestContext& ctx, const std::string& protect_token,
                                              const std::string& session_id) override;
    ServiceResult<Json> workspace_open(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::WorkspaceRequest& request) override;
    ServiceResult<Json> workspace_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                        const protocol::WorkspaceRequest& request) override;
    ServiceResult<Json> workspace_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                             const protocol::WorkspaceRequest& request) override;
    ServiceResult<Json> workspace_diff_since(const RequestContext& ctx, const AuthSnapshot& auth,
                                             const protocol::WorkspaceDiffRequest& request) override;
    ServiceResult<Json> agent_sync(const RequestContext& ctx, const AuthSnapshot& auth,
                                   const protocol::AgentSessionRequest& request) override;
    ServiceResult<Json> agent_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                    const protocol::AgentSessionRequest& request) override;
    ServiceResult<Json> agent_diff_pending(const RequestContext& ctx, const AuthSnapshot& auth,
                                           const protocol::AgentSessionRequest& request) override;
    ServiceResult<Json> coordination_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::WorkspaceRequest& request) override;
    ServiceResult<Json> coordination_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                                 const protocol::WarningAcknowledgeRequest& request) override;
    ServiceResult<Json> context_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::CapsuleCreateRequest& request) override;
    ServiceResult<Json> agent_sync_prepare(const RequestContext& ctx, const AuthSnapshot& auth,
                                           const protocol::CapsuleCreateRequest& request) override;
    ServiceResult<Json> context_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                    const protocol::CapsuleRequest& request) override;
    ServiceResult<Json> context_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::CapsuleRequest& request) override;
    ServiceResult<Json> context_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::CapsuleRequest& request) override;
    ServiceResult<Json> handoff_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::HandoffRequest& request) override;
    ServiceResult<Json> handoff_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                    const protocol::HandoffRequest& request) override;
    ServiceResult<Json> handoff_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                       const protocol::WorkspaceRequest& request) override;

    // ---- Event pages as texts ----
    ServiceResult<runtime::EventPage> replay_event_texts(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const std::string& client_id, const std::string& session_id,
                                                         std::uint64_t since,
                                                         std::optional<std::uint64_t> limit) override;
    ServiceResult<StreamPoll> poll_event_stream(const RequestContext& ctx, const AuthSnapshot& auth,
                                                const std::string& client_id, const std::string& session_id,
                                                std::uint64_t since, std::optional<std::uint64_t> limit) override;

private:
    ServiceResult<runtime::EventPage> replay_page(const RequestContext& ctx, const AuthSnapshot& auth,
                                                  const std::string& client_id, const std::string& session_id,
                                                  std::uint64_t since, std::optional<std::uint64_t> limit,
                                                  std::vector<protocol::TavrinEvent>* events);

    std::shared_ptr<runtime::InProcessRuntime> runtime_;
    TransportLimits limits_;
};

/// Whether `presented` equals the data directory's `protect_token` file, both trimmed of
/// surrounding white space. A missing, unreadable or blank file, or a blank presented token,
/// never matches; the comparison takes the same time wherever the texts differ.
bool protect_token_matches(const std::filesystem::path& data_dir, std::string_view presented);

}  // namespace tavrin::server
