// Interrupt and terminate against real children: each test starts its own processes in a new
// session and, as the one owner of each child, reaps them itself; the runtime only signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "protocol/execution.hpp"
#include "runtime/detached_handles.hpp"
#include "runtime/hooks.hpp"
#include "runtime/observability.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using protocol::EventKind;
using protocol::ExecutionState;
using protocol::InterruptSignal;
namespace targeted = protocol::targeted;

// Whether a process is gone or only waits to be reaped by a parent other than us.
bool gone_or_zombie(pid_t pid) {
    // A process that no longer exists has no stat file, so the read yields an empty string and
    // counts as gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return true;
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // search is for the last one. In "1234 (sh) Z 1" it is at index 8, and the state letter is two
    // further on, at index 10.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls up to 500 times with 10 ms pauses, about 5 seconds, and checks once more after the last
// pause. For effects that arrive asynchronously, such as the death of a process the test cannot
// wait for.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Takes the place of a session worker's control channel. It either accepts each message and notes
// its kind, or refuses with an error and notes nothing, so `sent` holds just what was accepted.
class RecordingSender : public ControlSender {
public:
    explicit RecordingSender(bool accept) : accept_(accept) {}
    Result<void> try_send(ControlKind message) override {
        if (!accept_) return unexpected(Error{"channel full"});
        sent.push_back(message.kind);
        return {};
    }
    std::vector<ControlKind::Kind> sent;

private:
    bool accept_;
};

// Pairs real child processes with execution records written straight into the runtime's state. A
// test spawns a child, which files its pid and identity, then adds a record that points at it,
// calls interrupt or terminate, and finally reaps the child to see which signal ended it. Children
// not reaped by then are killed in the tear-down.
class InterruptTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
        session = make_session(*rt, owner, workspace, protocol::Persistence::Ephemeral);
    }
    // Covers children that a test left running on purpose or after a failed check. Reaped pids
    // must already be out of the list, since the system may have given the number to another
    // process.
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    /// Starts a program in its own session (so its pid is its group), waits for its exec.
    pid_t spawn(std::vector<std::string> argv) {
        // The pointer array is built before the fork, so the child has nothing to allocate and
        // makes only calls that are allowed after forking a process with threads. The pointers
        // refer to `argv`, which is held by value and outlives the exec.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Listed straight after the fork, so the tear-down ends the child even if a later step
        // fails.
        children.push_back(pid);
        identities[pid] =
            build_process_identity(static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(pid), argv[0]);
        return pid;
    }
    /// A shell leading a group with a background sleep; the sleep's pid.
    pid_t spawn_group(pid_t& leader) {
        const auto file = dir.path() / ("bg" + std::to_string(children.size()));
        leader = spawn({"/bin/sh", "-c", "sleep 30 & echo $! > " + file.string() + "; wait"});
        pid_t bg = 0;
        // The shell creates the file before echo writes the number, so an empty read is possible;
        // extraction then fails and the poll goes on. The sleep is the shell's child, not ours,
        // which is why tests watch it with gone_or_zombie instead of waitpid.
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> bg) && bg > 0;
        }));
        return bg;
    }
    /// Reaps our child; its wait status.
    int reap(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // Takes the pid off the tear-down's list, because its number can be reused once it is
        // reaped. The identity stays in the map, so a record for the dead process can still be
        // built.
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        return status;
    }
    // With WNOHANG, waitpid returns 0 while the child exists and has not ended. If it has ended,
    // the call returns its pid and reaps it as a side effect.
    bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    // Puts a record into the state without launching anything through the runtime. Without a pid
    // the record has no process to signal; with a pid but no identity it has bare numbers that
    // cannot be checked against a start time.
    std::string add_execution(std::optional<pid_t> pid, ExecutionState state = ExecutionState::Running,
                              bool with_identity = true) {
        ExecutionRecord r;
        r.handle.execution_id = "exe_" + std::to_string(++next_id);
        r.handle.session_id = session;
        r.handle.lane_id = "lane_test";
        r.handle.state = state;
        r.client_id = owner;
        if (pid) {
            r.pid = static_cast<std::uint32_t>(*pid);
            // The pid doubles as the group number, since each spawned child leads its own session.
            r.process_group_id = static_cast<std::uint32_t>(*pid);
            // The identity is copied, so a test that wants a false one must edit the map before
            // this call. A pid that did not come from spawn makes at() throw.
            if (with_identity) r.process_identity = identities.at(*pid);
        }
        auto executions = rt->state().executions.lock();
        (*executions)[r.execution_id()] = r;
        return r.execution_id();
    }
    // The lock lasts until the end of the expression, and the state is returned by value, so
    // nothing refers into the map afterwards.
    ExecutionState state_of(const std::string& id) { return rt->state().executions.lock()->at(id).state(); }
    std::vector<nlohmann::json> interrupted_payloads() {
        std::vector<nlohmann::json> out;
        const auto events = rt->replay_events(session, 0);
        for (const auto& e : *events)
            if (e.kind == EventKind::ProcessInterrupted) out.push_back(e.payload);
        return out;
    }

    // Calls as the owner. A refusal is recorded as a failure and gives a default result, so tests
    // that expect a refusal call the runtime directly.
    protocol::InterruptResult interrupt(const std::string& id, InterruptSignal sig = InterruptSignal::SigTerm) {
        auto r = rt->interrupt({owner, id, sig});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return r ? *r : protocol::InterruptResult{};
    }
    protocol::TerminateResult terminate(const std::string& id, bool group = true, std::uint64_t grace_ms = 2000) {
        auto r = rt->terminate({owner, id, grace_ms, group});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return r ? *r : protocol::TerminateResult{};
    }

    std::string owner;
    std::string session;
    // Children that have been spawned and not yet reaped through reap().
    std::vector<pid_t> children;
    std::map<pid_t, protocol::ProcessIdentity> identities;
    int next_id = 0;
};

TEST_F(InterruptTest, SigTermReachesTheGroupThenTheGoneProcessIsStale) {
    pid_t leader = 0;
    const pid_t background = spawn_group(leader);
    const std::string id = add_execution(leader);
    // Taken as a baseline so that the checks below count only this test's interrupt.
    const auto before = rt->metrics().interruptions();

    const auto first = interrupt(id);
    EXPECT_EQ(first.targeted, targeted::kProcessGroup);
    EXPECT_TRUE(first.delivered);
    EXPECT_EQ(first.signal, InterruptSignal::SigTerm);
    EXPECT_EQ(first.message, std::nullopt);
    const int status = reap(leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The background sleep ends too, which shows that the signal went to the group: a signal to
    // the shell alone would have left it running.
    EXPECT_TRUE(eventually([&] { return gone_or_zombie(background); }));
    // The interrupt decides nothing: the run ends as its program ended, which its follower
    // reports (here nobody follows it), interrupted only by the signal noted here.
    EXPECT_EQ(state_of(id), ExecutionState::Running);
    {
        auto executions = rt->state().executions.lock();
        // The note is tied to the signal sent, so an end by SIGKILL would not be put down to this
        // interrupt.
        EXPECT_TRUE(executions->at(id).ended_by_interrupt(SIGTERM));
        EXPECT_FALSE(executions->at(id).ended_by_interrupt(SIGKILL));
    }
    EXPECT_EQ(rt->metrics().interruptions(), before + 1);
    ASSERT_EQ(interrupted_payloads().size(), 1u);
    EXPECT_EQ(interrupted_payloads()[0], (nlohmann::json{{"target", "process_group"}, {"targeted", "process_group"}}));

    // The leader has been reaped, so its recorded identity matches no live process. The refusal
    // adds neither an event nor a count.
    const auto second = interrupt(id);
    EXPECT_EQ(second.targeted, targeted::kStalePidRejected);
    EXPECT_FALSE(second.delivered);
    EXPECT_EQ(second.message, std::string(protocol::kStalePidMessage));
    EXPECT_EQ(interrupted_payloads().size(), 1u);
    EXPECT_EQ(rt->metrics().interruptions(), before + 1);
}

TEST_F(InterruptTest, SignalNamesChooseTheSignal) {
    // Three of the names lead to SIGINT, yet the reply repeats the requested name and not the
    // signal it became. Only the wait status shows the number.
    const std::pair<InterruptSignal, int> cases[] = {{InterruptSignal::CtrlC, SIGINT},
                                                     {InterruptSignal::SigInt, SIGINT},
                                                     {InterruptSignal::PlatformDefault, SIGINT},
                                                     {InterruptSignal::SigTerm, SIGTERM}};
    for (const auto& [name, number] : cases) {
        SCOPED_TRACE(number);
        const pid_t pid = spawn({"/bin/sleep", "30"});
        // The record has no identity here, which shows that the plain pid and group numbers are
        // enough for delivery.
        const auto reply = interrupt(add_execution(pid, ExecutionState::Running, /*with_identity=*/false), name);
        EXPECT_EQ(reply.signal, name);
        EXPECT_TRUE(reply.delivered);
        const int status = reap(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number);
    }
}

TEST_F(InterruptTest, ARecycledPidIsNeverSignalled) {
    const pid_t pid = spawn({"/bin/sleep", "30"});
    // Moves the recorded start time away from the real one while the pid stays valid. This has to
    // happen before add_execution copies the identity.
    identities[pid].start_time = identities[pid].start_time.value_or(0) + 1000;  // another process's identity
    const std::string id = add_execution(pid);

    const auto interrupted = interrupt(id);
    EXPECT_EQ(interrupted.targeted, targeted::kStalePidRejected);
    EXPECT_FALSE(interrupted.delivered);
    const auto terminated = terminate(id);
    EXPECT_EQ(terminated.targeted, targeted::kStalePidRejected);
    EXPECT_FALSE(terminated.terminated);

    // That no signal arrives cannot be polled for, so the test allows 50 ms for a wrongly sent one
    // to take effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(still_running(pid));
    EXPECT_EQ(state_of(id), ExecutionState::Running);
    EXPECT_TRUE(interrupted_payloads().empty());
}

TEST_F(InterruptTest, FinalExecutionsStayAsTheyAre) {
    // The records below get the pid and identity of a real process that is already dead and
    // reaped.
    const pid_t pid = spawn({"/bin/sleep", "30"});
    ::kill(pid, SIGKILL);
    reap(pid);
    for (auto final_state : {ExecutionState::Completed, ExecutionState::TimedOut, ExecutionState::Failed}) {
        const std::string id = add_execution(pid, final_state);
        SCOPED_TRACE(id);
        const auto interrupted = interrupt(id);
        // The two calls answer differently for the same record: interrupt reports the stale pid,
        // while terminate reports no target and adds a message.
        EXPECT_EQ(interrupted.targeted, targeted::kStalePidRejected);
        EXPECT_FALSE(interrupted.delivered);

        const auto terminated = terminate(id);
        EXPECT_FALSE(terminated.terminated);
        EXPECT_EQ(terminated.targeted, targeted::kNone);
        EXPECT_TRUE(terminated.message.has_value());
        EXPECT_EQ(state_of(id), final_state);
    }
    // A final execution with nothing recorded is not marked either.
    const std::string none = add_execution(std::nullopt, ExecutionState::Completed);
    EXPECT_EQ(interrupt(none).targeted, targeted::kNone);
    EXPECT_EQ(state_of(none), ExecutionState::Completed);
    EXPECT_TRUE(interrupted_payloads().empty());
}

TEST_F(InterruptTest, AnExecutionWithoutAProcessIsNotedButNothingIsSignalled) {
    const std::string id = add_execution(std::nullopt);
    const auto reply = interrupt(id);
    EXPECT_EQ(reply.targeted, targeted::kNone);
    EXPECT_FALSE(reply.delivered);
    EXPECT_EQ(state_of(id), ExecutionState::Running);
    // The interrupt is still written to the session's events, with "none" as its target, although
    // nothing was signalled.
    ASSERT_EQ(interrupted_payloads().size(), 1u);
    EXPECT_EQ(interrupted_payloads()[0]["target"], "none");

    const std::string other = add_execution(std::nullopt);
    const auto terminated = terminate(other);
    EXPECT_FALSE(terminated.terminated);
    EXPECT_EQ(terminated.targeted, targeted::kNone);
    // With no process to stop, terminate leaves the state alone and does not mark the run
    // Terminated.
    EXPECT_EQ(state_of(other), ExecutionState::Running);
}

// SIGTERM first, which these programs do not handle; a grace of 0 kills at once.
TEST_F(InterruptTest, TerminateStopsTheGroupWithoutReapingIt) {
    // With 2000 ms of grace the group ends on SIGTERM before any kill is due; with 0 the wait
    // status shows SIGKILL.
    for (const auto& [grace_ms, signal] : {std::pair{2000u, SIGTERM}, std::pair{0u, SIGKILL}}) {
        SCOPED_TRACE(grace_ms);
        pid_t leader = 0;
        const pid_t background = spawn_group(leader);
        const std::string id = add_execution(leader);

        const auto reply = terminate(id, true, grace_ms);
        EXPECT_TRUE(reply.terminated);
        EXPECT_EQ(reply.targeted, targeted::kProcessGroup);
        // The exit code stays empty because the runtime does not wait for the child; the status is
        // still there for reap below.
        EXPECT_EQ(reply.exit_code, std::nullopt);
        EXPECT_EQ(state_of(id), ExecutionState::Terminated);
        // Still ours to reap: the runtime left the exit status to the owner.
        const int status = reap(leader);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(eventually([&] { return gone_or_zombie(background); }));
        // Terminate shows up in the execution's state and not as a ProcessInterrupted event.
        EXPECT_TRUE(interrupted_payloads().empty());

        // The record is now final, so a second call changes nothing and names no target.
        const auto again = terminate(id);
        EXPECT_FALSE(again.terminated);
        EXPECT_EQ(again.targeted, targeted::kNone);
        EXPECT_EQ(state_of(id), ExecutionState::Terminated);
    }
}

TEST_F(InterruptTest, TerminateWithoutTheGroupFlagStillEndsTheVerifiedIdentitysGroup) {
    // The flag governs the record's own group number; the group of a verified identity goes too.
    pid_t leader = 0;
    const pid_t background = spawn_group(leader);
    const auto reply = terminate(add_execution(leader), /*group=*/false);
    EXPECT_TRUE(reply.terminated);
    EXPECT_EQ(reply.targeted, targeted::kProcessGroup);
    reap(leader);
    EXPECT_TRUE(eventually([&] { return gone_or_zombie(background); }));
}

TEST_F(InterruptTest, AnExecutionKnownOnlyFromTheDetachedRecordIsSignalled) {
    const pid_t pid = spawn({"/bin/sleep", "30"});
    // This handle goes to the data directory and not into the executions map, so interrupt can
    // find it only through the persisted record.
    protocol::ExecutionHandle handle;
    handle.execution_id = "exe_detached";
    handle.session_id = session;
    handle.lane_id = "lane_test";
    handle.state = ExecutionState::Detached;
    handle.process = identities.at(pid);
    ASSERT_TRUE(persist_detached_handle(data, handle).has_value());

    const auto reply = interrupt("exe_detached");
    EXPECT_EQ(reply.targeted, targeted::kProcessGroup);
    EXPECT_TRUE(reply.delivered);
    const int status = reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(interrupted_payloads().size(), 1u);

    // The persisted record is still found after the process has gone, so the answer is a stale pid
    // and not an unknown execution.
    EXPECT_EQ(interrupt("exe_detached").targeted, targeted::kStalePidRejected);
    auto unknown = rt->interrupt({owner, "exe_unknown", InterruptSignal::SigTerm});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, RuntimeError::Kind::UnknownExecution);
    // Terminate does not accept an execution known only from the persisted record, even though
    // interrupt does.
    EXPECT_EQ(rt->terminate({owner, "exe_detached", 0, true}).error().kind, RuntimeError::Kind::UnknownExecution);
}

TEST_F(InterruptTest, ACallerWithoutTheRightSignalsNothing) {
    const pid_t pid = spawn({"/bin/sleep", "30"});
    const std::string id = add_execution(pid);
    const std::string stranger = register_client(*rt, "stranger");
    EXPECT_FALSE(rt->interrupt({stranger, id, InterruptSignal::SigTerm}).has_value());
    // A grace of 0 would kill at once, so a wrongly allowed call would show within the 50 ms
    // below.
    EXPECT_FALSE(rt->terminate({stranger, id, 0, true}).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(still_running(pid));
    EXPECT_EQ(state_of(id), ExecutionState::Running);
}

TEST_F(InterruptTest, AWorkerBackedSessionIsAskedToCancel) {
    auto accepting = std::make_shared<RecordingSender>(true);
    // Without a pid in the record, the control channel is the one way left to reach the program.
    const std::string id = add_execution(std::nullopt);
    // The session's worker runs `id`.
    const auto worker_runs = [&](const std::string& execution, std::shared_ptr<ControlSender> control) {
        // The lock ends with the lambda, so it is not held when the test calls interrupt.
        auto runtimes = rt->state().session_runtimes.lock();
        (*runtimes)[session].session_id = session;
        (*runtimes)[session].control = std::move(control);
        (*runtimes)[session].active_execution_id = execution;
    };
    worker_runs(id, accepting);
    const auto reply = interrupt(id);
    // The reply names the process group although the runtime only queued a cancel for the worker.
    EXPECT_EQ(reply.targeted, targeted::kProcessGroup);
    EXPECT_TRUE(reply.delivered);
    EXPECT_EQ(accepting->sent, std::vector<ControlKind::Kind>{ControlKind::Kind::Cancel});
    // Live until the worker reports its program's end, which the cancel's note decides.
    EXPECT_EQ(state_of(id), ExecutionState::Running);
    // Set once the cancel has been accepted; the refused one below leaves it false.
    EXPECT_TRUE(rt->state().executions.lock()->at(id).interrupt_cancel);
    EXPECT_TRUE(interrupted_payloads().empty());

    // A cancel that could not be queued changes nothing.
    const std::string other = add_execution(std::nullopt);
    worker_runs(other, std::make_shared<RecordingSender>(false));
    const auto refused = interrupt(other);
    EXPECT_FALSE(refused.delivered);
    EXPECT_EQ(state_of(other), ExecutionState::Running);
    EXPECT_FALSE(rt->state().executions.lock()->at(other).interrupt_cancel);

    // An execution that is over gets no cancel: it would reach whatever the worker runs now.
    rt->state().executions.lock()->at(id).handle.state = ExecutionState::Interrupted;
    // Makes `id` the active execution again with an accepting channel, so its final state is the
    // only thing left to hold the cancel back.
    worker_runs(id, accepting);
    EXPECT_FALSE(interrupt(id).delivered);
    EXPECT_EQ(accepting->sent.size(), 1u);
    // Nor does one that another worker runs: the session's worker is not its worker.
    const std::string elsewhere = add_execution(std::nullopt);
    // The worker is busy with `other`, so a cancel for `elsewhere` would stop the wrong program.
    // The count of sent messages stays at 1.
    worker_runs(other, accepting);
    (void)interrupt(elsewhere);
    EXPECT_EQ(accepting->sent.size(), 1u);
}

}  // namespace
}  // namespace tavrin::runtime::testing

// The execution observability records live here beside the other execution-control tests.
namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Fixed time points check the arithmetic, and a running timer checks that an unfinished one
// measures up to the moment of the call.
TEST(ExecutionObservability, TimerMeasuresToTheFinishOrToNow) {
    ExecutionTimer finished;
    finished.accepted_at = ExecutionTimer::Clock::now();
    finished.worker_started_at = finished.accepted_at;
    finished.finished_at = finished.accepted_at + 1500ms;
    // The fields are queue wait, worker execution, transport latency and wall clock. The worker
    // starts on acceptance and finishes 1500 ms later, so the second and fourth are both 1500.
    EXPECT_EQ(finished.timing(), (ExecutionTiming{0, 1500, 0, 1500}));

    ExecutionTimer backwards = finished;
    // A finish 5 ms before the start gives zeros; an unsigned difference would otherwise wrap to a
    // huge number.
    backwards.finished_at = finished.accepted_at - 5ms;
    EXPECT_EQ(backwards.timing(), (ExecutionTiming{}));
    backwards.worker_started_at.reset();
    backwards.finished_at = finished.accepted_at + 20ms;
    // Without a worker start there is nothing to measure from, so worker time is 0 even though 20
    // ms have passed since acceptance.
    EXPECT_EQ(backwards.timing().worker_execution_ms, 0u);

    ExecutionTimer running = ExecutionTimer::start();
    // Moving the start back 50 ms gives a known lower bound without sleeping that long.
    running.accepted_at -= 50ms;
    running.queue_wait = 7ms;
    const auto first = running.timing();
    EXPECT_GE(first.wall_clock_ms, 50u);
    EXPECT_EQ(first.queue_wait_ms, 7u);
    // Results are whole milliseconds, so the pause must be longer than one for the second reading
    // to be larger.
    std::this_thread::sleep_for(5ms);
    EXPECT_GT(running.timing().wall_clock_ms, first.wall_clock_ms);
    EXPECT_FALSE(running.finished_at.has_value());

    // Fractions are cut off, not rounded: 1,999,999 ns is just under 2 ms and gives 1. Negative
    // spans give 0.
    EXPECT_EQ(duration_ms(1999999ns), 1u);
    EXPECT_EQ(duration_ms(999999ns), 0u);
    EXPECT_EQ(duration_ms(-3s), 0u);
    EXPECT_EQ(duration_ms(3s + 250ms), 3250u);
}

TEST(ExecutionObservability, StoreCountsPhasesClassesAndTotals) {
    ObservabilityStore store;
    // Four different values, so that a total fed from the wrong field shows up. With four records,
    // the sums are 4, 8, 12 and 16.
    const ExecutionTiming timing{1, 2, 3, 4};
    store.record(ExecutionObservation::started("corr", "exe_1", "ses_1", "cli_1", timing, "pipe pid=42"));
    store.record(ExecutionObservation::finished("corr", "exe_1", "ses_1", "cli_1", phase::kTimedOut,
                                                FailureClass::Timeout, timing, "pipe execution timeout"));
    store.record(ExecutionObservation::finished("corr", "exe_2", "ses_1", "cli_1", phase::kAccepted, FailureClass::None,
                                                timing, ""));
    // A phase the store does not know raises none of the phase counters, but its timing and
    // failure class are still added.
    store.record(ExecutionObservation::finished("corr", "exe_3", "ses_1", "cli_1", "something_else",
                                                FailureClass::ProcessCrash, timing, ""));

    const ObservabilitySummary s = store.summary();
    // Two, because the accepted phase counts as started along with the started one.
    EXPECT_EQ(s.started_total, 2u);
    EXPECT_EQ(s.timed_out_total, 1u);
    EXPECT_EQ(s.completed_total + s.failed_total + s.orphaned_total + s.restart_total, 0u);
    EXPECT_EQ(s.queue_wait_ms_total, 4u);
    EXPECT_EQ(s.worker_execution_ms_total, 8u);
    EXPECT_EQ(s.transport_latency_ms_total, 12u);
    EXPECT_EQ(s.wall_clock_ms_total, 16u);
    EXPECT_EQ(s.failure_classes,
              (std::map<std::string, std::uint64_t>{{"none", 2}, {"process_crash", 1}, {"timeout", 1}}));

    const auto observations = store.observations();
    ASSERT_EQ(observations.size(), 4u);
    EXPECT_EQ(observations[0].phase, "started");
    EXPECT_EQ(observations[0].detail, "pipe pid=42");
    EXPECT_EQ(observations[0].token_usage, std::nullopt);
    EXPECT_EQ(observations[1].failure_class, FailureClass::Timeout);
    EXPECT_GT(observations[1].recorded_at.seconds, 0);
}

TEST(ExecutionObservability, TotalsSaturateAndConcurrentRecordsAllCount) {
    ObservabilityStore store;
    // One below the maximum, so the second addition would overflow. The total has to stop at the
    // maximum and not wrap round.
    const ExecutionTiming huge{0, 0, 0, std::numeric_limits<std::uint64_t>::max() - 1};
    store.record(ExecutionObservation::started("c", "e", "s", "k", huge, ""));
    store.record(ExecutionObservation::started("c", "e", "s", "k", huge, ""));
    EXPECT_EQ(store.summary().wall_clock_ms_total, std::numeric_limits<std::uint64_t>::max());

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads with 250 records each make 1000, so an update lost between threads
            // shows as a smaller count.
            for (int i = 0; i < 250; ++i)
                store.record(ExecutionObservation::finished("c", "e", "s", "k", phase::kCompleted, FailureClass::None,
                                                            ExecutionTiming{}, ""));
        });
    // All threads must be joined before the totals are read, and before `store`, which they hold
    // by reference, is destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.summary().completed_total, 1000u);
    // The 1000 finished records plus the two started ones above, which also carry the class
    // "none".
    EXPECT_EQ(store.summary().failure_classes.at("none"), 1002u);
    EXPECT_EQ(store.observations().size(), 1002u);
}

}  // namespace
}  // namespace tavrin::runtime
