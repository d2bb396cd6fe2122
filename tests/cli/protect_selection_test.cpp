/*
 * Exercises the rules that choose which session rows get protected, using hand-written JSON rows.
 * The two stepping functions take the rows and a position owned by the caller, and each call
 * returns the next accepted row or an empty optional at the end. One drops rows by their state,
 * the other keeps rows that look like a terminal or an agent. `protect_candidates` is checked as
 * the two rules combined over a whole listing.
 */
#include "cli/protect_selection.hpp"

namespace tavrin::cli {
namespace {

using nlohmann::json;

std::vector<json> live(const std::vector<json>& rows) {
    std::vector<json> out;
    std::size_t position = 0;
    while (auto row = protect_cloned_sessions_next(rows, position)) out.push_back(*row);
    return out;
}

// Asks the agent rule about one row by making it the whole list, so a value means accepted and an
// empty optional means rejected.
bool selected(const json& row) {
    const std::vector<json> rows = {row};
    std::size_t position = 0;
    return protect_pty_sessions_next(rows, position).has_value();
}

TEST(ProtectSelection, LiveRuleDropsOnlyClosedAndTerminatedObjects) {
    const std::vector<json> rows = {
        {{"id", "A"}, {"state", "running"}},
        {{"id", "B"}, {"state", "closed"}},
        {{"id", "C"}, {"state", "Closed"}},
        {{"id", "D"}, {"state", "TERMINATED"}},
        {{"id", "E"}, {"state", "closing"}},
        {{"id", "F"}, {"state", "terminated "}},
        {{"id", "G"}, {"state", 3}},
        {{"id", "H"}},
        "closed",
        42,
    };
    // Only rows 1 to 3 go: letter case is ignored, but "terminated " with its trailing blank is
    // another word. A missing or non-string state, and rows that are not objects, count as live.
    const std::vector<json> expected = {rows[0], rows[4], rows[5], rows[6], rows[7], rows[8], rows[9]};
    EXPECT_EQ(live(rows), expected);
    EXPECT_TRUE(live({}).empty());
}

TEST(ProtectSelection, AgentRule) {
    struct Case {
        json row;
        bool expected;
    };
    // Only a boolean true in `has_pty` counts. The string "true" neither selects a row nor stops
    // its client name from doing so.
    const std::vector<Case> cases = {
        {{{"has_pty", true}, {"client_name", "vscode"}}, true},
        {{{"has_pty", "true"}, {"client_name", "vscode"}}, false},
        {{{"has_pty", "true"}, {"client_name", "codex-cli"}}, true},
        {{{"client_name", "Claude Code"}}, true},
        {{{"metadata", {{"client_name", "my-agent"}}}}, true},
        {{{"client_name", "quorlen-worker"}}, true},
        {{{"mode", "PTY"}}, true},
        {{{"terminal_mode", "PTY"}}, true},
        {{{"terminal", {{"mode", "Pty"}}}}, true},
        {{{"terminal", {{"mode", "pty "}}}}, false},
        {{{"client_name", "vscode"}}, false},
        {{{"client_name", "terminal"}}, false},
        {{{"client_name", "\xEF\xBC\xA3\xEF\xBC\xAC\xEF\xBC\xA1\xEF\xBC\xB5\xEF\xBC\xA4\xEF\xBC\xA5"}}, false},
        {{{"client_name", 7}, {"mode", nullptr}}, false},
        {"claude", false},
        {json::array({"pty"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.dump());
        EXPECT_EQ(selected(c.row), c.expected);
    }
}

TEST(ProtectSelection, CandidatesComeFromTheListingAfterTheLiveRule) {
    const json terminated_pty = {{"id", "T"}, {"state", "terminated"}, {"has_pty", true}};
    const json agent = {{"id", "A"}, {"client_name", "aider"}};
    const json plain = {{"id", "P"}, {"client_name", "vscode"}};
    EXPECT_EQ(protect_candidates(json::array({terminated_pty, agent, plain})), std::vector<json>{agent});
    EXPECT_EQ(protect_candidates(json{{"sessions", json::array({plain, agent})}}), std::vector<json>{agent});
    // Rows are found in a bare array or in an array under "sessions"; other shapes give no
    // candidates instead of an error.
    EXPECT_TRUE(protect_candidates(json{{"rows", json::array({agent})}}).empty());
    EXPECT_TRUE(protect_candidates(json{{"sessions", agent}}).empty());
    EXPECT_TRUE(protect_candidates(json("sessions")).empty());
}

TEST(ProtectSelection, StepsResumeAfterTheReturnedRowAndStayDoneAtTheEnd) {
    const std::vector<json> rows = {{{"has_pty", true}, {"n", 1}}, {{"n", 2}}, {{"mode", "pty"}, {"n", 3}}};
    std::size_t position = 0;
    EXPECT_EQ(protect_pty_sessions_next(rows, position).value()["n"], 1);
    // The position is one past the returned row 0, so the next call skips the plain row 1 and
    // returns row 2.
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(protect_pty_sessions_next(rows, position).value()["n"], 3);
    EXPECT_FALSE(protect_pty_sessions_next(rows, position).has_value());
    EXPECT_FALSE(protect_pty_sessions_next(rows, position).has_value());
}

}  // namespace
}  // namespace tavrin::cli
