#include "runtime/denial_audits.hpp"

#include <gtest/gtest.h>

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many of `calls` refusals of one actor and action are journaled.
int admitted(DenialAudits& audits, const std::string& actor, const std::string& action, int calls,
             Clock::time_point at) {
    int n = 0;
    for (int i = 0; i < calls; ++i) n += audits.admit(actor, action, at) ? 1 : 0;
    return n;
}

TEST(DenialAudits, BoundPerActorAndActionAndPerSessionUntilTheWindowEnds) {
    DenialAudits audits;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(admitted(audits, "cli_a", "readevents", 50, t0), 10);
    // Another action, or another actor, has an allowance of its own.
    EXPECT_EQ(admitted(audits, "cli_a", "writeinput", 50, t0 + 1s), 10);
    EXPECT_EQ(admitted(audits, "cli_b", "readevents", 50, t0 + 2s), 10);
    // All callers together stop at the session's bound.
    int total = 30;
    for (int i = 0; i < 20; ++i) total += admitted(audits, "cli_" + std::to_string(i + 10), "attach", 20, t0 + 4s);
    EXPECT_EQ(total, 100);
    EXPECT_FALSE(audits.admit("cli_new", "close", t0 + 59s));
    // A new window: allowances again.
    EXPECT_EQ(admitted(audits, "cli_a", "readevents", 50, t0 + 60s), 10);
    EXPECT_TRUE(audits.admit("cli_new", "close", t0 + 60s));
}

}  // namespace
}  // namespace tavrin::runtime
