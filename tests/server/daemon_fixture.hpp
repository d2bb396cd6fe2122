// A real daemon in a scratch data directory with one known client, the base of the tests that
// run executions through its socket.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_process.hpp"
#include "scratch.hpp"
#include "socket_client.hpp"

namespace tavrin::server::testing {

/// The program a pid runs now; empty once the pid names nothing.
inline std::string comm_of(std::uint32_t pid) {
    std::string c = slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

/// Asks `pred` every `every` until it holds or `limit` has passed; then its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(25)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

/// Lays out `<scratch>/d` (the data directory), `ws` and `home`, starts the daemon and makes the
/// client of `client_hello()` known to it.
class DaemonFixture : public ::testing::Test {
protected:
    /// The request (method and params) whose reply names this fixture's client.
    virtual std::pair<std::string, nlohmann::json> client_hello() const = 0;

    void SetUp() override {
        data = dir.path() / "d";
        workspace = dir.path() / "ws";
        std::filesystem::create_directories(dir.path() / "home");
        std::filesystem::create_directories(workspace);
        start_daemon("daemon.err");
    }

    /// Starts the daemon with its standard error in `<scratch>/<log>` and connects the client.
    void start_daemon(const std::string& log) {
        daemon = std::make_unique<DaemonProcess>(
            data,
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                     "TAVRIN_ALLOW_SECONDARY_DAEMON=1"},
            dir.path() / log);
        ASSERT_TRUE(daemon->wait_ready()) << daemon->stderr_text();
        client = std::make_unique<LineClient>(data / "runtime.sock");
        const auto [method, params] = client_hello();
        auto reply = client->call(method, params);
        ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
        client_id = (*reply)["result"]["client_id"];
    }

    /// One request with a fresh id; its whole reply (null when none came).
    nlohmann::json call(const std::string& method, const nlohmann::json& params) {
        auto reply = client->call(method, params, ++next_id);
        EXPECT_TRUE(reply.has_value()) << method;
        return reply ? *reply : nlohmann::json();
    }

    ScratchDir dir;
    std::filesystem::path data;
    std::filesystem::path workspace;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<LineClient> client;
    std::string client_id;
    int next_id = 0;
};

/// A daemon whose session workers may outlive it: they come to this process, which reaps them,
/// and every worker an identity file names is killed at the end.
class WorkerDaemonFixture : public DaemonFixture {
protected:
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        DaemonFixture::SetUp();
    }

    void TearDown() override {
        if (std::filesystem::exists(data / "workers")) {
            for (const auto& entry : std::filesystem::directory_iterator(data / "workers")) {
                if (!entry.path().string().ends_with(".identity.json")) continue;
                // A worker that is ending removes its file meanwhile: one gone or not yet whole is
                // a worker that needs nothing from here.
                const auto identity = nlohmann::json::parse(slurp(entry.path()), nullptr, false);
                if (!identity.is_object() || !identity.contains("worker_pid") ||
                    !identity["worker_pid"].is_number_unsigned())
                    continue;
                const auto pid = identity["worker_pid"].get<std::uint32_t>();
                if (comm_of(pid) == "tavrin") ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        client.reset();
        daemon.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

}  // namespace tavrin::server::testing
