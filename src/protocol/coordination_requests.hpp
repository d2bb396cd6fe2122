// The requests of the workspace and coordination operations. They are read loosely: a member
// that is missing or not of the expected type counts as absent. The operation itself names
// what it requires ("<name> required"), after it has checked the client and found the
// workspace, so that a request missing several things is answered as it always was.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::protocol {

/// The workspace a request is about, `workspace` (a path) or `workspace_id`, and the client it
/// names, which must be the connection's.
struct WorkspaceTarget {
    std::optional<std::string> client_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace;
};

/// workspace/open, workspace/state, workspace/checkpoint, coordination/status, handoff/latest.
struct WorkspaceRequest {
    WorkspaceTarget target;
};

/// workspace/diff_since: the checkpoint wins over `since`; neither means 0.
struct WorkspaceDiffRequest {
    WorkspaceTarget target;
    std::optional<std::string> checkpoint_id;
    bool has_since = false;              // `since` is present...
    std::optional<std::uint64_t> since;  // ...and this is its value when a non-negative integer
};

/// agent/sync, agent/state, agent/diff_pending.
struct AgentSessionRequest {
    WorkspaceTarget target;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> checkpoint_id;
};

/// coordination/acknowledge.
struct WarningAcknowledgeRequest {
    WorkspaceTarget target;
    std::optional<std::string> warning_id;
};

/// context/create and agent/sync_prepare.
struct CapsuleCreateRequest {
    WorkspaceTarget target;
    std::optional<std::uint64_t> from_sequence;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::string> session_id;
    std::optional<std::string> target_session;
    std::vector<std::string> paths;          // the array's strings
    std::vector<std::string> warning_ids;    // the array's strings
    std::vector<std::uint32_t> process_ids;  // the array's integers that fit
    std::optional<std::string> target_harness;
    std::optional<std::string> checkpoint_id;
    std::optional<std::string> tokenizer;
    std::optional<std::string> request_id;
};

/// context/get, context/latest, context/acknowledge (and agent/sync_ack).
struct CapsuleRequest {
    WorkspaceTarget target;
    std::optional<std::string> capsule_id;
    std::optional<std::string> session_id;
    std::optional<std::string> target_session;
};

/// handoff/create and handoff/get.
struct HandoffRequest {
    WorkspaceTarget target;
    std::optional<std::string> handoff_id;
    std::optional<std::string> checkpoint_id;
    std::optional<std::uint64_t> from_sequence;
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> source_session_id;
    std::optional<std::string> destination_session_id;
};

WorkspaceRequest read_workspace_request(const nlohmann::json& params);
WorkspaceDiffRequest read_workspace_diff_request(const nlohmann::json& params);
AgentSessionRequest read_agent_session_request(const nlohmann::json& params);
WarningAcknowledgeRequest read_warning_acknowledge_request(const nlohmann::json& params);
CapsuleCreateRequest read_capsule_create_request(const nlohmann::json& params);
CapsuleRequest read_capsule_request(const nlohmann::json& params);
HandoffRequest read_handoff_request(const nlohmann::json& params);

}  // namespace tavrin::protocol
