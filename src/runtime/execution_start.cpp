// execution/start up to the hand-over to the pipe-mode task or the pseudo-terminal branch, and
// execution/get.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/idempotency.hpp"
#include "protocol/session.hpp"
#include "runtime/child_environment.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/hooks.hpp"
#include "runtime/runtime.hpp"
#include "runtime/schedule_delay.hpp"
#include "runtime/state.hpp"
#include "security/engine.hpp"

namespace tavrin::runtime {

namespace {

protocol::CreateSessionRequestV1 session_for(const protocol::ExecuteRequest& request) {
    protocol::CreateSessionRequestV1 r;
    r.client_id = request.client_id;
    r.correlation_id = request.correlation_id;
    r.workspace = request.workspace;
    r.lane_id = request.lane_id;
    r.terminal = protocol::TerminalConfig::default_settings();
    r.terminal.mode = request.terminal_mode;
    r.environment = request.environment;
    r.persistence = request.detach ? protocol::Persistence::Persistent : protocol::Persistence::Ephemeral;
    r.policy_context = request.policy_context;
    return r;
}

// The daemon's standard error is its log; one line per note, written whole.
void log_notes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        std::string line = note;
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!notes.empty()) std::fflush(stderr);
}

// The protection guard's soft queue: a start under host pressure waits before it goes on.
// It blocks this call's thread only, and no lock is held.
void wait_schedule_delay(const std::filesystem::path& data_dir) {
    const std::uint64_t delay_ms = read_schedule_delay_ms(data_dir);
    if (delay_ms == 0) return;
    log_notes({"protect soft schedule-delay queue: delaying new execution delay_ms=" + std::to_string(delay_ms)});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

// The last normal component of the workspace path, as text.
std::optional<std::string> workspace_name(const std::filesystem::path& workspace) {
    std::optional<std::filesystem::path> last;
    for (const auto& part : workspace) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == ".." || last->has_root_directory() || last->has_root_name()) return std::nullopt;
    return platform::from_utf8_lossy(last->native());
}

// The field of the request that holds a NUL character, if any. The system passes these on as
// C strings, which would end at the NUL and run something other than what was asked.
std::optional<std::string> field_with_nul(const protocol::ExecuteRequest& request) {
    const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(request.program)) return "program";
    for (std::size_t i = 0; i < request.args.size(); ++i)
        if (has_nul(request.args[i])) return "args[" + std::to_string(i) + "]";
    if (has_nul(request.workspace.native())) return "workspace";
    if (request.cwd && has_nul(request.cwd->native())) return "cwd";
    for (const auto& [name, value] : request.environment.set) {
        if (has_nul(name)) return "environment.set";
        if (has_nul(value)) return "environment.set." + name;
    }
    for (const auto& name : request.environment.unset)
        if (has_nul(name)) return "environment.unset";
    for (const auto& name : request.environment.allowlist)
        if (has_nul(name)) return "environment.allowlist";
    return std::nullopt;
}

// What one start may need at once: its program's pipes and /dev/null, the spawn's own, the
// journal, the record's temporary and directory, the detached handle's file and lock, the
// audit line; a terminal start its worker's configuration pipe, socket and event descriptors.
constexpr int kStartDescriptors = 16;

// A start that cannot have its descriptors: what holds them, and the limit they count against.
RuntimeError out_of_descriptors(RuntimeState& st) {
    std::size_t runs = 0;
    {
        auto executions = st.executions.lock();
        for (const auto& [id, e] : *executions)
            if (!protocol::is_final(e.state())) ++runs;
    }
    RuntimeError e = RuntimeError::process(
        "too many open files: the daemon's descriptor limit is " + std::to_string(platform::descriptor_limit()) +
        " and " + std::to_string(runs) + (runs == 1 ? " run holds" : " runs hold") +
        " descriptors; start again once runs have ended, or give the daemon a higher limit (ulimit -n)");
    e.limit_reached = true;
    return e;
}

// Whether a failure came from a descriptor limit (the process's or the system's).
bool for_want_of_descriptors(const RuntimeError& e) {
    const std::string text = platform::os_error_text(EMFILE);
    if (e.message().find(text) != std::string::npos) return true;
    for (const std::string& cause : e.causes)
        if (cause.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

bool InProcessRuntime::resolve_terminal_mode(protocol::TerminalMode requested, const std::string& session_id,
                                             bool keep_alive) {
    using protocol::TerminalMode;
    // A run that must outlive its request needs a session worker, unless pipes were asked for.
    if (keep_alive) return requested == TerminalMode::Pipe;
    if (requested != TerminalMode::Auto) return requested == TerminalMode::Pipe;
    auto slot = state_->find_session(session_id);
    if (!slot) return true;
    std::lock_guard lk(slot->mu);
    return slot->record.terminal.mode == TerminalMode::Pipe;
}

RuntimeResult<protocol::ExecutionHandle> InProcessRuntime::execute_with_terminal(
    const protocol::ExecuteRequest& request, CallerGone caller_gone) {
    RuntimeState& st = *state_;
    if (auto ok = require_client(request.client_id); !ok) return unexpected(std::move(ok).error());
    if (auto field = field_with_nul(request))
        return unexpected(RuntimeError::invalid_request(*field + " must not contain a NUL character"));

    // Held until this start has answered: a second start with the key waits, then finds the answer.
    std::optional<IdempotencyGate::Hold> reserved;
    if (request.idempotency_key) {
        const std::string scope = protocol::execution_start_scope(request.client_id);
        const std::string hash = protocol::execution_idempotency_hash(request);
        reserved = st.idempotency_gate.reserve(scope, *request.idempotency_key, hash);
        if (!reserved) return unexpected(RuntimeError::idempotency_conflict(scope, *request.idempotency_key));
        auto check = st.store.check_idempotency(*request.idempotency_key, scope, hash);
        if (!check) return unexpected(RuntimeError::from_durable(check.error()));
        if (check->kind == durable::IdempotencyCheck::Kind::Conflict)
            return unexpected(RuntimeError::idempotency_conflict(scope, *request.idempotency_key));
        if (check->kind == durable::IdempotencyCheck::Kind::Stored) {
            // A stored result that is no handle does not block the request: it runs anew.
            if (auto stored = protocol::ExecutionHandle::from_json_value(check->result))
                return std::move(stored).value();
        }
    }

    // A start that could not have its descriptors would fail halfway, so it is refused before
    // anything is written: no session, no event, nothing run.
    if (!platform::descriptors_free(kStartDescriptors)) return unexpected(out_of_descriptors(st));

    // The security files live in the data directory, where the `security` commands keep them.
    if (auto verdict = security::evaluate_execute_request(request, st.data_dir); !verdict)
        return unexpected(RuntimeError::policy(verdict.error().code + ": " + verdict.error().message));

    wait_schedule_delay(st.data_dir);

    std::string session_id;
    if (request.session_id) {
        // The audit event of this check is journaled with the start's first events.
        if (auto ok = assert_action(request.client_id, *request.session_id, protocol::SessionAction::WriteInput, true);
            !ok)
            return unexpected(std::move(ok).error());
        session_id = *request.session_id;
    } else {
        auto created = create_session(session_for(request));
        if (!created) {
            if (for_want_of_descriptors(created.error())) return unexpected(out_of_descriptors(st));
            return unexpected(std::move(created).error());
        }
        session_id = created->session_id;
    }

    std::string lane_id;
    bool persistent = false;
    {
        auto slot = st.find_session(session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
        std::lock_guard lk(slot->mu);
        // Nothing runs in a closed session: its close ended what ran in it, and would end
        // nothing started after it.
        if (slot->record.view.state == protocol::SessionState::Closed) {
            (void)slot->record.log.publish(slot->record.log_owner(st.store), {});  // the check's audit event
            return unexpected(RuntimeError::invalid_transition("closed -> running"));
        }
        lane_id = slot->record.view.lane_id;
        persistent = slot->record.persistence == protocol::Persistence::Persistent;
    }

    const bool pipe = resolve_terminal_mode(request.terminal_mode, session_id, persistent || request.detach);
    // The host is ending its pipe runs: one started now would outlive it unseen.
    if (pipe && st.ending.load()) return unexpected(RuntimeError::not_ready());
    const std::filesystem::path cwd = request.cwd ? *request.cwd : request.workspace;

    env::ResolvedEnvironment environment = env::resolve_environment(request.environment, st.data_dir);
    log_notes(environment.notes);

    const std::string execution_id = platform::new_id("exec_");
    const platform::Timestamp started_at = platform::now_utc();
    record_execution_telemetry_start(request, execution_id, session_id, std::nullopt);

    {
        auto slot = st.find_session(session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
        std::lock_guard lk(slot->mu);
        // One journal sync for both, and for the held audit event of the check above, before
        // anything runs: a start the journal cannot take answers an error and runs nothing.
        SessionLog& log = slot->record.log;
        const auto owner = slot->record.log_owner(st.store);
        // Closed since the look above.
        if (slot->record.view.state == protocol::SessionState::Closed) {
            (void)log.publish(owner, {});
            st.metrics->record_start_failure(execution_id);
            return unexpected(RuntimeError::invalid_transition("closed -> running"));
        }
        std::vector<protocol::TavrinEvent> events;
        events.push_back(log.number(
            owner, protocol::EventKind::ExecutionAccepted, execution_id,
            protocol::execution_accepted_payload(durable::redact_terminal_output(request.program),
                                                 durable::redact_arguments(request.args),
                                                 pipe ? protocol::TerminalMode::Pipe : protocol::TerminalMode::Pty)));
        events.push_back(
            log.number(owner, protocol::EventKind::ProcessStarting, execution_id, protocol::empty_payload()));
        if (auto published = log.publish(owner, std::move(events)); !published) {
            // Nothing of it was journaled: it is refused as one refused before anything.
            if (for_want_of_descriptors(published.error())) return unexpected(out_of_descriptors(st));
            return unexpected(std::move(published).error());
        }
    }

    const ExecutionLaunch launch{request,    session_id,
                                 lane_id,    execution_id,
                                 cwd,        std::move(environment.variables),
                                 started_at, std::move(caller_gone)};
    auto started = pipe ? run_pipe_execution(launch) : run_pty_execution(launch);
    if (started) return started;
    // A start that failed after it was counted still ends its task: as failed.
    st.metrics->record_start_failure(execution_id);
    if (!for_want_of_descriptors(started.error())) return started;
    // The descriptors ran out after all (starts at the same time took them). Its acceptance is
    // in the journal: so is its end, unless a run of its own was left to end it.
    RuntimeError refused = out_of_descriptors(st);
    if (st.executions.lock()->count(execution_id) == 0) {
        if (auto slot = st.find_session(session_id)) {
            std::lock_guard lk(slot->mu);
            nlohmann::json payload = protocol::execution_completed_payload(std::nullopt, "failed");
            payload["message"] = refused.message();
            (void)push_event_checked(slot->record, protocol::EventKind::ExecutionCompleted, execution_id,
                                     std::move(payload));
        }
    }
    return unexpected(std::move(refused));
}

protocol::ExecutionHandle ExecutionLaunch::handle(protocol::ExecutionState state) const {
    protocol::ExecutionHandle h;
    h.execution_id = execution_id;
    h.session_id = session_id;
    h.lane_id = lane_id;
    h.state = state;
    h.started_at = started_at;
    return h;
}

void InProcessRuntime::record_execution_telemetry_start(const protocol::ExecuteRequest& request,
                                                        const std::string& execution_id, const std::string& session_id,
                                                        const std::optional<std::string>& detail) {
    ExecutionTelemetry t;
    t.execution_id = execution_id;
    t.correlation_id = request.correlation_id;
    t.session_id = session_id;
    t.client_id = request.client_id;
    t.detail = detail;
    t.workspace_name = workspace_name(request.workspace);
    // The program and one space even without arguments.
    t.command_line = durable::redact_terminal_output(request.program + " ");
    for (std::size_t i = 0; i < request.args.size(); ++i) {
        if (i > 0) t.command_line += ' ';
        t.command_line += durable::redact_terminal_output(request.args[i]);
    }
    t.started_at = platform::now_utc();
    t.outcome = "started";
    state_->metrics->record_execution_start(std::move(t));
}

RuntimeResult<std::optional<protocol::ExecutionHandle>> InProcessRuntime::get_execution_for_client(
    const std::string& client_id, const std::string& execution_id) {
    if (auto ok = require_client(client_id); !ok) return unexpected(std::move(ok).error());
    std::optional<protocol::ExecutionHandle> handle;
    std::string owner;
    {
        auto executions = state_->executions.lock();
        auto it = executions->find(execution_id);
        if (it == executions->end()) return std::optional<protocol::ExecutionHandle>();
        handle = it->second.handle;
        owner = it->second.client_id;
    }
    if (owner == client_id) return handle;
    // A hidden execution must look exactly like a missing session.
    if (!assert_action(client_id, handle->session_id, protocol::SessionAction::ReadMetadata))
        return unexpected(RuntimeError::session_not_found_or_not_visible());
    return handle;
}

}  // namespace tavrin::runtime
