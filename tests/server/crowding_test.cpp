// One local process crowding the daemon: connections up to its own descriptor limit, a burst of
// connections that were opened first and then all speak at once, and refused calls on another
// client's session. Through the real binary; the others' work goes on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <map>

#include "daemon_fixture.hpp"
#include "support/slowdown.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::DaemonProcess;
using testing::eventually;
using testing::LineClient;

json request(int id, const std::string& method, const json& params = nullptr) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

json resume_params(const std::string& instance) {
    return {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "crowd"}, {"client_instance_id", instance}};
}

// A field of /proc/<pid>/status, as a number (0 when missing).
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// A non-blocking connect; -1 with errno set when refused (EAGAIN: the backlog is full).
int try_connect(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Raises this process's soft descriptor limit to at least `want`; false when the hard limit is
// lower.
bool allow_descriptors(rlim_t want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < want) return false;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    return true;
}

class Crowding : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "d";
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "ws");
    }

    std::unique_ptr<DaemonProcess> start(rlim_t descriptor_limit = 0) {
        auto d = std::make_unique<DaemonProcess>(
            data,
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                     "TAVRIN_ALLOW_SECONDARY_DAEMON=1"},
            dir.path() / "daemon.err", descriptor_limit);
        EXPECT_TRUE(d->wait_ready()) << d->stderr_text();
        return d;
    }

    fs::path socket() const { return data / "runtime.sock"; }

    testing::ScratchDir dir;
    fs::path data;
};

// Another process opens connections until its own descriptor limit stops it, and holds them.
// The daemon closes the oldest of them that registered no client, so it keeps descriptors for
// its journals, records and children, and a new client is still taken in and served.
TEST_F(Crowding, AProcessHoldingAllTheConnectionsItCanOpenLeavesRoomForAnHonestClient) {
    constexpr rlim_t kDaemonLimit = 1024;
    constexpr rlim_t kHolderLimit = 4096;
    auto daemon = start(kDaemonLimit);
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max < kHolderLimit) GTEST_SKIP() << "the hard descriptor limit is below " << kHolderLimit;

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(report[0]);
        const rlimit rl{kHolderLimit, mine.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &rl);
        int held = 0;
        int refused_in_a_row = 0;
        for (;;) {
            const int fd = try_connect(socket());
            if (fd >= 0) {
                ++held;
                refused_in_a_row = 0;
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) break;
            // A full backlog: the daemon takes no more; that is as many as this process gets.
            if (++refused_in_a_row > 200) break;
            ::usleep(5000);
        }
        (void)!::write(report[1], &held, sizeof held);
        for (;;) ::pause();
    }
    ::close(report[1]);
    int held = 0;
    pollfd p{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the holder did not report";
    ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    ::close(report[0]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{holder};
    EXPECT_GT(held, static_cast<int>(kDaemonLimit)) << "the holder should have been able to open more than the "
                                                       "daemon has descriptors";

    // The honest client: connected, registered and running a program (its journal, records
    // and pipes need descriptors) despite the held connections.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = try_connect(socket())) >= 0; }, 20s, 20ms))
        << "no connection: " << std::strerror(errno);
    ::close(fd);
    LineClient honest(socket());
    ASSERT_TRUE(honest.connected());
    auto resumed = honest.call("client/resume", resume_params("honest"), 1);
    ASSERT_TRUE(resumed && resumed->contains("result")) << (resumed ? resumed->dump() : "no answer");
    const std::string client_id = (*resumed)["result"]["client_id"];
    const json start = {{"protocol_version", "tavrin.execution.v1"},
                        {"client_id", client_id},
                        {"correlation_id", "corr_crowd"},
                        {"workspace", (dir.path() / "ws").string()},
                        {"program", "/bin/sh"},
                        {"args", {"-c", "echo served"}},
                        {"terminal_mode", "pipe"}};
    ASSERT_TRUE(honest.send_line(request(2, "execution/start", start).dump()));
    auto line = honest.read_line(60s);
    ASSERT_TRUE(line) << "no answer to execution/start";
    const json started = json::parse(*line);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    EXPECT_EQ(started["result"]["state"], "completed") << started.dump();
    EXPECT_LE(open_descriptors(daemon->pid()), kDaemonLimit);
    EXPECT_EQ(daemon->stderr_text().find("Too many open files"), std::string::npos) << daemon->stderr_text();
}

// 1000 connections opened first and held idle, then all at once each resuming a client of its
// own, asking runtime/ready, listing sessions and closing: while idle they hold next to nothing,
// and afterwards the threads started for the burst end and the daemon's memory comes back.
TEST_F(Crowding, IdleConnectionsHoldLittleAndAnOverlappingBurstGivesItsMemoryBack) {
    constexpr int kConnections = 1000;
    if (!allow_descriptors(kConnections + 256)) GTEST_SKIP() << "too few descriptors for the test";
    auto daemon = start(4096);
    const pid_t pid = daemon->pid();
    {
        // What one client's round touches once (code, caches) is not the burst's to give back.
        LineClient warm(socket());
        auto r = warm.call("client/resume", resume_params("warm"), 1);
        ASSERT_TRUE(r && r->contains("result"));
        ASSERT_TRUE(warm.call("session/list", {{"client_id", (*r)["result"]["client_id"]}}, 2));
    }
    std::this_thread::sleep_for(1500ms);
    const long idle_rss = status_field(pid, "VmRSS");
    const long idle_threads = status_field(pid, "Threads");
    const std::size_t idle_fds = open_descriptors(pid);

    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = try_connect(socket());
        ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
        fds.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid) >= idle_fds + kConnections; }, 30s))
        << open_descriptors(pid) << " descriptors";
    std::this_thread::sleep_for(500ms);
    const long held_rss = status_field(pid, "VmRSS");
    if (testkit::kMemoryFiguresMeanSomething) {
        EXPECT_LE(held_rss - idle_rss, 16 * 1024)
            << "KiB per idle connection: " << (held_rss - idle_rss) / kConnections;
    }

    // Each connection: resume, then runtime/ready, then session/list, then close; all of them
    // sent their first line before any answer is read.
    std::vector<int> step(kConnections, 0);
    std::vector<std::string> got(kConnections);
    std::vector<std::string> client_ids(kConnections);
    auto send = [&](int i) {
        json line;
        if (step[i] == 0) line = request(1, "client/resume", resume_params("burst-" + std::to_string(i)));
        if (step[i] == 1) line = request(2, "runtime/ready");
        if (step[i] == 2) line = request(3, "session/list", {{"client_id", client_ids[i]}});
        const std::string bytes = line.dump() + "\n";
        return ::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(send(i)) << i;
    int done = 0;
    std::vector<std::string> failures;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (done < kConnections && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<int> which;
        for (int i = 0; i < kConnections; ++i) {
            if (step[i] > 2) continue;
            waiting.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            const int i = which[k];
            char buf[8192];
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                failures.push_back(std::to_string(i) + ": closed at step " + std::to_string(step[i]));
                step[i] = 3;
                ::close(fds[i]);
                ++done;
                continue;
            }
            got[i].append(buf, static_cast<std::size_t>(n));
            const auto lf = got[i].find('\n');
            if (lf == std::string::npos) continue;
            const json reply = json::parse(got[i].substr(0, lf), nullptr, false);
            got[i].erase(0, lf + 1);
            if (!reply.is_object() || !reply.contains("result")) {
                failures.push_back(std::to_string(i) + ": " + reply.dump());
                step[i] = 3;
            } else {
                if (step[i] == 0) client_ids[i] = reply["result"]["client_id"];
                ++step[i];
                if (step[i] <= 2 && !send(i)) step[i] = 3;
            }
            if (step[i] > 2) {
                ::close(fds[i]);
                ++done;
            }
        }
    }
    ASSERT_EQ(done, kConnections) << "the burst did not finish";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

    // The pool's threads leave once idle; memory is given back once they have.
    EXPECT_TRUE(eventually([&] { return status_field(pid, "Threads") <= idle_threads + 1; }, 60s, 250ms))
        << status_field(pid, "Threads") << " threads, " << idle_threads << " before";
    if (testkit::kMemoryFiguresMeanSomething) {
        EXPECT_TRUE(eventually([&] { return status_field(pid, "VmRSS") <= 2 * idle_rss; }, 60s, 500ms))
            << "RSS " << status_field(pid, "VmRSS") << " KiB, " << idle_rss << " KiB before the burst";
    }
}

class RefusedCalls : public testing::DaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override { return {"client/resume", resume_params("owner")}; }

    std::string create_session() {
        const json made = call("session/create", {{"client_id", client_id},
                                                  {"correlation_id", "corr_owner"},
                                                  {"workspace", workspace.string()},
                                                  {"persistence", "persistent"}});
        EXPECT_TRUE(made.contains("result")) << made.dump();
        return made["result"].value("session_id", "");
    }

    // Kind of every line of the session's journal, with how often it appears.
    std::map<std::string, int> journal_kinds(const std::string& session) const {
        std::map<std::string, int> kinds;
        std::ifstream in(data / "durable" / "events" / (session + ".jsonl"));
        for (std::string line; std::getline(in, line);) {
            const json event = json::parse(line, nullptr, false);
            if (event.is_object()) ++kinds[event.value("kind", "")];
        }
        return kinds;
    }

    // `calls` events/replay calls of a registered stranger on `session`; each must be refused.
    void replay_as_stranger(LineClient& stranger, const std::string& stranger_id, const std::string& session,
                            int calls) {
        // Pipelined a hundred at a time, as fast as a client can ask.
        for (int sent = 0; sent < calls;) {
            std::string batch;
            const int upto = std::min(calls, sent + 100);
            for (int i = sent; i < upto; ++i)
                batch +=
                    request(i, "events/replay", {{"client_id", stranger_id}, {"session_id", session}, {"since", 0}})
                        .dump() +
                    "\n";
            ASSERT_TRUE(stranger.send_raw(batch));
            for (; sent < upto; ++sent) {
                auto line = stranger.read_line(60s);
                ASSERT_TRUE(line) << "answer " << sent;
                const json reply = json::parse(*line);
                ASSERT_EQ(reply["error"]["data"]["code"], "session_not_found_or_not_visible") << reply.dump();
            }
        }
    }
};

// Refusals stay refusals and are counted, but one caller journals only the first of them in a
// while on another client's session, so it cannot grow that journal or push the owner's events
// out of the memory the session keeps.
TEST_F(RefusedCalls, OneClientsRefusalsAddABoundedNumberOfEventsToAnothersJournal) {
    const std::string session = create_session();
    const auto before = journal_kinds(session);
    ASSERT_EQ(before.count("unauthorized_operation_attempted"), 0u);

    LineClient stranger(data / "runtime.sock");
    auto resumed = stranger.call("client/resume", resume_params("stranger"), 1);
    ASSERT_TRUE(resumed && resumed->contains("result"));
    const std::string stranger_id = (*resumed)["result"]["client_id"];
    replay_as_stranger(stranger, stranger_id, session, 2000);

    auto kinds = journal_kinds(session);
    EXPECT_EQ(kinds["unauthorized_operation_attempted"], 10);
    kinds.erase("unauthorized_operation_attempted");
    EXPECT_EQ(kinds, before) << "the owner's events changed";

    // Every refusal is still counted; the journaled ones kept their form.
    const json metrics = call("metrics", nullptr);
    EXPECT_EQ(metrics.value(json::json_pointer("/result/counters/unjournaled_denials"), 0), 1990) << metrics.dump();
    std::ifstream in(data / "durable" / "events" / (session + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line);
        if (event["kind"] != "unauthorized_operation_attempted") continue;
        EXPECT_EQ(event["payload"], (json{{"action", "readevents"},
                                          {"actor_client_id", stranger_id},
                                          {"allowed", false},
                                          {"grant_id", nullptr},
                                          {"reason_code", "sessionnotfoundornotvisible"},
                                          {"session_id", session}}));
    }
    // The owner reads its own session from the start.
    const json page = call("events/replay", {{"client_id", client_id}, {"session_id", session}, {"since", 0}});
    ASSERT_TRUE(page.contains("result")) << page.dump();
    EXPECT_EQ(page["result"]["events"][0]["kind"], "session_created");
}

// Registering more clients does not multiply the bound: the session takes in at most 100
// refusals a window from all callers together.
TEST_F(RefusedCalls, ManyStrangersTogetherAreBoundToo) {
    const std::string session = create_session();
    for (int s = 0; s < 12; ++s) {
        LineClient stranger(data / "runtime.sock");
        auto resumed = stranger.call("client/resume", resume_params("stranger-" + std::to_string(s)), 1);
        ASSERT_TRUE(resumed && resumed->contains("result"));
        replay_as_stranger(stranger, (*resumed)["result"]["client_id"], session, 20);
    }
    EXPECT_EQ(journal_kinds(session)["unauthorized_operation_attempted"], 100);
}

}  // namespace
}  // namespace tavrin::server
