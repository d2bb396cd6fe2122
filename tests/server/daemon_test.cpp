// The daemon as users meet it: the real binary, its socket and its files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <thread>

#include "daemon_process.hpp"
#include "scratch.hpp"
#include "socket_client.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DaemonProcess;
using testing::LineClient;
using testing::ScratchDir;

// Reads the mode with lstat, so a symlink is judged itself and not its target. The mask keeps the
// nine permission bits and drops the file type. A path that cannot be read gives 0, which fails a
// comparison with 0600 instead of ending the test.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class DaemonTest : public ::testing::Test {
protected:
    // Only `home` is created here. `data` is just a path: the daemon has to make it on its first
    // start, and a test that needs something in it beforehand creates it itself.
    void SetUp() override {
        data = dir.path() / "d";
        home = dir.path() / "home";
        fs::create_directories(home);
    }

    // This is the child's whole environment apart from the sanitizer options that DaemonProcess
    // adds; nothing else is inherited from the test run. HOME points into the scratch directory.
    std::vector<std::string> env(bool daemon_process = false) const {
        std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
        if (daemon_process) e.push_back("TAVRIN_DAEMON_PROCESS=1");
        return e;
    }

    // A second start in the same test needs its own `log`. The child truncates the file only after
    // the fork, so with a reused name wait_ready could find the earlier daemon's ready line and
    // return too early. A daemon that is not ready is recorded as a failure but still returned,
    // because an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<DaemonProcess> start(bool daemon_process = false, const std::string& log = "daemon.err") {
        auto d = std::make_unique<DaemonProcess>(data, env(daemon_process), dir.path() / log);
        EXPECT_TRUE(d->wait_ready()) << d->stderr_text();
        return d;
    }

    fs::path socket() const { return data / "runtime.sock"; }

    // Returns the client id the daemon gave to `instance`, or an empty string when no reply came.
    std::string resume(LineClient& client, const std::string& instance) {
        auto reply = client.call(
            "client/resume",
            {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "t"}, {"client_instance_id", instance}});
        EXPECT_TRUE(reply && reply->contains("result"));
        return reply ? (*reply)["result"].value("client_id", "") : "";
    }

    // A daemon held by a test body is destroyed before these members, so the process is killed and
    // reaped while its directory still exists.
    ScratchDir dir;
    fs::path data;
    fs::path home;
};

TEST_F(DaemonTest, ServesItsOwnerOnlySocketAndRefusesASecondDaemon) {
    auto daemon = start();
    // Compares the whole text, so one extra warning on standard error fails the test too.
    EXPECT_EQ(daemon->stderr_text(), "tavrin runtime ready on " + socket().string() + "\n");
    EXPECT_EQ(mode_of(socket()), 0600u);
    EXPECT_EQ(mode_of(data / "runtime.pid"), 0600u);
    EXPECT_EQ(testing::slurp(data / "runtime.pid"), std::to_string(daemon->pid()));
    EXPECT_TRUE(fs::exists(data / "integration.json"));

    // Built directly and not through start(), which would expect a ready line. The first daemon is
    // still running on the same directory and holds the lock.
    DaemonProcess second(data, env(), dir.path() / "second.err");
    // A timeout gives an empty optional, which does not equal 1. The error text is read only after
    // the exit, when it is complete.
    ASSERT_EQ(second.exit_status(std::chrono::seconds(20)), 1);
    EXPECT_EQ(second.stderr_text(), "Error: startup lock contended at " + (data / "runtime.lock").string() + "\n");

    // The refused start must not have disturbed the first daemon's socket.
    LineClient client(socket());
    auto ready = client.call("runtime/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["result"]["ready"], true);
}

TEST_F(DaemonTest, BadLinesNotificationsAndAnOversizedLineOnTheWire) {
    auto daemon = start();
    LineClient client(socket());
    // Valid JSON but not a request object; it is still reported with the parse error number.
    ASSERT_TRUE(client.send_line("5"));
    auto parse_error = client.read_line();
    ASSERT_TRUE(parse_error);
    EXPECT_EQ(json::parse(*parse_error)["error"]["code"], -32700);

    // Notifications get nothing: the next line read answers the request after them.
    ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","method":"runtime/ready"})"));
    // An explicit null id makes a notification just as a missing id does.
    ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","id":null,"method":"runtime/ready"})"));
    // 1024 * 1024 + 1 is 1048577 bytes, one more than a line may have.
    ASSERT_TRUE(client.send_line(std::string(1024 * 1024 + 1, ' ')));
    auto too_large = client.read_line();
    ASSERT_TRUE(too_large);
    // The correlation id is copied from the reply itself, so the comparison fixes all the other
    // text, including the order of the members and the absent id.
    EXPECT_EQ(
        *too_large,
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"payload too large","data":{"code":"payload_too_large","correlation_id":)" +
            json::parse(*too_large)["error"]["data"]["correlation_id"].dump() +
            R"(,"details":null,"message":"payload too large","retryable":false}}})");

    // The connection outlives the oversized line, and 42 shows that this reply belongs to this
    // request and is not a late answer to an earlier line.
    auto ready = client.call("runtime/ready", nullptr, 42);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["id"], 42);
}

TEST_F(DaemonTest, RequestIdsComeBackExactlyOrAreRefused) {
    auto daemon = start();
    LineClient client(socket());
    // Echoed as sent, text for text.
    for (const std::string id : {"9223372036854775807", "-9223372036854775808", "18446744073709551615", "0", R"("abc")",
                                 R"("123456789012345678901234567890")"}) {
        // The ids include both ends of the signed 64-bit range and the top of the unsigned one. A
        // number too long for either is fine when it is sent as a string.
        ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"runtime/ready"})"));
        auto line = client.read_line();
        ASSERT_TRUE(line);
        // The text before the id is 22 characters long, so for the id 0 the first 23 characters
        // are compared. Comparing text and not parsed values catches digits that changed on the
        // way.
        EXPECT_EQ(line->substr(0, 22 + id.size()), R"({"jsonrpc":"2.0","id":)" + id) << *line;
    }
    // Numbers that cannot come back as they were sent.
    for (const std::string id : {"123456789012345678901234567890", "-99999999999999999999", "1.5", "1e3"}) {
        // The first two are outside the 64-bit integer ranges; the other two are written with a
        // fraction or an exponent.
        ASSERT_TRUE(client.send_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"runtime/ready"})"));
        auto line = client.read_line();
        ASSERT_TRUE(line);
        const json reply = json::parse(*line);
        // The refusal may leave the id out or send null, but must not send a rounded or rewritten
        // number.
        EXPECT_TRUE(!reply.contains("id") || reply["id"].is_null()) << *line;
        EXPECT_EQ(reply["error"]["code"], -32600) << *line;
        EXPECT_EQ(reply["error"]["data"]["code"], "invalid_request") << *line;
    }
}

TEST_F(DaemonTest, InstanceIdsThatShareAFileNameStayDistinctClients) {
    std::map<std::string, std::string> ids;
    {
        // The scope ends the first daemon before the second starts; while it ran, its lock would
        // make the second exit.
        auto daemon = start();
        LineClient client(socket());
        for (const char* instance : {"agent_1", "agent.1", "agent/1"}) ids[instance] = resume(client, instance);
        EXPECT_EQ(std::set<std::string>({ids["agent_1"], ids["agent.1"], ids["agent/1"]}).size(), 3u);
        // Resuming the middle one again shows that the later `agent/1` did not take over its
        // record.
        EXPECT_EQ(resume(client, "agent.1"), ids["agent.1"]);
    }
    EXPECT_TRUE(fs::exists(data / "durable" / "clients" / "agent_1.json"));
    // A new daemon finds each instance's own record again.
    auto daemon = start(false, "again.err");
    LineClient client(socket());
    // Asked in a different order than before, so a match cannot come from the order in which the
    // ids arrive.
    for (const char* instance : {"agent.1", "agent/1", "agent_1"})
        EXPECT_EQ(resume(client, instance), ids[instance]) << instance;
}

TEST_F(DaemonTest, AfterAKillTheNextDaemonKeepsItsIdentityAndClients) {
    std::string daemon_id;
    std::string client_id;
    {
        auto daemon = start();
        LineClient client(socket());
        client_id = resume(client, "inst-kill");
        daemon_id = (*client.call("runtime/identity"))["result"]["daemon_id"];
        // SIGKILL cannot be caught, so the daemon gets no chance to remove its socket or pid file.
        // Waiting for the exit also makes sure its lock is gone before the restart.
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(5)));
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket())));  // left behind by the killed daemon

    auto daemon = start(false, "restart.err");
    LineClient client(socket());
    EXPECT_EQ(resume(client, "inst-kill"), client_id);
    EXPECT_EQ((*client.call("runtime/identity"))["result"]["daemon_id"], daemon_id);
    // The pid file left by the killed daemon held the old pid, so it must have been rewritten.
    EXPECT_EQ(testing::slurp(data / "runtime.pid"), std::to_string(daemon->pid()));
}

TEST_F(DaemonTest, ShutdownEndsACommandLineDaemonAtOnce) {
    auto daemon = start(true);
    LineClient client(socket());
    resume(client, "inst-stop");
    auto answer = client.call("daemon/shutdown", json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"], (json{{"ok", true}}));
    // One second is the point of this test; the foreground and SIGTERM tests allow ten.
    EXPECT_EQ(daemon->exit_status(std::chrono::seconds(1)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    EXPECT_FALSE(fs::exists(data / "runtime.pid"));
}

TEST_F(DaemonTest, ShutdownOfAForegroundDaemonClosesItsConnectionsAndExitsZero) {
    auto daemon = start(false);
    LineClient idle(socket());
    // A completed call proves that the daemon has accepted this connection, so it is really open
    // and idle when the shutdown comes.
    ASSERT_TRUE(idle.call("runtime/ready"));
    LineClient client(socket());
    resume(client, "inst-fg");
    ASSERT_TRUE(client.call("shutdown"));
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(daemon->exit_status(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    EXPECT_FALSE(fs::exists(data / "runtime.pid"));
}

TEST_F(DaemonTest, SigtermShutsDownCleanly) {
    auto daemon = start();
    daemon->signal(SIGTERM);
    // Zero means the daemon handled the signal and left by itself. Had SIGTERM simply killed it,
    // exit_status would give 128 + 15 = 143.
    EXPECT_EQ(daemon->exit_status(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
    EXPECT_FALSE(fs::exists(data / "runtime.pid"));
}

TEST_F(DaemonTest, RefusesToReplaceAFileThatIsNotASocket) {
    fs::create_directories(data);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the daemon starts.
    std::ofstream(socket()) << "precious";
    DaemonProcess daemon(data, env(), dir.path() / "refused.err");
    EXPECT_EQ(daemon.exit_status(std::chrono::seconds(20)), 1);
    EXPECT_EQ(daemon.stderr_text(), "Error: refusing to replace non-socket path " + socket().string() + "\n");
    EXPECT_EQ(testing::slurp(socket()), "precious");
}

// Connects as another user and reports: 0 closed without an answer, 1 answered, 2 no connection.
int probe_as(uid_t uid, gid_t gid, const fs::path& socket_path) {
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it never returns into the test runner or
    // runs the parent's exit handlers.
    if (child == 0) {
        // The group has to change first: once the user id is dropped, the process may no longer
        // change its group. The switch is done in a child because it cannot be undone.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        LineClient client(socket_path);
        if (!client.connected()) ::_exit(2);
        client.send_line(R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})");
        ::_exit(client.read_line(std::chrono::seconds(5)) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DaemonTest, ClosesConnectionsFromOtherUsersWhateverTheSocketMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    auto daemon = start();
    // Another user needs the execute bit on both directories to reach the socket at all; without
    // it the probe would report 2, no connection.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // 0777 without the execute bits is 0666, so the file mode lets anyone connect and only the
    // daemon's own check of the peer can turn the probe away.
    fs::permissions(socket(),
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));

    EXPECT_EQ(probe_as(nobody->pw_uid, nobody->pw_gid, socket()), 0);
    LineClient owner(socket());
    EXPECT_TRUE(owner.call("runtime/ready"));
}

// Threads started for a burst of requests end once idle, although the daemon's one-second
// maintenance tick keeps giving the pool work.
TEST_F(DaemonTest, IdleBlockingThreadsEndAfterABurst) {
    auto d = start();
    // Linux keeps one entry per thread in this directory, so counting entries counts the daemon's
    // threads.
    auto threads = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(d->pid()) + "/task"))
            ++n;
        return n;
    };
    // Lets about two maintenance ticks pass, so that threads they keep in use are part of the
    // baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::size_t before = threads();

    std::vector<std::unique_ptr<LineClient>> clients;
    // All connections are open before the first request goes out, so the requests arrive close
    // together.
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<LineClient>(socket()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Sends everything before reading any reply, to let work pile up. Each instance id is
    // different, so each request registers a client of its own.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "client/register"},
                              {"params",
                               {{"protocol_version", "tavrin.execution.v1"},
                                {"client_name", "burst"},
                                {"client_instance_id", "burst-" + std::to_string(i)}}}};
        ASSERT_TRUE(clients[i]->send_line(request.dump()));
    }
    for (auto& client : clients) {
        auto reply = client->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(reply && json::parse(*reply).contains("result")) << reply.value_or("no reply");
    }
    clients.clear();
    const std::size_t after_burst = threads();
    // Without clear growth the later fall would prove nothing. From a baseline of 10, at least 15
    // threads are needed.
    ASSERT_GT(after_burst, before + 4) << "the burst did not grow the pool";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    std::size_t now = after_burst;
    // The count is taken inside the condition, so `now` holds the latest reading whether the loop
    // ends by success or by the deadline.
    while (std::chrono::steady_clock::now() < deadline && (now = threads()) > before)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_LE(now, before) << "from " << after_burst;
}

}  // namespace
}  // namespace tavrin::server
