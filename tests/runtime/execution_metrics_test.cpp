// Execution telemetry: the registry's record of each execution and its counters, and what the
// execution paths report to it.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pipe_fixture.hpp"
#include "protocol/execution.hpp"
#include "runtime/hooks.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

using namespace std::chrono_literals;

// Builds a record with only an id, a command line and a start time. The start time is a parameter
// so that a test can put it in the past or the future and check the duration worked out at the
// finish.
ExecutionTelemetry started(const std::string& id, platform::Timestamp at = platform::now_utc()) {
    ExecutionTelemetry t;
    t.execution_id = id;
    t.command_line = "true ";
    t.started_at = at;
    return t;
}

// The four counters as one value, so a single comparison also catches a change in a counter the
// test was not about. Expected values are written by position, so the member order matters.
struct Counts {
    std::uint64_t started, completed, failed, timeouts;
    bool operator==(const Counts&) const = default;
};

Counts counts_of(const MetricsRegistry& m) {
    return {m.tasks_started(), m.tasks_completed(), m.tasks_failed(), m.timeouts()};
}

// The record handed in already carries a finish time and a duration; the registry must drop both
// and set the outcome itself.
TEST(ExecutionTelemetryRegistry, StartClearsTheFinishAndCounts) {
    MetricsRegistry m(1);
    auto t = started("exec_1");
    t.finished_at = platform::now_utc();
    t.duration_ms = 5;
    m.record_execution_start(t);

    const auto records = m.execution_telemetry();
    ASSERT_EQ(records.size(), 1u);
    // One check covers both fields: the expression is true as soon as either optional holds a
    // value.
    EXPECT_FALSE(records[0].finished_at || records[0].duration_ms);
    EXPECT_EQ(records[0].outcome, "started");
    EXPECT_EQ(counts_of(m), (Counts{1, 0, 0, 0}));
}

// The exit code is looked at before the text, and a time-out counts as a failure as well. An
// interrupted run with exit code 2 moves neither finish counter, so completed and failed need not
// add up to started.
TEST(ExecutionTelemetryRegistry, OutcomesAreCountedByTheirClass) {
    struct Case {
        std::string outcome;
        std::optional<std::int32_t> exit_code;
        Counts after;  // started, completed, failed, timeouts
    };
    const std::vector<Case> cases = {
        {"completed", 0, {1, 1, 0, 0}},
        {"failed", 3, {1, 0, 1, 0}},
        {"timed_out", std::nullopt, {1, 0, 1, 1}},
        {"failed", 0, {1, 1, 0, 0}},  // an exit code 0 is a completion whatever the text
        {"interrupted", 2, {1, 0, 0, 0}},
        {"terminated", std::nullopt, {1, 0, 1, 0}},
        {"orphaned", std::nullopt, {1, 0, 1, 0}},
        {"canceled", std::nullopt, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        // A new registry for each row keeps the counts from adding up across rows.
        MetricsRegistry m(1);
        m.record_execution_start(started("exec_1"));
        m.record_execution_finish("exec_1", c.outcome, c.exit_code);
        EXPECT_EQ(counts_of(m), c.after);
        const auto r = m.execution_telemetry().at(0);
        // The text is kept as reported even when the count goes by the exit code: "failed" with
        // code 0 counts as completed but still reads "failed".
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(r.finished_at.has_value());
        EXPECT_TRUE(r.duration_ms.has_value());
    }
}

TEST(ExecutionTelemetryRegistry, FinishFindsTheNewestRecordOfItsExecutionOnly) {
    MetricsRegistry m(1);
    // A finish for an execution that was never started is dropped and counts nothing, not even a
    // failure.
    m.record_execution_finish("exec_none", "failed", 1);
    EXPECT_EQ(counts_of(m), (Counts{0, 0, 0, 0}));

    const auto an_hour_ago = platform::from_unix_millis(platform::to_unix_millis(platform::now_utc()) - 3600 * 1000);
    m.record_execution_start(started("exec_1", an_hour_ago));
    m.record_execution_start(started("exec_2"));
    // A clock that reads earlier than the start gives no negative duration.
    const auto tomorrow = platform::from_unix_millis(platform::to_unix_millis(platform::now_utc()) + 86400 * 1000);
    // The records are now exec_1 from an hour ago, exec_2, and exec_1 again at index 2. A finish
    // for exec_1 has to pick index 2 and leave index 0 open.
    m.record_execution_start(started("exec_1", tomorrow));

    m.record_execution_finish("exec_1", "completed", 0);
    auto records = m.execution_telemetry();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].outcome, "started");
    EXPECT_FALSE(records[0].finished_at.has_value());
    EXPECT_EQ(records[2].outcome, "completed");
    // The plain difference would be about minus 86,400,000 ms, so the duration is held at zero.
    EXPECT_EQ(records[2].duration_ms, 0u);

    m.record_execution_finish("exec_1", "failed", 1);  // still the newest one
    records = m.execution_telemetry();
    // A finished record is not passed over: the second finish rewrites index 2 and does not fall
    // back to the open record at index 0.
    EXPECT_EQ(records[0].outcome, "started");
    EXPECT_EQ(records[2].outcome, "failed");

    m.record_execution_start(started("exec_3", an_hour_ago));
    m.record_execution_finish("exec_3", "completed", 0);
    // A missing duration becomes 0 and fails the lower bound below. The upper bound leaves one
    // minute for a slow machine.
    const auto hour = m.execution_telemetry().back().duration_ms.value_or(0);
    EXPECT_GE(hour, 3600u * 1000);
    EXPECT_LT(hour, 3600u * 1000 + 60000);
}

class ExecutionTelemetryOfRuns : public PipeRunTest {
protected:
    protocol::ExecuteRequest request(const std::string& script) const {
        auto r = shell_request(script, "corr_metrics");
        r.checkpoint_policy = protocol::CheckpointPolicy::None;
        return r;
    }

    // The follower of the execution's child has done all it does.
    bool followed_to_the_end(const std::string& execution_id) {
        // The child is a reference into the locked map, so the lock has to be held until its state
        // has been read. An execution without a child counts as not finished.
        auto executions = rt->state().executions.lock();
        const auto& child = executions->at(execution_id).child;
        return child && child->finished();
    }

    std::optional<ExecutionTelemetry> telemetry_of(const std::string& execution_id) {
        for (auto& t : rt->metrics().execution_telemetry())
            if (t.execution_id == execution_id) return t;
        return std::nullopt;
    }
};

TEST_F(ExecutionTelemetryOfRuns, StartAndCompletionAreRecorded) {
    const auto h = start(request("exit 3"));
    ASSERT_EQ(h.state, protocol::ExecutionState::Failed);
    auto t = telemetry_of(h.execution_id);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->session_id, h.session_id);
    EXPECT_EQ(t->client_id, client);
    EXPECT_EQ(t->correlation_id, "corr_metrics");
    EXPECT_EQ(t->workspace_name, "ws");
    // Program and arguments are joined by single spaces without quoting, so the line cannot be
    // split back into the original arguments.
    EXPECT_EQ(t->command_line, "/bin/sh -c exit 3");
    EXPECT_FALSE(t->detail.has_value());
    EXPECT_EQ(t->outcome, "failed");
    EXPECT_EQ(t->exit_code, 3);
    EXPECT_TRUE(t->finished_at && t->duration_ms);

    // No arguments: the program and one space. A trailing separator still names the workspace.
    auto bare = request("");
    bare.program = "/bin/true";
    bare.args = {};
    // A std::filesystem path that ends in a separator has an empty filename, so the name cannot be
    // taken from that alone.
    bare.workspace = workspace.string() + "/";
    const auto b = start(bare);
    t = telemetry_of(b.execution_id);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->command_line, "/bin/true ");
    EXPECT_EQ(t->workspace_name, "ws");
    EXPECT_EQ(t->outcome, "completed");
    EXPECT_EQ(t->exit_code, 0);

    // A signal leaves no exit code.
    const auto killed = start(request("kill -9 $$"));
    t = telemetry_of(killed.execution_id);
    EXPECT_EQ(t->outcome, "failed");
    EXPECT_FALSE(t->exit_code.has_value());

    // "exit 3" and the killed shell are the two failures, /bin/true the one completion.
    EXPECT_EQ(counts_of(rt->metrics()), (Counts{3, 1, 2, 0}));
}

TEST_F(ExecutionTelemetryOfRuns, ATimeOutIsCountedOnceEvenAfterTheChildIsReaped) {
    auto r = request("exec sleep 10");
    r.timeout_ms = 200;
    const auto h = start(r);
    ASSERT_EQ(h.state, protocol::ExecutionState::TimedOut);
    // The follower reaps the killed child afterwards; it must not report a second finish.
    ASSERT_TRUE(wait_until([&] { return followed_to_the_end(h.execution_id); }));
    const auto t = telemetry_of(h.execution_id);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->outcome, "timed_out");
    EXPECT_FALSE(t->exit_code.has_value());
    // Read only after the follower is done; a second finish reported by it would show here as two
    // failures.
    EXPECT_EQ(counts_of(rt->metrics()), (Counts{1, 0, 1, 1}));
}

TEST_F(ExecutionTelemetryOfRuns, DetachedRunsFinishThroughTheirFollowerOrTheSweep) {
    auto quick = request("exit 0");
    quick.detach = true;
    const auto done = start(quick);
    // The optional is read without a check, so the record has to exist by the time the detached
    // start answers.
    ASSERT_TRUE(wait_until([&] { return telemetry_of(done.execution_id)->outcome == "completed"; }));

    auto slow = request("sleep 30");
    slow.detach = true;
    slow.timeout_ms = 100;
    const auto overdue = start(slow);
    // Twice the limit of 100 ms has passed by then, yet the run is still open: the sweep is what
    // ends it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rt->sweep_execution_timeouts(), 1u);
    EXPECT_EQ(telemetry_of(overdue.execution_id)->outcome, "timed_out");
    ASSERT_TRUE(wait_until([&] { return followed_to_the_end(overdue.execution_id); }));
    EXPECT_EQ(counts_of(rt->metrics()), (Counts{2, 1, 1, 1}));
}

}  // namespace
}  // namespace tavrin::runtime::testing
