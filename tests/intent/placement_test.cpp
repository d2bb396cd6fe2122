// Session placement: candidate selection and the context decision as tables, then expiry and the
// memory bounds under a clock the test moves.
#include "intent/placement.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::intent {
namespace {

using nlohmann::json;

// Starts at 2027-01-15T08:00:00Z, so a decision that lives for 1800 s expires at 08:30:00. Tests
// move `now` by hand.
struct TestClock {
    platform::Timestamp now{1'800'000'000, 0};
};

// The core holds a reference to the clock, so the clock must be declared first and outlive it. A
// change to `now` takes effect at the core's next reading.
PlacementCore core_on(TestClock& clock, PlacementLimits limits = {}) {
    return PlacementCore([&clock] { return clock.now; }, limits);
}

// The JSON library keeps object keys sorted, so the result is in alphabetical order and can be
// compared with a fixed list.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(Placement, NoParams) {
    TestClock clock;
    PlacementCore core = core_on(clock);
    // Null params and an empty object must give the same decision, made of defaults alone.
    for (const json& params : {json(nullptr), json::object()}) {
        const json d = core.place(params);
        // The key set is exact: a value that is not known appears as null and its key is not left
        // out.
        EXPECT_EQ(keys_of(d), (std::vector<std::string>{"context_affinity",
                                                        "context_mode",
                                                        "correlation_id",
                                                        "executable",
                                                        "expires_at",
                                                        "extras",
                                                        "fallback_chain",
                                                        "mission_id",
                                                        "model",
                                                        "objective_id",
                                                        "organisation_id",
                                                        "placement_id",
                                                        "provider",
                                                        "requirements_id",
                                                        "resume_used",
                                                        "runtime_snapshot_revision",
                                                        "schema",
                                                        "schema_version",
                                                        "selected_agent",
                                                        "selected_checkpoint",
                                                        "selected_harness",
                                                        "selected_runtime",
                                                        "selected_session",
                                                        "selected_worker_class",
                                                        "selected_worker_id",
                                                        "selection_reason_codes",
                                                        "warm_context_used"}));
        // Works on a copy, from which the id and the revision are removed once their shape is
        // checked. What is left is the same in each run under the fixed clock and can be compared
        // as one string.
        json rest = d;
        const std::string id = rest["placement_id"];
        const std::string revision = rest["runtime_snapshot_revision"];
        EXPECT_TRUE(id.starts_with("place_"));
        // "place_" has 6 characters and is followed by 32 lower-case hex digits; the search starts
        // at position 6 to skip the prefix. "rsnap_" is just as long, with 12 digits after it.
        EXPECT_EQ(id.size(), 6u + 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
        EXPECT_TRUE(revision.starts_with("rsnap_"));
        EXPECT_EQ(revision.size(), 6u + 12u);
        EXPECT_EQ(revision.find_first_not_of("0123456789abcdef", 6), std::string::npos);
        rest.erase("placement_id");
        rest.erase("runtime_snapshot_revision");
        EXPECT_EQ(rest.dump(),
                  R"({"context_affinity":null,"context_mode":"fresh_session","correlation_id":"req_unknown",)"
                  R"("executable":false,"expires_at":"2027-01-15T08:30:00+00:00","extras":{"core":"tavrin_core"},)"
                  R"("fallback_chain":["low_cost_coding_agent"],"mission_id":"","model":null,"objective_id":"",)"
                  R"("organisation_id":"vorpin","provider":null,"requirements_id":"req_unknown","resume_used":false,)"
                  R"("schema":"qel.context_placement_decision/v1","schema_version":1,"selected_agent":null,)"
                  R"("selected_checkpoint":null,"selected_harness":null,"selected_runtime":null,)"
                  R"("selected_session":null,"selected_worker_class":"deterministic_local_executor",)"
                  R"("selected_worker_id":null,"selection_reason_codes":["tavrin_core_placement","local_only",)"
                  R"("no_required_capabilities"],"warm_context_used":false})");
    }
}

// The same requirements are sent once under "requirements" and once as the params themselves, and
// both must be read alike.
TEST(Placement, RequirementsAreReadNestedOrFlat) {
    TestClock clock;
    PlacementCore core = core_on(clock);
    // Turning local_only off removes that reason code, and a required capability without
    // candidates makes the decision validation only. The number 3 among the capabilities does not
    // make the call fail.
    const json requirements = {{"requirements_id", "r1"},
                               {"organisation_id", "o1"},
                               {"mission_id", "m1"},
                               {"local_only", false},
                               {"required_capabilities", {"shell", 3}}};
    for (const json& params : {json{{"requirements", requirements}}, requirements}) {
        const json d = core.place(params);
        EXPECT_EQ(d["requirements_id"], "r1");
        EXPECT_EQ(d["organisation_id"], "o1");
        // No objective was given, so the mission id takes its place, just as the requirements id
        // serves as correlation id.
        EXPECT_EQ(d["objective_id"], "m1");
        EXPECT_EQ(d["correlation_id"], "r1");
        EXPECT_EQ(d["selection_reason_codes"], json({"tavrin_core_placement", "no_candidates", "validation_only",
                                                     "not_executable_without_candidates"}));
    }
    // A revision supplied by the caller comes back unchanged, even as an object, in place of a
    // generated "rsnap_" string.
    const json d = core.place({{"runtime_facts", {{"runtime_snapshot_revision", {{"rev", 7}}}}}});
    EXPECT_EQ(d["runtime_snapshot_revision"], json({{"rev", 7}}));
}

// Each row gives requirements and candidates and says who is chosen. No session is registered, so
// the result depends on the candidates alone.
TEST(Placement, CandidateSelection) {
    struct Case {
        std::string name;
        json requirements;
        json candidates;
        json agent;                        // selected_agent; null when none
        std::vector<std::string> reasons;  // after the marker and "local_only"
        // The defaults let a row that expects no runtime or no harness leave these off.
        json runtime = nullptr;
        json harness = nullptr;
    };
    // Each of the three fails a different filter: the eligible flag, the health state and a
    // capacity of zero.
    const json offline = json::array({{{"agent_id", "a"}, {"eligible", false}},
                                      {{"agent_id", "b"}, {"health", "OFFLINE"}},
                                      {{"agent_id", "c"}, {"available_capacity", 0}}});
    // Filters come first, then the ranking: preference, larger capacity, smaller agent id, earlier
    // position. In the second row c and d offer 9 but are filtered out, so b with 5 beats a with
    // 2. A capacity of 0.5 passes the filter yet ranks below the integer 1; with equal rank a
    // would have won by its smaller id. Without a runtime_id, the runtime is the agent id.
    const std::vector<Case> cases = {
        {"nothing passes", json::object(), offline, nullptr, {"no_factual_candidate"}},
        {"larger capacity",
         json::object(),
         {{{"agent_id", "a"}, {"available_capacity", 2}},
          {{"agent_id", "b"}, {"available_capacity", 5}},
          {{"agent_id", "c"}, {"eligible", false}, {"available_capacity", 9}},
          {{"agent_id", "d"}, {"health", "Draining"}, {"available_capacity", 9}}},
         "b",
         {"candidate_selected"},
         "b"},
        {"equal capacity: smaller agent id",
         json::object(),
         {{{"agent_id", "z"}, {"available_capacity", 2}}, {{"agent_id", "m"}, {"available_capacity", 2}}},
         "m",
         {"candidate_selected"},
         "m"},
        {"all equal: earlier in the list",
         json::object(),
         {{{"agent_id", "a"}, {"runtime_id", "first"}}, {{"agent_id", "a"}, {"runtime_id", "second"}}},
         "a",
         {"candidate_selected"},
         "first"},
        {"preferred agent beats capacity",
         {{"historical_preferences", {{"preferred_agent_id", "low"}}}},
         {{{"agent_id", "high"}, {"available_capacity", 9}}, {{"agent_id", "low"}, {"available_capacity", 1}}},
         "low",
         {"candidate_selected", "historical_affinity"},
         "low"},
        {"preferred harness, only as `harness`",
         {{"historical_preferences", {{"preferred_harness", "h2"}}}},
         {{{"agent_id", "a"}, {"harnesses", {"h2"}}, {"available_capacity", 3}},
          {{"agent_id", "b"}, {"harness", "h2"}, {"available_capacity", 1}}},
         "b",
         {"candidate_selected"},
         "b",
         "h2"},
        {"eligible harness ignores case",
         {{"eligible_harnesses", {"CODEX"}}},
         {{{"agent_id", "none"}, {"available_capacity", 9}}, {{"agent_id", "k"}, {"harnesses", {"codex", "x"}}}},
         "k",
         {"candidate_selected"},
         "k",
         "codex"},
        {"worker_id over agent_id",
         json::object(),
         {{{"worker_id", "w"}, {"agent_id", "ignored"}}},
         "w",
         {"candidate_selected"},
         "w"},
        {"worker_id of another type: no agent id",
         json::object(),
         {{{"worker_id", 3}, {"agent_id", "ignored"}}},
         nullptr,
         {"candidate_selected"}},
        {"capacities without an integer value pass as 1",
         json::object(),
         {{{"agent_id", "a"}, {"available_capacity", 0.5}}, {{"agent_id", "b"}, {"available_capacity", 1}}},
         "b",
         {"candidate_selected"},
         "b"},
        {"a candidate that is not an object", json::object(), {"x"}, nullptr, {"candidate_selected"}},
        {"... is dropped under a harness restriction",
         {{"eligible_harnesses", {"h"}}},
         {"x"},
         nullptr,
         {"no_factual_candidate"}},
        {"runtime id named",
         json::object(),
         {{{"agent_id", "a"}, {"runtime_id", "rt"}, {"harness", "h"}}},
         "a",
         {"candidate_selected"},
         "rt",
         "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        PlacementCore core = core_on(clock);
        const json d =
            core.place({{"requirements", c.requirements}, {"runtime_facts", {{"candidates", c.candidates}}}});
        // No row sets local_only, which counts as true when absent, so both codes open each list.
        std::vector<std::string> reasons = {"tavrin_core_placement", "local_only"};
        reasons.insert(reasons.end(), c.reasons.begin(), c.reasons.end());
        EXPECT_EQ(d["selection_reason_codes"], json(reasons));
        EXPECT_EQ(d["selected_agent"], c.agent);
        // Without a session to reuse, agent and worker are the same. The context test shows them
        // differ.
        EXPECT_EQ(d["selected_worker_id"], c.agent);
        EXPECT_EQ(d["selected_runtime"], c.runtime);
        EXPECT_EQ(d["selected_harness"], c.harness);
        // Having a candidate list is enough for this class, even if no candidate passes. With no
        // list at all the result is deterministic_local_executor, as in the first test.
        EXPECT_EQ(d["selected_worker_class"], "distributed_worker");
        // Whether the decision is executable follows from a candidate having been selected, not
        // from its having an id: the row with a numeric worker_id is executable with a null agent.
        const bool selected = std::find(c.reasons.begin(), c.reasons.end(), "candidate_selected") != c.reasons.end();
        EXPECT_EQ(d["executable"], selected);
        EXPECT_EQ(d["context_mode"], "fresh_session");
        EXPECT_TRUE(d["context_affinity"].is_null());
    }
}

// Shows when a registered session is reused and how. The organisation is left to its default,
// "vorpin", which the reusable sessions carry.
TEST(Placement, ContextDecision) {
    // The only session with a checkpoint, which is what separates checkpoint_resume from
    // warm_same_session.
    const json session_a = {{"session_id", "s-a"},    {"organisation_id", "vorpin"}, {"warm", true},
                            {"agent_id", "agent-a"},  {"runtime_id", "rt-a"},        {"harness", "h-a"},
                            {"checkpoint_id", "cp-a"}};
    const json session_b = {
        {"session_id", "s-b"}, {"organisation_id", "vorpin"}, {"warm", true}, {"agent_id", "agent-b"}};
    // This one and the next each miss a single condition for reuse: the organisation here, warmth
    // there.
    const json other_org = {{"session_id", "s-o"}, {"organisation_id", "acme"}, {"warm", true}};
    const json cold = {{"session_id", "s-c"}, {"organisation_id", "vorpin"}, {"warm", false}};
    struct Case {
        std::string name;
        std::vector<json> sessions;
        json requirements;
        std::string mode;
        json affinity;
        json session;
        json checkpoint;
        json agent;
        std::vector<std::string> reasons;  // after "candidate_selected"
    };
    // Sessions are listed in the order they are registered, and the earliest usable one wins
    // unless a preferred agent has one. Affinity tells two fresh starts apart: null when no
    // session was usable, 0.0 when the requirements ruled out reuse although session_a was there.
    const std::vector<Case> cases = {
        {"checkpoint resume",
         {session_a},
         json::object(),
         "checkpoint_resume",
         0.85,
         "s-a",
         "cp-a",
         "agent-a",
         {"warm_context_reuse", "checkpoint_resume"}},
        {"warm session without a checkpoint",
         {session_b},
         json::object(),
         "warm_same_session",
         0.7,
         "s-b",
         nullptr,
         "agent-b",
         {"warm_context_reuse"}},
        {"the earliest registered",
         {session_b, session_a},
         json::object(),
         "warm_same_session",
         0.7,
         "s-b",
         nullptr,
         "agent-b",
         {"warm_context_reuse"}},
        {"the preferred agent's session first",
         {session_b, session_a},
         {{"historical_preferences", {{"preferred_agent_id", "agent-a"}}}},
         "checkpoint_resume",
         0.85,
         "s-a",
         "cp-a",
         "agent-a",
         {"warm_context_reuse", "checkpoint_resume"}},
        {"another agent's session when the preferred has none",
         {session_b},
         {{"historical_preferences", {{"preferred_agent_id", "agent-x"}}}},
         "warm_same_session",
         0.7,
         "s-b",
         nullptr,
         "agent-b",
         {"warm_context_reuse"}},
        {"other organisation or cold",
         {other_org, cold},
         json::object(),
         "fresh_session",
         nullptr,
         nullptr,
         nullptr,
         "cand",
         {}},
        {"fresh reasoning",
         {session_a},
         {{"fresh_reasoning_required", true}},
         "fresh_session",
         0.0,
         nullptr,
         nullptr,
         "cand",
         {"fresh_context_required"}},
        {"independent verifier",
         {session_a},
         {{"independent_verifier_required", true}},
         "independent_verifier",
         0.0,
         nullptr,
         nullptr,
         "cand",
         {"fresh_context_required"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        PlacementCore core = core_on(clock);
        for (const json& s : c.sessions) ASSERT_TRUE(core.register_session(s, "client-a"));
        // The single candidate passes in each row, because a session is considered only once a
        // candidate has been selected.
        const json d = core.place(
            {{"requirements", c.requirements}, {"runtime_facts", {{"candidates", {{{"agent_id", "cand"}}}}}}});
        EXPECT_EQ(d["context_mode"], c.mode);
        EXPECT_EQ(d["context_affinity"], c.affinity);
        EXPECT_EQ(d["selected_session"], c.session);
        EXPECT_EQ(d["selected_checkpoint"], c.checkpoint);
        // With a reused session the agent is taken from the session, while the worker below stays
        // the selected candidate. In the first row that is "agent-a" on worker "cand".
        EXPECT_EQ(d["selected_agent"], c.agent);
        EXPECT_EQ(d["selected_worker_id"], "cand");
        // Resuming means using a checkpoint; warm context covers any reused session. A warm
        // session without a checkpoint therefore sets only the second flag.
        EXPECT_EQ(d["resume_used"], c.mode == "checkpoint_resume");
        EXPECT_EQ(d["warm_context_used"], c.session != nullptr);
        std::vector<std::string> reasons = {"tavrin_core_placement", "local_only", "candidate_selected"};
        reasons.insert(reasons.end(), c.reasons.begin(), c.reasons.end());
        EXPECT_EQ(d["selection_reason_codes"], json(reasons));
    }
    // Without a selected candidate no session is reused.
    TestClock clock;
    PlacementCore core = core_on(clock);
    ASSERT_TRUE(core.register_session(session_a, "client-a"));
    EXPECT_EQ(core.place(json::object())["context_mode"], "fresh_session");
}

TEST(Placement, RegisterSessionAndHealth) {
    TestClock clock;
    // The limits are, in order, the lifetime in seconds, the number of decisions held, their total
    // size in bytes and the number of sessions per client, lowered here to 2.
    PlacementCore core = core_on(clock, PlacementLimits{1800, 4096, 64u << 20, 2});
    // Covers params that are not an object, an id that is not a string and an absent id, all with
    // the same error.
    for (const json& bad : {json(nullptr), json::array(), json{{"session_id", 5}}, json{{"other", "x"}}}) {
        auto r = core.register_session(bad, "c1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "missing session_id");
    }
    EXPECT_EQ(*core.register_session({{"session_id", "s1"}}, "c1"), json({{"ok", true}, {"session_id", "s1"}}));
    // The same id again replaces the session and takes no second place, so s2 below still fits
    // within the limit of 2.
    EXPECT_TRUE(core.register_session({{"session_id", "s1"}, {"warm", true}}, "c1"));
    EXPECT_TRUE(core.register_session({{"session_id", "s2"}}, "c1"));
    auto third = core.register_session({{"session_id", "s3"}}, "c1");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "placement session limit reached");
    EXPECT_TRUE(core.register_session({{"session_id", "s2"}, {"warm", false}}, "c1"));  // replacing always works
    // The id refused for c1 is accepted for c2, so the limit counts per client. That makes s1, s2
    // and s3 the three tracked sessions in the health report.
    EXPECT_TRUE(core.register_session({{"session_id", "s3"}}, "c2"));
    EXPECT_EQ(core.health().dump(),
              R"({"core":"tavrin_core","ok":true,"protocol":"tavrin.placement.v1","service":"tavrin.placement.v1",)"
              R"("tracked_sessions":3})");
}

// Checks the printed expiry, then the life of one decision second by second, and last the count
// and size bounds.
TEST(Placement, ExpiryAndBounds) {
    TestClock clock;
    PlacementCore core = core_on(clock);
    struct Stamp {
        std::uint32_t nanos;
        std::string text;
    };
    // The fraction takes 3, 6 or 9 digits, the shortest of these that holds the value exactly.
    // With no nanoseconds it is left out, as the first test shows.
    for (const Stamp& s : std::vector<Stamp>{{5'000'000, "2027-01-15T08:30:00.005+00:00"},
                                             {5'000, "2027-01-15T08:30:00.000005+00:00"},
                                             {5, "2027-01-15T08:30:00.000000005+00:00"}}) {
        clock.now.nanos = s.nanos;
        EXPECT_EQ(core.place(json::object())["expires_at"], s.text);
    }
    // Back to whole seconds, so that the steps below land exactly on the limits.
    clock.now.nanos = 0;

    const json d = core.place(json::object());
    const std::string id = d["placement_id"];
    EXPECT_EQ(*core.get(id), d);
    EXPECT_EQ(core.get("place_nope").error(), "unknown_placement:place_nope");
    EXPECT_EQ(core.get("").error(), "unknown_placement:");
    // Now at 1800 s after placing.
    clock.now.seconds += 1800;
    EXPECT_EQ(*core.get(id), d);  // the very instant of expiry is not yet earlier than now
    // At 1801 s the decision is refused but still known, which is why the error says expired and
    // not unknown.
    clock.now.seconds += 1;
    EXPECT_EQ(core.get(id).error(), "placement_expired:" + id);
    // Still held until a later place finds it expired for more than 1800 s.
    clock.now.seconds += 1799;
    // Called for its side effect: placing is what clears out old decisions. At 3600 s this one has
    // been expired for exactly 1800 s, which is not yet enough.
    core.place(json::object());
    EXPECT_EQ(core.get(id).error(), "placement_expired:" + id);
    // At 3601 s it has been expired for 1801 s, so the next place drops it and the error changes
    // from expired to unknown.
    clock.now.seconds += 1;
    core.place(json::object());
    EXPECT_EQ(core.get(id).error(), "unknown_placement:" + id);

    // Count and size bounds drop the oldest first.
    TestClock small_clock;
    // Holds three decisions, so the fourth pushes out the first while the other three stay
    // readable.
    PlacementCore small = core_on(small_clock, PlacementLimits{1800, 3, 64u << 20, 1024});
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(small.place(json::object())["placement_id"]);
    EXPECT_EQ(small.get(ids[0]).error(), "unknown_placement:" + ids[0]);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(small.get(ids[i]));

    // Measures the size of one decision as text. Decisions made from empty params at the same
    // instant have equal length, because their ids have a fixed length.
    const std::size_t one = small.place(json::object()).dump().size();
    // Leaves room for two decisions and 10 bytes, so a third one forces the first out long before
    // the count limit of 4096 matters.
    PlacementCore sized = core_on(small_clock, PlacementLimits{1800, 4096, 2 * one + 10, 1024});
    ids.clear();
    for (int i = 0; i < 3; ++i) ids.push_back(sized.place(json::object())["placement_id"]);
    EXPECT_FALSE(sized.get(ids[0]));
    EXPECT_TRUE(sized.get(ids[1]));
    EXPECT_TRUE(sized.get(ids[2]));
}

}  // namespace
}  // namespace tavrin::intent
