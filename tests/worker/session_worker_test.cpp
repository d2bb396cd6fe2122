// The session worker as a whole: a real worker process, its socket, its files and a real child.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base64.hpp"
#include "platform/time.hpp"
#include "worker/identity.hpp"
#include "worker/spool.hpp"
#include "worker_test_support.hpp"

namespace tavrin::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using protocol::ServerMessage;

// The socket is named after the worker's generation, the two files after the session, so workers
// of one session share the files but not the socket.
struct Paths {
    fs::path socket, spool, identity;
};

// The paths are put together by hand because `socket_path` and its like create directories on the
// way, and the tests look at what the worker has created. `value()` throws for a generation with
// too few hex digits.
Paths paths_of(const WorkerSpawnConfig& c) {
    return {c.data_dir / "w" / (socket_name(c.generation).value() + ".s"),
            c.data_dir / "workers" / (c.session_id + ".spool.jsonl"),
            c.data_dir / "workers" / (c.session_id + ".identity.json")};
}

// Gives an empty string while the file does not exist yet, so tests can poll a spool that is still
// to be created.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A worker's report in the session's log, after the line that names the worker.
std::string report_of(const WorkerSpawnConfig& c, const std::string& report) {
    return worker_log_marker(socket_name(c.generation).value()) + report;
}

// `after` is the last sequence number the client already has: the replay starts with the next one,
// and 0 asks for everything.
protocol::ClientRequest hello(const WorkerSpawnConfig& c, std::uint64_t after = 0) {
    return protocol::WorkerHello{c.session_id, c.generation, after};
}

// Returns the first match, or null if there is none. The pointer leads into `records`, so the
// vector must outlive it and stay unchanged; a temporary must not be passed.
const protocol::ExecutionEvent* find_event(const std::vector<ServerMessage>& records, const std::string& type) {
    for (const auto& r : records)
        if (const auto* e = event_of(r); e && e->type == type) return e;
    return nullptr;
}

// Starting at 42, three records have to carry 42, 43 and 44, so a gap, a repeat and a swap all
// fail. A message that is no event ends the check, but only this helper returns; the calling test
// goes on.
void expect_consecutive(const std::vector<ServerMessage>& records, std::uint64_t first) {
    std::uint64_t expected = first;
    for (const auto& r : records) {
        const auto* e = event_of(r);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->sequence, expected) << e->type;
        ++expected;
    }
}

// True once no live (non-zombie) process is left in the group. Orphaned members are reaped by
// init, which may take its time; a zombie has ended all the same.
bool group_is_gone(pid_t pgid) {
    // 200 rounds with 10 ms between them give the group at least two seconds to disappear.
    for (int i = 0; i < 200; ++i) {
        bool live = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            // Entries of /proc that are no process, and processes that end between the listing and
            // the read, give no line and are skipped.
            if (!std::getline(in, stat)) continue;
            // The program's name stands in parentheses and may itself hold spaces and parentheses,
            // so the fields are counted from the last one. "4712 (a) b) S 1 4711" leaves "S 1
            // 4711": state, parent and process group.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long ppid = 0, pgrp = 0;
            fields >> state >> ppid >> pgrp;
            if (pgrp == pgid && state != "Z") live = true;
        }
        if (!live) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A worker on a long-running child with one attached client.
struct AttachedWorker {
    // Members are destroyed in reverse order, so the client's connection goes first, then the
    // worker's run, and the directory both use goes last.
    TempDir dir;
    WorkerSpawnConfig config;
    Paths files;
    std::unique_ptr<WorkerRun> run;
    std::unique_ptr<Client> client;

    // The worker creates its socket some time after it starts, so the path is awaited before the
    // client connects. The hello answer is consumed here, and a test's first read gets the replay.
    // ASSERT macros cannot be used in a constructor, so a failure is only recorded and the test
    // goes on.
    explicit AttachedWorker(std::vector<std::string> argv, std::optional<std::uint64_t> timeout = std::nullopt) {
        config = make_config(dir.path(), std::move(argv));
        config.timeout_seconds = timeout;
        files = paths_of(config);
        run = std::make_unique<WorkerRun>(config);
        EXPECT_TRUE(wait_for_path(files.socket));
        client = std::make_unique<Client>(files.socket);
        client->send(hello(config));
        auto ok = client->read_message();
        EXPECT_TRUE(ok && std::holds_alternative<protocol::WorkerHelloOk>(*ok));
    }
};

TEST(SessionWorker, RunsAProgramToItsEndAndLeavesItsRecord) {
    TempDir dir;
    auto config = make_config(dir.path(), {"/bin/sh", "-c", "printf hi; exit 3"});
    // This is the last number already used, so the worker's first record carries 42.
    config.initial_sequence = 41;
    const auto files = paths_of(config);
    WorkerRun run(config);
    // The worker ends with 0 although its program exits with 3; the program's result is found in
    // the records only.
    ASSERT_EQ(run.wait(), 0) << run.stderr_text();

    const auto records = read_spool(files.spool);
    ASSERT_FALSE(records.empty());
    expect_consecutive(records, 42);
    const auto types = types_of(records);
    EXPECT_EQ(types.front(), "process.started");
    EXPECT_EQ(types.back(), "session.completed");
    EXPECT_EQ(event_of(records.back())->payload, (nlohmann::json{{"exit_code", 3}, {"status", "failed"}}));
    EXPECT_EQ(output_of(records), "hi");
    const auto* exit = find_event(records, "process.exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->payload, (nlohmann::json{{"exit_code", 3}, {"signal", nullptr}}));
    ASSERT_TRUE(find_event(records, "process.resource_sample")) << "the first sample comes at once";
    const auto* started = event_of(records.front());
    EXPECT_EQ(started->payload.at("generation"), config.generation);
    EXPECT_EQ(started->payload.at("pty"), true);
    // The child leads its own process group, so the two numbers are the same.
    EXPECT_EQ(started->payload.at("pid"), started->payload.at("process_group_id"));

    // The loop leaves `output` at the last output record, wherever it stands among the samples and
    // other events. It is null only if there is no output record at all.
    const auto* output = std::get_if<protocol::WorkerOutput>(&records[1]);
    for (const auto& r : records)
        if (std::holds_alternative<protocol::WorkerOutput>(r)) output = std::get_if<protocol::WorkerOutput>(&r);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->event.payload.at("encoding"), "utf-8-lossy");
    EXPECT_EQ(output->event.payload.at("stream"), "pty");
    EXPECT_EQ(output->event.payload.at("text"), "hi");

    EXPECT_FALSE(fs::exists(files.socket)) << "the socket is removed on a normal end";
    std::ifstream in(files.identity);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string identity = ss.str();
    EXPECT_EQ(identity.find('\n'), identity.size() - 1);
    struct stat st {};
    ASSERT_EQ(::stat(files.identity.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = load_identity(files.identity);
    ASSERT_TRUE(loaded);
    // The child's pid is known only once the program runs, so the file has to hold what was learnt
    // after the start. It outlasts the worker, unlike the socket.
    EXPECT_EQ(loaded->child_pid, std::optional<std::uint32_t>(started->payload.at("pid").get<std::uint32_t>()));
    EXPECT_EQ(loaded->process_group_id, std::optional<std::int32_t>(started->payload.at("pid").get<std::int32_t>()));
    EXPECT_EQ(loaded->socket_path, files.socket);
    EXPECT_EQ(started->payload.at("worker_pid"), loaded->worker_pid);
}

TEST(SessionWorker, StartFailuresExitWithTheirMessage) {
    struct Case {
        std::string input;
        std::string report;
    };
    TempDir dir;
    auto bad_schema = make_config(dir.path(), {"/bin/true"});
    bad_schema.schema = "tavrin.session_worker_spawn.v2";
    auto bad_id = make_config(dir.path(), {"/bin/true"}, "sess_a.b");
    // The first two inputs yield no config, so their report stands alone. The other two name a
    // generation, and their report follows the line that marks the worker. Three blanks put the
    // end of the input at column 3.
    const Case cases[] = {
        {"", "Error: session worker spawn config is required on stdin\n"},
        {"   ",
         "Error: parse session worker spawn config\n\nCaused by:\n    EOF while parsing a value at line 1 column 3\n"},
        {spawn_config_text(bad_schema).value(), report_of(bad_schema, "Error: unsupported worker spawn schema\n")},
        {spawn_config_text(bad_id).value(), report_of(bad_id, "Error: invalid session id\n")},
    };
    for (const auto& c : cases) {
        WorkerRun run(c.input);
        EXPECT_EQ(run.wait(), 1) << c.input;
        EXPECT_EQ(run.stderr_text(), c.report) << c.input;
    }
    auto bad_pattern = make_config(dir.path(), {"/bin/true"});
    bad_pattern.redaction_patterns = {"[unclosed"};
    WorkerRun run(bad_pattern);
    EXPECT_EQ(run.wait(), 1);
    // `rfind` with position 0 looks only at the start, so this compares a prefix and leaves the
    // wording of the pattern error open.
    EXPECT_EQ(run.stderr_text().rfind(report_of(bad_pattern, "Error: "), 0), 0u) << run.stderr_text();
    EXPECT_FALSE(fs::exists(dir.path() / "w")) << "nothing is created before the checks pass";
}

TEST(SessionWorker, OutputTextIsRedactedWhileItsBytesStayExact) {
    TempDir dir;
    // The program receives a backslash and three octal digits and prints the single byte 0xFF,
    // which is not valid UTF-8.
    auto config = make_config(dir.path(), {"printf", "key=abc123 \\377"});
    config.redaction_patterns = {"abc[0-9]+"};
    WorkerRun run(config);
    ASSERT_EQ(run.wait(), 0) << run.stderr_text();
    const auto records = read_spool(paths_of(config).spool);
    // The bytes keep both the matched key and the 0xFF. In the text the key becomes the
    // placeholder and the byte becomes U+FFFD, the three bytes ef bf bd in UTF-8.
    EXPECT_EQ(output_of(records), "key=abc123 \xff");
    std::string text;
    for (const auto& r : records)
        if (const auto* o = std::get_if<protocol::WorkerOutput>(&r))
            text += o->event.payload.at("text").get<std::string>();
    EXPECT_EQ(text, "key=[REDACTED] \xef\xbf\xbd");
}

// Output that trickles without ever pausing long enough to end a batch, and never fills a
// chunk, still goes out in batches of bounded age, not all at the end. The check is on how much
// one record holds, not on the time between records: on a busy machine the program itself may
// stall, and then its output is late for no fault of the worker's.
TEST(SessionWorker, TricklingOutputIsSpooledAsItComes) {
    TempDir dir;
    // A byte about every 150 microseconds for most of a second: 6000 bytes, less than a chunk.
    const std::string script =
        "i=0; while [ $i -lt 6000 ]; do i=$((i+1)); printf x; j=0; while [ $j -lt 100 ]; do j=$((j+1)); done; done";
    auto config = make_config(dir.path(), {"sh", "-c", script});
    WorkerRun run(config);
    ASSERT_EQ(run.wait(), 0) << run.stderr_text();
    const auto records = read_spool(paths_of(config).spool);
    EXPECT_EQ(output_of(records), std::string(6000, 'x'));
    std::vector<std::uint64_t> sizes;
    for (const auto& r : records)
        if (const auto* o = std::get_if<protocol::WorkerOutput>(&r)) sizes.push_back(o->byte_length);
    // Output lingering until a chunk filled, or until the end, comes as one record of 6000.
    EXPECT_GE(sizes.size(), 4u);
    // 3000 bytes are half of the output, about 0.45 s of it at the rate above. Two records of that
    // size would pass here, but not the count before.
    for (std::size_t k = 0; k < sizes.size(); ++k) EXPECT_LE(sizes[k], 3000u) << "output lingered unsent, record " << k;
}

TEST(SessionWorker, RefusesWhatStandsAtTheSocketPath) {
    TempDir dir;
    auto config = make_config(dir.path(), {"/bin/sh", "-c", "exit 0"});
    const auto files = paths_of(config);
    // The directory is made beforehand so that something can stand at the socket path before the
    // worker comes to it.
    fs::create_directories(files.socket.parent_path());

    std::ofstream(files.socket) << "x";
    {
        WorkerRun run(config);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.stderr_text(), report_of(config, "Error: refusing to replace non-socket worker path\n"));
    }
    fs::remove(files.socket);
    // The target does not exist, so the worker has to examine the link itself; following it would
    // find nothing in the way.
    fs::create_symlink(dir.path() / "target", files.socket);
    {
        WorkerRun run(config);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.stderr_text(), report_of(config, "Error: refusing to replace symbolic-link worker socket\n"));
        EXPECT_TRUE(fs::is_symlink(files.socket)) << "the link is left alone";
    }
    fs::remove(files.socket);

    // A live listener is refused; a stale socket file is replaced.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the field, so the path stays
    // terminated. A longer path would be cut and name another file.
    std::strncpy(addr.sun_path, files.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody accepts here. On Linux a connection to a listening Unix socket completes from the
    // backlog all the same, so the listener looks alive from outside.
    ASSERT_EQ(::listen(listener, 1), 0);
    {
        WorkerRun run(config);
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(run.stderr_text(), report_of(config, "Error: worker socket already has a live listener\n"));
    }
    ::close(listener);
    {
        // Closing a socket does not remove its file. The path is still taken, but nobody listens
        // behind it, and the worker may replace it.
        WorkerRun run(config);
        EXPECT_EQ(run.wait(), 0) << run.stderr_text();
    }
}

TEST(SessionWorker, HelloExchange) {
    // With `exec` the sleep takes the shell's place as the terminal's child, so the cancel at the
    // end of the test reaches it directly.
    AttachedWorker w({"/bin/sh", "-c", "echo ready; exec sleep 30"});
    // The first attachment got hello_ok with count 1; its replay holds process.started.
    auto replay = w.client->read_until_event("process.started");
    ASSERT_FALSE(replay.empty());
    // The takeover below checks that earlier output is replayed: wait until there is some.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(w.files.spool).find("ready") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);

    Client wrong(w.files.socket);
    // Only the generation differs; the session id is right, so the refusal shows that both have to
    // match.
    auto bad = w.config;
    bad.generation = "ffffffffffff4fff8fffffffffffffff";
    wrong.send(hello(bad));
    EXPECT_EQ(wrong.read_line(), "{\"op\":\"hello_err\",\"reason\":\"identity_mismatch\"}");
    EXPECT_TRUE(wrong.reads_end_of_stream());

    Client cancel_first(w.files.socket);
    // This is a well-formed request, so it gets an answer that names the reason, unlike the line
    // further down that cannot be parsed.
    cancel_first.send(protocol::WorkerCancel{});
    EXPECT_EQ(cancel_first.read_line(), "{\"op\":\"hello_err\",\"reason\":\"expected hello\"}");
    EXPECT_TRUE(cancel_first.reads_end_of_stream());

    // A connection that sends nothing is dropped after two seconds without an answer.
    {
        // The clock starts before the connection is made, and the bound lies 100 ms below the two
        // seconds. The 5 s given to the read are the upper bound.
        const auto began = std::chrono::steady_clock::now();
        Client silent(w.files.socket);
        EXPECT_TRUE(silent.reads_end_of_stream(5s));
        EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
    }

    Client garbage(w.files.socket);
    garbage.send_line("not json");
    // The connection ends without any answer line: first the end of the stream is seen, then that
    // nothing was sent before it.
    EXPECT_TRUE(garbage.reads_end_of_stream());
    EXPECT_FALSE(garbage.read_line(100ms));

    // A second good hello takes over; the first connection reads end of stream.
    Client second(w.files.socket);
    second.send(hello(w.config));
    auto ok = second.read_message();
    ASSERT_TRUE(ok);
    const auto* hello_ok = std::get_if<protocol::WorkerHelloOk>(&*ok);
    ASSERT_TRUE(hello_ok);
    // Four connections were turned away since the first attachment and none of them is counted;
    // only an accepted hello raises the number.
    EXPECT_EQ(hello_ok->attach_count, 2u);
    EXPECT_EQ(hello_ok->identity.session_id, w.config.session_id);
    EXPECT_EQ(hello_ok->identity.generation, w.config.generation);
    EXPECT_TRUE(w.client->reads_end_of_stream());
    // This hello asked for everything after 0, so the replay comes first, and the reattachment is
    // a new record behind it.
    auto after = second.read_until_event("session.worker_reattached");
    ASSERT_FALSE(after.empty());
    const auto* reattached = event_of(after.back());
    ASSERT_TRUE(reattached);
    EXPECT_EQ(reattached->type, "session.worker_reattached");
    EXPECT_EQ(reattached->payload.at("attach_count"), 2);
    EXPECT_EQ(output_of(after).find("ready"), 0u) << "the replay carries earlier output";

    second.send(protocol::WorkerCancel{});
    auto end = second.read_until_event("session.completed");
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(event_of(end.back())->payload.at("status"), "cancelled");
    EXPECT_EQ(w.run->wait(), 0);
}

TEST(SessionWorker, ReplaysWhatADetachedDaemonMissed) {
    // The second `read` keeps the program running until the test has reattached and sends another
    // line.
    AttachedWorker w({"/bin/sh", "-c", "read x; echo got-$x; read y"});
    auto replay = w.client->read_until_event("process.started");
    // The second hello will name this record, although the client reads on beyond it. The records
    // in between, the input's among them, therefore come a second time.
    const std::uint64_t seen = event_of(replay.back())->sequence;
    w.client->send(protocol::input_request("one\n"));
    // Input the worker has not read when its daemon goes is never acknowledged, so it may be
    // lost: detach once it is taken.
    ASSERT_FALSE(w.client->read_until_event("process.input").empty());
    w.client.reset();  // detach; the worker goes on spooling

    // Reattach once the answer is spooled, so that it is certainly among what was missed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(w.files.spool).find("got-one") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    Client again(w.files.socket);
    again.send(hello(w.config, seen));
    auto ok = again.read_message();
    ASSERT_TRUE(ok && std::holds_alternative<protocol::WorkerHelloOk>(*ok));
    // The last record the worker had at the hello. Reading up to it takes in the whole replay
    // without waiting for a message that may not come.
    const std::uint64_t last = std::get<protocol::WorkerHelloOk>(*ok).last_sequence;
    std::vector<ServerMessage> got;
    while (got.empty() || event_of(got.back())->sequence < last) {
        auto m = again.read_message(5s);
        ASSERT_TRUE(m);
        got.push_back(std::move(*m));
    }
    expect_consecutive(got, seen + 1);
    // The terminal echoes the input as "one"; only the program's own answer reads "got-one".
    EXPECT_NE(output_of(got).find("got-one"), std::string::npos)
        << output_of(got) << ::testing::PrintToString(types_of(got));
    again.send(protocol::input_request("two\n"));
    auto end = again.read_until_event("session.completed");
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(event_of(end.back())->payload.at("status"), "completed");
    EXPECT_EQ(w.run->wait(), 0);
}

// Workers of one session share its spool and number from the same counter. A hello replays the
// worker's own records only, and its live records reach the daemon however far another worker
// had numbered.
TEST(SessionWorker, AHelloReplaysTheWorkersOwnRecordsOnly) {
    TempDir dir;
    auto config = make_config(dir.path(), {"/bin/sh", "-c", "read x; echo got-$x"});
    const auto files = paths_of(config);
    {
        // Another worker started a moment before, and one of an older version that names none.
        std::vector<ServerMessage> others;
        for (std::uint64_t seq = 1; seq <= 41; ++seq) {
            protocol::ExecutionEvent e;
            e.schema = "tavrin.execution_event.v1";
            e.sequence = seq;
            e.session_id = config.session_id;
            e.timestamp = platform::now_utc();
            e.type = "process.resource_sample";
            std::optional<std::string> named;
            // Forty records carry another worker's generation and the forty-first carries none, so
            // both kinds lie in the spool when the worker comes to replay it.
            if (seq <= 40) named = "fedcba9876543210fedcba9876543210";
            others.emplace_back(protocol::WorkerEventMessage{std::move(e), named});
        }
        // The spool object is a temporary that is gone after this statement, before the worker
        // starts and opens the same file.
        ASSERT_TRUE(Spool::open(files.spool).value().append_all(others).has_value());
    }
    WorkerRun run(config);
    ASSERT_TRUE(wait_for_path(files.socket));
    Client client(files.socket);
    client.send(hello(config));
    auto ok = client.read_message();
    ASSERT_TRUE(ok && std::holds_alternative<protocol::WorkerHelloOk>(*ok));
    auto got = client.read_until_event("process.started");
    ASSERT_FALSE(got.empty());
    client.send(protocol::input_request("one\n"));
    auto rest = client.read_until_event("session.completed");
    ASSERT_FALSE(rest.empty()) << "the worker's live records never came";
    got.insert(got.end(), rest.begin(), rest.end());
    for (const auto& r : got) EXPECT_EQ(protocol::record_generation(r), config.generation);
    // The worker numbers its records from 1, although the spool already holds 1 to 41. Choosing
    // the replay by number alone would mix the two series or hold this worker's records back.
    expect_consecutive(got, 1);
    EXPECT_NE(output_of(got).find("got-one"), std::string::npos);
    EXPECT_EQ(run.wait(), 0);
}

// The output keeps flowing while the daemon leaves and comes back: the new attachment gets what
// was missed from the spool, then the live output, each record once and in order, and the
// program's bytes come out whole.
TEST(SessionWorker, ADaemonComingBackWhileOutputFlowsGetsEveryRecordOnce) {
    AttachedWorker w({"/bin/sh", "-c", "seq 1 200000; read x"});
    std::string expected;
    // The terminal adds a carriage return to each line. The numbers have 1088895 digits, and two
    // more bytes for each of 200000 lines make 1488895 bytes in all.
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";

    std::vector<ServerMessage> got;
    std::size_t bytes = 0;
    // Keeps a running count, so that the loops need not put the whole output together for each
    // message. The length is read before the message is moved away.
    const auto take = [&](ServerMessage m) {
        if (const auto* o = std::get_if<protocol::WorkerOutput>(&m)) bytes += o->byte_length;
        got.push_back(std::move(m));
    };
    // The client leaves after about 372000 bytes, while most of the output is still to come.
    while (bytes < expected.size() / 4) {
        auto m = w.client->read_message();
        ASSERT_TRUE(m);
        take(std::move(*m));
    }
    w.client.reset();
    Client again(w.files.socket);
    // Names the last record this client has really read. Whatever was sent to the old connection
    // but not read from it is thus asked for again.
    again.send(hello(w.config, event_of(got.back())->sequence));
    auto ok = again.read_message();
    ASSERT_TRUE(ok && std::holds_alternative<protocol::WorkerHelloOk>(*ok));
    while (bytes < expected.size()) {
        auto m = again.read_message();
        ASSERT_TRUE(m) << bytes;
        take(std::move(*m));
    }
    // `got` holds the records of both connections, so one unbroken run of numbers shows that the
    // change lost none and repeated none.
    expect_consecutive(got, event_of(got.front())->sequence);
    EXPECT_EQ(output_of(got), expected);
    again.send(protocol::input_request("\n"));
    EXPECT_FALSE(again.read_until_event("session.completed").empty());
    EXPECT_EQ(w.run->wait(), 0);
}

TEST(SessionWorker, InputResizeCloseInputAndIdleness) {
    // A shell without arguments shows its prompt and then waits, which brings the terminal to rest
    // and leads to the idle event.
    AttachedWorker w({"/bin/sh"});
    auto until_idle = w.client->read_until_event("process.waiting_for_input");
    ASSERT_FALSE(until_idle.empty());
    EXPECT_EQ(event_of(until_idle.back())->payload, (nlohmann::json{{"reason", "pty_idle"}}));

    w.client->send(protocol::WorkerResize{40, 120});
    auto resized = w.client->read_until_event("process.signal");
    ASSERT_FALSE(resized.empty());
    EXPECT_EQ(event_of(resized.back())->payload, (nlohmann::json{{"cols", 120}, {"kind", "pty_resize"}, {"rows", 40}}));

    w.client->send(protocol::input_request("echo hello; stty size\n"));
    std::vector<ServerMessage> seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The output is put together anew in each round, because the text looked for may be split
    // between two records.
    while (output_of(seen).find("40 120") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto m = w.client->read_message(5s);
        ASSERT_TRUE(m);
        seen.push_back(std::move(*m));
    }
    const std::string out = output_of(seen);
    EXPECT_NE(out.find("echo hello"), std::string::npos) << "the terminal echoes the input: " << out;
    // In the echoed command "hello" is followed by a semicolon, so with the line end it can only
    // be the program's output.
    EXPECT_NE(out.find("hello\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("40 120"), std::string::npos) << out;
    const auto* input = find_event(seen, "process.input");
    ASSERT_TRUE(input);
    // "echo hello;" is 11 bytes, the blank 1, "stty size" 9 and the line feed 1, which makes 22.
    EXPECT_EQ(input->payload, (nlohmann::json{{"byte_length", 22}}));

    w.client->send(protocol::WorkerCloseInput{});
    w.client->send(protocol::WorkerCloseInput{});  // a second one does nothing
    auto end = w.client->read_until_event("session.completed");
    ASSERT_FALSE(end.empty());
    const auto types = types_of(end);
    EXPECT_EQ(std::count(types.begin(), types.end(), "process.input"), 1);
    // Closing the input is recorded as an input of no bytes with the end marked. The shell then
    // reads its end of file and exits with 0, hence "completed".
    EXPECT_EQ(find_event(end, "process.input")->payload, (nlohmann::json{{"byte_length", 0}, {"eof", true}}));
    EXPECT_EQ(event_of(end.back())->payload.at("status"), "completed");
    EXPECT_EQ(w.run->wait(), 0);
}

TEST(SessionWorker, LargeInputIsWrittenWhileItsEchoIsTakenIn) {
    AttachedWorker w({"/bin/sh", "-c", "cat > /dev/null"});
    // A Linux terminal in line mode holds at most 4096 bytes of one line and drops what goes
    // beyond, so the input is made of short lines.
    std::string line(99, 'a');
    line.push_back('\n');
    std::string input;
    while (input.size() < 700000) input += line;
    w.client->send(protocol::input_request(input));
    // All 700000 bytes are echoed back through the same terminal. A worker that wrote everything
    // before reading could fill both directions and get no further, and the event for the finished
    // write would never come.
    auto written = w.client->read_until_event("process.input", 20s);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(event_of(written.back())->payload, (nlohmann::json{{"byte_length", input.size()}}));
    w.client->send(protocol::WorkerCloseInput{});
    auto end = w.client->read_until_event("session.completed", 20s);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(event_of(end.back())->payload.at("status"), "completed");
    EXPECT_EQ(w.run->wait(), 0);
}

TEST(SessionWorker, CancellingAnIdleProgramEndsItCleanly) {
    AttachedWorker w({"/bin/sh", "-c", "exec sleep 30"});
    ASSERT_FALSE(w.client->read_until_event("process.waiting_for_input").empty());
    // A cancel is carried out once: the input and the second cancel sent after it must neither
    // fail the worker nor lead to a second "process.cancelled".
    w.client->send(protocol::WorkerCancel{});
    w.client->send(protocol::input_request("late input\n"));
    w.client->send(protocol::WorkerCancel{});
    auto end = w.client->read_until_event("session.completed");
    ASSERT_FALSE(end.empty());
    const auto types = types_of(end);
    EXPECT_EQ(std::count(types.begin(), types.end(), "process.cancelled"), 1);
    const auto* signal = find_event(end, "process.signal");
    ASSERT_TRUE(signal);
    // The first signal goes to the terminal's child alone, and `sleep` does not ignore it.
    EXPECT_EQ(signal->payload, (nlohmann::json{{"signal", "terminate"}, {"target", "pty_child"}}));
    EXPECT_EQ(event_of(end.back())->payload.at("status"), "cancelled");
    EXPECT_EQ(w.run->wait(), 0);
}

// A cancel, a request to end the worker (SIGTERM, as closing its session sends) and the time
// limit each end a program that ignores the hang-up, and the worker reports that end.
TEST(SessionWorker, CancelAndTimeLimitCannotBeDefeated) {
    enum class Ending { Cancel, Terminate, TimeLimit };
    struct Case {
        Ending ending;
        std::optional<std::uint64_t> timeout;
        std::string final_status;
    };
    for (const Case& c :
         {Case{Ending::Cancel, std::nullopt, "cancelled"}, Case{Ending::Terminate, std::nullopt, "cancelled"},
          Case{Ending::TimeLimit, 1, "timed_out"}}) {
        SCOPED_TRACE(c.ending == Ending::Cancel ? "cancel" : c.ending == Ending::Terminate ? "SIGTERM" : "time limit");
        const auto began = std::chrono::steady_clock::now();
        // The `sleep` inherits the ignored hang-up from the shell, so only a kill ends the two of
        // them.
        AttachedWorker w({"/bin/sh", "-c", "trap '' HUP; echo ready; sleep 30"}, c.timeout);
        auto ready = w.client->read_until_event("process.started");
        ASSERT_FALSE(ready.empty());
        // Taken from the start record now, because the group is looked up again after the program
        // has ended.
        const auto pgid = event_of(ready.back())->payload.at("process_group_id").get<pid_t>();
        if (c.ending == Ending::Cancel) w.client->send(protocol::WorkerCancel{});
        if (c.ending == Ending::Terminate) {
            // The signal goes to the worker, not to the program; the worker has to end its program
            // in turn and still write the records.
            ASSERT_EQ(::kill(w.run->pid(), SIGTERM), 0);
        }
        auto end = w.client->read_until_event("session.completed", 10s);
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(w.run->wait(), 0);
        // Well before the 30 s the program would sleep: it was killed, however busy the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
        EXPECT_EQ(event_of(end.back())->payload.at("status"), c.final_status);
        std::vector<nlohmann::json> signals;
        for (const auto& m : end)
            if (const auto* e = event_of(m); e->type == "process.signal") signals.push_back(e->payload);
        ASSERT_EQ(signals.size(), 2u);
        // The last step is a kill of the whole process group, which also reaches the `sleep` that
        // the shell started. Killing the child alone would leave it running.
        EXPECT_EQ(signals[1], (nlohmann::json{{"signal", "kill"}, {"target", "process_group"}}));
        if (c.timeout) {
            EXPECT_EQ(find_event(end, "process.timeout")->payload, (nlohmann::json{{"timeout_seconds", 1}}));
            // The time limit does not try the hang-up first: its first signal is already a kill.
            EXPECT_EQ(signals[0], (nlohmann::json{{"signal", "kill"}, {"target", "pty_child"}}));
        }
        // The exit names the signal that ended the program, and a program a signal ended has
        // no exit code; nor has its run's end.
        const auto* exit = find_event(end, "process.exit");
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->payload, (nlohmann::json{{"exit_code", nullptr}, {"signal", "SIGKILL"}}));
        EXPECT_EQ(event_of(end.back())->payload.at("exit_code"), nullptr);
        EXPECT_TRUE(group_is_gone(pgid)) << "no process of the program is left";
    }
}

TEST(SessionWorker, AFaultyRequestEndsTheWorkerAndItsProgram) {
    // The program ignores the hang-up that closing its terminal sends.
    AttachedWorker w({"/bin/sh", "-c", "trap '' HUP; echo ready; sleep 30"});
    auto ready = w.client->read_until_event("process.started");
    ASSERT_FALSE(ready.empty());
    const auto pgid = event_of(ready.back())->payload.at("process_group_id").get<pid_t>();
    // The frame itself is well formed, but 0 rows lie outside 1 to 1000. The worker takes this as
    // a fatal error, exits with 1 and writes no normal end.
    w.client->send(protocol::WorkerResize{0, 80});
    EXPECT_EQ(w.run->wait(), 1);
    EXPECT_EQ(w.run->stderr_text(), report_of(w.config, "Error: PTY dimensions must be between 1 and 1000\n"));
    EXPECT_TRUE(fs::exists(w.files.socket)) << "an early end leaves the socket file";
    // A hang-up would leave this program running, so the group must have been killed on the early
    // way out as well.
    EXPECT_TRUE(group_is_gone(pgid));
}

TEST(SessionWorker, FinalOutputIsNeverLost) {
    TempDir dir;
    constexpr int kRuns = 200;
    // `hardware_concurrency()` may return 0 when the number is unknown; the clamp then gives 2,
    // and large machines stay at 8.
    const int kParallel = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    std::vector<WorkerSpawnConfig> configs;
    for (int i = 0; i < kRuns; ++i) {
        // Output lost at a program's end would be a matter of timing and show only now and then,
        // hence the many runs. Each has its own session id and so its own spool.
        configs.push_back(make_config(dir.path(), {"printf", "last-line"}, "sess_run" + std::to_string(i)));
        std::ostringstream gen;
        // The socket name takes the first twelve hex digits, so the index has to stand there: run
        // 17 gets "000000000011" in front, and no two workers meet at one socket.
        gen << std::hex << std::setw(12) << std::setfill('0') << i << "4000800000000000";
        configs.back().generation = gen.str();
    }
    for (int base = 0; base < kRuns; base += kParallel) {
        std::vector<std::unique_ptr<WorkerRun>> runs;
        for (int i = base; i < std::min(kRuns, base + kParallel); ++i)
            runs.push_back(std::make_unique<WorkerRun>(configs[i]));
        for (auto& r : runs) ASSERT_EQ(r->wait(), 0) << r->stderr_text();
    }
    int missing = 0;
    // Missing lines are counted over all runs, so that a failure shows how often it happens.
    for (const auto& c : configs) {
        if (output_of(read_spool(paths_of(c).spool)) != "last-line") ++missing;
    }
    EXPECT_EQ(missing, 0);
}

// The spool's disk is full while a burst of output larger than the worker holds comes in: the
// program is held back until the disk has room again, and the spool ends up with every byte.
// Needs the right to mount a tmpfs; skipped without it.
TEST(SessionWorker, ABurstWaitingOutAFullDiskReachesTheSpoolWhole) {
    TempDir dir;
    const fs::path data = dir.path() / "small";
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    // The guard exists only once the mount has succeeded, and it works on an early return too.
    // `run` is declared later and so goes first; MNT_DETACH allows the unmount even while a file
    // is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};

    // The half second gives the test time to fill the disk before the burst. END comes a second
    // later, to show that the spool still takes records after the shortage.
    auto config =
        make_config(data, {"sh", "-c", "sleep 0.5; head -c 1000000 /dev/zero | tr '\\0' x; sleep 1; printf END"});
    WorkerRun run(config);
    ASSERT_TRUE(wait_for_path(paths_of(config).spool));
    {
        // A full disk shows only when buffered data is flushed: the flush fails, and the next
        // write then ends the loop. The block around it closes the file.
        std::ofstream filler(data / "filler", std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    // This outlasts the program's first half second, so the burst meets the full disk before the
    // filler is removed.
    std::this_thread::sleep_for(1200ms);
    fs::remove(data / "filler");
    ASSERT_EQ(run.wait(), 0) << run.stderr_text();
    EXPECT_EQ(output_of(read_spool(paths_of(config).spool)), std::string(1000000, 'x') + "END");
}

}  // namespace
}  // namespace tavrin::worker
