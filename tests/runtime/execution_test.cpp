// Execution start on pipes: output and exit events, followers of foreground and detached
// children, time limits, idempotency and the two maintenance sweeps.
#include "protocol/execution.hpp"

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "coordination/records.hpp"
#include "pipe_fixture.hpp"
#include "protocol/durable_records.hpp"
#include "runtime/observability.hpp"
#include "runtime/state.hpp"
#include "support/slowdown.hpp"
#include "workspace/hub.hpp"
#include "workspace/store.hpp"

namespace tavrin::runtime::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::EventKind;
using protocol::ExecutionState;

// A pid that no longer names a process (the follower reaped it).
bool gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Runs are read back through three views: the session's replayed events, the state held in memory
// and the durable record. They need not change at the same moment, so some tests have to wait for
// one after seeing another.
class Execution : public PipeRunTest {
protected:
    protocol::ExecuteRequest request(const std::string& script) const { return shell_request(script, "corr_exec"); }

    // Replays from the beginning of the session. A failed replay reads as an empty list.
    std::vector<protocol::TavrinEvent> events_of(const std::string& session) {
        auto e = rt->replay_events(session, 0);
        return e ? *e : std::vector<protocol::TavrinEvent>{};
    }

    std::vector<protocol::TavrinEvent> of_kind(const std::string& session, EventKind kind) {
        std::vector<protocol::TavrinEvent> out;
        for (auto& e : events_of(session))
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // An unknown execution reads as Accepted, a state no test here expects, so a failed lookup
    // does not pass for a real outcome.
    ExecutionState state_of(const std::string& execution_id) {
        auto h = rt->get_execution(execution_id);
        return h ? h->state : ExecutionState::Accepted;
    }

    // Searches the whole list in the store. An unreadable store and an absent record both give no
    // value.
    std::optional<protocol::DurableExecutionRecord> durable_record(const std::string& execution_id) {
        auto all = rt->store().list_executions();
        if (!all) return std::nullopt;
        for (auto& r : *all)
            if (r.execution_id == execution_id) return r;
        return std::nullopt;
    }
};

// Runs one shell that writes a byte to each stream and exits with 3, then follows that result
// through the reply, the events, the session, the durable record, the observations and a restart.
TEST_F(Execution, ForegroundRunReportsOutputExitAndCompletionInOrder) {
    const auto h = start(request("printf a; printf b >&2; exit 3"));
    EXPECT_EQ(h.state, ExecutionState::Failed);
    ASSERT_TRUE(h.process.has_value());
    // The child leads its own process group, so a signal sent to the negative pid also reaches
    // descendants that stay in that group.
    EXPECT_EQ(h.process->process_group_id, h.process->pid);

    std::vector<EventKind> kinds;
    for (const auto& e : events_of(h.session_id)) kinds.push_back(e.kind);
    // The two streams are read concurrently, so their chunks may come in either order.
    if (kinds.size() > 5 && kinds[4] == EventKind::Stderr) std::swap(kinds[4], kinds[5]);
    // Both chunks come before ProcessExited, so output is not reported after the exit. The
    // checkpoint is there because this request keeps the policy it was given by default;
    // completion comes last.
    EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::SessionCreated, EventKind::ExecutionAccepted,
                                             EventKind::ProcessStarting, EventKind::ProcessStarted, EventKind::Stdout,
                                             EventKind::Stderr, EventKind::ProcessExited, EventKind::CheckpointCreated,
                                             EventKind::ExecutionCompleted}));

    // Whole payloads are compared, so an added field fails the test just as a missing one does.
    // The order of keys does not matter to the comparison.
    EXPECT_EQ(
        of_kind(h.session_id, EventKind::ExecutionAccepted)[0].payload,
        json({{"args", {"-c", "printf a; printf b >&2; exit 3"}}, {"program", "/bin/sh"}, {"terminal_mode", "pipe"}}));
    EXPECT_EQ(of_kind(h.session_id, EventKind::ProcessStarted)[0].payload,
              json({{"pid", h.process->pid}, {"process_group_id", h.process->pid}, {"terminal_mode", "pipe"}}));
    EXPECT_EQ(of_kind(h.session_id, EventKind::Stdout)[0].payload,
              json({{"data", "a"}, {"encoding", "utf-8"}, {"stream", "stdout"}, {"truncated", false}}));
    EXPECT_EQ(of_kind(h.session_id, EventKind::Stderr)[0].payload["data"], "b");
    EXPECT_EQ(of_kind(h.session_id, EventKind::ProcessExited)[0].payload, json({{"exit_code", 3}}));
    EXPECT_EQ(of_kind(h.session_id, EventKind::ExecutionCompleted)[0].payload,
              json({{"exit_code", 3}, {"status", "failed"}}));
    for (const auto& e : events_of(h.session_id)) {
        // The session is created before the execution is accepted, so its event is left out of the
        // check.
        if (e.kind != EventKind::SessionCreated) {
            EXPECT_EQ(e.execution_id, h.execution_id);
        }
    }

    // The reply's cursor is the newest event; the session runs nothing any more.
    EXPECT_EQ(h.event_cursor, events_of(h.session_id).back().sequence);
    auto view = rt->get_session(client, h.session_id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->state, protocol::SessionState::Ready);
    EXPECT_FALSE(view->live);

    // The durable record holds the outcome, so a restart finds the execution finished.
    auto stored = durable_record(h.execution_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, ExecutionState::Failed);
    ASSERT_TRUE(stored->exit_status.has_value());
    EXPECT_EQ(stored->exit_status->code, 3);
    EXPECT_TRUE(stored->finished_at.has_value());

    const auto observations = rt->state().observability.observations();
    ASSERT_EQ(observations.size(), 2u);
    EXPECT_EQ(observations[0].phase, "started");
    EXPECT_EQ(observations[0].detail, "pipe pid=" + std::to_string(h.process->pid));
    EXPECT_EQ(observations[1].phase, "completed");
    // An exit code of 3 still gives the phase "completed" and no failure class: the observation
    // says that the run was followed to its end, not that the program succeeded. The execution's
    // state tells that.
    EXPECT_EQ(observations[1].failure_class, FailureClass::None);
    EXPECT_EQ(observations[1].detail, "pipe execution completed");

    restart();
    EXPECT_EQ(state_of(h.execution_id), ExecutionState::Failed);
}

// A run's notices to its workspace are written beside its own records; by the time it answers
// they are all there, in order, and so are the coordination files that follow from them.
TEST_F(Execution, TheWorkspaceHoldsARunsNoticesWhenItAnswers) {
    const auto h = start(request("exit 4"));
    ASSERT_EQ(h.state, ExecutionState::Failed);
    ASSERT_TRUE(h.process.has_value());
    auto id = rt->workspace_open(client, workspace);
    ASSERT_TRUE(id) << id.error().message();
    auto& store = rt->state().workspace->store();
    auto events = store.events_since(*id, 0);
    ASSERT_TRUE(events);
    // The workspace's log can hold events of other sessions and of other kinds, so only this
    // session's process events are kept, in log order.
    std::vector<protocol::WorkspaceEvent> process;
    for (const auto& e : *events)
        if (e.session_id == h.session_id &&
            (e.kind == WorkspaceEventKind::ProcessStarted || e.kind == WorkspaceEventKind::ProcessExited))
            process.push_back(e);
    ASSERT_EQ(process.size(), 2u);
    EXPECT_EQ(process[0].kind, WorkspaceEventKind::ProcessStarted);
    EXPECT_EQ(process[0].pid, h.process->pid);
    EXPECT_EQ(process[1].kind, WorkspaceEventKind::ProcessExited);

    const std::filesystem::path dir = data / "durable" / "workspaces" / *id / "coordination";
    auto outcomes = coordination::read_list<coordination::CommandOutcome>(read_text(dir / "commands.json"));
    ASSERT_TRUE(outcomes) << outcomes.error();
    ASSERT_EQ(outcomes->size(), 1u);
    const auto& ran = outcomes->front();
    EXPECT_EQ(ran.session_id, h.session_id);
    EXPECT_EQ(ran.program, "/bin/sh");
    EXPECT_EQ(ran.pid, h.process->pid);
    // The outcome points back to the log by sequence number: its start and exit are the two events
    // picked out above.
    EXPECT_EQ(ran.started_sequence, process[0].sequence);
    EXPECT_EQ(ran.exited_sequence, process[1].sequence);
    const auto watermark = json::parse(read_text(dir / "watermark.json"));
    // The watermark equals the newest sequence in the store, so the coordination files lag behind
    // no event. Had they been written after the reply, it could still be lower here.
    EXPECT_EQ(watermark["last_event_seq"], store.sequence(*id).value());

    // A detached run answers once it is in the workspace too.
    auto detached = request("sleep 0.2");
    detached.detach = true;
    const auto d = start(detached);
    // Only the start is looked for, since the child may still be sleeping. The session id in the
    // condition keeps the first run's events from matching.
    auto after = store.events_since(*id, process[1].sequence);
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::any_of(after->begin(), after->end(), [&](const protocol::WorkspaceEvent& e) {
        return e.session_id == d.session_id && e.kind == WorkspaceEventKind::ProcessStarted;
    }));
}

TEST_F(Execution, ExitStatusDecidesTheOutcome) {
    struct Case {
        std::string script;
        ExecutionState state;
        // Held as JSON so that a row can expect null: a child ended by a signal has a null exit
        // code in the event, while its signal's name is in the durable record.
        json exit_code;
        std::string status;
        std::optional<std::string> signal;
    };
    const std::vector<Case> cases = {
        {"exit 0", ExecutionState::Completed, 0, "completed", std::nullopt},
        {"exit 1", ExecutionState::Failed, 1, "failed", std::nullopt},
        {"kill -9 $$", ExecutionState::Failed, nullptr, "failed", "SIGKILL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = request(c.script);
        r.checkpoint_policy = protocol::CheckpointPolicy::None;
        const auto h = start(r);
        EXPECT_EQ(h.state, c.state);
        // With the policy None the run has no checkpoint event, unlike the first test's run.
        EXPECT_TRUE(of_kind(h.session_id, EventKind::CheckpointCreated).empty());
        const auto completed = of_kind(h.session_id, EventKind::ExecutionCompleted);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].payload["exit_code"], c.exit_code);
        EXPECT_EQ(completed[0].payload["status"], c.status);
        auto stored = durable_record(h.execution_id);
        ASSERT_TRUE(stored && stored->exit_status);
        // An ordinary exit must have no signal at all, so the comparison with an empty optional
        // also catches one that was made up.
        EXPECT_EQ(stored->exit_status->signal, c.signal);
    }
}

TEST_F(Execution, MegabyteOnEachStreamArrivesWhole) {
    // Standard error is filled first while standard output stays open: read one after the
    // other, the child would stall on its full error pipe.
    auto r = request("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
    // The script calls head and tr by bare name, so the child needs a PATH.
    r.environment.set = {{"PATH", "/usr/bin:/bin"}};
    // Should the streams block each other, the limit ends the run and the state check below fails,
    // instead of the test hanging.
    r.timeout_ms = 20000;
    const auto h = start(r);
    EXPECT_EQ(h.state, ExecutionState::Completed);

    std::size_t out = 0, err = 0;
    for (const auto& e : events_of(h.session_id)) {
        if (e.kind != EventKind::Stdout && e.kind != EventKind::Stderr) continue;
        const std::string data = e.payload["data"];
        // Output arrives in chunks of at most 4096 bytes, so each megabyte takes at least 1048576
        // / 4096 = 256 events.
        EXPECT_LE(data.size(), 4096u);
        EXPECT_EQ(e.payload["truncated"], false);
        // A chunk must hold only its own stream's letter; one foreign byte would mean that the
        // streams had been mixed.
        EXPECT_EQ(data.find_first_not_of(e.kind == EventKind::Stdout ? "o" : "e"), std::string::npos);
        (e.kind == EventKind::Stdout ? out : err) += data.size();
    }
    // The sums catch lost or repeated chunks, which the checks on single chunks would let through.
    EXPECT_EQ(out, 1048576u);
    EXPECT_EQ(err, 1048576u);
}

TEST_F(Execution, StandardInputEndsAtOnce) {
    // Even Inherit has to give end of input at once. The script prints "got" if it could read a
    // line, so the output shows what the child found.
    for (auto mode : {protocol::StdinMode::Pipe, protocol::StdinMode::None, protocol::StdinMode::Inherit}) {
        auto r = request("if read line; then echo got; else echo eof; fi");
        r.stdin_mode = mode;
        // Turns a read that blocks into a failed state check.
        r.timeout_ms = 5000;
        const auto h = start(r);
        EXPECT_EQ(h.state, ExecutionState::Completed);
        const auto out = of_kind(h.session_id, EventKind::Stdout);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].payload["data"], "eof\n");
    }
}

TEST_F(Execution, DescendantHoldingTheOutputDoesNotHoldTheExecution) {
    // The background sleep inherits the output pipe and keeps it open for 30 seconds after the
    // shell is gone. The follower therefore has to go by the child's exit and cannot wait for the
    // end of the pipe.
    auto r = request("sleep 30 & echo parent");
    r.timeout_ms = 10000;
    const auto before = std::chrono::steady_clock::now();
    const auto h = start(r);
    // Five seconds is below both the limit of 10 and the sleep of 30, so a pass means that neither
    // was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(h.state, ExecutionState::Completed);
    EXPECT_EQ(of_kind(h.session_id, EventKind::Stdout)[0].payload["data"], "parent\n");
    // The group outlives its reaped leader, so its id still names only the left-over sleep.
    (void)::kill(-static_cast<pid_t>(h.process->pid), SIGKILL);
}

TEST_F(Execution, OutputIsRedactedAndEnvironmentIsExactlyTheResolvedOne) {
    auto r = request("printf 'key=sk-abc123XYZ done'");
    const auto h = start(r);
    // Only the token is replaced; the text on both sides of it stays.
    EXPECT_EQ(of_kind(h.session_id, EventKind::Stdout)[0].payload["data"], "key=[REDACTED] done");

    auto env_request = request("");
    // This program prints its own environment, so the output is the full list of what the child
    // received. It is named by its absolute path because no PATH is passed on.
    env_request.program = "/usr/bin/env";
    env_request.args = {};
    env_request.environment.inherit = protocol::EnvironmentInherit::None;
    env_request.environment.set = {{"A", "1"}};
    const auto e = start(env_request);
    EXPECT_EQ(e.state, ExecutionState::Completed);
    const auto out = of_kind(e.session_id, EventKind::Stdout);
    ASSERT_EQ(out.size(), 1u);
    // One variable and nothing else: a variable added on the way to the child would appear as
    // another line.
    EXPECT_EQ(out[0].payload["data"], "A=1\n");
}

TEST_F(Execution, ChildThatCannotStartFailsTheStartWithoutARecord) {
    auto r = request("");
    r.program = "/nonexistent/program";
    r.args = {};
    // The runtime is called directly because the error itself is what is checked.
    auto h = rt->execute_with_terminal(r);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind, RuntimeError::Kind::Process);
    EXPECT_NE(h.error().message().find("failed to start /nonexistent/program"), std::string::npos)
        << h.error().message();

    write_text(workspace / "file.txt", "x");
    auto not_dir = request("true");
    // The path exists but is a regular file, so a check for mere existence would not catch it; the
    // child cannot change into it.
    not_dir.cwd = workspace / "file.txt";
    auto refused = rt->execute_with_terminal(not_dir);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RuntimeError::Kind::Process);
    // Neither failed start may leave an entry behind, because no follower would ever finish it.
    EXPECT_TRUE(rt->state().executions.lock()->empty());
}

TEST_F(Execution, ForegroundTimeoutEndsInTimedOutAndLeavesNoChild) {
    // The shell replaces itself: the running program is no longer the one recorded at start.
    auto r = request("exec sleep 10");
    r.timeout_ms = 300;
    const auto before = std::chrono::steady_clock::now();
    const auto h = start(r);
    // Well below the 10 seconds of the sleep, so the limit of 300 ms ended the run and not the
    // program itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(h.state, ExecutionState::TimedOut);
    ASSERT_TRUE(h.process.has_value());

    // The follower still reaps the child, reports its exit and leaves the outcome alone.
    ASSERT_TRUE(wait_until([&] { return !of_kind(h.session_id, EventKind::ProcessExited).empty(); }));
    // Checked only after the exit event, because a killed child that has not been reaped still has
    // its pid, and a signal 0 to it succeeds.
    EXPECT_TRUE(gone(h.process->pid));
    EXPECT_EQ(state_of(h.execution_id), ExecutionState::TimedOut);
    const auto timed_out = of_kind(h.session_id, EventKind::ExecutionTimedOut);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].payload, json({{"failure_class", "timeout"}, {"state", "timed_out"}, {"timeout_ms", 300}}));
    // A run has one closing event: the time-out takes the place of the completion, even though the
    // exit is still reported.
    EXPECT_TRUE(of_kind(h.session_id, EventKind::ExecutionCompleted).empty());
    EXPECT_EQ(rt->get_session_unchecked(h.session_id)->state, protocol::SessionState::Failed);

    // The exit status may reach the store later than the event, so it is waited for separately.
    ASSERT_TRUE(wait_until([&] {
        auto stored = durable_record(h.execution_id);
        return stored && stored->exit_status.has_value();
    }));
    // The write that adds the exit status must keep the state; a killed child would otherwise turn
    // TimedOut into Failed.
    EXPECT_EQ(durable_record(h.execution_id)->state, ExecutionState::TimedOut);

    std::vector<std::string> details;
    for (const auto& o : rt->state().observability.observations()) details.push_back(o.phase + " " + o.detail);
    // One time-out leaves two observations after the start. The first holds the limit and whether
    // the child was terminated, the second names the kind of execution.
    EXPECT_EQ(details, (std::vector<std::string>{"started pipe pid=" + std::to_string(h.process->pid),
                                                 "timed_out timeout after 300ms; terminated=true",
                                                 "timed_out pipe execution timeout"}));
}

TEST_F(Execution, DetachedChildIsFollowedToItsEnd) {
    // The short sleep keeps the child running while the reply is checked, so the output and the
    // completion have to come from the follower.
    auto r = request("sleep 0.2; echo hi");
    r.detach = true;
    const auto h = start(r);
    EXPECT_EQ(h.state, ExecutionState::Detached);
    // Only the owner of the file may read or write it.
    EXPECT_EQ(mode_of(data / "detached_executions.json"), 0600u);
    EXPECT_TRUE(json::parse(read_text(data / "detached_executions.json")).contains(h.execution_id));

    ASSERT_TRUE(wait_until([&] { return state_of(h.execution_id) == ExecutionState::Completed; }));
    const auto out = of_kind(h.session_id, EventKind::Stdout);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload["data"], "hi\n");
    EXPECT_EQ(of_kind(h.session_id, EventKind::ExecutionCompleted).size(), 1u);
    // There is no waiting here: by the time the state reads Completed, the child has already been
    // reaped.
    EXPECT_TRUE(gone(h.process->pid));

    // A detached start makes a persistent session: its events are in the journal.
    const auto journal = lines_of(data / "durable" / "events" / (h.session_id + ".jsonl"));
    ASSERT_FALSE(journal.empty());
    // The completion is the journal's last line, so nothing is written for this session after it.
    EXPECT_NE(journal.back().find("\"execution_completed\""), std::string::npos);
}

TEST_F(Execution, SameKeyAndBodyGiveTheSameExecutionAChangedBodyConflicts) {
    auto r = request("exit 0");
    r.idempotency_key = "key-1";
    const auto first = start(r);
    // The first run has already finished, so its events no longer grow by themselves and any
    // difference later comes from the repeated request.
    const auto events_before = events_of(first.session_id).size();
    const auto audit = data / "security" / "audit" / "security-audit.jsonl";
    const auto audit_before = lines_of(audit).size();

    const auto again = start(r);
    EXPECT_EQ(again.execution_id, first.execution_id);
    EXPECT_EQ(again.session_id, first.session_id);
    EXPECT_EQ(events_of(first.session_id).size(), events_before);
    // The repeat is answered from the first result: no new child, no new event and no new audit
    // line.
    EXPECT_EQ(lines_of(audit).size(), audit_before);

    // The copy keeps the key and differs only in its arguments, which is enough for a conflict.
    // Returning the earlier execution would report a result for a command that was not run.
    auto changed = r;
    changed.args = {"-c", "exit 1"};
    auto conflict = rt->execute_with_terminal(changed);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().kind, RuntimeError::Kind::IdempotencyConflict);
    EXPECT_EQ(conflict.error().key, "key-1");
    // The scope contains the client's id, so the same key from two clients falls into two scopes.
    EXPECT_EQ(conflict.error().scope, "execution_start_" + client);
}

TEST_F(Execution, OnlyOwnerOrReadersSeeAnExecution) {
    const auto h = start(request("exit 0"));
    const std::string stranger = register_client(*rt, "stranger");

    // The result has two layers: the outer one carries an error such as a refusal, the inner one
    // is empty when no such execution exists.
    auto mine = rt->get_execution_for_client(client, h.execution_id);
    ASSERT_TRUE(mine.has_value() && mine->has_value());
    EXPECT_EQ((*mine)->state, ExecutionState::Completed);

    auto hidden = rt->get_execution_for_client(stranger, h.execution_id);
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().kind, RuntimeError::Kind::SessionNotFoundOrNotVisible);

    auto missing = rt->get_execution_for_client(client, "exec_missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // The execution exists, but the client does not, and that is the error reported.
    EXPECT_EQ(rt->get_execution_for_client("cli_unknown", h.execution_id).error().kind,
              RuntimeError::Kind::UnknownClient);
}

TEST_F(Execution, TimeoutEnforcementLeavesFinalStatesAlone) {
    const auto done = start(request("exit 0"));
    const auto events_before = events_of(done.session_id).size();

    // The time limit is passed in by the caller and need not be the one the run was started with.
    // With 10 seconds the budget is not used up and nothing is done.
    auto within = rt->enforce_execution_timeout(client, done.execution_id, 10s, std::chrono::steady_clock::now());
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->action, "within_budget");
    EXPECT_FALSE(within->timed_out);

    auto late = rt->enforce_execution_timeout(client, done.execution_id, 0ms, std::chrono::steady_clock::now());
    ASSERT_TRUE(late.has_value());
    // The text says ProcessExited although the execution's state reads Completed, so the two
    // cannot be compared by name.
    EXPECT_EQ(late->action, "already_terminal=ProcessExited");
    // The two flags are separate: the limit of 0 ms has been passed, but nothing was left to
    // terminate.
    EXPECT_TRUE(late->timed_out);
    EXPECT_FALSE(late->terminated);
    EXPECT_EQ(state_of(done.execution_id), ExecutionState::Completed);
    // The late call must not add an event either, or the session would show a time-out after its
    // completion.
    EXPECT_EQ(events_of(done.session_id).size(), events_before);

    EXPECT_EQ(rt->enforce_execution_timeout(client, "exec_missing", 0ms, std::chrono::steady_clock::now()).error().kind,
              RuntimeError::Kind::UnknownExecution);
}

TEST_F(Execution, SweepTimesOutOnlyOverdueDetachedRuns) {
    auto limited = request("sleep 30");
    limited.detach = true;
    limited.timeout_ms = 200;
    const auto overdue = start(limited);
    // The second run has no limit of its own. It is just as old at the sweep, so a sweep that went
    // by age alone would return 2.
    auto unlimited = request("sleep 30");
    unlimited.detach = true;
    const auto open_ended = start(unlimited);

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rt->sweep_execution_timeouts(), 1u);
    EXPECT_EQ(state_of(overdue.execution_id), ExecutionState::TimedOut);
    const auto timed_out = of_kind(overdue.session_id, EventKind::ExecutionTimedOut);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].payload, json({{"failure_class", "timeout"}, {"state", "timed_out"}, {"timeout_ms", 200}}));
    // The sweep sets the state without waiting for the child to be reaped, so its disappearance is
    // polled for.
    ASSERT_TRUE(wait_until([&] { return gone(overdue.process->pid); }));
    EXPECT_TRUE(of_kind(overdue.session_id, EventKind::ExecutionCompleted).empty());

    // Nothing twice, and an execution without a limit stays.
    EXPECT_EQ(rt->sweep_execution_timeouts(), 0u);
    EXPECT_EQ(state_of(open_ended.execution_id), ExecutionState::Detached);
    // The probe sends signal 0, which delivers nothing; it only shows that the process still
    // exists.
    EXPECT_FALSE(gone(open_ended.process->pid));
}

TEST_F(Execution, EveryWriteOfTheDurableRecordKeepsExitAndStarterAndARestartRestoresThem) {
    const std::string owner = client;
    // The run is started by a guest in the owner's session. With a single client, a record that
    // stored the session's owner in place of the starter would look right.
    const std::string guest = register_client(*rt, "guest");
    const std::string session = make_session(*rt, owner, workspace);
    protocol::GrantSessionAccessRequest g{owner,
                                          session,
                                          protocol::ClientPrincipal::client_id(guest),
                                          protocol::SessionRole::Controller,
                                          std::nullopt,
                                          std::nullopt,
                                          "grant-1"};
    ASSERT_TRUE(rt->grant_session_access(g).has_value());

    auto r = request("exit 3");
    r.client_id = guest;
    r.session_id = session;
    const auto h = start(r);
    ASSERT_EQ(h.state, ExecutionState::Failed);
    // The same check is used after each write. A failed ASSERT inside it leaves only the lambda,
    // so the test itself goes on.
    const auto check = [&](const protocol::DurableExecutionRecord& stored) {
        EXPECT_EQ(stored.state, ExecutionState::Failed);
        EXPECT_EQ(stored.client_id, guest);
        ASSERT_TRUE(stored.exit_status.has_value());
        EXPECT_EQ(stored.exit_status->code, 3);
    };
    check(*durable_record(h.execution_id));
    // The snapshot the pseudo-terminal paths write must not drop what the follower recorded.
    ASSERT_TRUE(rt->persist_execution_snapshot(h.execution_id, r.program, r.args).has_value());
    check(*durable_record(h.execution_id));

    // From here on the values can only come from what was stored.
    restart();
    auto executions = rt->state().executions.lock();
    // The record is a reference into the locked map, so the lock is held to the end of the test.
    // An execution that was not restored makes at() throw.
    const ExecutionRecord& e = executions->at(h.execution_id);
    EXPECT_EQ(e.state(), ExecutionState::Failed);
    EXPECT_EQ(e.client_id, guest);
    ASSERT_TRUE(e.exit_status.has_value());
    EXPECT_EQ(e.exit_status->code, 3);
}

TEST_F(Execution, GrantExpiryEndsOnlyTheGranteesExecutions) {
    const std::string owner = client;
    const std::string guest = register_client(*rt, "guest");
    const std::string session = make_session(*rt, owner, workspace);

    // The guest's grant runs out shortly, while the owner needs none. Both then start the same
    // command in the same session, so only the starter tells the two executions apart.
    protocol::GrantSessionAccessRequest g{
        owner,
        session,
        protocol::ClientPrincipal::client_id(guest),
        protocol::SessionRole::Controller,
        std::nullopt,
        platform::from_unix_millis(platform::to_unix_millis(platform::now_utc()) + testkit::allowing(600)),
        "grant-1"};
    ASSERT_TRUE(rt->grant_session_access(g).has_value());

    auto mine = request("sleep 30");
    mine.session_id = session;
    mine.detach = true;
    const auto owners = start(mine);
    auto theirs = mine;
    theirs.client_id = guest;
    const auto guests = start(theirs);
    ASSERT_EQ(guests.state, ExecutionState::Detached);

    // Nothing has expired yet. Both starts above have to be done within the 600 ms of the grant
    // for this to hold.
    EXPECT_EQ(rt->sweep_expired_grants(), 0u);
    // The wait and the grant's lifetime both go through the same allowance, so the wait of 700
    // stays the longer one on a slow build too.
    std::this_thread::sleep_for(testkit::allowing(700ms));
    EXPECT_EQ(rt->sweep_expired_grants(), 1u);

    // Which final state the guest's run ends in is left open; what counts is that it no longer
    // runs.
    EXPECT_TRUE(protocol::is_final(state_of(guests.execution_id)));
    ASSERT_TRUE(wait_until([&] { return gone(guests.process->pid); }));
    // The owner's run shares the session with the ended one, so ending everything in the session
    // would fail here.
    EXPECT_EQ(state_of(owners.execution_id), ExecutionState::Detached);
    EXPECT_FALSE(gone(owners.process->pid));

    auto grants = rt->list_session_grants(owner, session);
    ASSERT_TRUE(grants && grants->size() == 1u);
    // An expired grant stays in the list and is marked as revoked. The mark is what keeps the next
    // sweep from counting it again.
    EXPECT_TRUE((*grants)[0].revoked_at.has_value());
    // A grant already marked is never swept again.
    EXPECT_EQ(rt->sweep_expired_grants(), 0u);
}

}  // namespace
}  // namespace tavrin::runtime::testing
