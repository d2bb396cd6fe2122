/*
 * Checks the worker's in-memory session logic: event numbering, the status transitions, the
 * decoding of client requests into controls, process sampling and the counting of children. The
 * first three work on plain values built inside the test, and the sampling test looks at the test
 * process and at a pid that cannot exist. The child-counting test forks a runner and learns the
 * result from its exit code, because a failure recorded inside a forked copy of the test would not
 * reach the parent.
 */
#include "worker/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base64.hpp"
#include "platform/process.hpp"

namespace tavrin::worker {
namespace {

using protocol::SessionStatus;
using S = SessionStatus;

// last_sequence holds the number last given out, so it is advanced before an event is stamped: 41
// gives 42, then 43, and the state ends equal to the newest event.
TEST(WorkerState, EventsAreNumberedFromTheInitialSequence) {
    WorkerState state;
    state.identity.session_id = "sess_x";
    state.last_sequence = 41;
    auto first = next_event(state, "process.started", {{"pid", 1}});
    auto second = next_event(state, "process.exit", nlohmann::json::object());
    EXPECT_EQ(first.sequence, 42u);
    EXPECT_EQ(second.sequence, 43u);
    EXPECT_EQ(state.last_sequence, 43u);
    EXPECT_EQ(first.schema, "tavrin.execution_event.v1");
    EXPECT_EQ(first.session_id, "sess_x");
    EXPECT_EQ(first.type, "process.started");
    EXPECT_FALSE(first.extension_schema);
}

TEST(WorkerState, TransitionTable) {
    // All nine statuses appear as a starting point, the four final ones with an empty list, so the
    // loops below try 81 pairs. No status lists itself, so staying put counts as a refused
    // transition. A new status has to be added both here and in the array below to be covered.
    const std::vector<std::pair<S, std::vector<S>>> allowed = {
        {S::Created, {S::Starting, S::Cancelled}},
        {S::Starting, {S::Running, S::Cancelling, S::TimedOut, S::Failed}},
        {S::Running, {S::WaitingForInput, S::Cancelling, S::TimedOut, S::Failed, S::Completed}},
        {S::WaitingForInput, {S::Running, S::Cancelling, S::TimedOut, S::Failed, S::Completed}},
        {S::Cancelling, {S::Cancelled, S::Failed, S::Completed}},
        {S::Cancelled, {}},
        {S::TimedOut, {}},
        {S::Failed, {}},
        {S::Completed, {}},
    };
    const S all[] = {S::Created,   S::Starting, S::Running, S::WaitingForInput, S::Cancelling,
                     S::Cancelled, S::TimedOut, S::Failed,  S::Completed};
    for (const auto& [from, targets] : allowed) {
        for (S to : all) {
            // An accepted transition changes the status, so each pair needs a fresh state.
            WorkerState state;
            state.status = from;
            const bool ok = std::find(targets.begin(), targets.end(), to) != targets.end();
            auto r = transition(state, to);
            EXPECT_EQ(r.has_value(), ok) << json::enum_name(from) << " -> " << json::enum_name(to);
            // A refusal must also leave the status untouched, not merely return an error.
            EXPECT_EQ(state.status, ok ? to : from);
        }
    }
    WorkerState state;
    state.status = S::Cancelling;
    auto refused = transition(state, S::Running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid session state transition: Cancelling -> Running");
}

TEST(WorkerState, DecodeControl) {
    auto input = [](std::string data, std::string encoding) {
        return protocol::ClientRequest(protocol::WorkerInput{std::move(data), std::move(encoding)});
    };
    // Takes the result without testing for an error, so it suits only requests expected to decode.
    // std::get throws if the control is of another kind.
    auto bytes_of = [](const WorkerResult<WorkerControl>& c) { return std::get<ControlInput>(*c).bytes; };

    EXPECT_EQ(bytes_of(decode_control(input("", "base64"))), "");
    EXPECT_EQ(bytes_of(decode_control(input("bHM=", "base64"))), "ls");
    // Only the exact lowercase name turns decoding on. The same four characters that mean "ls"
    // under "base64" pass through unchanged under any other name tried here.
    EXPECT_EQ(bytes_of(decode_control(input("bHM=", "utf-8"))), "bHM=");
    EXPECT_EQ(bytes_of(decode_control(input("bHM=", "BASE64"))), "bHM=");
    // The limit applies to the decoded bytes and is inclusive: the encoded text is about a third
    // longer than the limit and is still accepted.
    const std::string limit(kMaxInputBytes, 'a');
    EXPECT_EQ(bytes_of(decode_control(input(platform::base64_encode(limit), "base64"))).size(), kMaxInputBytes);

    struct Refused {
        protocol::ClientRequest request;
        std::string message;
    };
    // Decoding is strict: missing padding and a trailing newline are both errors. One byte over
    // the limit is refused on the encoded and the plain path alike, and each resize row breaks one
    // bound while the other dimension is valid.
    const Refused refused[] = {
        {input("bHM", "base64"), "invalid base64 input"},
        {input("bHM=\n", "base64"), "invalid base64 input"},
        {input(platform::base64_encode(limit + "a"), "base64"), "input exceeds 1 MiB"},
        {input(limit + "a", "text"), "input exceeds 1 MiB"},
        {protocol::WorkerHello{"sess_x", "g", 0}, "unexpected hello after attach"},
        {protocol::WorkerResize{0, 80}, "PTY dimensions must be between 1 and 1000"},
        {protocol::WorkerResize{1001, 80}, "PTY dimensions must be between 1 and 1000"},
        {protocol::WorkerResize{24, 0}, "PTY dimensions must be between 1 and 1000"},
        {protocol::WorkerResize{24, 1001}, "PTY dimensions must be between 1 and 1000"},
    };
    for (const auto& r : refused) {
        auto c = decode_control(r.request);
        ASSERT_FALSE(c) << r.message;
        EXPECT_EQ(c.error().message, r.message);
    }
    // The bounds themselves are valid, next to the refused 0 and 1001 above.
    for (auto [rows, cols] : {std::pair<int, int>{1, 1}, {1000, 1000}}) {
        auto c =
            decode_control(protocol::WorkerResize{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
        ASSERT_TRUE(c);
        EXPECT_EQ(std::get<ControlResize>(*c).rows, rows);
    }
    EXPECT_TRUE(std::holds_alternative<ControlCancel>(*decode_control(protocol::WorkerCancel{})));
    EXPECT_TRUE(std::holds_alternative<ControlCloseInput>(*decode_control(protocol::WorkerCloseInput{})));
}

TEST(WorkerState, ObserveSamplesALiveProcessAndZeroesAMissingOne) {
    // Backdating the start gives a known lower bound on the elapsed time without sleeping.
    const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    auto self = observe(static_cast<std::uint32_t>(::getpid()), started);
    EXPECT_GT(self.rss_bytes, 0u);
    EXPECT_GE(self.elapsed_ms, 1500u);
    // This number is far above the highest pid Linux hands out, yet still positive as a signed
    // 32-bit value. Elapsed time comes from the given start, so it is reported even without a
    // process.
    auto missing = observe(0x7ffffff0u, started);
    EXPECT_EQ(missing.rss_bytes, 0u);
    EXPECT_EQ(missing.cpu_percent, 0.0f);
    EXPECT_EQ(missing.child_process_count, 0u);
    EXPECT_GE(missing.elapsed_ms, 1500u);
    // A start in the future gives a negative duration, which must become 0 and not wrap to a huge
    // unsigned number.
    auto future = observe(0x7ffffff0u, std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(future.elapsed_ms, 0u);
}

// The table reads the kernel's lists of children, or re-reads only new processes and those whose
// parent ended; either way the count must follow children that come, go, and arrive by
// reparenting. Run in a child that becomes a subreaper, so the reparented grandchild comes to it
// and the test process itself is left as it was.
TEST(WorkerState, ParentTableFollowsChildrenAcrossSamples) {
    for (const bool scan_proc : {false, true}) {
        SCOPED_TRACE(scan_proc ? "scanning /proc" : "the kernel's lists");
        const pid_t runner = ::fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            auto sleeper = [] {
                pid_t p = ::fork();
                if (p == 0) {
                    ::pause();
                    ::_exit(0);
                }
                return p;
            };
            int code = 0;
            // Keeps only the first mismatch, so the runner's exit code names the earliest failed
            // step; later steps often fail just as a consequence.
            auto expect = [&](std::uint64_t got, std::uint64_t want, int step) {
                if (code == 0 && got != want) code = step;
            };
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            ParentTable table(scan_proc);
            const pid_t self = ::getpid();
            expect(table.count_children(self), 0, 1);
            pid_t a = sleeper();
            pid_t b = sleeper();
            expect(table.count_children(self), 2, 2);
            ::kill(a, SIGKILL);
            ::waitpid(a, nullptr, 0);
            expect(table.count_children(self), 1, 3);
            // A middle process starts a grandchild and ends: the grandchild becomes ours.
            int pipe_fds[2];
            // The runner cannot know the pid of a process forked by its child, so the middle one
            // sends it through this pipe. The blocking read also guarantees that the grandchild
            // exists before steps 4 and 5. Exit codes 90 and 91 mark setup failures, apart from
            // steps 1 to 6.
            if (::pipe(pipe_fds) != 0) ::_exit(90);
            pid_t middle = ::fork();
            if (middle == 0) {
                pid_t g = ::fork();
                if (g == 0) {
                    ::pause();
                    ::_exit(0);
                }
                (void)::write(pipe_fds[1], &g, sizeof g);
                ::pause();
                ::_exit(0);
            }
            pid_t grandchild = 0;
            if (::read(pipe_fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(91);
            expect(table.count_children(self), 2, 4);    // b and the middle one
            expect(table.count_children(middle), 1, 5);  // its own child
            ::kill(middle, SIGKILL);
            ::waitpid(middle, nullptr, 0);
            // Waits up to 200 times 5 ms, one second, for the grandchild to show the runner as its
            // parent.
            for (int i = 0; i < 200 && platform::parent_pid_of(grandchild) != self; ++i) ::usleep(5000);
            // The total is 2 as in step 4, but the members differ: the middle process left and the
            // grandchild arrived.
            expect(table.count_children(self), 2, 6);  // b and the grandchild
            ::kill(b, SIGKILL);
            ::kill(grandchild, SIGKILL);
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(runner, &status, 0), runner);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
    }
}

}  // namespace
}  // namespace tavrin::worker
