// The listener and connections in process, over a scripted service: the stream's end after
// its polls, and answers that never reach the service.
#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/client_sessions.hpp"
#include "http/token_file.hpp"
#include "http_process.hpp"
#include "server/limits.hpp"
#include "server/mock_service.hpp"

namespace tavrin::http {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Json = nlohmann::json;

// Runs a real HttpServer on its own thread inside the test process, over a mock service, so a test
// sets up the mock's answers and then talks to the server through raw sockets. Tests that need
// other limits derive from this and override configure.
class InProcessServer : public ::testing::Test {
protected:
    void SetUp() override {
        HttpShared shared;
        shared.service = service;
        shared.token = std::make_shared<HttpBearerToken>("tvht_t", scratch / "http-token", false);
        shared.sessions =
            HttpClientSessionStore::open(scratch / kClientSessionsFileName, fingerprint_data_dir(scratch.path()))
                .value();
        shared.tracker = std::make_shared<server::ConnectionTracker>(64, 8);
        // Three polls, 10 ms apart: this keeps a stream short and is why the stream test expects
        // exactly three heartbeats.
        shared.stream_timing = StreamTiming{3, std::chrono::milliseconds(10)};
        // The store is kept here because shared is moved into bind below; tests issue client
        // session tokens from it that the running server accepts.
        sessions = shared.sessions;
        HttpServerConfig config;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The port
        // really taken is read back after bind.
        config.bind = *parse_bind_address("127.0.0.1:0");
        // Runs before bind, which takes the limits from config. SetUp is not a constructor, so the
        // override of a derived fixture is the one called.
        configure(config);
        server = HttpServer::bind(config, std::move(shared)).value();
        port = std::stoi(server->local_address().substr(server->local_address().rfind(':') + 1));
        thread = std::thread([this] { (void)server->run(); });
    }
    void TearDown() override {
        // The shutdown request must come before the join: run() is still serving on that thread,
        // and the join would otherwise wait for it. The join also has to happen before the fixture
        // goes, since destroying a joinable std::thread ends the process.
        server->request_shutdown();
        thread.join();
    }
    virtual void configure(HttpServerConfig&) {}

    testkit::ScratchDir scratch;
    // NiceMock keeps calls that a test did not set up from printing warnings.
    std::shared_ptr<NiceMock<server::testing::MockService>> service =
        std::make_shared<NiceMock<server::testing::MockService>>();
    std::shared_ptr<HttpClientSessionStore> sessions;
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    int port = 0;
};

// The service has no events to give, so the three polls leave three heartbeats. The whole output
// is compared, so anything written after the last heartbeat would fail the test.
TEST_F(InProcessServer, StreamEndsAfterItsPollsWithoutAClosingFrame) {
    ON_CALL(*service, replay_events(_, _, _, _, _, _))
        .WillByDefault(Return(Json{{"events", Json::array()}, {"next_since", 0}, {"truncated", false}}));
    ON_CALL(*service, can(_, _, _)).WillByDefault(Return(Json{{"allowed", true}, {"reason_code", "owner"}}));
    const std::string token = sessions->issue("cli_s", std::nullopt).value().token;
    const std::string out = testing::send_raw(
        port,
        "GET /events/stream/sess_1 HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\nX-Tavrin-Client-Session: " + token +
            "\r\n\r\n",
        false);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Connection: keep-alive\r\n\r\n: heartbeat\n\n: heartbeat\n\n: heartbeat\n\n");
}

// Both requests go out in one write on one connection. The first is refused with 401 before
// replay_events is reached, and the second must still be answered, which shows the refusal neither
// closed the connection nor lost the bytes behind it.
TEST_F(InProcessServer, RefusedStreamTokenKeepsTheConnectionServing) {
    EXPECT_CALL(*service, replay_events(_, _, _, _, _, _)).Times(0);
    ON_CALL(*service, runtime_ready(_)).WillByDefault(Return(Json{{"ready", true}}));
    const std::string out = testing::send_raw(
        port, "GET /v1/events/stream?x=1 HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n")) << out;
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    // The health body comes last, so the answers keep the order of the requests. The health
    // request carries no token at all.
    EXPECT_TRUE(out.ends_with("{\"ready\":true}"));
}

TEST_F(InProcessServer, ClientSessionBindsTheConnectionForLaterRequests) {
    // The token is issued for the instance inst_b; the third request below claims another one.
    const std::string token = sessions->issue("cli_b", std::string("inst_b")).value().token;
    // Two calls, both as cli_b: the first request names the session, and the second sends no
    // session header but inherits it from the connection. The third is refused with 403 for its
    // instance and must not reach the service, or the count would be three.
    EXPECT_CALL(*service, list_sessions(_, _, std::optional<std::string>("cli_b")))
        .Times(2)
        .WillRepeatedly(Return(Json::array()));
    const std::string out = testing::send_raw(
        port, "GET /v1/sessions HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\nX-Tavrin-Client-Session: " + token +
                  "\r\n\r\nGET /v1/sessions HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\n\r\n"
                  "GET /v1/sessions HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\nX-Tavrin-Client-Session: " +
                  token + "\r\nX-Tavrin-Client-Instance: other\r\n\r\n");
    EXPECT_NE(out.find("HTTP/1.1 403 Forbidden"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP client session bound to a different client instance"), std::string::npos);
}

// With a single blocking thread, one held service call is enough to fill the pool.
class OneBlockingThread : public InProcessServer {
protected:
    void configure(HttpServerConfig& config) override { config.max_blocking_threads = 1; }
};

// What is answered from memory does not wait for a blocking thread: with the only one held by
// a listing, the health route and the capabilities are still answered, and the listing after.
TEST_F(OneBlockingThread, AnswersFromMemoryWhileThePoolIsBusy) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    // The listing reports that it has started and then holds its thread until open is set. It
    // captures the locals by reference, so they have to outlive the call.
    ON_CALL(*service, list_sessions(_, _, _)).WillByDefault([&](auto&, auto&, auto&) -> server::ServiceResult<Json> {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        // The predicate covers spurious wakeups and the case where open was set before the wait
        // began.
        cv.wait(lock, [&] { return open; });
        return Json::array();
    });
    ON_CALL(*service, runtime_ready(_)).WillByDefault(Return(Json{{"ready", true}}));
    ON_CALL(*service, runtime_capabilities(_)).WillByDefault(Return(Json{{"capabilities", true}}));
    std::string listed;
    // Sent from a second thread because this call does not come back until the listing is let go.
    std::thread busy(
        [&] { listed = testing::send_raw(port, "GET /v1/sessions HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\n\r\n"); });
    {
        // Without this wait the requests below could be answered before the pool is busy, and the
        // test would show nothing.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // All three answers are collected while the listing still holds the thread. The last request
    // has a wrong token, so the refusal is shown not to need the pool either.
    const std::string out = testing::send_raw(
        port,
        "GET /health HTTP/1.1\r\n\r\nGET /v1/capabilities HTTP/1.1\r\nAuthorization: Bearer tvht_t\r\n\r\n"
        "GET /v1/capabilities HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n");
    {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    // The join comes before listed is read, since the other thread writes it.
    busy.join();
    EXPECT_NE(out.find("{\"ready\":true}"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"capabilities\":true}"), std::string::npos) << out;
    EXPECT_NE(out.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << out;
    EXPECT_TRUE(listed.starts_with("HTTP/1.1 200 OK")) << listed;
    EXPECT_TRUE(listed.ends_with("[]")) << listed;
}

class FewUnfinishedHeads : public InProcessServer {
protected:
    void configure(HttpServerConfig& config) override { config.max_unfinished_heads = 3; }
};

// Connections that have not finished their first head are bounded; the oldest of them gives
// way to a new one, and one that has sent its head no longer counts.
TEST_F(FewUnfinishedHeads, TheOldestUnfinishedConnectionGivesWay) {
    ON_CALL(*service, runtime_ready(_)).WillByDefault(Return(Json{{"ready", true}}));
    // True when the peer ends the connection within the wait: poll reports the socket readable and
    // recv returns 0. A timeout, a reset or a received byte gives false, and such a byte is
    // consumed.
    auto closed_within = [](int fd, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    // The order of these connects sets the ages: a is the oldest, and the three together reach the
    // limit.
    const int a = testing::connect_to(port);
    const int b = testing::connect_to(port);
    const int c = testing::connect_to(port);
    // A request line without the blank line after it leaves the head unfinished, so b still counts
    // against the limit.
    const std::string part = "GET /health HTTP/1.1\r\n";
    ASSERT_EQ(::write(b, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The fourth unfinished connection pushes out a, and b, the next oldest, has to stay.
    const int d = testing::connect_to(port);
    EXPECT_TRUE(closed_within(a, std::chrono::seconds(5)));
    EXPECT_FALSE(closed_within(b, std::chrono::milliseconds(200)));
    ASSERT_EQ(::write(b, "\r\n", 2), 2);
    char head[16] = {};
    // "HTTP/1.1 200 OK" is 15 bytes, and MSG_WAITALL waits for them all. The zeroed sixteenth byte
    // ends the string.
    ASSERT_EQ(::recv(b, head, 15, MSG_WAITALL), 15);
    EXPECT_EQ(std::string(head), "HTTP/1.1 200 OK");
    // b is served: c and d are the two unfinished ones, so e fits without closing c.
    const int e = testing::connect_to(port);
    EXPECT_FALSE(closed_within(c, std::chrono::milliseconds(200)));
    // Now c, d and e are unfinished, so f is one too many and c, the oldest of them, goes.
    const int f = testing::connect_to(port);
    EXPECT_TRUE(closed_within(c, std::chrono::seconds(5)));
    EXPECT_FALSE(closed_within(d, std::chrono::milliseconds(200)));
    for (int fd : {a, b, c, d, e, f}) ::close(fd);
}

}  // namespace
}  // namespace tavrin::http
