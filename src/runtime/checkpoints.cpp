// Checkpoints and resume: where a session stood, bound to the client it was taken for.
#include "platform/ids.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "security/audit.hpp"

namespace tavrin::runtime {

namespace {

// One text serves both the audit entry and the error the client gets, so a refusal can be matched
// with its record.
constexpr std::string_view kBindingMismatch = "checkpoint client binding mismatch";

// A resume by a client the checkpoint is not bound to is recorded before it is refused.
RuntimeError refuse_cross_client(const std::filesystem::path& data_dir, const std::string& client_id,
                                 const std::optional<protocol::TavrinCheckpoint>& checkpoint) {
    const auto decision = security::SecurityDecision::deny(security::SecurityReason::IdentityMismatch,
                                                           "checkpoint.cross_client", std::string(kBindingMismatch));
    // Both ids stay empty when no checkpoint was handed over; the audit entry then names only the
    // client that asked.
    std::optional<std::string> session_id;
    std::optional<std::string> correlation_id;
    if (checkpoint) {
        session_id = checkpoint->session_id;
        correlation_id = checkpoint->correlation_id;
    }
    (void)security::append_security_audit(data_dir, security::SecurityAuditEvent::CheckpointIntegrityFailed, decision,
                                          client_id, session_id, correlation_id);
    // The refusal is returned whether or not the audit entry could be written, since the append's
    // result is dropped above.
    return RuntimeError::checkpoint_integrity(std::string(kBindingMismatch));
}

}  // namespace

// Finds the correlation id, lane and execution for a client's request, then leaves the work to
// checkpoint_internal. The slot is locked in an inner block because checkpoint_internal takes the
// same mutex again and must be entered without it.
RuntimeResult<protocol::TavrinCheckpoint> InProcessRuntime::checkpoint(const std::string& client_id,
                                                                       const std::string& session_id) {
    if (auto ok = require_client(client_id); !ok) return unexpected(std::move(ok).error());
    // The permission check lives here and not in checkpoint_internal, so another caller of that
    // method has to settle access itself.
    if (auto ok = assert_action(client_id, session_id, protocol::SessionAction::CreateCheckpoint); !ok)
        return unexpected(std::move(ok).error());

    std::string correlation_id;
    std::string lane_id;
    std::optional<std::string> execution_id;
    {
        auto slot = state_->find_session(session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
        // Lock order is the slot first, then the execution table; describe_checkpoint nests them
        // the same way. Taking them in reverse elsewhere could deadlock.
        std::lock_guard lk(slot->mu);
        {
            auto executions = state_->executions.lock();
            for (const auto& [id, e] : *executions) {
                // The first match in the table's own order is taken. With no match execution_id
                // stays empty, and the checkpoint then carries no process identity.
                if (e.session_id() == session_id) {
                    execution_id = id;
                    break;
                }
            }
        }
        correlation_id = slot->record.correlation_id;
        lane_id = slot->record.view.lane_id;
    }
    return checkpoint_internal(client_id, correlation_id, session_id, execution_id, lane_id);
}

// Describes the session, logs the event, then stores the checkpoint. The description comes first,
// so its event cursor is read before the CheckpointCreated event is pushed. The slot is unlocked
// between the two steps, so other events may land in the gap.
RuntimeResult<protocol::TavrinCheckpoint> InProcessRuntime::checkpoint_internal(
    const std::string& client_id, const std::string& correlation_id, const std::string& session_id,
    const std::optional<std::string>& execution_id, const std::string& lane_id, bool write_session_record) {
    auto slot = state_->find_session(session_id);
    if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
    protocol::TavrinCheckpoint cp = describe_checkpoint(*slot, client_id, correlation_id, execution_id, lane_id);
    {
        std::lock_guard lk(slot->mu);
        push_event(slot->record, protocol::EventKind::CheckpointCreated, cp.execution_id,
                   protocol::checkpoint_created_payload(cp.checkpoint_id));
    }
    return keep_checkpoint(cp, write_session_record);
}

// Builds the checkpoint value and stores nothing. It locks the slot itself, so the caller must not
// hold that mutex.
protocol::TavrinCheckpoint InProcessRuntime::describe_checkpoint(SessionSlot& slot, const std::string& client_id,
                                                                 const std::string& correlation_id,
                                                                 const std::optional<std::string>& execution_id,
                                                                 const std::string& lane_id) {
    RuntimeState& st = *state_;
    const std::string& session_id = slot.record.session_id();
    protocol::TavrinCheckpoint cp;
    {
        std::lock_guard lk(slot.mu);
        const SessionRecord& s = slot.record;
        // Stays empty when no execution was named or when it has left the table since; live_mode
        // below then stays empty too.
        std::optional<protocol::ProcessIdentity> identity;
        if (execution_id) {
            auto executions = st.executions.lock();
            if (auto it = executions->find(*execution_id); it != executions->end())
                identity = it->second.process_identity;
        }
        // The recorded terminal is the fallback, and a live runtime entry replaces it whole. With
        // 80x24 in the record and 120x40 in the runtime, the checkpoint says 120x40.
        protocol::TerminalCheckpoint terminal{s.terminal.cols, s.terminal.rows, s.terminal.mode};
        bool has_terminal = false;
        {
            auto runtimes = st.session_runtimes.lock();
            if (auto it = runtimes->find(session_id); it != runtimes->end()) {
                terminal = {it->second.cols, it->second.rows, it->second.mode};
                has_terminal = it->second.has_terminal();
            }
        }
        // Set only for a process whose identity still verifies: NativeAttach with a terminal,
        // ProcessReattach without one. Otherwise checkpoint_resume_mode gets an empty mode and has
        // just the event cursor to go by.
        std::optional<protocol::ResumeMode> live_mode;
        if (identity && verify_process_identity(*identity))
            live_mode = has_terminal ? protocol::ResumeMode::NativeAttach : protocol::ResumeMode::ProcessReattach;

        cp.checkpoint_id = protocol::new_checkpoint_id();
        cp.client_id = client_id;
        cp.correlation_id = correlation_id;
        cp.session_id = session_id;
        cp.execution_id = execution_id;
        cp.lane_id = lane_id;
        // The fingerprint is the text of the workspace path; the directory's contents play no part
        // in it.
        cp.workspace_fingerprint = s.view.workspace.native();
        cp.process_identity = identity;
        cp.terminal_state = terminal;
        cp.last_event_cursor = s.log.last_numbered();
        cp.resume_mode = protocol::checkpoint_resume_mode(live_mode, s.log.last_numbered());
        cp.created_at = platform::now_utc();
        cp.continuation_summary = std::string(protocol::kCheckpointSummary);
    }
    return cp;
}

// Puts the checkpoint in memory, then in the store, and last sees to the session's own record.
RuntimeResult<protocol::TavrinCheckpoint> InProcessRuntime::keep_checkpoint(const protocol::TavrinCheckpoint& cp,
                                                                            bool write_session_record) {
    RuntimeState& st = *state_;
    const std::string& session_id = cp.session_id;
    // The table is locked for this statement only, so it is free again while the store writes.
    st.checkpoints.lock()->insert_or_assign(cp.checkpoint_id, cp);
    // A checkpoint that cannot be saved still exists in memory until the daemon stops.
    (void)st.store.save_checkpoint(cp);
    st.metrics->count_checkpoint();
    // With false the snapshot is left owed and the call succeeds at once; the caller sees no
    // snapshot error on this path.
    if (!write_session_record) {
        owe_session_snapshot(session_id);
        return cp;
    }
    // A failure here reaches the caller although the checkpoint is already in memory and counted;
    // nothing is rolled back.
    if (auto ok = persist_session_snapshot(session_id); !ok) return unexpected(std::move(ok).error());
    return cp;
}

// Looks in memory first, then in the store, and answers with a description of how to resume. A
// checkpoint loaded from the store is not added to the memory table.
RuntimeResult<protocol::CheckpointResumeResult> InProcessRuntime::resume_for_client(
    const std::string& checkpoint_id, const std::optional<std::string>& client_id) {
    RuntimeState& st = *state_;
    protocol::TavrinCheckpoint cp;
    {
        auto checkpoints = st.checkpoints.lock();
        if (auto it = checkpoints->find(checkpoint_id); it != checkpoints->end()) {
            cp = it->second;
        } else {
            // A view into client_id, which outlives the load. It stays empty when the caller named
            // no client.
            std::optional<std::string_view> client;
            if (client_id) client = *client_id;
            auto loaded = st.store.load_checkpoint_for_client(checkpoint_id, client);
            if (!loaded) return unexpected(RuntimeError::from_durable(loaded.error()));
            switch (loaded->status) {
                case durable::CheckpointLoad::Status::NotFound:
                    return unexpected(RuntimeError::unknown_checkpoint(checkpoint_id));
                case durable::CheckpointLoad::Status::ClientBindingMismatch:
                    return unexpected(refuse_cross_client(st.data_dir, client_id.value_or(""), loaded->checkpoint));
                case durable::CheckpointLoad::Status::Loaded:
                    // The other two statuses have returned, so only a loaded checkpoint reaches
                    // the move below.
                    break;
            }
            cp = std::move(*loaded->checkpoint);
        }
    }

    // A checkpoint found in memory never went through the store's binding check, so it is compared
    // here. One taken for "cli_a" and asked for by "cli_b" is audited and refused; without a
    // client id there is nothing to compare.
    if (client_id && *client_id != cp.client_id) return unexpected(refuse_cross_client(st.data_dir, *client_id, cp));

    // True only for a runtime entry that has a terminal; an entry without one counts as no live
    // link.
    bool live_link = false;
    {
        auto runtimes = st.session_runtimes.lock();
        auto it = runtimes->find(cp.session_id);
        live_link = it != runtimes->end() && it->second.has_terminal();
    }
    return protocol::resume_result(cp, live_link);
}

}  // namespace tavrin::runtime
