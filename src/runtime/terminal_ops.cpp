// Input and resize of a session's terminal. A pseudo-terminal lives only inside a session
// worker; the runtime reaches it through the worker's control channel and never waits for it.
#include "protocol/events.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

// The limit is inclusive: 1048576 bytes pass and 1048577 are refused.
constexpr std::size_t kMaxInputBytes = 1048576;
constexpr std::uint16_t kMaxTerminalSide = 1000;

}  // namespace

RuntimeResult<void> InProcessRuntime::write_input(const protocol::WriteInputRequest& request) {
    const std::string& bytes = request.data.bytes;
    // Size is checked before the client or the session is looked up, so an oversized request gets
    // this error whoever sent it.
    if (bytes.size() > kMaxInputBytes) return unexpected(RuntimeError::payload_too_large());
    if (auto ok = require_client(request.client_id); !ok) return ok;
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::WriteInput); !ok)
        return ok;

    if (session_is_worker_backed(request.session_id)) {
        // The meter below is charged only after the channel took the input; a refused send returns
        // first, so bytes that never left are not counted.
        if (auto sent = send_worker_control(request.session_id, ControlKind::input(bytes)); !sent) return sent;
        if (auto slot = state_->find_session(request.session_id)) {
            std::lock_guard lk(slot->mu);
            protocol::SessionV1& view = slot->record.view;
            const auto now = platform::now_utc();
            // A meter without a model takes the session's before the bytes are applied; one
            // already set is kept. Input goes in the first count, and the 0 is output.
            if (!view.token_meter.model_id && view.model_id) view.token_meter.set_model_id(view.model_id, now);
            view.token_meter.apply_estimated_bytes(bytes.size(), 0, now);
        }
        return {};
    }

    {
        // This lock is released before the session's own is taken below. fail_worker_session nests
        // them session first, so holding both here in the opposite order could deadlock.
        auto runtimes = state_->session_runtimes.lock();
        if (runtimes->find(request.session_id) == runtimes->end())
            return unexpected(RuntimeError::unknown_session(request.session_id));
    }
    // A pipe session never has a terminal to write to; another may once a run starts in it.
    RuntimeError no_terminal = RuntimeError::process("session has no live PTY");
    if (auto slot = state_->find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        // Without a session slot the flag stays as RuntimeError::process left it.
        no_terminal.not_retryable = slot->record.terminal.mode == protocol::TerminalMode::Pipe;
    }
    return unexpected(std::move(no_terminal));
}

RuntimeResult<void> InProcessRuntime::resize_session(const protocol::ResizeSessionRequest& request) {
    // Zero and 1001 are both refused, for either side.
    const auto in_range = [](std::uint16_t v) { return v >= 1 && v <= kMaxTerminalSide; };
    if (!in_range(request.cols) || !in_range(request.rows))
        return unexpected(
            RuntimeError::invalid_request("PTY dimensions must be between 1 and " + std::to_string(kMaxTerminalSide)));
    if (auto ok = require_client(request.client_id); !ok) return ok;
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::Resize); !ok) return ok;

    std::shared_ptr<ControlSender> sender;
    std::optional<std::string> execution_id;
    {
        // Everything needed later is copied out under one lock, so sender and run belong to the
        // same moment. The shared pointer keeps the channel object alive if release_worker_control
        // resets the entry meanwhile.
        auto runtimes = state_->session_runtimes.lock();
        auto it = runtimes->find(request.session_id);
        if (it == runtimes->end()) return unexpected(RuntimeError::unknown_session(request.session_id));
        it->second.cols = request.cols;
        it->second.rows = request.rows;
        sender = it->second.control;
        execution_id = it->second.active_execution_id;
    }

    if (sender) {
        // Rows come first here, while the record and the event payload take columns first.
        if (auto sent = sender->try_send(ControlKind::resize(request.rows, request.cols)); !sent)
            return unexpected(RuntimeError::process("worker control channel: " + sent.error().message));
        if (auto slot = state_->find_session(request.session_id)) {
            std::lock_guard lk(slot->mu);
            slot->record.terminal.cols = request.cols;
            slot->record.terminal.rows = request.rows;
        }
        // The worker reports the resize itself.
        return persist_session_snapshot(request.session_id);
    }

    // With no worker linked the event is made here, under the same lock as the new size.
    if (auto slot = state_->find_session(request.session_id)) {
        std::lock_guard lk(slot->mu);
        slot->record.terminal.cols = request.cols;
        slot->record.terminal.rows = request.rows;
        push_event(slot->record, protocol::EventKind::SessionResized, execution_id,
                   protocol::session_resized_payload(request.cols, request.rows));
    }
    return persist_session_snapshot(request.session_id);
}

}  // namespace tavrin::runtime
