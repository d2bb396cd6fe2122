/*
 * Runs a real UnixServer on a socket in a scratch directory with a mocked service behind it, and
 * checks ordering, line limits, shutdown, maintenance and how room is made for new connections.
 * start() stubs the service, binds and runs the server on a second thread, while the test thread
 * talks to it through LineClient. One slow method blocks in a Gate, so a test can wait until a
 * request is in progress, look at the server in that state and then let it finish. TearDown opens
 * the gate before it stops the server, so a blocked call cannot hold up the join.
 */
#include "server/unix_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "mock_service.hpp"
#include "scratch.hpp"
#include "socket_client.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::_;
using testing::LineClient;
using testing::MockService;
using ::testing::NiceMock;
using testing::ScratchDir;

// Holds callers of wait() until release(). Once open it stays open, so later calls pass straight
// through.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Counts arrivals and never goes down, so wait_entered(3) means the third call since the start
    // of the test, not three calls blocked at that moment.
    int entered = 0;
    void wait() {
        std::unique_lock lock(mu);
        ++entered;
        // wait_entered() sleeps on the same condition variable and must hear of the new arrival
        // before this caller goes to sleep.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Gives up after the timeout and returns false, so a request that never reaches the service
    // fails the test and does not hang it.
    bool wait_entered(int callers = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return entered >= callers; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

constexpr const char* kSlowMethod = "security/protect_list_sessions";

std::string request(int id, const std::string& method) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}.dump();
}

class UnixServerTest : public ::testing::Test {
protected:
    void start(TransportLimits limits = TransportLimits::defaults(), std::function<void()> maintenance = nullptr,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1000), std::size_t max_connections = 0) {
        service = std::make_shared<NiceMock<MockService>>(limits);
        ON_CALL(*service, runtime_ready(_)).WillByDefault([](const RequestContext&) -> ServiceResult<Json> {
            return Json{{"ready", true}};
        });
        // An open method that is not answered from memory: it runs on the blocking pool.
        ON_CALL(*service, protect_list_sessions(_, _))
            .WillByDefault([this](const RequestContext&, const std::string&) -> ServiceResult<Json> {
                gate.wait();
                return Json{{"slow", true}};
            });
        ON_CALL(*service, register_client(_, _, _))
            .WillByDefault([](const RequestContext&, ConnectionAuth& auth,
                              const protocol::RegisterClientRequest&) -> ServiceResult<Json> {
                // Ties the connection to a client. The shutdown and connection-bound tests depend
                // on the difference between connections that have done this and those that have
                // not.
                auth.bind("cli_test", std::nullopt);
                return Json{{"client_id", "cli_test"}};
            });
        socket_path = dir.path() / "runtime.sock";
        pid_path = dir.path() / "runtime.pid";
        // The test writes the pid file itself; the server is just told its path, and the shutdown
        // tests check that it is gone afterwards.
        std::ofstream(pid_path) << ::getpid();

        UnixServerConfig config;
        config.socket_path = socket_path;
        config.pid_path = pid_path;
        // With a single I/O thread, a request that blocked it would stall the other connections
        // too, which is what the slow-request test would notice.
        config.io_threads = 1;
        config.maintenance = std::move(maintenance);
        config.maintenance_interval = interval;
        config.max_connections = max_connections;
        auto bound = UnixServer::bind(std::move(config), service);
        ASSERT_TRUE(bound) << bound.error().message;
        server = std::move(bound).value();
        // `ran` becomes true when run() returns with a value. Tests read it after joining, when
        // the result is final.
        runner = std::thread([this] { ran = server->run().has_value(); });
    }

    // The order matters: a call still blocked in the gate would keep the server from finishing,
    // and the join would wait for it. The checks on server and runner cover a failed bind and
    // tests that have already joined.
    void TearDown() override {
        gate.release();
        if (server) server->request_shutdown();
        if (runner.joinable()) runner.join();
    }

    ScratchDir dir;
    fs::path socket_path;
    fs::path pid_path;
    // Declared before service and server, so it is destroyed after them; the stubbed slow method
    // waits in it.
    Gate gate;
    std::shared_ptr<NiceMock<MockService>> service;
    std::unique_ptr<UnixServer> server;
    std::thread runner;
    std::atomic<bool> ran{false};
};

TEST_F(UnixServerTest, SocketIsOwnerOnly) {
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UnixServerTest, ASlowRequestDoesNotHoldUpAnotherConnection) {
    start();
    LineClient slow(socket_path);
    LineClient quick(socket_path);
    ASSERT_TRUE(slow.send_line(request(1, kSlowMethod)));
    ASSERT_TRUE(gate.wait_entered());

    ASSERT_TRUE(quick.send_line(request(2, "runtime/ready")));
    // The gate is still closed here, so this answer can arrive only if the two connections are
    // served independently.
    auto answer = quick.read_line(std::chrono::seconds(5));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer)["id"], 2);

    gate.release();
    auto late = slow.read_line();
    ASSERT_TRUE(late);
    EXPECT_EQ(json::parse(*late)["result"]["slow"], true);
}

TEST_F(UnixServerTest, RequestsOfOneConnectionAreAnsweredInOrder) {
    start();
    LineClient client(socket_path);
    // All three requests go out in one write, so the quick ones can already be with the server
    // while the first is blocked.
    ASSERT_TRUE(client.send_raw(request(1, kSlowMethod) + "\n" + request(2, "runtime/ready") + "\n" +
                                request(3, "runtime/ready") + "\n"));
    ASSERT_TRUE(gate.wait_entered());
    // Nothing overtakes the request in progress.
    EXPECT_FALSE(client.read_line(std::chrono::milliseconds(200)));
    gate.release();
    for (int id = 1; id <= 3; ++id) {
        auto line = client.read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line)["id"], id);
    }
}

TEST_F(UnixServerTest, AnOversizedLineIsAnsweredAndTheConnectionGoesOn) {
    TransportLimits limits = TransportLimits::defaults();
    // The 65 bytes sent first are one over this limit; the later request is 49 bytes long. That
    // one must be answered on the same connection, so the oversized line has to be dropped up to
    // its line feed.
    limits.max_jsonrpc_line_bytes = 64;
    start(limits);
    LineClient client(socket_path);
    ASSERT_TRUE(client.send_line(std::string(65, 'x')));
    auto refused = client.read_line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(*refused)["error"]["message"], "payload too large");

    const std::string fits = request(7, "runtime/ready");
    ASSERT_LE(fits.size(), 64u);
    ASSERT_TRUE(client.send_line(fits));
    auto answer = client.read_line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer)["id"], 7);
}

TEST_F(UnixServerTest, ALastLineWithoutLineFeedIsAnswered) {
    start();
    LineClient client(socket_path);
    ASSERT_TRUE(client.send_raw(request(4, "runtime/ready")));
    // Ends the input while keeping the read side open. Without it the server could not know that
    // the line is complete and would go on waiting for a line feed.
    client.close_write();
    auto answer = client.read_line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer)["id"], 4);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(UnixServerTest, ShutdownFinishesTheRequestInProgressAndClosesIdleConnections) {
    start();
    LineClient busy(socket_path);
    LineClient idle(socket_path);
    ASSERT_TRUE(busy.send_line(request(1, kSlowMethod)));
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_TRUE(idle.send_line(request(2, "runtime/ready")));
    // The round trip shows that this connection has been accepted and has nothing left in
    // progress.
    ASSERT_TRUE(idle.read_line());

    server->request_shutdown();
    // Checked without waiting: both files must be gone by the time request_shutdown() returns,
    // even though a request is still blocked. symlink_status looks at the name itself and not at
    // what a link points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    EXPECT_FALSE(fs::exists(pid_path));
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(LineClient(socket_path).connected());

    gate.release();
    auto answer = busy.read_line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer)["id"], 1);
    runner.join();
    EXPECT_TRUE(ran.load());
}

TEST_F(UnixServerTest, ARegisteredClientShutsTheServerDown) {
    start();
    LineClient client(socket_path);
    EXPECT_EQ((*client.call("daemon/shutdown", json::object()))["error"]["data"]["code"], "client_not_registered");
    ASSERT_TRUE(client.call("client/register", {{"protocol_version", "1"}, {"client_name", "t"}}));
    auto answer = client.call("daemon/shutdown", json::object(), 9);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"], (json{{"ok", true}}));
    // Nothing here has called request_shutdown(), so this join returns only if the daemon/shutdown
    // call stopped the server.
    runner.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    EXPECT_FALSE(fs::exists(pid_path));
}

TEST_F(UnixServerTest, MaintenanceTicksAreSkippedWhileAPassRuns) {
    std::atomic<int> passes{0};
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    start(
        TransportLimits::defaults(),
        [&] {
            if (++concurrent > 1) overlapped = true;
            ++passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            --concurrent;
        },
        std::chrono::milliseconds(10));
    // At 60 ms a pass, 400 ms has room for about seven starts, so the bound of 8 leaves a little
    // slack; starting a pass at every 10 ms tick would give about 40.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server->request_shutdown();
    // Joined here and not left to TearDown, because the maintenance function uses this test's
    // local counters by reference.
    runner.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_GE(passes.load(), 1);
    EXPECT_LE(passes.load(), 8);  // one pass per 60 ms at most, not one per 10 ms tick
}

// Beyond the bound a newcomer is taken in and an older connection closed: the oldest without a
// registered client first, then the registered one idle longest; never one in a call. When all
// are in a call, the newcomer is the one closed.
TEST_F(UnixServerTest, ConnectionsBeyondTheBoundMakeRoomButNeverForOneInACall) {
    // With a bound of 3, a, b and c fill the server. d pushes out b, then e pushes out a, since c
    // is in a call although it has no client. That leaves c, d and e, all in a call when f
    // arrives, so f is closed.
    start(TransportLimits::defaults(), nullptr, std::chrono::milliseconds(1000), 3);
    auto registered = [](LineClient& c) {
        auto reply = c.call("client/register", {{"protocol_version", "1"}, {"client_name", "t"}});
        return reply && reply->contains("result");
    };
    auto answers = [](LineClient& c) { return c.call("runtime/ready", nullptr, 5).has_value(); };

    LineClient a(socket_path);
    ASSERT_TRUE(registered(a));
    LineClient b(socket_path);
    ASSERT_TRUE(answers(b));
    LineClient c(socket_path);
    ASSERT_TRUE(c.send_line(request(1, kSlowMethod)));
    ASSERT_TRUE(gate.wait_entered(1));

    LineClient d(socket_path);  // b: the oldest without a client
    EXPECT_TRUE(b.closed_by_peer());
    // Used before d registers, so a has been idle longer than d when e arrives.
    ASSERT_TRUE(answers(a));
    ASSERT_TRUE(registered(d));

    LineClient e(socket_path);  // c is in a call: a, the registered one idle longest
    EXPECT_TRUE(a.closed_by_peer());
    ASSERT_TRUE(answers(d));
    ASSERT_TRUE(answers(e));

    ASSERT_TRUE(d.send_line(request(2, kSlowMethod)));
    ASSERT_TRUE(e.send_line(request(3, kSlowMethod)));
    ASSERT_TRUE(gate.wait_entered(3));
    LineClient f(socket_path);  // every connection is in a call
    EXPECT_TRUE(f.closed_by_peer());

    gate.release();
    for (LineClient* busy : {&c, &d, &e}) {
        auto line = busy->read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(json::parse(*line)["result"]["slow"], true);
    }
    // The calls of c, d and e have ended, so one of those connections can now give way, and the
    // newcomer is served.
    LineClient g(socket_path);
    EXPECT_TRUE(answers(g));
}

// The path belongs to the running server. The second bind must come back as an error value naming
// the path, and must not take the socket over.
TEST_F(UnixServerTest, BindRefusesAPathThatIsTaken) {
    start();
    UnixServerConfig config;
    config.socket_path = socket_path;
    auto second = UnixServer::bind(std::move(config), service);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("bind " + socket_path.string()), std::string::npos);
}

}  // namespace
}  // namespace tavrin::server
