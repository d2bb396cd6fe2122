// What agents and commands do to the engine: cursors (sync, state, pending diff) and command
// observation with its duplicate warnings.
#include <algorithm>

#include "coordination/engine_state.hpp"

namespace tavrin::coordination {

// Moves a session's cursor to `sequence`, which must lie between the cursor already held and the
// workspace's current sequence, both ends allowed. With a cursor at 7 and the workspace at 10, 7
// to 10 are accepted, while 6 and 11 return InvalidSync and change no cursor.
CoordResult<AgentKnownState> CoordinationEngine::agent_sync(CoordStore& store, const std::string& workspace_id,
                                                            const std::string& session_id,
                                                            const std::optional<std::string>& harness,
                                                            std::uint64_t sequence,
                                                            const std::optional<std::string>& source_checkpoint_id,
                                                            const std::optional<std::string>& binding_version) {
    // The store is asked before `mu` is taken, so the lock covers only the engine's own state.
    auto current = store.sequence(workspace_id);
    if (!current) return unexpected(CoordError::of(std::move(current).error()));
    if (sequence > *current)
        return unexpected(CoordError::with(
            CoordError::Kind::InvalidSync,
            "sequence " + std::to_string(sequence) + " is ahead of workspace " + std::to_string(*current)));
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
    // `old` is read again below for the harness, so the new state must be complete before
    // insert_or_assign overwrites the entry it points to.
    auto old = ws.known_states.find(session_id);
    if (old != ws.known_states.end() && sequence < old->second.known_through_sequence)
        return unexpected(CoordError::with(CoordError::Kind::InvalidSync,
                                           "sync " + std::to_string(sequence) + " would rewind cursor " +
                                               std::to_string(old->second.known_through_sequence)));
    AgentKnownState next;
    next.workspace_id = workspace_id;
    next.session_id = session_id;
    // Only the harness carries over when the caller gives none. The checkpoint id and binding
    // version are replaced as passed, so leaving them out clears the earlier values.
    next.harness = harness ? harness : (old != ws.known_states.end() ? old->second.harness : std::nullopt);
    next.source_checkpoint_id = source_checkpoint_id;
    next.binding_version = binding_version;
    next.known_through_sequence = sequence;
    next.last_sync_at = inner_->now();
    ws.known_states.insert_or_assign(session_id, next);
    if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    return next;
}

// Returns a copy of the session's stored state, in which case `harness` is ignored. For an unknown
// session it returns a fresh state that is not put into `known_states`; only agent_sync records a
// cursor.
AgentKnownState CoordinationEngine::agent_state(const std::string& workspace_id, const std::string& session_id,
                                                const std::optional<std::string>& harness) {
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
    if (auto it = ws.known_states.find(session_id); it != ws.known_states.end()) return it->second;
    AgentKnownState fresh;
    fresh.workspace_id = workspace_id;
    fresh.session_id = session_id;
    fresh.harness = harness;
    return fresh;
}

// Reads the changes after the session's cursor without moving it, so repeated calls start from the
// same point until agent_sync advances it. The drain's result is dropped on purpose: a failed
// drain does not stop the diff.
CoordResult<protocol::WorkspaceDiff> CoordinationEngine::diff_pending(CoordStore& store,
                                                                      const std::string& workspace_id,
                                                                      const std::string& session_id,
                                                                      const protocol::WorkspaceLiveFacts& facts) {
    (void)drain_workspace(store, workspace_id);
    // A workspace or session with no cursor is diffed from sequence 0.
    std::uint64_t from = 0;
    {
        // The lock is held just long enough to copy the cursor and is released before the store
        // computes the diff. `find` may give null, which leaves `from` at 0.
        std::lock_guard lk(inner_->mu);
        if (const WsCoord* ws = inner_->find(workspace_id)) {
            if (auto it = ws->known_states.find(session_id); it != ws->known_states.end())
                from = it->second.known_through_sequence;
        }
    }
    auto diff = store.diff_since(workspace_id, protocol::DiffSince{from}, facts);
    if (!diff) return unexpected(CoordError::of(std::move(diff).error()));
    return std::move(diff).value();
}

// Records one report of a command: with an exit code it counts as finished, without one as
// started. Duplicates are looked for before this report is added to the lists, and the warnings
// raised by this call are returned.
CoordResult<std::vector<CoordinationWarning>> CoordinationEngine::observe_command(
    CoordStore& store, const std::string& workspace_id, const std::string& session_id,
    const std::optional<std::string>& harness, const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, std::optional<std::uint32_t> pid, std::optional<std::int32_t> exit_code) {
    // Saved with the command below.
    (void)drain(store, workspace_id, false);
    // Read after the drain, so that `seq` reflects whatever the drain added to the store.
    auto current = store.sequence(workspace_id);
    if (!current) return unexpected(CoordError::of(std::move(current).error()));
    const std::uint64_t seq = *current;
    const CommandFingerprint fp = fingerprint(workspace_id, cwd.value_or(std::string()), program, args);
    const std::string fp_text = fp.text();
    const std::string kind = command_kind(program, args);
    const bool is_test = kind == "test";
    const CoordConfig& cfg = inner_->config;

    std::lock_guard lk(inner_->mu);
    // One `now` serves the whole report, so the warning, the active command and the last actor
    // agree on the time.
    const Timestamp now = inner_->now();
    WsCoord& ws = inner_->ensure(workspace_id);
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;

    CommandOutcome outcome;
    outcome.session_id = session_id;
    outcome.harness = harness;
    outcome.program = program;
    outcome.args = args;
    outcome.cwd = fp.cwd;
    outcome.fingerprint = fp_text;
    outcome.pid = pid;
    outcome.started_sequence = seq;
    if (exit_code) outcome.exited_sequence = seq;
    outcome.exit_code = exit_code;
    outcome.kind = kind;

    if (harness) ws.last_actor = LastActor{session_id, *harness, now};

    std::vector<CoordinationWarning> raised;
    // Tests are compared with past outcomes, whether this report is a start or an exit. Other
    // commands are compared only with those still active, and only when starting.
    if (is_test) {
        // Walks from the newest outcome back, so the warning names the latest matching run by
        // another session.
        for (auto it = ws.outcomes.rbegin(); it != ws.outcomes.rend(); ++it) {
            const CommandOutcome& o = *it;
            if (o.fingerprint != fp_text || o.session_id == session_id) continue;
            // The subtraction is ordered by size because the values are unsigned: 5 against 8
            // gives 3 either way round, where 5 - 8 would wrap to a huge number. A gap equal to
            // the window still counts as a duplicate.
            const std::uint64_t gap = o.started_sequence > seq ? o.started_sequence - seq : seq - o.started_sequence;
            if (gap > cfg.duplicate_test_sequence_window) continue;
            raised.push_back(
                raise_warning(ws, WarningType::DuplicateTestRun, WarningSeverity::High, {o.session_id, session_id},
                              {o.harness.value_or("unknown"), harness.value_or("unknown")}, {}, {}, fp_text,
                              {o.started_sequence, seq}, plus_seconds(now, cfg.duplicate_test_lifetime_s), now));
            // One warning per report is enough, however many earlier runs match.
            break;
        }
    } else if (!exit_code) {
        if (auto it = ws.active_commands.find(fp_text); it != ws.active_commands.end()) {
            for (const ActiveCommand& c : it->second) {
                if (c.session_id == session_id || c.is_test) continue;
                // Holds zero, one or two pids, as either side may not know its own.
                std::vector<std::uint32_t> pids;
                if (c.pid) pids.push_back(*c.pid);
                if (pid) pids.push_back(*pid);
                // Passes no end time, unlike the test warning, which gets `now` plus
                // `duplicate_test_lifetime_s`.
                raised.push_back(raise_warning(ws, WarningType::DuplicateProcess, WarningSeverity::High,
                                               {c.session_id, session_id},
                                               {c.harness.value_or("unknown"), harness.value_or("unknown")}, {},
                                               std::move(pids), fp_text, {c.started_sequence, seq}, std::nullopt, now));
                break;
            }
        }
    }

    if (exit_code) {
        end_commands(ws, fp_text, session_id, pid, seq, exit_code, now);
    } else {
        ActiveCommand a;
        // Copied here, because `outcome` itself is moved into `ws.outcomes` afterwards.
        a.outcome = outcome;
        a.command = fp.command;
        a.cwd = fp.cwd;
        a.workspace_id = fp.workspace_id;
        a.session_id = session_id;
        a.harness = harness;
        a.pid = pid;
        a.started_sequence = seq;
        a.started_at = now;
        a.is_test = is_test;
        ws.active_commands[fp_text].push_back(std::move(a));
    }
    // Each report appends one outcome, and the oldest are dropped from the front once the limit is
    // passed: with a limit of 3, a fourth entry pushes out the first. This bounds how far back the
    // duplicate test search can look.
    ws.outcomes.push_back(std::move(outcome));
    while (ws.outcomes.size() > cfg.max_command_outcomes) ws.outcomes.pop_front();
    if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    return raised;
}

namespace {

// Ends the command of the process that ended at `sequence` (the session's commands when its pid
// is unknown).
void end_process(WsCoord& ws, const std::string& session_id, std::optional<std::uint32_t> pid,
                 std::optional<std::int32_t> exit_code, std::uint64_t sequence, Timestamp now) {
    // Matching fingerprints are gathered first and ended in a second pass, so `active_commands` is
    // not being iterated while end_commands works on the same `ws`.
    std::vector<std::string> fingerprints;
    for (const auto& [fp, list] : ws.active_commands) {
        // One match is enough to list a fingerprint, so each is passed to end_commands once even
        // if several of its commands match.
        if (std::any_of(list.begin(), list.end(),
                        [&](const ActiveCommand& c) { return exit_ends(c, session_id, pid); }))
            fingerprints.push_back(fp);
    }
    for (const std::string& fp : fingerprints) end_commands(ws, fp, session_id, pid, sequence, exit_code, now);
    expire_warnings(ws, now);
}

}  // namespace

// Applies an exit at the sequence given by the caller and saves at once, without needing the
// store.
CoordResult<void> CoordinationEngine::observe_process_exit(const std::string& workspace_id,
                                                           const std::string& session_id,
                                                           std::optional<std::uint32_t> pid,
                                                           std::optional<std::int32_t> exit_code,
                                                           std::uint64_t sequence) {
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    end_process(ws, session_id, pid, exit_code, sequence, inner_->now());
    return inner_->save(workspace_id, ws);
}

CoordResult<void> CoordinationEngine::observe_process_exit_and_drain(CoordStore& store, const std::string& workspace_id,
                                                                     const std::string& session_id,
                                                                     std::optional<std::uint32_t> pid,
                                                                     std::optional<std::int32_t> exit_code,
                                                                     std::uint64_t sequence) {
    {
        // The inner scope releases `mu` before drain is called; the other callers here also drain
        // without holding it.
        std::lock_guard lk(inner_->mu);
        end_process(inner_->ensure(workspace_id), session_id, pid, exit_code, sequence, inner_->now());
    }
    // The drain's save writes both.
    return drain(store, workspace_id, true);
}

}  // namespace tavrin::coordination
