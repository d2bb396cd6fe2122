// The reference client's reconnect through a recording proxy in front of a real daemon, which
// tampers with the "runtime/ready" sent on the registered connection.
#include <map>
#include <memory>
#include <set>

#include "cli/scratch_home.hpp"
#include "client/fake_daemon.hpp"
#include "client/transport.hpp"
#include "support/scratch.hpp"

namespace tavrin::reference_client {
namespace {

using client::testing::Answer;
using client::testing::FakeDaemon;
using client::testing::SeenRequest;
using ::testing::HasSubstr;

// SetUp() lets the client register with the real daemon directly. Each test then calls reconnect()
// with its own `tamper` and examines the requests recorded by the proxy, mostly through
// after_resume().
class ReconnectThroughProxy : public cli::test_support::ScratchHome {
protected:
    void SetUp() override {
        // The base class comes first, since the paths and the environment used below are taken
        // from it.
        ScratchHome::SetUp();
        // Leaves a running daemon for the proxy to forward to and a stored client id, without
        // which `reconnect` ends before it sends anything.
        auto connect = run_rc({"--data-dir", data_dir().string(), "--reference-dir", ref().string(), "connect"}, {});
        ASSERT_EQ(connect.exit_code, 0) << connect.err;
        fake_ = home() / "fake-tavrin";
        // Only "endpoint" is answered, with the address the test puts in the environment, so the
        // client ends up at the proxy. The temporary stream is closed at the end of the statement,
        // which leaves the complete script on disk before it is run.
        std::ofstream(fake_)
            << "#!/bin/sh\ncase \"$*\" in *endpoint*) printf '%s' \"$FAKE_ENDPOINT\"; exit 0;; esac\nexit 1\n";
        ::chmod(fake_.c_str(), 0755);
    }

    std::filesystem::path ref() const { return home() / "r"; }

    cli::test_support::RunResult run_rc(std::vector<std::string> args, std::vector<std::string> extra) {
        auto env = this->env();
        env.insert(env.end(), extra.begin(), extra.end());
        return cli::test_support::run_program(TAVRIN_REFERENCE_CLIENT_PATH, args, env);
    }

    /// Runs `reconnect` through a proxy whose `tamper` decides the answers to "runtime/ready" on
    /// the registered connection (nullopt: pass it on); returns the result and what the proxy saw.
    std::pair<cli::test_support::RunResult, std::vector<SeenRequest>> reconnect(
        std::function<std::optional<Answer>(std::size_t nth)> tamper) {
        // Declared before the proxy, like the two variables below, because its handler refers to
        // them until the proxy is destroyed.
        std::map<int, std::unique_ptr<client::LineConnection>> upstream;
        std::set<int> registered;
        std::size_t tampered = 0;
        const auto proxy_socket = home() / "proxy.sock";
        // A socket file left by an earlier call would keep the new proxy from binding to the path.
        std::filesystem::remove(proxy_socket);
        FakeDaemon proxy(proxy_socket, [&](const SeenRequest& r, std::size_t) -> Answer {
            // Noted when the request arrives, before the daemon has answered it, so the next
            // request on this connection already counts as registered.
            if (r.method == "client/resume" || r.method == "client/register") registered.insert(r.connection);
            // A "runtime/ready" on any other connection passes untouched and isn't counted, so
            // `nth` starts at 0 with the first one after the registration.
            if (r.method == "runtime/ready" && registered.contains(r.connection)) {
                if (auto a = tamper(tampered++)) return *a;
            }
            auto& up = upstream[r.connection];
            if (!up) up = std::move(*client::open_connection(socket()));
            (void)up->write_all(client::request_line(r.method, r.params));
            auto line = up->read_line();
            return Answer{Answer::Kind::Reply, nlohmann::json::parse(*line)};
        });
        auto result = run_rc({"--tavrin-bin", fake_.string(), "--reference-dir", ref().string(), "reconnect"},
                             {"FAKE_ENDPOINT={\"unix_socket\":\"" + proxy_socket.string() + "\"}"});
        // Read after the program has ended, so the record holds all that it sent.
        return {result, proxy.requests()};
    }

    // Keeps each "runtime/ready" that follows the first "client/resume", on whichever connection
    // it came: ready, resume, ready, ready gives two entries.
    static std::vector<SeenRequest> after_resume(const std::vector<SeenRequest>& seen) {
        std::vector<SeenRequest> out;
        bool resumed = false;
        for (const auto& s : seen) {
            if (resumed && s.method == "runtime/ready") out.push_back(s);
            if (s.method == "client/resume") resumed = true;
        }
        return out;
    }

    std::filesystem::path fake_;
};

// The proxy would drop every such request on a registered connection, so the command can succeed
// only if the client asks again on a new one.
TEST_F(ReconnectThroughProxy, ADroppedReplyIsSentAgainOnAnUnregisteredConnection) {
    auto [result, seen] = reconnect([](std::size_t) { return Answer::close(); });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("reconnected registration=Resumed client_id=cli_"));
    auto ready = after_resume(seen);
    ASSERT_EQ(ready.size(), 2u);
    // Both the connection and the request id differ: the second is a new request and not the old
    // one sent again.
    EXPECT_NE(ready[0].connection, ready[1].connection);
    EXPECT_NE(ready[0].id, ready[1].id);
    // Nothing but "runtime/ready" was sent on the second connection, so the client didn't resume
    // its identity there.
    for (const auto& s : seen)
        if (s.connection == ready[1].connection) {
            EXPECT_EQ(s.method, "runtime/ready");
        }
}

TEST_F(ReconnectThroughProxy, NotReadyIsRepeatedOnTheSameConnection) {
    const nlohmann::json not_ready = {{"code", -32003},
                                      {"message", "runtime not ready"},
                                      {"data", {{"code", "daemon_not_ready"}, {"message", "runtime not ready"}}}};
    // Requests 0 and 1 are refused and number 2 goes to the daemon, which makes three in all.
    auto [result, seen] = reconnect([&](std::size_t nth) -> std::optional<Answer> {
        if (nth < 2) return Answer::error(not_ready);
        return std::nullopt;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto ready = after_resume(seen);
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[0].connection, ready[1].connection);
    EXPECT_EQ(ready[1].connection, ready[2].connection);
    using std::chrono::milliseconds;
    // Only lower bounds, since a busy machine can stretch a pause but not shorten it. The second
    // pause has to be clearly longer than the first, so the client waits more with each refusal.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(ready[1].at - ready[0].at).count(), 45);
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(ready[2].at - ready[1].at).count(), 95);
}

// Unlike "daemon_not_ready", this error is final: the client reports it at once, with 0 retries.
TEST_F(ReconnectThroughProxy, AnInternalErrorEndsTheCommandAfterOneRequest) {
    const nlohmann::json boom = {
        {"message", "boom"}, {"code", -32000}, {"data", {{"message", "boom"}, {"code", "internal_error"}}}};
    auto [result, seen] = reconnect([&](std::size_t) { return Answer::error(boom); });
    EXPECT_EQ(result.exit_code, 1);
    // The error object is printed with sorted members, although the literal above lists "message"
    // before "code".
    EXPECT_EQ(result.err,
              "error: json-rpc runtime/ready failed after 0 retries: "
              "{\"code\":-32000,\"data\":{\"code\":\"internal_error\",\"message\":\"boom\"},\"message\":\"boom\"}\n");
    EXPECT_EQ(after_resume(seen).size(), 1u);
}

}  // namespace
}  // namespace tavrin::reference_client
