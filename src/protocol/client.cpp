/*
 * Fills in the runtime's fixed capability set and transport limits, answers capability questions,
 * derives the readiness answer from a daemon's identity and hands endpoints and error envelopes to
 * the JSON layer. The functions share no state: capabilities, limits and readiness answers are
 * built anew on each call, so a caller may change its copy freely.
 */
#include "protocol/client.hpp"

namespace tavrin::protocol {

RuntimeCapabilities RuntimeCapabilities::current() {
    // Flags start false, so one added to the struct goes unreported until it is set here.
    RuntimeCapabilities c;
    c.pty = c.pipe_mode = c.persistent_sessions = c.attach = c.detach = c.resize = true;
    c.stdin_streaming = c.stdout_streaming = c.stderr_streaming = true;
    c.interrupt = c.terminate = c.checkpoints = true;
    c.native_resume = false;
    c.reconstructed_resume = c.process_tree_tracking = c.resource_monitoring = true;
    c.workspace_lanes = c.multi_client = c.approval_events = c.structured_events = true;
    return c;
}

bool RuntimeCapabilities::supports(ClientCapability c) const {
    // Covers fifteen of the twenty flags. The two resume flags, process_tree_tracking,
    // resource_monitoring and approval_events have no ClientCapability and can be read only as
    // members.
    switch (c) {
        case ClientCapability::Pty:
            return pty;
        case ClientCapability::PipeMode:
            return pipe_mode;
        case ClientCapability::PersistentSessions:
            return persistent_sessions;
        case ClientCapability::Attach:
            return attach;
        case ClientCapability::Detach:
            return detach;
        case ClientCapability::Resize:
            return resize;
        case ClientCapability::StdinStreaming:
            return stdin_streaming;
        case ClientCapability::StdoutStreaming:
            return stdout_streaming;
        case ClientCapability::StderrStreaming:
            return stderr_streaming;
        case ClientCapability::Interrupt:
            return interrupt;
        case ClientCapability::Terminate:
            return terminate;
        case ClientCapability::Checkpoints:
            return checkpoints;
        case ClientCapability::WorkspaceLanes:
            return workspace_lanes;
        case ClientCapability::MultiClient:
            return multi_client;
        case ClientCapability::StructuredEvents:
            return structured_events;
    }
    // A value outside the enumerators counts as unsupported.
    return false;
}

TransportLimits TransportLimits::defaults() {
    TransportLimits l;
    // Requests, JSON-RPC lines and HTTP bodies share the number 1048576 but are separate settings;
    // raising one leaves the others as they are.
    l.max_request_bytes = 1048576;
    l.max_jsonrpc_line_bytes = 1048576;
    l.max_mcp_result_bytes = 524288;
    l.max_http_body_bytes = 1048576;
    l.max_sse_backlog_events = 1024;
    l.max_connections_per_client = 64;
    l.max_streams_per_client = 8;
    l.outbound_queue_capacity = 256;
    return l;
}

RuntimeReadyResponse DaemonIdentity::ready_response() const {
    RuntimeReadyResponse r;
    // This flag and recovery_complete are constants, not read from the identity, so the answer is
    // true only if start-up recovery has finished before the call.
    r.ready = true;
    r.daemon_id = daemon_id;
    r.runtime_version = runtime_version;
    r.protocol_versions = protocol_versions;
    r.recovery_complete = true;
    r.started_at = started_at;
    r.generation = generation;
    return r;
}

void write_integration_endpoint(json::Writer& w, std::string_view name, const IntegrationEndpoint& e) {
    // The key must go out before its value, and the writer must already be inside an open object.
    w.key(name);
    json::Codec<IntegrationEndpoint>::write(w, e);
}

// For an envelope inside a document that is already parsed; the text variant below starts from raw
// JSON.
json::ReadResult<TavrinErrorEnvelope> error_envelope_from_value(const nlohmann::json& value) {
    return json::decode<TavrinErrorEnvelope>(value);
}

json::ReadResult<TavrinErrorEnvelope> error_envelope_from_text(std::string_view text) {
    return json::read_text<TavrinErrorEnvelope>(text);
}

}  // namespace tavrin::protocol
