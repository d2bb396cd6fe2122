#include "worker/output_pump.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace tavrin::worker {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<PtyProcess> start(const std::string& script) {
    auto p = PtyProcess::spawn("/bin/sh", {"-c", script}, "/", {{"PATH", "/usr/bin:/bin"}}, 24, 80);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Nobody takes anything for a while: the pump stops at its capacity and the program waits.
// Then everything arrives once, in order, in chunks of at most 8 KiB, and the end after it.
TEST(OutputPump, HoldsTheProgramBackWhenFullAndLosesNothing) {
    auto p = start("stty -opost; head -c 300000 /dev/zero | tr '\\0' x; printf END");
    ASSERT_TRUE(p);
    OutputPump pump(*p->take_reader(), 2);
    std::this_thread::sleep_for(300ms);
    const auto first = pump.take(SIZE_MAX, false);
    EXPECT_LE(first.size(), 2u);

    std::string out;
    for (const auto& c : first) out += c;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pump.finished() && std::chrono::steady_clock::now() < until) {
        (void)readable(pump.ready_fd(), 100);
        for (const auto& c : pump.take(SIZE_MAX, true)) {
            EXPECT_LE(c.size(), OutputPump::kChunkBytes);
            EXPECT_FALSE(c.empty());
            out += c;
        }
    }
    EXPECT_TRUE(pump.finished());
    EXPECT_EQ(out, std::string(300000, 'x') + "END");
    ASSERT_TRUE(p->wait());
}

// A chunk still being filled wakes the reader only while partial chunks are wanted, and is
// taken only when asked for.
TEST(OutputPump, PartialChunksWakeAndGoOnlyWhenWanted) {
    auto p = start("stty -opost; printf one; read x; printf two; sleep 5");
    ASSERT_TRUE(p);
    OutputPump pump(*p->take_reader(), 64);
    pump.want_partial(false);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!pump.has_output(true) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pump.has_output(true));
    EXPECT_FALSE(pump.has_output(false));
    EXPECT_FALSE(readable(pump.ready_fd(), 100));
    EXPECT_TRUE(pump.take(SIZE_MAX, false).empty());
    const auto taken = pump.take(SIZE_MAX, true);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], "one");

    pump.want_partial(true);
    ASSERT_TRUE(p->write_all("\n"));
    // The terminal echoes the line end, then the program prints again.
    std::string rest;
    const auto later = std::chrono::steady_clock::now() + 5s;
    while (rest.find("two") == std::string::npos && std::chrono::steady_clock::now() < later) {
        if (!readable(pump.ready_fd(), 1000)) continue;
        for (const auto& c : pump.take(SIZE_MAX, true)) rest += c;
    }
    EXPECT_EQ(rest, "\ntwo");
    ASSERT_TRUE(p->kill());
    ASSERT_TRUE(p->wait());
}

}  // namespace
}  // namespace tavrin::worker
