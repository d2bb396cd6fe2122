// The daemon's side of session workers, in process: ingestion and numbering, terminal
// operations and the control channel, the link over a socket, the hello, and spawning.
#include "runtime/worker_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/worker_wire.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_spawn.hpp"
#include "worker/frame.hpp"
#include "worker/identity.hpp"
#include "worker/spool.hpp"

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using protocol::EventKind;
using protocol::ExecutionState;
using protocol::SessionState;

// The sequence given here is the worker's own count, which is separate from the numbers the
// session gives to its events. The tests pick it relative to feed.ingested_through, because a
// number at or below that mark is taken for a repeat.
protocol::ExecutionEvent worker_event(std::uint64_t seq, const std::string& session_id, std::string type,
                                      json payload) {
    protocol::ExecutionEvent e;
    e.sequence = seq;
    e.session_id = session_id;
    e.timestamp = platform::now_utc();
    e.type = std::move(type);
    e.payload = std::move(payload);
    return e;
}

// Wraps a worker event as the message the daemon would receive. The payload defaults to an empty
// object, not null, so that a worker_sequence can be added to it directly.
protocol::ServerMessage event_message(std::uint64_t seq, const std::string& session_id, std::string type,
                                      json payload = json::object()) {
    return protocol::ServerMessage(
        protocol::WorkerEventMessage{worker_event(seq, session_id, std::move(type), std::move(payload))});
}

// The event's text is a fixed "x" whatever the bytes are, and the real bytes travel as base64 in
// data. A test can therefore tell which of the two the session used. Passing data replaces the
// base64 with any text, while byte_length still counts bytes.
protocol::ServerMessage output_message(std::uint64_t seq, const std::string& session_id, const std::string& bytes,
                                       std::optional<std::string> data = std::nullopt) {
    protocol::WorkerOutput o;
    o.event =
        worker_event(seq, session_id, "process.output",
                     {{"byte_length", bytes.size()}, {"encoding", "utf-8-lossy"}, {"stream", "pty"}, {"text", "x"}});
    o.data = data.value_or(platform::base64_encode(bytes));
    o.byte_length = static_cast<std::uint64_t>(bytes.size());
    return protocol::ServerMessage(std::move(o));
}

// Polls every 10 ms for work done on other threads. The condition is tried once more after the
// deadline, so one that became true during the last sleep still counts, and a limit of zero still
// gives one try.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Puts one running execution straight into the runtime's table, so no process is needed, and a
// feed that says how far its worker has been read. Tests hand messages to ingest(), or start a
// real link with a copy of the feed. The members session, execution and feed belong together: a
// test that moves to another session has to change all three, since the helpers read them at each
// call.
class WorkerLinkTest : public testing::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        client = testing::register_client(*rt);
        session = testing::make_session(*rt, client, workspace);
        execution = add_execution(session, "exec_worker");
        feed.generation = "0123456789abcdef0123456789abcdef";
        feed.execution_id = execution;
        // Worker events up to 3 count as already held, so the first one a test can deliver as new
        // is 4.
        feed.ingested_through = 3;
    }

    // The record goes into memory alone and replaces one with the same id. Nothing is stored on
    // disk until the runtime itself writes the execution.
    std::string add_execution(const std::string& session_id, const std::string& id,
                              ExecutionState state = ExecutionState::Running) {
        ExecutionRecord r;
        r.handle.execution_id = id;
        r.handle.session_id = session_id;
        r.handle.state = state;
        r.client_id = client;
        r.program = "sh";
        rt->state().executions.lock()->insert_or_assign(id, r);
        return id;
    }

    ExecutionState state_of(const std::string& execution_id) {
        // The lock is kept in a named variable so that it outlasts the lookup. at() throws for an
        // unknown id, so a mistyped id ends the test.
        auto executions = rt->state().executions.lock();
        return executions->at(execution_id).state();
    }

    std::vector<protocol::TavrinEvent> events() { return rt->replay_events(session, 0).value(); }

    protocol::SessionV1 view() { return rt->get_session_unchecked(session).value(); }

    // A session-runtime entry holding nothing but a control sender; the receiver is returned.
    ControlReceiver control_entry(const std::string& session_id) {
        // The sender goes into the table and the receiver to the caller, who has to keep it: once
        // it is destroyed, sends fail with "channel closed". An existing entry for the session is
        // replaced, together with its active execution and recorded size.
        auto channel = make_control_channel();
        SessionRuntime entry;
        entry.session_id = session_id;
        entry.control = channel.sender;
        rt->state().session_runtimes.lock()->insert_or_assign(session_id, std::move(entry));
        return std::move(channel.receiver);
    }

    // The same as a linked worker's: running `execution`, the session worker-backed.
    ControlReceiver link_entry(const std::string& session_id) {
        ControlReceiver receiver = control_entry(session_id);
        rt->state().session_runtimes.lock()->at(session_id).active_execution_id = execution;
        rt->state().find_session(session_id)->record.worker_backed = true;
        return receiver;
    }

    // The result is true when the message ends the run, which session.completed does and
    // process.exit does not. The feed is updated in place, so successive calls continue from the
    // last number taken.
    bool ingest(protocol::ServerMessage message) {
        return rt->ingest_worker_message(session, feed, std::move(message));
    }

    std::string client;
    std::string session;
    std::string execution;
    WorkerFeed feed;
};

// ---------------------------------------------------------------------------------------
// Ingestion

TEST_F(WorkerLinkTest, TheSessionNumbersWorkerEventsAndOnlyRepeatsAreDropped) {
    // The session's numbers run on without regard to the worker's: session_created is 1, worker
    // event 4 becomes 2, the checkpoint 3, worker events 5 and 6 become 4 and 5, the two repeats
    // take no number, and worker event 7 becomes 6.
    ingest(event_message(4, session, "process.started", {{"generation", feed.generation}, {"pid", 4242}}));
    {
        // The daemon's own event between two worker events (a grant, a checkpoint, an audit).
        auto slot = rt->state().find_session(session);
        // push_event changes the record it is handed, which slot->mu guards, so the lock is taken
        // here and released before the next message is ingested.
        std::lock_guard lk(slot->mu);
        rt->push_event(slot->record, EventKind::CheckpointCreated, std::nullopt, {{"checkpoint_id", "ckpt_1"}});
    }
    ingest(output_message(5, session, "line 1\r\n"));
    // A string cannot carry the added worker_sequence, so the payload is wrapped as {"value": ...,
    // "worker_sequence": 6}. The signal event itself appears in the log as a RuntimeWarning.
    ingest(event_message(6, session, "process.signal", "not an object"));
    // A spool replay resends what the session already holds.
    ingest(event_message(4, session, "process.started", {{"generation", feed.generation}, {"pid", 4242}}));
    ingest(output_message(5, session, "line 1\r\n"));
    EXPECT_FALSE(ingest(event_message(7, session, "process.exit", {{"exit_code", 0}})));

    const auto log = events();
    std::vector<std::uint64_t> sequences;
    std::vector<std::uint64_t> worker_sequences;
    for (const auto& e : log) {
        sequences.push_back(e.sequence);
        // The daemon's own events have no worker_sequence, so they are left out of the second
        // list. The two lists together show which number came from which side.
        if (e.payload.is_object() && e.payload.contains("worker_sequence"))
            worker_sequences.push_back(e.payload["worker_sequence"].get<std::uint64_t>());
    }
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(worker_sequences, (std::vector<std::uint64_t>{4, 5, 6, 7}));
    EXPECT_EQ(log[1].kind, EventKind::ProcessStarted);
    EXPECT_EQ(log[1].execution_id, execution);
    EXPECT_EQ(log[3].kind, EventKind::TerminalOutput);
    EXPECT_EQ(log[3].payload["data"], "line 1\r\n");
    EXPECT_EQ(log[4].kind, EventKind::RuntimeWarning);
    EXPECT_EQ(log[4].payload, (json{{"value", "not an object"}, {"worker_sequence", 6}}));
    EXPECT_EQ(view().event_cursor, 6u);
    EXPECT_EQ(view().state, SessionState::Running);
    EXPECT_EQ(feed.ingested_through, 7u);
    // The exit alone decides nothing yet.
    EXPECT_EQ(state_of(execution), ExecutionState::Running);

    // What is shown and what is on disk have to agree event by event, including the numbers and
    // the added worker_sequence, since a restart can rely only on the journal.
    auto journal = rt->store().load_events(session, 0);
    ASSERT_TRUE(journal.has_value());
    ASSERT_EQ(journal->size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ((*journal)[i], log[i]);
}

TEST_F(WorkerLinkTest, FinalStatesFollowTheWorkersCompletionNotTheExit) {
    struct Case {
        const char* status;
        ExecutionState execution;
        SessionState session;
    };
    // Only a close closes a session; a run that ran out of time fails it, as any failure does.
    for (const Case& c : {Case{"completed", ExecutionState::Completed, SessionState::Ready},
                          Case{"failed", ExecutionState::Failed, SessionState::Failed},
                          Case{"cancelled", ExecutionState::Canceled, SessionState::Ready},
                          Case{"timed_out", ExecutionState::TimedOut, SessionState::Failed}}) {
        SCOPED_TRACE(c.status);
        // The members are reassigned so that view(), events() and ingest() act on the new session.
        // The feed goes back to 0 as well: with the mark of the previous case still in place,
        // events 1 and 2 would be dropped as repeats.
        session = testing::make_session(*rt, client, workspace);
        execution = add_execution(session, std::string("exec_") + c.status);
        // A second running execution in the same session shows that a completion settles the one
        // named by the feed and leaves its neighbour running.
        const std::string other = add_execution(session, std::string("exec_other_") + c.status);
        feed.execution_id = execution;
        feed.ingested_through = 0;

        // The exit code is 4 in each case, even for the run that ends as completed. The status
        // sent with session.completed decides the final state, not the code.
        EXPECT_FALSE(ingest(event_message(1, session, "process.exit", {{"exit_code", 4}, {"signal", nullptr}})));
        EXPECT_TRUE(ingest(event_message(2, session, "session.completed", {{"status", c.status}})));
        EXPECT_EQ(state_of(execution), c.execution);
        EXPECT_EQ(state_of(other), ExecutionState::Running);
        EXPECT_EQ(view().state, c.session);
        EXPECT_EQ(events().back().kind, EventKind::ExecutionCompleted);

        auto stored = rt->store().list_executions();
        ASSERT_TRUE(stored.has_value());
        // Stays false if the execution was not written at all, and also if it was written with
        // another state, so one check covers both.
        bool found = false;
        for (const auto& r : *stored)
            if (r.execution_id == execution) found = r.state == c.execution;
        EXPECT_TRUE(found);
    }
}

TEST_F(WorkerLinkTest, OutputPayloadsRedactCountAndFallBackWithoutBase64) {
    // Neither of the first two bytes is valid UTF-8, so each is shown as U+FFFD, which takes three
    // bytes. The payload is marked binary, and its count stays at the 4 bytes received, not the 8
    // bytes shown.
    ingest(output_message(4, session, std::string("\xff\xfeok", 4)));
    ingest(output_message(5, session, "token tvht_abc123 end"));
    // The data is not base64, so the worker's own payload is kept with its text "x", and just the
    // worker_sequence is added. Its byte_length of 7 is the length of "ignored".
    ingest(output_message(6, session, "ignored", std::string("%%% not base64")));

    const auto log = events();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].payload, (json{{"binary", true},
                                    {"bytes", 4},
                                    {"data", "\xEF\xBF\xBD\xEF\xBF\xBDok"},
                                    {"encoding", "utf-8"},
                                    {"truncated", false},
                                    {"worker_sequence", 4}}));
    EXPECT_EQ(log[2].payload["data"], "token [REDACTED] end");
    EXPECT_EQ(log[3].kind, EventKind::TerminalOutput);
    EXPECT_EQ(log[3].payload, (json{{"byte_length", 7},
                                    {"encoding", "utf-8-lossy"},
                                    {"stream", "pty"},
                                    {"text", "x"},
                                    {"worker_sequence", 6}}));
    // The meter counts raw bytes before replacement and redaction: 4 for the first output and 21
    // for the second, though the redacted text is 20 long. The output that could not be decoded
    // adds nothing.
    EXPECT_EQ(view().token_meter.estimated_output_bytes, 4u + 21u);
}

TEST_F(WorkerLinkTest, AFailedWorkerSessionIsGivenUpOnce) {
    // Two failures with different reasons are reported in a row. The first one stands: a second
    // event would give the session two conflicting reasons.
    rt->fail_worker_session(session, protocol::WorkerFailureReason::WorkerDisappeared);
    rt->fail_worker_session(session, protocol::WorkerFailureReason::WorkerMissing);

    EXPECT_EQ(view().state, SessionState::Failed);
    EXPECT_EQ(state_of(execution), ExecutionState::Failed);
    std::vector<json> failures;
    for (const auto& e : events())
        if (e.kind == EventKind::SessionUnrecoverable) failures.push_back(e.payload);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], (json{{"message", "session worker disappeared while the PTY session was live"},
                                 {"reason", "worker_disappeared"}}));
    // Failed is not closed: a later run may still start in it.
    EXPECT_FALSE(rt->session_is_closed(session));
    // Unknown ids answer as if they were finished, so a caller asking about a session or execution
    // that is gone is told that there is nothing left to run.
    EXPECT_TRUE(rt->session_is_closed("sess_unknown"));
    EXPECT_TRUE(rt->execution_is_terminal("exec_unknown"));
}

TEST_F(WorkerLinkTest, MarkRecoveryRecordsTheVerdictAndItsResumeMode) {
    // Only the verdict and a message are passed. The resume mode is derived from the verdict,
    // NativeAttachAvailable giving NativeAttach, and it has to show both in the recovery
    // information and in the session's view.
    rt->mark_recovery(session, protocol::RecoveryStatus::NativeAttachAvailable, "reattached");
    auto info = rt->session_recovery_info(session);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->recovery_status, protocol::RecoveryStatus::NativeAttachAvailable);
    EXPECT_EQ(info->resume_mode, protocol::ResumeMode::NativeAttach);
    EXPECT_EQ(info->message, "reattached");
    EXPECT_EQ(view().resume_mode, protocol::ResumeMode::NativeAttach);
}

// ---------------------------------------------------------------------------------------
// Terminal operations and the control channel

protocol::WriteInputRequest write_request(const std::string& client, const std::string& session, std::string bytes) {
    protocol::WriteInputRequest r;
    r.client_id = client;
    r.session_id = session;
    r.data.bytes = std::move(bytes);
    return r;
}

// Columns come before rows. Both are 16 bits wide, so out-of-range values such as 1001 reach the
// bounds check unchanged.
protocol::ResizeSessionRequest resize_request(const std::string& client, const std::string& session, std::uint16_t cols,
                                              std::uint16_t rows) {
    protocol::ResizeSessionRequest r;
    r.client_id = client;
    r.session_id = session;
    r.cols = cols;
    r.rows = rows;
    return r;
}

TEST_F(WorkerLinkTest, WriteInputTakesOneMebibyteAndSendsItInFramesTheWorkerAccepts) {
    // One byte over 1048576, sent by a client that does not exist: the answer names the size, so
    // the size is checked before the client. The refusals that follow need a known client and
    // differ by whether the session has a runtime entry and whether that entry has a control
    // sender.
    auto too_large = rt->write_input(write_request("cli_nobody", session, std::string(1048577, 'a')));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message(), "payload too large");

    auto no_entry = rt->write_input(write_request(client, session, "x"));
    ASSERT_FALSE(no_entry.has_value());
    EXPECT_EQ(no_entry.error().message(), "unknown session: " + session);

    // An entry without a control sender: the session is known to the runtime but has nothing to
    // write to, which is a different error from having no entry.
    SessionRuntime unlinked;
    unlinked.session_id = session;
    rt->state().session_runtimes.lock()->insert_or_assign(session, unlinked);
    auto no_link = rt->write_input(write_request(client, session, "x"));
    ASSERT_FALSE(no_link.has_value());
    EXPECT_EQ(no_link.error().message(), "process error: session has no live PTY");

    ControlReceiver receiver = link_entry(session);
    std::string input(1048576, '\0');
    // Steps of 7 run through all 256 byte values, starting 3, 10, 17. That includes zero and bytes
    // that are not UTF-8, which JSON text could not carry unencoded.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(rt->write_input(write_request(client, session, input)).has_value());
    EXPECT_EQ(view().token_meter.estimated_input_bytes, 1048576u);

    // The whole mebibyte is queued as one item and is cut into frames only afterwards, so one
    // large write takes one place in the channel.
    auto queued = receiver.try_receive();
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->kind, ControlKind::Kind::Input);
    const auto frames = control_frames(*queued);
    EXPECT_GT(frames.size(), 1u);
    std::string carried;
    for (const auto& frame : frames) {
        // Base64 turns 3 bytes into 4 characters, so 1048576 bytes become 1398104 characters
        // before the JSON around them. The limit applies to the encoded frame, not to the bytes it
        // carries.
        EXPECT_LE(frame.size(), worker::kMaxFrameBytes);
        auto request = protocol::read_client_request(frame);
        ASSERT_TRUE(request.has_value());
        // The frames are read back with the protocol's own reader and joined in order. Each frame
        // has to decode by itself, so a cut in the middle of a base64 group would show here.
        auto bytes = protocol::input_bytes(std::get<protocol::WorkerInput>(*request));
        ASSERT_TRUE(bytes.has_value());
        carried += *bytes;
    }
    EXPECT_EQ(carried, input);
}

TEST_F(WorkerLinkTest, TheControlChannelRefusesWhenFullAndAfterTheLinkEnded) {
    auto no_worker = rt->send_worker_control(session, ControlKind::cancel());
    ASSERT_FALSE(no_worker.has_value());
    EXPECT_EQ(no_worker.error().message(), "process error: session has no live PTY worker");

    // Held in an optional so that the receiver can be destroyed halfway through the test, which is
    // how the end of a link looks to a sender.
    std::optional<ControlReceiver> receiver = link_entry(session);
    // Nothing takes from the channel in this test, so 64 requests fill it. The next send is
    // refused at once and does not wait for room, so a caller is not held up by a stuck worker.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(rt->send_worker_control(session, ControlKind::cancel()).has_value()) << i;
    auto full = rt->send_worker_control(session, ControlKind::cancel());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message(), "process error: worker control channel: no available capacity");

    // A resize that cannot be queued keeps the session's recorded size.
    const auto before = rt->state().find_session(session)->record.terminal;
    auto resize = rt->resize_session(resize_request(client, session, 200, 60));
    ASSERT_FALSE(resize.has_value());
    EXPECT_EQ(resize.error().message(), "process error: worker control channel: no available capacity");
    EXPECT_EQ(rt->state().find_session(session)->record.terminal.cols, before.cols);
    // The runtime entry already has the requested 200 columns while the session's record keeps its
    // former size. After a refused resize the two therefore differ, and the record is the one that
    // tells the size in force.
    EXPECT_EQ(rt->state().session_runtimes.lock()->at(session).cols, 200);

    receiver.reset();
    auto closed = rt->send_worker_control(session, ControlKind::cancel());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(), "process error: worker control channel: channel closed");
    // Losing the link does not end the worker's claim on the session, so code that asks this must
    // not read the answer as "a worker is reachable".
    EXPECT_TRUE(rt->session_is_worker_backed(session));
}

TEST_F(WorkerLinkTest, ResizeChecksItsBoundsFirstAndRecordsASizeWithoutWorker) {
    // The client is unknown in all four cases and the answer is still about the size, so the
    // bounds come first. They are checked on each dimension separately, one step outside at either
    // end.
    for (auto [cols, rows] : {std::pair<int, int>{0, 24}, {80, 0}, {1001, 24}, {80, 1001}}) {
        auto refused = rt->resize_session(resize_request("cli_nobody", session, cols, rows));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "invalid request: PTY dimensions must be between 1 and 1000");
    }
    auto unknown = rt->resize_session(resize_request(client, session, 100, 30));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "unknown session: " + session);

    // With no control sender there is no worker to report the change, so the daemon records the
    // event itself and names the entry's active execution in it. 1000 by 1000 is the largest size
    // accepted.
    SessionRuntime unlinked;
    unlinked.session_id = session;
    unlinked.active_execution_id = execution;
    rt->state().session_runtimes.lock()->insert_or_assign(session, unlinked);
    ASSERT_TRUE(rt->resize_session(resize_request(client, session, 1000, 1000)).has_value());
    const auto last = events().back();
    EXPECT_EQ(last.kind, EventKind::SessionResized);
    EXPECT_EQ(last.payload, (json{{"cols", 1000}, {"rows", 1000}}));
    EXPECT_EQ(last.execution_id, execution);

    // Now a worker is linked. The request is queued and the session's record changes at once, but
    // no event is added: the worker's own report would make it appear twice.
    ControlReceiver receiver = link_entry(session);
    const auto count = events().size();
    ASSERT_TRUE(rt->resize_session(resize_request(client, session, 120, 50)).has_value());
    auto queued = receiver.try_receive();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->kind, ControlKind::Kind::Resize);
    EXPECT_EQ(queued->rows, 50);
    EXPECT_EQ(queued->cols, 120);
    EXPECT_EQ(events().size(), count);  // the worker reports it
    EXPECT_EQ(rt->state().find_session(session)->record.terminal.rows, 50);
}

// ---------------------------------------------------------------------------------------
// The link over a socket, with the test as the worker

class FakeWorkerEnd {
public:
    // A connected pair keeps both ends in this process, so no listener or path is needed.
    // SOCK_CLOEXEC matters because a copy inherited by a child would keep the connection open
    // after the test has closed its own end.
    FakeWorkerEnd() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        daemon_end.reset(fds[0]);
        worker_end.reset(fds[1]);
    }
    void send(const protocol::ServerMessage& message) {
        auto text = protocol::server_message_text(message);
        ASSERT_TRUE(text.has_value());
        ASSERT_TRUE(worker::write_frame(worker_end.get(), *text).has_value());
    }
    // Bytes read beyond one frame stay in pending for the next call. Nothing is returned on a read
    // error, at the end of the stream or after 5 s, so a test that gets nothing has to stop there.
    std::optional<std::string> read_frame() {
        auto frame = worker::read_worker_frame(worker_end.get(), pending, std::chrono::steady_clock::now() + 5s);
        if (!frame || frame->kind != worker::FrameRead::Kind::Frame) return std::nullopt;
        return frame->frame;
    }

    // A test moves this end into the handshake. From then on the link owns it, and closing
    // worker_end is what the link sees as the worker going away.
    platform::UniqueFd daemon_end;
    platform::UniqueFd worker_end;
    std::string pending;
};

TEST_F(WorkerLinkTest, TheLinkCarriesControlRequestsAndFailsTheSessionWhenTheWorkerVanishes) {
    FakeWorkerEnd fake;
    // The entry in the table keeps the sending end. write_input queues there, and the link takes
    // the requests from the receiver passed to it and writes them to the socket.
    ControlReceiver receiver = control_entry(session);
    WorkerHandshake handshake;
    handshake.socket = std::move(fake.daemon_end);
    // The replay behind hello_ok may arrive in the same read as the reply, even half a frame.
    std::string replayed = protocol::server_message_text(event_message(4, session, "process.started")).value() + "\n";
    const std::string second = protocol::server_message_text(output_message(5, session, "hi\r\n")).value() + "\n";
    // Pending holds one whole frame and the first 10 bytes of the next, and the remainder is
    // written to the socket afterwards. The link has to start from pending and join the two parts;
    // dropping them would lose event 4 and leave event 5 unreadable.
    handshake.pending = replayed + second.substr(0, 10);
    start_worker_link(rt, session, std::make_shared<WorkerFeed>(feed), std::move(handshake), std::move(receiver));
    ASSERT_TRUE(platform::write_all(fake.worker_end.get(), second.substr(10)).has_value());

    // The three are session_created, process.started and the output. The link works on its own, so
    // the test has to wait for them.
    ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
    EXPECT_EQ(events().back().payload["data"], "hi\r\n");

    ASSERT_TRUE(rt->write_input(write_request(client, session, "echo marker\n")).has_value());
    auto frame = fake.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame,
              R"({"op":"input","data":")" + platform::base64_encode("echo marker\n") + R"(","encoding":"base64"})");

    // The stream ends while the run has no completion. That counts as the worker disappearing, and
    // both the execution and the session fail.
    fake.worker_end.reset();
    ASSERT_TRUE(eventually([&] { return state_of(execution) == ExecutionState::Failed; }));
    EXPECT_EQ(view().state, SessionState::Failed);
    EXPECT_EQ(events().back().kind, EventKind::SessionUnrecoverable);
    EXPECT_EQ(events().back().payload["reason"], "worker_disappeared");
}

TEST_F(WorkerLinkTest, OutputBeyondOneReadAndOneBatchArrivesWholeAndInOrder) {
    FakeWorkerEnd fake;
    ControlReceiver receiver = control_entry(session);
    WorkerHandshake handshake;
    handshake.socket = std::move(fake.daemon_end);
    start_worker_link(rt, session, std::make_shared<WorkerFeed>(feed), std::move(handshake), std::move(receiver));

    // 700 chunks of about 8 KiB (more frames than one batch takes, more bytes than one read),
    // each cut inside a character, written in pieces that split frames anywhere.
    std::string chunk;
    while (chunk.size() < 8000) chunk += "line \xE2\x9C\x93 ok\r\n";
    // The check mark is the three bytes E2 9C 93. Each chunk but the last ends after the first
    // two, and the next one begins with the third. Taken alone each chunk is invalid UTF-8, so the
    // session has to carry the open bytes over to the next event.
    const std::string cut = chunk + "\xE2\x9C";
    const std::string rest = "\x93";
    std::string stream;
    std::string sent;
    constexpr int kChunks = 700;
    for (int i = 0; i < kChunks; ++i) {
        // The first chunk has no leftover byte in front and the last is not cut, so all the chunks
        // joined are valid text again.
        const std::string bytes = (i == 0 ? "" : rest) + (i + 1 == kChunks ? chunk : cut);
        sent += bytes;
        stream +=
            protocol::server_message_text(output_message(4 + static_cast<std::uint64_t>(i), session, bytes)).value();
        stream += '\n';
    }
    // Writing blocks while the socket's buffer is full, so the stream goes out on a thread of its
    // own while this one watches the events arrive.
    std::thread writer([&] {
        for (std::size_t at = 0; at < stream.size(); at += 5003)
            ASSERT_TRUE(
                platform::write_all(fake.worker_end.get(), std::string_view(stream).substr(at, 5003)).has_value());
    });
    // One event is expected for each chunk, plus session_created. Batching may group the writes
    // but must not merge events.
    const bool all = eventually([&] { return events().size() == kChunks + 1; }, 30s);
    // The join comes before the assertion, because a failed ASSERT returns from the test, and
    // destroying a thread that has not been joined ends the whole program.
    writer.join();
    ASSERT_TRUE(all);

    std::string text;
    std::uint64_t worker_sequence = 3;
    for (const auto& e : events()) {
        if (e.kind != EventKind::TerminalOutput) continue;
        // Counting up from 3 makes the first expected number 4. A lost, repeated or swapped chunk
        // breaks the sequence at the place where it happened.
        EXPECT_EQ(e.payload["worker_sequence"], ++worker_sequence);
        // False for each event, since the two open bytes were held back and not replaced. One
        // replaced character would also make the joined text differ from what was sent.
        EXPECT_EQ(e.payload["binary"], false);
        text += e.payload["data"].get<std::string>();
    }
    EXPECT_EQ(text, sent);
}

TEST_F(WorkerLinkTest, ABrokenFrameEndsTheLinkButLeavesTheSessionAlone) {
    FakeWorkerEnd fake;
    ControlReceiver receiver = control_entry(session);
    {
        auto slot = rt->state().find_session(session);
        std::lock_guard lk(slot->mu);
        // A new session is Ready. Setting it to Running by hand gives the check at the end a state
        // that a reset or a failure would visibly change.
        slot->record.view.state = SessionState::Running;
    }
    WorkerHandshake handshake;
    handshake.socket = std::move(fake.daemon_end);
    start_worker_link(rt, session, std::make_shared<WorkerFeed>(feed), std::move(handshake), std::move(receiver));
    ASSERT_TRUE(platform::write_all(fake.worker_end.get(), "this is not json\n").has_value());

    // The link owns the receiver, so its end shows as "channel closed" on the next send. The text
    // is compared because sends made before that may be accepted, or refused for lack of room, and
    // neither means that the link is over.
    ASSERT_TRUE(eventually([&] {
        auto sent = rt->send_worker_control(session, ControlKind::cancel());
        return !sent && sent.error().message() == "process error: worker control channel: channel closed";
    }));
    EXPECT_TRUE(rt->session_is_worker_backed(session));
    EXPECT_EQ(view().state, SessionState::Running);
    EXPECT_EQ(state_of(execution), ExecutionState::Running);
}

// ---------------------------------------------------------------------------------------
// The hello, against a fake worker listening where the identity file says

class HelloTest : public WorkerLinkTest {
protected:
    void SetUp() override {
        WorkerLinkTest::SetUp();
        generation = feed.generation;
        socket_path = worker::socket_path(data, generation).value();
        identity.session_id = session;
        identity.generation = generation;
        // The test process poses as the worker, so the pid in the identity belongs to a live
        // process. Tests that need another identity change a copy or this member and write the
        // file again.
        identity.worker_pid = static_cast<std::uint32_t>(::getpid());
        identity.child_pid = 4242;
        identity.socket_path = socket_path;
        identity.created_at = platform::now_utc();
        identity.worker_executable = "/usr/bin/true";
        write_identity(identity);
    }
    // A test can return early from a failed ASSERT with the server still running, so the join is
    // repeated here. The thread waits in accept, so a test that calls serve_once also has to make
    // a connection.
    void TearDown() override {
        if (server.joinable()) server.join();
    }

    void write_identity(const protocol::WorkerIdentity& id) {
        ASSERT_TRUE(worker::write_identity_file(worker::identity_path(data, session).value(), id).has_value());
    }

    // Listens at the identity's socket; answers the first connection with `reply` (nothing
    // written when empty; the connection is held for `hold` before it is closed).
    void serve_once(std::string reply, std::chrono::milliseconds hold = 0ms) {
        platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        // Binding and listening happen before the thread starts. A client that connects right
        // after serve_once returns is queued by the kernel, even if accept has not been reached
        // yet.
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        server = std::thread([this, fd = std::move(listener), reply = std::move(reply), hold]() mutable {
            platform::UniqueFd conn(::accept(fd.get(), nullptr, nullptr));
            std::string pending;
            auto hello = worker::read_worker_frame(conn.get(), pending, std::chrono::steady_clock::now() + 5s);
            // Written on the server thread and read by the test, so the test has to join the
            // server before looking at it.
            if (hello && hello->kind == worker::FrameRead::Kind::Frame) received_hello = hello->frame;
            if (!reply.empty()) (void)platform::write_all(conn.get(), reply);
            // Keeping the connection open separates silence from a close: without the hold, an
            // empty reply would be seen as the worker closing.
            std::this_thread::sleep_for(hold);
        });
    }

    // A reply that names the given identity and 9 as the worker's last sequence. Replayed events
    // that follow it in a test are therefore numbered from 10.
    std::string hello_ok_line(const protocol::WorkerIdentity& id) {
        return protocol::server_message_text(
                   protocol::ServerMessage(protocol::WorkerHelloOk{id, 9, protocol::SessionStatus::Running, 1}))
                   .value() +
               "\n";
    }

    std::string generation;
    fs::path socket_path;
    protocol::WorkerIdentity identity;
    std::thread server;
    std::string received_hello;
};

TEST_F(HelloTest, ASuccessfulHelloKeepsWhatFollowedTheReply) {
    const std::string behind =
        protocol::server_message_text(event_message(10, session, "process.started")).value() + "\n";
    serve_once(hello_ok_line(identity) + behind, 200ms);
    // The 7 says how far the daemon has read. It has to appear as after_sequence in the request,
    // since the worker decides from it what to replay.
    auto linked = connect_worker_hello(data, session, generation, 7);
    ASSERT_TRUE(linked.has_value()) << linked.error().text();
    EXPECT_EQ(linked->hello.last_sequence, 9u);
    EXPECT_EQ(linked->hello.identity, identity);
    // The join both ends the exchange and makes received_hello readable from this thread.
    server.join();
    EXPECT_EQ(received_hello, R"({"op":"hello","session_id":")" + session + R"(","generation":")" + generation +
                                  R"(","after_sequence":7})");
    // The rest of the replay may still be on its way; what arrived with the reply is kept.
    EXPECT_TRUE(linked->pending.empty() || behind.starts_with(linked->pending));
}

TEST_F(HelloTest, RefusalsAndOddRepliesHaveTheirTexts) {
    // A well-formed identity that differs only in its generation. Sent inside a hello_ok it has to
    // be refused, although the identity file on disk still matches.
    protocol::WorkerIdentity other = identity;
    other.generation = "fedcba9876543210fedcba9876543210";
    struct Case {
        std::string reply;
        std::string error;
    };
    // The texts separate an explicit refusal, a valid message of the wrong kind, another worker's
    // identity, a hello_ok without its fields, a close before anything was sent, and a close in
    // the middle of a frame.
    const std::vector<Case> cases = {
        {protocol::server_message_text(protocol::ServerMessage(protocol::WorkerHelloErr{"identity_mismatch"})).value() +
             "\n",
         "worker hello rejected: identity_mismatch"},
        {protocol::server_message_text(event_message(1, session, "process.started")).value() + "\n",
         "unexpected worker hello response"},
        {hello_ok_line(other), "identity mismatch"},
        {"{\"op\":\"hello_ok\"}\n", "parse worker hello"},
        {"", "worker closed during hello"},
        {"{\"op\":", "truncated worker frame"},
    };
    // Closing a listening Unix socket leaves its file behind, and binding to an existing path
    // fails. The file is therefore removed before each case sets up its own server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ::unlink(socket_path.c_str());
        serve_once(c.reply);
        auto linked = connect_worker_hello(data, session, generation, 0);
        ASSERT_FALSE(linked.has_value());
        EXPECT_EQ(linked.error().message, c.error);
        server.join();
    }
}

TEST_F(HelloTest, IdentityProblemsAreFoundBeforeConnectingAndSilenceTimesOut) {
    protocol::WorkerIdentity other = identity;
    other.generation = "fedcba9876543210fedcba9876543210";
    write_identity(other);
    // Nothing is listening yet, so an attempt to connect would have failed with the connect error.
    // Getting the mismatch shows that the identity file was compared first.
    auto mismatch = connect_worker_hello(data, session, generation, 0);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message, "identity mismatch");

    // With the right identity back in place the attempt goes one step further and fails at the
    // socket, naming its path.
    write_identity(identity);
    auto refused = connect_worker_hello(data, session, generation, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "connect " + socket_path.string());

    // The server holds the connection for 3 s without a word, longer than the hello waits. A
    // shorter hold would end in "worker closed during hello". The lower limit of 1900 ms shows
    // that the wait was really made.
    serve_once("", 3s);
    const auto started = std::chrono::steady_clock::now();
    auto silent = connect_worker_hello(data, session, generation, 0);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message, "worker hello response timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
}

// Every descriptor this process may still open, held under a lowered soft limit until destroyed.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // The soft limit is lowered to 512 at most, so filling the table stays quick even where
        // thousands are allowed. The hard limit is not touched, so the destructor may raise the
        // soft one again without privileges.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &low);
        // Opens until a call fails, so afterwards no further descriptor can be had under the
        // limit. That holds for the other threads of the process too, so this object should live
        // briefly.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.emplace_back(fd);
    }
    ~DescriptorsTaken() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<platform::UniqueFd> held_;
};

// Whether a failure came from a lack of descriptors is told by the call that failed: by the
// time the caller decides, another thread may have freed one.
TEST_F(HelloTest, AReattachWithoutDescriptorsSaysSoAfterTheyAreBack) {
    // The listener needs a descriptor of its own, so it is set up before they are taken. The
    // starved attempt fails without using the connection, which leaves the server's single accept
    // for the second attempt.
    serve_once(hello_ok_line(identity));
    // Declared outside the inner block so that the outcome is read after the descriptors are free
    // again. It has to hold the error of the failed call, as a fresh look at that point would find
    // nothing wrong.
    ReattachOutcome starved;
    {
        DescriptorsTaken taken;
        starved = reattach_worker(data, session, generation, 0);
    }
    EXPECT_EQ(starved.kind, ReattachOutcome::Kind::Failed);
    EXPECT_EQ(starved.error, EMFILE);
    EXPECT_TRUE(starved.lacked_descriptors());

    // The same request with descriptors available attaches, so the first failure said nothing
    // about the worker.
    const ReattachOutcome later = reattach_worker(data, session, generation, 0);
    EXPECT_EQ(later.kind, ReattachOutcome::Kind::Attached);
    EXPECT_FALSE(later.lacked_descriptors());
}

// A worker that has spooled its completion answers no hello on its way out, and its process can
// take a while yet to end (a loaded machine, a sanitizer's checks at exit): its run is in the
// spool all the same. Without the completion, a live worker that does not answer cannot be reached.
TEST_F(HelloTest, ALiveWorkerWhoseSpoolHoldsItsCompletionHasFinishedItsRun) {
    // This very process stands for the worker; nothing listens at its socket.
    identity.worker_executable = "unknown";
    write_identity(identity);
    const fs::path spool_file = worker::spool_path(data, session).value();
    const worker::Spool spool = worker::Spool::open(spool_file).value();
    // The spool holds an exit but no completion, which does not finish a run. The process is alive
    // and its socket does not answer, so the attempt fails with a stale socket.
    ASSERT_TRUE(spool
                    .append_all({event_message(4, session, "process.started", {{"generation", generation}}),
                                 output_message(5, session, "done\n"),
                                 event_message(6, session, "process.exit", {{"exit_code", 0}})})
                    .has_value());
    const ReattachOutcome running = reattach_worker(data, session, generation, 3);
    EXPECT_EQ(running.kind, ReattachOutcome::Kind::Failed);
    EXPECT_EQ(running.reason, protocol::WorkerFailureReason::WorkerStaleSocket);

    ASSERT_TRUE(spool.append(event_message(7, session, "session.completed", {{"status", "completed"}})).has_value());
    const ReattachOutcome finished = reattach_worker(data, session, generation, 3);
    ASSERT_EQ(finished.kind, ReattachOutcome::Kind::Completed);
    // The attempt asks for what follows 3, so the records are 4 to 7: the three from before and
    // the completion that turned the failure into a finished run.
    ASSERT_EQ(finished.records.size(), 4u);
    EXPECT_TRUE(worker::spool_is_terminal(finished.records));
}

// ---------------------------------------------------------------------------------------
// Finding a worker again

TEST_F(WorkerLinkTest, AfterARestartAWorkerThatCannotBeFoundFailsItsSession) {
    struct Case {
        const char* name;
        std::function<void(const std::string& session)> prepare;
        std::optional<std::string> reason;  // none: left alone
    };
    // This is the generation the daemon stores for each session. A case differs by what the
    // identity file says about it, or by having no such file.
    const std::string recorded = "0123456789abcdef0123456789abcdef";
    auto identity_text = [&](const std::string& session, const std::string& generation) {
        protocol::WorkerIdentity id;
        id.session_id = session;
        id.generation = generation;
        // The last case depends on no process having this pid: its identity matches in every other
        // respect, and the missing process is what makes the worker count as disappeared.
        id.worker_pid = 999999;
        id.socket_path = worker::socket_path(data, generation).value();
        id.created_at = platform::now_utc();
        id.worker_executable = "tavrin";
        return protocol::worker_identity_text(id).value();
    };
    const std::vector<Case> cases = {
        {"no identity file", [](const std::string&) {}, "worker_missing"},
        {"another generation",
         [&](const std::string& sid) {
             testing::write_text(worker::identity_path(data, sid).value(),
                                 identity_text(sid, "fedcba9876543210fedcba9876543210"));
         },
         "worker_identity_mismatch"},
        {"corrupt identity",
         [&](const std::string& sid) { testing::write_text(worker::identity_path(data, sid).value(), "{not json"); },
         "worker_corrupt_metadata"},
        {"ended without completing",
         [&](const std::string& sid) {
             testing::write_text(worker::identity_path(data, sid).value(), identity_text(sid, recorded));
         },
         "worker_disappeared"},
    };
    std::vector<std::string> sessions;
    for (const Case& c : cases) {
        const std::string sid = testing::make_session(*rt, client, workspace);
        SessionRuntime entry;
        entry.session_id = sid;
        // The generation has to be in the snapshot written just below. The restart clears the
        // runtime's memory, and without a stored generation there would be nothing to compare the
        // identity file with.
        entry.worker_generation = recorded;
        rt->state().session_runtimes.lock()->insert_or_assign(sid, entry);
        ASSERT_TRUE(rt->persist_session_snapshot(sid).has_value());
        c.prepare(sid);
        sessions.push_back(sid);
    }
    // A session on pipes is never looked at.
    auto pipe_request = testing::session_request(client, workspace, protocol::Persistence::Persistent);
    // This session has no identity file either, exactly like the first case. Its terminal mode is
    // what keeps it from being failed as a missing worker.
    pipe_request.terminal.mode = protocol::TerminalMode::Pipe;
    const std::string pipe_session = rt->create_session(pipe_request).value().session_id;

    // Restarting alone is not what the test is about: the search for workers is a separate step
    // and is called here explicitly on the new runtime.
    restart();
    rt->readopt_live_workers();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto view = rt->get_session_unchecked(sessions[i]).value();
        const auto log = rt->replay_events(sessions[i], 0).value();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(view.state, SessionState::Failed);
        EXPECT_EQ(log.back().kind, EventKind::SessionUnrecoverable);
        // The reason is read from the last event, so the failure also has to be the final thing
        // recorded for the session.
        EXPECT_EQ(log.back().payload["reason"], *cases[i].reason);
        EXPECT_EQ(view.recovery_status, protocol::RecoveryStatus::RestartRequired);
    }
    const auto pipe_view = rt->get_session_unchecked(pipe_session).value();
    EXPECT_NE(pipe_view.state, SessionState::Failed);
    EXPECT_NE(pipe_view.recovery_status, protocol::RecoveryStatus::RestartRequired);
}

// ---------------------------------------------------------------------------------------
// Spawning

TEST(WorkerSpawn, TimeoutsRoundUpAndGenerationsAreVersionFourHex) {
    // No timeout stays no timeout. Otherwise milliseconds round up to whole seconds, 1001 giving
    // 2, so a run is never cut shorter than asked; 0 gives 1 and not 0.
    EXPECT_EQ(worker_timeout_seconds(std::nullopt), std::nullopt);
    for (auto [ms, s] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1999, 2}, {2000, 2}, {2999, 3}})
        EXPECT_EQ(worker_timeout_seconds(ms), s) << ms;

    const std::string g = new_worker_generation();
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos);
    // In a version 4 UUID written without dashes, digit 12 is the version, 4. Digit 16 starts with
    // the bits 10, which leaves 8, 9, a or b.
    EXPECT_EQ(g[12], '4');
    EXPECT_NE(std::string("89ab").find(g[16]), std::string::npos);
    EXPECT_NE(new_worker_generation(), g);
}

// These tests start processes without a runtime. The configuration places the data directory
// inside the scratch directory, so the worker's log is found there.
class WorkerSpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = worker::spawn_config("sess_spawn", "0123456789abcdef0123456789abcdef", dir.path() / "data", "sh",
                                      {"-c", "true"}, "/", {{"A", "1"}}, 24, 80, 5, 3, {});
    }
    testing::ScratchDir dir;
    worker::WorkerSpawnConfig config;
};

TEST_F(WorkerSpawnTest, TheWorkerGetsAPrivateWorldAndItsConfigurationOnStandardInput) {
    // A stand-in worker that reports what it was given.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const fs::path script = dir.path() / "fake-worker";
    // The script writes its findings to files and touches "done" last, so that file means the
    // others are complete. In the shell $$ is the script's own pid, so the /proc entries describe
    // the process that was spawned and not the cat that reads them.
    testing::write_text(script,
                        "#!/bin/sh\n"
                        "cat > " +
                            (out / "stdin").string() +
                            "\n"
                            "/usr/bin/env > " +
                            (out / "env").string() +
                            "\n"
                            "cat /proc/$$/status > " +
                            (out / "status").string() +
                            "\n"
                            "cat /proc/$$/stat > " +
                            (out / "stat").string() +
                            "\n"
                            "echo \"args: $*\" >&2\n"
                            "touch " +
                            (out / "done").string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("TAVRIN_SPAWN_TEST_MARKER", "leak", 1);

    ASSERT_TRUE(spawn_worker_process(script, config).has_value());
    // Waiting here keeps the two scripts from writing the same report files at the same time.
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "done"); }));
    ASSERT_TRUE(spawn_worker_process(script, config).has_value());
    ::unsetenv("TAVRIN_SPAWN_TEST_MARKER");

    // Both workers of the session append to one log; the second one's report is complete once
    // its line is there.
    const fs::path log = dir.path() / "data" / "workers" / "sess_spawn.log";
    ASSERT_TRUE(eventually([&] {
        return testing::read_text(log) == "args: --session-worker\nargs: --session-worker\n";
    })) << testing::read_text(log);
    // The log can hold whatever a worker prints, so it has to be readable and writable by its
    // owner alone.
    EXPECT_EQ(testing::mode_of(log), 0600u);

    // The script's cat returns only at the end of its input. A complete report therefore also
    // shows that the spawner closed its end after writing the configuration.
    EXPECT_EQ(testing::read_text(out / "stdin"), worker::spawn_config_text(config).value());
    const std::string env = testing::read_text(out / "env");
    EXPECT_NE(env.find("TAVRIN_LOG=error\n"), std::string::npos);
    EXPECT_NE(env.find("HOME="), std::string::npos);
    EXPECT_NE(env.find("TMPDIR="), std::string::npos);
    // The marker was set in this process before both spawns. Its absence shows that the worker
    // gets a chosen set of variables and does not inherit the daemon's environment.
    EXPECT_EQ(env.find("TAVRIN_SPAWN_TEST_MARKER"), std::string::npos);

    // SIGHUP (bit 1) and SIGPIPE (bit 13) ignored; the worker leads its own session.
    const std::string status = testing::read_text(out / "status");
    const auto at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    // The label and its tab are 8 characters, followed by a mask of 16 hexadecimal digits. Signal
    // n has the value 1 << (n - 1), so SIGHUP (1) is 0x1 and SIGPIPE (13) is 0x1000.
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGHUP - 1)));
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1)));
    // The fields are split at blanks, which works because the script's name has none. The sixth is
    // the session id, and a process whose session id equals its pid leads that session, so a
    // hangup of the daemon's terminal does not reach it.
    std::istringstream stat(testing::read_text(out / "stat"));
    std::string pid, comm, state, ppid, pgrp, sid;
    stat >> pid >> comm >> state >> ppid >> pgrp >> sid;
    EXPECT_EQ(sid, pid);
}

TEST_F(WorkerSpawnTest, FailuresNameWhatCouldNotBeDone) {
    worker::WorkerSpawnConfig bad = config;
    // The session id becomes part of file names, so one that climbs out of the directory is
    // refused. The program given is a real one, which leaves the id as the only cause.
    bad.session_id = "../escape";
    auto invalid = spawn_worker_process("/bin/true", bad);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().text(), "invalid session id");

    // A program that cannot be started is reported to the caller with the system's own error as
    // the cause, not left for the child to fail unseen.
    auto missing = spawn_worker_process(dir.path() / "no-such-worker", config);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "spawn session worker " + (dir.path() / "no-such-worker").string());
    EXPECT_EQ(missing.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});

    const fs::path log = dir.path() / "data" / "workers" / "sess_spawn.log";
    // Removing a file that is not there is no error, so this works whether or not an earlier
    // attempt made the log. The link that takes its place points to a file that does not exist.
    fs::remove(log);
    fs::create_symlink(dir.path() / "elsewhere", log);
    auto linked = spawn_worker_process("/bin/true", config);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "open worker log " + log.string());
    // An open that followed the link would have created this file, so its absence shows that the
    // link was refused and not written through.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace tavrin::runtime
