// The live terminal side of sessions (worker links) and the workspace notices.
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

// False both for an unknown session and for a known one whose entry has no control sender. The
// answer holds only for the moment of the lock: the worker link can change right after, so a
// caller about to send should rely on the result of `send_worker_control` instead.
bool InProcessRuntime::session_is_worker_backed(const std::string& session_id) const {
    auto runtimes = state_->session_runtimes.lock();
    auto it = runtimes->find(session_id);
    return it != runtimes->end() && it->second.control != nullptr;
}

// Returns a copy made under the lock, so the caller can use it after the entry changes or goes. It
// does not look at `control`: an identity may be returned for a session that
// `session_is_worker_backed` denies.
std::optional<protocol::WorkerIdentity> InProcessRuntime::session_worker_record(const std::string& session_id) const {
    auto runtimes = state_->session_runtimes.lock();
    auto it = runtimes->find(session_id);
    if (it == runtimes->end()) return std::nullopt;
    return it->second.worker_identity;
}

// Success means the channel accepted the message, not that the worker has acted on it.
RuntimeResult<void> InProcessRuntime::send_worker_control(const std::string& session_id, ControlKind message) {
    // The shared pointer is copied out so that the map's lock is released before sending. The copy
    // keeps the sender alive even if the session's entry is erased meanwhile.
    std::shared_ptr<ControlSender> sender;
    {
        auto runtimes = state_->session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) sender = it->second.control;
    }
    // An unknown session and one without a worker end here alike, with the same error.
    if (!sender) return unexpected(RuntimeError::process("session has no live PTY worker"));
    if (auto sent = sender->try_send(std::move(message)); !sent)
        return unexpected(RuntimeError::process("worker control channel: " + sent.error().message));
    return {};
}

// Passes only process facts, with no command line, so nothing is redacted here; the harness comes
// from the caller rather than from `session_harness`.
void InProcessRuntime::observe_workspace_process(const std::filesystem::path& workspace, WorkspaceEventKind kind,
                                                 const std::string& session_id, std::optional<std::uint32_t> pid,
                                                 const std::optional<std::string>& harness,
                                                 std::optional<std::int32_t> exit_code) {
    state_->workspace->observe_process(workspace, kind, session_id, pid, harness, exit_code);
}

// Outcomes, fingerprints and everything built from them are stored and shown to other
// sessions: a token on the command line must not travel with them.
void InProcessRuntime::observe_coordination_command(const std::filesystem::path& workspace,
                                                    const std::string& session_id, const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd,
                                                    std::optional<std::uint32_t> pid) {
    state_->workspace->observe_command(workspace, session_id, durable::redact_terminal_output(program),
                                       durable::redact_arguments(args), cwd, pid, session_harness(session_id));
}

// Takes a definite pid, unlike `observe_coordination_command`, where it may be absent. Program and
// arguments are redacted before they reach the workspace, by the same two functions, so both
// notices describe one command in the same redacted form.
void InProcessRuntime::observe_process_start(const std::filesystem::path& workspace, const std::string& session_id,
                                             const std::string& program, const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd, std::uint32_t pid) {
    state_->workspace->observe_process_start(workspace, session_id, pid, durable::redact_terminal_output(program),
                                             durable::redact_arguments(args), cwd, session_harness(session_id));
}

}  // namespace tavrin::runtime
