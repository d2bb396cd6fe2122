// The coordination records: their three forms and the strict reader.
#include "coordination/records.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "coordination/engine_state.hpp"

namespace tavrin::coordination {
namespace {

// Nanoseconds default to zero, so a whole second needs one argument; a fraction is given in full
// nanoseconds, as 120'000'000 for .120.
platform::Timestamp at(std::int64_t s, std::uint32_t ns = 0) { return {s, ns}; }

TEST(CoordinationRecords, KnownStateWithOnlyRequiredMembersWritesThoseThree) {
    AgentKnownState k;
    k.workspace_id = "ws_1";
    k.session_id = "s1";
    k.known_through_sequence = 7;
    // The type argument is spelled out because a braced list gives template deduction nothing to
    // work with; later calls that pass a vector leave it off.
    EXPECT_EQ(write_compact_list<AgentKnownState>({k}),
              R"([{"workspace_id":"ws_1","session_id":"s1","known_through_sequence":7}])");
    // An empty list stays on one line even in the indented form, with no break between the
    // brackets.
    EXPECT_EQ(write_pretty_list<AgentKnownState>({}), "[]");
    EXPECT_EQ(write_pretty_list<AgentKnownState>({k}),
              "[\n  {\n    \"workspace_id\": \"ws_1\",\n    \"session_id\": \"s1\",\n"
              "    \"known_through_sequence\": 7\n  }\n]");
}

// The list text put together from cached records is the text of the whole list formatted
// anew, whatever happened to the list since the last time.
TEST(CoordinationRecords, CachedListTextFollowsEveryChangeOfTheList) {
    // Drives both the session and the sequence of each record. The session uses the value before
    // the increment, so the first record is s0 with sequence 1 and the fourth is s0 again with
    // sequence 4: sessions repeat, sequences do not.
    int made = 0;
    const auto outcome = [&](const std::string& program) {
        CommandOutcome o;
        o.session_id = "s" + std::to_string(made % 3);
        o.program = program;
        // The line break and the quotes must be escaped in JSON, so the cached text is also
        // compared on strings whose written form differs from their content.
        o.args = {"-c", "line\nbreak \"quoted\""};
        o.cwd = "/w";
        o.fingerprint = "/w|" + program;
        o.started_sequence = static_cast<std::uint64_t>(++made);
        o.kind = "command";
        return o;
    };
    std::deque<CommandOutcome> list;
    for (int i = 0; i < 8; ++i) list.push_back(outcome("p" + std::to_string(i)));
    // The steps build on each other, so their order matters. The list starts with 8 records, has 9
    // after the first addition, stays at 9 through the drop-and-add and the two edits, reaches 10
    // with the insertion and falls to 5 before all are changed. Moving the clearing step forward
    // would make list[3] and the erase of five run past the end.
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"unchanged", [] {}},
        {"one added at the end", [&] { list.push_back(outcome("new")); }},
        {"one dropped at the front, one added",
         [&] {
             // One out and one in leaves the size at 9 while every remaining record moves down one
             // place, so neither the size nor the position shows which text can be used again.
             list.pop_front();
             list.push_back(outcome("newer"));
         }},
        {"the last one ended",
         [&] {
             list.back().exit_code = 0;
             list.back().exited_sequence = 99;
         }},
        {"one in the middle changed", [&] { list[3].exit_code = 2; }},
        {"one inserted in the middle", [&] { list.insert(list.begin() + 4, outcome("inserted")); }},
        {"five dropped at the front", [&] { list.erase(list.begin(), list.begin() + 5); }},
        {"all changed",
         [&] {
             // No record had a pid before this step, so the text of each one differs from what the
             // cache saw last.
             for (auto& o : list) o.pid = 7;
         }},
        {"emptied", [&] { list.clear(); }},
        {"filled again", [&] { list.push_back(outcome("again")); }},
    };
    // One cache serves all the steps. A new one for each step would format everything anew and
    // could not show text left over from an earlier state.
    PrettyListCache<CommandOutcome> cache;
    for (const Step& step : steps) {
        step.change();
        // The expected text comes from a plain vector copy written without a cache, so the two
        // sides share only the records. The step's name in the message tells which change broke
        // the match.
        EXPECT_EQ(write_pretty_list_cached(list, cache),
                  write_pretty_list(std::vector<CommandOutcome>(list.begin(), list.end())))
            << step.what;
    }

    // The values of a map, in key order: one added between two others.
    std::map<std::string, AgentKnownState> known;
    const auto state = [](const std::string& session, std::uint64_t through) {
        AgentKnownState k;
        k.workspace_id = "ws_1";
        k.session_id = session;
        k.known_through_sequence = through;
        return k;
    };
    // The keys leave a gap, so that "b" later lands between two records already written instead of
    // at the end.
    for (const char* id : {"a", "c"}) known[id] = state(id, 3);
    PrettyListCache<AgentKnownState> known_cache;
    // Reads the map by reference at each call, so the second comparison includes "b" without
    // building the lambda again.
    const auto values = [&] {
        std::vector<AgentKnownState> out;
        for (const auto& [id, k] : known) out.push_back(k);
        return out;
    };
    // This first call fills the cache; the comparison after adding "b" is the one that depends on
    // what was kept.
    EXPECT_EQ(write_pretty_list_cached(known, known_cache), write_pretty_list(values()));
    known["b"] = state("b", 4);
    EXPECT_EQ(write_pretty_list_cached(known, known_cache), write_pretty_list(values()));
}

// The outcome log puts its text together trusting what it knows changed; the text must still be
// the whole list formatted anew after every kind of change.
TEST(CoordinationRecords, OutcomeLogTextFollowsEveryChange) {
    int made = 0;
    const auto outcome = [&] {
        CommandOutcome o;
        o.session_id = "s1";
        o.program = "/bin/true";
        o.cwd = "/w";
        o.fingerprint = "/w|true";
        // Read before the increment on the next line: the first record gets pid 100 and sequence
        // 1. These two numbers are all that sets the records apart, so text reused for the wrong
        // record shows up in the comparison.
        o.pid = static_cast<std::uint32_t>(100 + made);
        o.started_sequence = static_cast<std::uint64_t>(++made);
        o.kind = "command";
        return o;
    };
    OutcomeLog log;
    // Edits go through change(i) rather than through a reference kept from earlier, and it is
    // called twice for one record, so repeated calls for the same index must be harmless. The
    // values follow from the index: end(3) gives exited_sequence 1003 and exit_code 3.
    const auto end = [&](std::size_t i) {
        log.change(i).exited_sequence = 1000 + i;
        log.change(i).exit_code = static_cast<std::int32_t>(i);
    };
    // Each step starts from the log the previous one left. The sizes run 8, 8, 9, 9, 9, 9, 6, 5,
    // 5, 11, 1, 0, 1. Index 0 is the oldest record, the one pop_front removes, so indexes shift
    // after each drop.
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"filled",
         [&] {
             for (int i = 0; i < 8; ++i) log.push_back(outcome());
         }},
        {"unchanged", [] {}},
        {"one started", [&] { log.push_back(outcome()); }},
        {"the oldest dropped and one started",
         [&] {
             log.pop_front();
             log.push_back(outcome());
         }},
        {"the newest ended", [&] { end(log.size() - 1); }},
        {"one in the middle ended", [&] { end(3); }},
        {"three dropped",
         [&] {
             for (int i = 0; i < 3; ++i) log.pop_front();
         }},
        {"the oldest ended, then dropped",
         [&] {
             // The changed record is gone before the text is asked for again. What the log noted
             // about index 0 must not end up hiding or misplacing the record that takes its place.
             end(0);
             log.pop_front();
         }},
        {"the oldest ended and kept", [&] { end(0); }},
        {"six started, the first and the last ended",
         [&] {
             // Six more on top of five gives 11. The last of them is ended before its text was
             // ever written, so a new record and a changed one coincide.
             for (int i = 0; i < 6; ++i) log.push_back(outcome());
             end(0);
             end(log.size() - 1);
         }},
        {"started and dropped past the old ones",
         [&] {
             // The added record is the twelfth, and dropping down to one leaves only that record.
             // Nothing from the previously written text survives, and the next step can empty the
             // log with a single pop_front.
             log.push_back(outcome());
             while (log.size() > 1) log.pop_front();
         }},
        {"emptied", [&] { log.pop_front(); }},
        {"filled again", [&] { log.push_back(outcome()); }},
    };
    // Kept across all steps, so each text is put together from what the step before left behind.
    PrettyListCache<CommandOutcome> cache;
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(log.text(cache), write_pretty_list(std::vector<CommandOutcome>(log.begin(), log.end()))) << step.what;
    }
}

// Covers which empty members are written, the order of members in the value form, and a full round
// trip through the reader.
TEST(CoordinationRecords, WarningFormsAndOmissions) {
    CoordinationWarning w;
    w.warning_id = "cw_1";
    w.workspace_id = "ws_1";
    w.type = WarningType::StaleFileState;
    w.severity = WarningSeverity::Medium;
    w.created_at = at(1772352000, 120'000'000);  // 2026-03-01T08:00:00.120Z
    w.acting_sequence = 15;
    // Empty sessions, harnesses and evidence are written; empty paths and pids are not.
    EXPECT_EQ(write_compact_list<CoordinationWarning>({w}),
              R"([{"warning_id":"cw_1","workspace_id":"ws_1","type":"stale_file_state","severity":"medium",)"
              R"("sessions":[],"harnesses":[],"evidence_sequences":[],"created_at":"2026-03-01T08:00:00.120Z",)"
              R"("status":"active","acting_sequence":15}])");
    // The value form is key-sorted and starts with acting_sequence.
    const std::string value = to_value(w).dump();
    // A reverse search that starts at position 0 can only match there, so this checks how the text
    // begins.
    EXPECT_EQ(value.rfind(R"({"acting_sequence":15,"created_at")", 0), 0u) << value;
    auto back = read_list<CoordinationWarning>(write_pretty_list<CoordinationWarning>({w}));
    // Stops the test here on a failed read, since the next line uses the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at(0), w);
}

TEST(CoordinationRecords, TimestampsAreWrittenInUtcWithTheShortestFraction) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The rows show that the fraction grows in groups of three digits: none for a whole second,
    // then three, six or nine. Thus .120 keeps its final zero. The first row moves 10:00 at +02:00
    // to 08:00 UTC.
    const Case cases[] = {
        {"2026-03-01T10:00:00+02:00", "2026-03-01T08:00:00Z"},
        {"2026-03-01T08:00:00.120Z", "2026-03-01T08:00:00.120Z"},
        {"2026-03-01T08:00:00.000001Z", "2026-03-01T08:00:00.000001Z"},
        {"2026-03-01T08:00:00.000000001Z", "2026-03-01T08:00:00.000000001Z"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"([{"workspace_id":"w","session_id":"s","known_through_sequence":1,)") +
                                 R"("last_sync_at":")" + c.in + R"("}])";
        auto read = read_list<AgentKnownState>(text);
        ASSERT_TRUE(read) << read.error();
        // Each expected text ends in Z, so a fraction with surplus digits would not match even
        // though this is only a substring search.
        EXPECT_NE(write_compact_list<AgentKnownState>(*read).find(c.out), std::string::npos) << c.in;
    }
}

// One row per reading rule: the text of a one-element list and the failure it must give
// (empty: it reads, and `check` describes what must hold).
TEST(CoordinationRecords, ReaderTable) {
    // These fragments hold the required members without the braces, so a row can append a further
    // member, or repeat one, before closing the object.
    const std::string known = R"("workspace_id":"w","session_id":"s","known_through_sequence":1)";
    const std::string outcome = R"("session_id":"s","program":"p","args":[],"cwd":"/","fingerprint":"f",)"
                                R"("started_sequence":1,"kind":"command")";
    const std::string warning = R"("warning_id":"cw","workspace_id":"w","type":"duplicate_process",)"
                                R"("severity":"high","sessions":[],"harnesses":[],"evidence_sequences":[],)"
                                R"("created_at":"2026-03-01T08:00:00Z","status":"active")";
    struct Case {
        std::string kind;  // "known", "outcome" or "warning"
        std::string text;
        std::string failure;  // a part of the message, or empty when the read succeeds
    };
    // The number rows sit just past the limits: 2147483648 is one above the largest signed 32-bit
    // value, 4294967296 one above the largest unsigned one. A negative sequence is a bad value,
    // but 3.0 is a bad type, as a fraction is not taken for an integer. Null is accepted for the
    // optional harness and refused for the list affected_paths. A repeated member fails even when
    // both values agree, variants are case-sensitive, and one bad element fails the whole list.
    const std::vector<Case> cases = {
        {"known", "[{" + known + R"(,"harness":null}])", ""},
        {"known", "[{" + known + R"(,"extra":{"a":[1,2]}}])", ""},
        {"known", R"([{"workspace_id":"w","known_through_sequence":1}])", "missing field `session_id`"},
        {"known", "[{" + known + R"(,"session_id":"s"}])", "duplicate field `session_id`"},
        {"known", "[{" + known + R"(,"harness":"a","harness":"a"}])", "duplicate field `harness`"},
        {"outcome", "[{" + outcome + R"(,"exit_code":-1}])", ""},
        {"outcome", "[{" + outcome + R"(,"exit_code":2147483648}])", "invalid value"},
        {"outcome", "[{" + outcome + R"(,"pid":4294967296}])", "invalid value"},
        {"outcome",
         R"([{"session_id":"s","program":"p","args":[],"cwd":"/","fingerprint":"f",)"
         R"("started_sequence":-1,"kind":"command"}])",
         "invalid value"},
        {"outcome",
         R"([{"session_id":"s","program":"p","args":[],"cwd":"/","fingerprint":"f",)"
         R"("started_sequence":3.0,"kind":"command"}])",
         "invalid type"},
        {"warning", "[{" + warning + "}]", ""},
        {"warning", "[{" + warning + R"(,"affected_paths":null}])", "invalid type"},
        {"warning",
         R"([{"workspace_id":"w","type":"duplicate_process","severity":"high","sessions":[],)"
         R"("harnesses":[],"evidence_sequences":[],"created_at":"2026-03-01T08:00:00Z"}])",
         "missing field `warning_id`"},
        {"warning",
         R"([{"warning_id":"cw","workspace_id":"w","type":"duplicate_process","severity":"high",)"
         R"("sessions":[],"harnesses":[],"evidence_sequences":[],"created_at":"2026-03-01T08:00:00Z",)"
         R"("status":"Active"}])",
         "unknown variant `Active`, expected one of `active`, `acknowledged`, `resolved`, `expired`"},
        {"warning",
         R"([{"warning_id":"cw","workspace_id":"w","type":"duplicate_process","severity":"urgent",)"
         R"("sessions":[],"harnesses":[],"evidence_sequences":[],"created_at":"2026-03-01T08:00:00Z",)"
         R"("status":"active"}])",
         "unknown variant `urgent`, expected one of `high`, `medium`, `low`"},
        {"warning", "[{" + warning + "}, 5]", "invalid type"},
        {"warning", "{}", "invalid type"},
        {"warning", "[{" + warning + "}] x", "trailing"},
    };
    for (const Case& c : cases) {
        // Stays empty when the read succeeds, which keeps success apart from a failure with an
        // empty message.
        std::optional<std::string> failure;
        std::string rewritten;
        // The record type is a template argument, so the row's kind must be turned into a branch.
        // Any kind other than "known" and "outcome" is read as a warning, a misspelt one included.
        if (c.kind == "known") {
            auto r = read_list<AgentKnownState>(c.text);
            if (!r)
                failure = r.error();
            else
                rewritten = write_compact_list<AgentKnownState>(*r);
        } else if (c.kind == "outcome") {
            auto r = read_list<CommandOutcome>(c.text);
            if (!r)
                failure = r.error();
            else
                rewritten = write_compact_list<CommandOutcome>(*r);
        } else {
            auto r = read_list<CoordinationWarning>(c.text);
            if (!r)
                failure = r.error();
            else
                rewritten = write_compact_list<CoordinationWarning>(*r);
        }
        if (c.failure.empty()) {
            EXPECT_FALSE(failure) << c.text << " -> " << failure.value_or("");
            // Unknown members and null optionals are gone when written again.
            EXPECT_EQ(rewritten.find("extra"), std::string::npos);
            // A plain text search is enough because no fixture has this word inside a string
            // value; a new row must keep it that way.
            EXPECT_EQ(rewritten.find("null"), std::string::npos);
        } else {
            // Asserted because the next lines dereference the message; a row that reads by mistake
            // ends the test, and the rows after it are not run.
            ASSERT_TRUE(failure) << c.text;
            EXPECT_NE(failure->find(c.failure), std::string::npos) << c.text << " -> " << *failure;
            // Every failure must also give its position, whether the JSON itself is broken or a
            // member does not fit the record.
            EXPECT_NE(failure->find(" at line "), std::string::npos) << *failure;
        }
    }
}

TEST(CoordinationRecords, HandoffAndCapsuleOmissionsAndRoundTrip) {
    HandoffPacket h;
    h.handoff_id = "ho_1";
    h.workspace_id = "ws_1";
    h.created_at = at(1772352000);
    const std::string text = write_compact_list<HandoffPacket>({h});
    EXPECT_EQ(text.find("source_session_id"), std::string::npos);
    EXPECT_EQ(text.find("command_outcomes"), std::string::npos);
    // Empty lists and the nested git state are written even when nothing was set, unlike the
    // optional source session and the command outcomes checked above.
    EXPECT_NE(text.find(R"("changed_files":[],"git_state":{"dirty":false,"changed_paths":[],"last_sequence":0},)"
                        R"("sessions_changed":[],"active_sessions":[],"active_processes":[])"),
              std::string::npos)
        << text;
    auto back = read_list<HandoffPacket>(write_pretty_list<HandoffPacket>({h}));
    ASSERT_TRUE(back) << back.error();
    // Compares the written texts rather than the records, so it shows that nothing that gets
    // written is lost or altered in reading.
    EXPECT_EQ(write_pretty_list(*back), write_pretty_list<HandoffPacket>({h}));
    // Other members are absent here too, such as source_session_id, but git_state is the one the
    // reader must name: it has no default to fall back on.
    auto no_git = read_list<HandoffPacket>(
        R"([{"handoff_id":"ho","workspace_id":"w","from_sequence":0,"through_sequence":0,"changed_files":[],)"
        R"("sessions_changed":[],"active_sessions":[],"active_processes":[],"created_at":"2026-03-01T08:00:00Z"}])");
    ASSERT_FALSE(no_git);
    EXPECT_NE(no_git.error().find("missing field `git_state`"), std::string::npos);

    // A stored capsule without its budget and counters reads with their defaults.
    auto capsule = read_list<ContextCapsule>(
        R"([{"capsule_id":"cc","workspace_id":"w","target_session_id":"s","target_harness":null,"from_sequence":0,)"
        R"("through_sequence":1,"relevant_git_state":{"dirty":false,"last_sequence":0},"omitted":{},"byte_size":9,)"
        R"("created_at":"2026-03-01T08:00:00Z"}])");
    ASSERT_TRUE(capsule) << capsule.error();
    EXPECT_EQ(capsule->at(0).budget, CapsuleBudget{});
    // An explicit null reads the same as an absent member, and so the rewritten text below leaves
    // it out.
    EXPECT_FALSE(capsule->at(0).target_harness);
    const std::string written = write_compact_list(*capsule);
    EXPECT_EQ(written.find("relevant_files"), std::string::npos);
    // Defaults filled in while reading must not turn into stored text when the capsule is written
    // again.
    EXPECT_EQ(written.find("max_bytes"), std::string::npos);
    EXPECT_EQ(written.find("target_harness"), std::string::npos);
    // The element is an array instead of an object. It is refused for its length, 3 values against
    // 25, and not for its type. The expected message fixes that count, so a change in the number
    // of members of ContextCapsule shows up here.
    auto short_array = read_list<ContextCapsule>(R"([["cc","w",null]])");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("invalid length 3, expected struct ContextCapsule with 25 elements"),
              std::string::npos)
        << short_array.error();
}

}  // namespace
}  // namespace tavrin::coordination
