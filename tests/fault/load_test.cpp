// Load: 64 clients at once, each registering, creating a session and running 20 executions.
// Everything completes; a second identical round grows the daemon by no more than what it
// keeps, and no descriptor is left open behind the clients.
#include <atomic>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

struct Round {
    int completed = 0;
    std::vector<std::string> failures;
};

Round run_round(const Daemon& daemon, int clients, int executions) {
    std::mutex mu;
    Round round;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            auto fail = [&](const std::string& why) {
                std::lock_guard lock(mu);
                round.failures.push_back("client " + std::to_string(t) + ": " + why);
            };
            Client c(daemon.socket());
            if (c.register_client("load").empty()) return fail("register");
            const std::string session = c.create_session(daemon.root() / "ws");
            if (session.empty()) return fail("session/create");
            for (int i = 0; i < executions; ++i) {
                std::string why;
                auto handle = result_of(c.start(daemon.root() / "ws",
                                                {{"program", "/bin/sh"},
                                                 {"args", {"-c", "echo load-" + std::to_string(i)}},
                                                 {"session_id", session}},
                                                120s),
                                        &why);
                if (!handle) return fail("execution " + std::to_string(i) + ": " + why);
                if ((*handle)["state"] != "completed") return fail("execution ended " + handle->dump());
                std::lock_guard lock(mu);
                ++round.completed;
            }
        });
    }
    for (auto& th : threads) th.join();
    return round;
}

TEST(SlowLoad, ParallelClientsCompleteWithoutGrowthOrDescriptorLeaks) {
    constexpr int kClients = 64;
    constexpr int kExecutions = 20;
    Scratch scratch;
    Daemon daemon(scratch.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    {
        Client probe(daemon.socket());
        ASSERT_FALSE(probe.register_client().empty());
        auto reply = probe.start(scratch.path() / "ws", {{"program", "/bin/true"}});
        ASSERT_TRUE(result_of(reply)) << (reply ? reply->dump() : "no answer");
    }
    std::this_thread::sleep_for(500ms);
    const int fds_before = daemon.fd_count();
    const long rss_start = daemon.rss_kib();

    const Round first = run_round(daemon, kClients, kExecutions);
    ASSERT_TRUE(first.failures.empty()) << first.failures.size() << " failures, first: " << first.failures.front();
    EXPECT_EQ(first.completed, kClients * kExecutions);
    std::this_thread::sleep_for(1s);
    const long rss_first = daemon.rss_kib();

    const Round second = run_round(daemon, kClients, kExecutions);
    ASSERT_TRUE(second.failures.empty()) << second.failures.size() << " failures, first: " << second.failures.front();
    EXPECT_EQ(second.completed, kClients * kExecutions);
    std::this_thread::sleep_for(1s);
    const long rss_second = daemon.rss_kib();
    const int fds_after = daemon.fd_count();

    std::cout << "daemon RSS before: " << rss_start << " KiB, after round 1: " << rss_first
              << " KiB, after round 2: " << rss_second << " KiB; descriptors " << fds_before << " -> " << fds_after
              << "\n";
    // Every round's sessions, executions and events stay in memory by design, so each round
    // adds what it keeps; a leak shows as a second round that costs clearly more than the
    // first (which also paid for warming up), or as an execution costing more than its records.
    const long first_growth = rss_first - rss_start;
    const long second_growth = rss_second - rss_first;
    EXPECT_LE(second_growth, first_growth + rss_first / 20)
        << "RSS " << rss_start << " -> " << rss_first << " -> " << rss_second;
    EXPECT_LE(second_growth, 32L * kClients * kExecutions)
        << "KiB kept per execution: " << second_growth / (kClients * kExecutions);
    EXPECT_LE(fds_after, fds_before + 2) << "descriptors " << fds_before << " -> " << fds_after;
    EXPECT_TRUE(daemon.alive());
}

}  // namespace
}  // namespace tavrin::fault
