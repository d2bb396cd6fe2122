/*
 * Drives the JSON-RPC client against a scripted daemon on a real Unix socket, from single request
 * lines up to registration and readiness. The transport tests separate two mechanisms: a plain
 * call resends once when its bound connection is lost, and the retrying call adds pauses and
 * further attempts for transient errors. The registration tests build on this and check which
 * requests the client sends and which client id it ends up bound to. Most assertions read the
 * daemon's record of requests, so they see what was transmitted and on which connection, not just
 * what the call returned.
 */
#include "client/transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include "client/execution_client.hpp"
#include "client/fake_daemon.hpp"
#include "protocol/json/codec.hpp"
#include "support/foreign_listener.hpp"
#include "support/scratch.hpp"

namespace tavrin::client {
namespace {

using testing::Answer;
using testing::FakeDaemon;
using ::testing::HasSubstr;
using testing::SeenRequest;
using testkit::ScratchDir;

// Just the two fields the tests look at are set; the rest of the response keeps its defaults.
nlohmann::json register_response(const std::string& client_id) {
    protocol::RegisterClientResponse r;
    r.client_id = client_id;
    r.runtime_version = "9.9.9";
    return json::to_value(r);
}

TEST(Transport, RequestLineAndReplyDecoding) {
    const std::string line = request_line("runtime/ready", nullptr);
    // The id must be a lowercase version 4 UUID, and null params are written out, not omitted. The
    // pattern ends with a real line break inside the raw string, because the request line carries
    // its own newline.
    EXPECT_THAT(
        line,
        ::testing::MatchesRegex(
            R"(\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","jsonrpc":"2\.0","method":"runtime/ready","params":null\}
)"));
    // The id of a reply is not compared with anything here. A missing result, or a reply that is
    // no object, decodes as null, while the presence of an error member makes a failure even when
    // its value is null.
    const struct {
        const char* reply;
        const char* result;  // nullptr: failure
        const char* failure;
    } cases[] = {
        {R"({"id":"other","result":{"b":1,"a":2}})"
         "\n",
         R"({"a":2,"b":1})", ""},
        {R"({"jsonrpc":"2.0"})", "null", ""},
        {"[1,2]", "null", ""},
        {R"({"error":null})", nullptr, "null"},
        {R"({"error":{"message":"m","code":-1,"data":{}}})", nullptr, R"({"code":-1,"data":{},"message":"m"})"},
        {"", nullptr, "decode json-rpc response: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = decode_reply(c.reply);
        if (c.result) {
            ASSERT_TRUE(r);
            // Compact text has sorted keys, so b before a in the reply comes out as a before b.
            EXPECT_EQ(json::to_compact(*r), c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.failure);
        }
    }
}

// Phrases are matched without regard to case and anywhere in the text, so the message inside a
// JSON error body counts too. The bare connect context with a path is not transient.
TEST(Transport, TransientPhrases) {
    EXPECT_TRUE(is_transient_transport_error("CONNECTION REFUSED"));
    EXPECT_TRUE(is_transient_transport_error(platform::os_error_text(EAGAIN)));
    EXPECT_TRUE(is_transient_transport_error(platform::os_error_text(EPIPE)));
    EXPECT_TRUE(is_transient_transport_error(R"({"code":-32003,"message":"runtime not ready"})"));
    EXPECT_FALSE(is_transient_transport_error(""));
    EXPECT_FALSE(is_transient_transport_error("connect /tmp/x/runtime.sock"));
}

// Collects retry warnings for the length of one test. The hook is process-wide and captures this,
// so the object must stay in place and the destructor has to remove the hook before warnings is
// gone. Declare it before the transport, so that it outlives it.
struct Recorded {
    std::vector<RetryWarning> warnings;
    Recorded() {
        set_retry_warning_hook([this](const RetryWarning& w) { warnings.push_back(w); });
    }
    ~Recorded() { set_retry_warning_hook(nullptr); }
};

// Measured on the daemon's side, between the moments at which two requests were parsed.
long ms_between(const SeenRequest& a, const SeenRequest& b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
}

TEST(Transport, ALostBoundConnectionIsResentOnceOnAOneShotConnection) {
    ScratchDir dir;
    // The first request is read and then the connection closes without a reply, which is how the
    // bound connection gets lost.
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t i) {
        return i == 0 ? Answer::close() : Answer::result({{"ok", true}});
    });
    JsonRpcTransport t(dir / "s.sock");
    ASSERT_TRUE(t.bind());
    // This is the call without retry, so the second transmission comes from the handling of a lost
    // connection alone.
    auto r = t.call_raw("runtime/ready", nullptr);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r)["ok"], true);
    auto seen = daemon.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, 0);
    EXPECT_EQ(seen[1].connection, 1);
    // The resend is a new request with its own id, not the same line sent twice.
    EXPECT_NE(seen[0].id, seen[1].id);
    // The replacement connection served one request and was not adopted, so the transport is left
    // unbound.
    EXPECT_FALSE(t.bound());
}

TEST(Transport, AnErrorAnswerIsNotResentAndKeepsTheConnectionBound) {
    ScratchDir dir;
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t i) {
        return i == 0 ? Answer::error({{"code", -32000}, {"message", "boom"}}) : Answer::result(1);
    });
    JsonRpcTransport t(dir / "s.sock");
    ASSERT_TRUE(t.bind());
    // The message "boom" is not transient, so even the retrying call gives up after the first
    // answer and reports 0 retries.
    auto r = t.call_raw_with_retry("session/get", nullptr);
    ASSERT_FALSE(r);
    // plain() stops before the cause; full() appends it after a colon, here the error object with
    // sorted keys.
    EXPECT_EQ(r.error().plain(), "json-rpc session/get failed after 0 retries");
    EXPECT_EQ(r.error().full(), R"(json-rpc session/get failed after 0 retries: {"code":-32000,"message":"boom"})");
    EXPECT_TRUE(t.bound());
    // The daemon answers 1 to the second request. Its arrival on connection 0 shows that an error
    // reply did not cost the binding.
    ASSERT_TRUE(t.call_raw("session/get", nullptr));
    auto seen = daemon.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, 0);
}

TEST(Transport, NotReadyIsRetriedOnTheBoundConnectionWithGrowingPauses) {
    ScratchDir dir;
    Recorded rec;
    // Requests 0 to 2 are refused and request 3 succeeds, so the call uses its three retries and
    // still returns a result.
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t i) {
        return i < 3 ? Answer::error({{"code", -32003}, {"message", "runtime not ready"}}) : Answer::result("up");
    });
    JsonRpcTransport t(dir / "s.sock");
    ASSERT_TRUE(t.bind());
    auto r = t.call_raw_with_retry("runtime/ready", nullptr);
    ASSERT_TRUE(r) << r.error().full();
    auto seen = daemon.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) EXPECT_EQ(s.connection, 0);
    // The pauses are 50, 100 and 150 ms. The bounds are 5 ms lower because a request may be
    // recorded slightly late, which shortens the measured distance to the next one. There is no
    // upper bound, since a busy machine can stretch a pause.
    EXPECT_GE(ms_between(seen[0], seen[1]), 45);
    EXPECT_GE(ms_between(seen[1], seen[2]), 95);
    EXPECT_GE(ms_between(seen[2], seen[3]), 145);
    ASSERT_EQ(rec.warnings.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.warnings[i].method, "runtime/ready");
        // Attempts are counted from 1, and the announced delay is 50 ms times the attempt: 50,
        // 100, 150.
        EXPECT_EQ(rec.warnings[i].attempt, i + 1);
        EXPECT_EQ(rec.warnings[i].delay_ms, 50u * (i + 1));
        EXPECT_THAT(rec.warnings[i].error, HasSubstr("runtime not ready"));
    }
}

TEST(Transport, AResetEveryTimeEndsAfterFiveTransmissions) {
    ScratchDir dir;
    Recorded rec;
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t) { return Answer::reset(); });
    JsonRpcTransport t(dir / "s.sock");
    ASSERT_TRUE(t.bind());
    auto r = t.call_raw_with_retry("session/list", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "json-rpc session/list failed after 3 retries");
    EXPECT_THAT(r.error().full(), HasSubstr("Connection reset by peer (os error 104)"));
    // The first attempt transmits twice, once on the bound connection and once as the resend.
    // After that the transport is unbound, so the three retries transmit once each: 2 + 3 = 5.
    EXPECT_EQ(daemon.requests().size(), 5u);
    // Warnings belong to the retries; the immediate resend of the first attempt produces none.
    EXPECT_EQ(rec.warnings.size(), 3u);
}

TEST(Transport, AStaleSocketFailsAtOnceWithoutRetry) {
    ScratchDir dir;
    const auto path = dir / "stale.sock";
    {
        // Binding creates the socket file, and closing the descriptor does not remove it. What
        // remains is a path without a listener, which refuses connections.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Recorded rec;
    JsonRpcTransport t(path);
    auto r = t.call_raw_with_retry("runtime/ready", nullptr);
    ASSERT_FALSE(r);
    // The cause contains a phrase that counts as transient when tested alone, yet no retry is
    // expected. A refused connect has to end the call on the first attempt.
    EXPECT_EQ(r.error().full(), "json-rpc runtime/ready failed after 0 retries: connect " + path.string() +
                                    ": Connection refused (os error 111)");
    EXPECT_TRUE(rec.warnings.empty());
}

TEST(Transport, AnUntrustedSocketIsNeverConnected) {
    ScratchDir dir;
    // An ordinary file at the socket path must be rejected by the check of its type, so the error
    // speaks of the path and not of a failed connect.
    testkit::write_text(dir / "plain", "x");
    JsonRpcTransport t(dir / "plain");
    auto r = t.call_raw("runtime/ready", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "untrusted socket " + (dir / "plain").string() + ": untrusted socket path: path " +
                                    (dir / "plain").string() + " is not a unix socket");
}

TEST(Transport, ASocketServedByAnotherUserIsNeverWrittenTo) {
    // Listening under another uid needs root, so an ordinary run skips this test instead of
    // failing it.
    if (!testkit::ForeignListener::available()) GTEST_SKIP() << "needs root to listen as another user";
    ScratchDir dir;
    testkit::ForeignListener foreign(dir / "s.sock");
    ASSERT_TRUE(foreign.listening());
    JsonRpcTransport t(dir / "s.sock");
    auto r = t.call_raw("runtime/ready", nullptr);
    ASSERT_FALSE(r);
    // The path is a proper socket here, so the refusal rests on the uid of the process serving it.
    EXPECT_EQ(r.error().full(),
              "connect " + (dir / "s.sock").string() + ": the socket is served by another user (uid 65534)");
}

// ---- registration ----

ClientIdentity identity_with(std::optional<std::string> id) {
    // Starts from a fresh identity, so the instance id and the protocol are filled in and the
    // client id is the one varying part.
    ClientIdentity i = ClientIdentity::fresh_reference();
    i.client_id = std::move(id);
    return i;
}

// The outcome follows from comparing the held id with the returned one: none held is Registered,
// equal is Resumed, different is ReRegistered.
TEST(Registration, OutcomesOfResume) {
    const struct {
        const char* name;
        std::optional<std::string> held;
        std::string returned;
        RegistrationOutcome outcome;
    } cases[] = {
        {"fresh identity", std::nullopt, "cli_new", RegistrationOutcome::Registered},
        {"same id", "cli_a", "cli_a", RegistrationOutcome::Resumed},
        {"another id", "cli_a", "cli_b", RegistrationOutcome::ReRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Captures the case by reference, which holds because the daemon is destroyed at the end
        // of the same loop round.
        FakeDaemon daemon(dir / "s.sock", [&](const SeenRequest&, std::size_t) {
            return Answer::result(register_response(c.returned));
        });
        UnixExecutionClient client(dir / "s.sock");
        client.set_client_name("tavrin-reference-client");
        const ClientIdentity before = identity_with(c.held);
        auto r = client.register_or_resume(before);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->client_id, c.returned);
        // The updated identity comes back in the result, and the one passed in is not expected to
        // change.
        EXPECT_EQ(r->identity.client_id, c.returned);
        EXPECT_TRUE(r->identity.last_connected_at);
        EXPECT_EQ(r->runtime_version, "9.9.9");
        EXPECT_EQ(client.bound_client_id(), c.returned);
        auto seen = daemon.requests();
        // A single client/resume is enough in all three cases, even for an identity that holds no
        // client id.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "client/resume");
        // The held client id is not part of the request; the daemon is given the instance id to
        // recognise the client by.
        EXPECT_EQ(
            json::to_compact(seen[0].params),
            R"({"client_instance_id":")" + before.client_instance_id +
                R"(","client_name":"tavrin-reference-client","client_version":"0.1.0","metadata":{},"protocol_version":"tavrin.execution.v1","requested_capabilities":[]})");
    }
}

TEST(Registration, ResumeRefusalsFallBackOrFail) {
    // The error code is the same in all cases, so the message and the held id decide. With an id
    // held, only the refusal naming an unknown method leads to client/register.
    const struct {
        const char* name;
        std::optional<std::string> held;
        std::string refusal;
        bool falls_back;
    } cases[] = {
        {"unknown method, id held", "cli_a", "method not found: client/resume", true},
        {"any refusal, no id held", std::nullopt, "nope", true},
        {"other refusal, id held", "cli_a", "nope", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        FakeDaemon daemon(dir / "s.sock", [&](const SeenRequest& r, std::size_t) {
            if (r.method == "client/resume") return Answer::error({{"code", -32601}, {"message", c.refusal}});
            return Answer::result(register_response("cli_reg"));
        });
        UnixExecutionClient client(dir / "s.sock");
        auto r = client.register_or_resume(identity_with(c.held));
        auto seen = daemon.requests();
        if (c.falls_back) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->outcome, RegistrationOutcome::Registered);
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].method, "client/register");
            EXPECT_EQ(seen[1].connection, 0) << "the fallback travels on the bound connection";
            // The default name, since this test does not call set_client_name.
            EXPECT_EQ(seen[1].params["client_name"], "tavrin-client");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ExecutionClientError::Kind::Registration);
            EXPECT_EQ(
                r.error().full(),
                R"(registration rejected: client/resume failed for existing identity: {"code":-32601,"message":"nope"})");
            // No client/register may follow: a new registration would replace the id the client
            // still holds.
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_FALSE(client.bound_client_id());
        }
    }
}

TEST(Registration, AnotherProtocolFailsBeforeAnyConnection) {
    ScratchDir dir;
    // Nothing listens at this path, so a connection attempt would give a connect error. Getting
    // the protocol error shows that the check comes first.
    UnixExecutionClient client(dir / "nothing.sock");
    ClientIdentity i = identity_with(std::nullopt);
    i.protocol_version = "tavrin.execution.v2";
    auto r = client.register_or_resume(i);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "protocol rejected: unsupported protocol tavrin.execution.v2");
}

TEST(Operations, UnregisteredCallsSendNothing) {
    ScratchDir dir;
    // The daemon would answer any request, so the failures below come from the client itself, and
    // the empty record confirms that nothing was sent.
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t) { return Answer::result(nullptr); });
    UnixExecutionClient client(dir / "s.sock");
    EXPECT_EQ(client.get_session("s").error().full(), "register_or_resume first");
    EXPECT_EQ(client.list_sessions().error().full(), "register_or_resume first");
    EXPECT_EQ(client.events("s", 3).error().full(), "register_or_resume first");
    EXPECT_EQ(client.can("s", protocol::SessionAction::Attach).error().full(), "register_or_resume first");
    EXPECT_TRUE(daemon.requests().empty());
}

TEST(Readiness, WaitGivesUpAtItsDeadlineEvenWhenAProbeHangs) {
    ScratchDir dir;
    // Accepts and never answers.
    FakeDaemon daemon(dir / "s.sock", [](const SeenRequest&, std::size_t) {
        // Longer than the 300 ms deadline, so the probe is still without an answer when the wait
        // has to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return Answer::close();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = wait_until_ready(dir / "s.sock", std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "daemon readiness timeout at " + (dir / "s.sock").string());
    // The limit lies below the daemon's 600 ms sleep, so a wait that ended because the connection
    // closed would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(580));
    // A zero timeout must report failure instead of waiting.
    EXPECT_FALSE(wait_until_ready(dir / "s.sock", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tavrin::client
