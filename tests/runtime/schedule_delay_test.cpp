// The protection guard's control file as execution start reads it, and the wait it imposes.
#include "runtime/schedule_delay.hpp"

#include <chrono>

#include "fixture.hpp"
#include "protocol/execution.hpp"

namespace tavrin::runtime::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A record as the guard writes it, with the given delay and apply flag.
ordered_json control(std::uint64_t delay_ms, bool apply) {
    return {
        {"schema", "tavrin.optimisation_control/v1"},
        {"updated_at", "2026-01-02T03:04:05.123Z"},
        {"gpu",
         {{"observed_at", "2026-01-02T03:04:05Z"},
          {"gpu_present", true},
          {"temperature_sensor_available", true},
          {"temperature_celsius", 88.5},
          {"distress", true},
          {"critical", false},
          {"source", "nvidia-smi"},
          {"note", ""},
          {"recommended_delay_ms", 2000}}},
        {"ram_pressure", 0.95},
        {"schedule_delay_ms", delay_ms},
        {"thermal_throttle_active", true},
        {"ram_throttle_active", true},
        {"usage",
         {{"surge", false},
          {"current_load", 2.5},
          {"baseline_load", 1.0},
          {"ratio", 2.5},
          {"detail", "steady"},
          {"recommend_kill_agent_pty", false}}},
        {"alerts", {"RAM pressure high (95%); soft schedule-delay queue engages when protect --apply is on."}},
        {"actions_taken", {"gpu_thermal_schedule_delay_ms=2000"}},
        {"apply_optimisations", apply},
        {"apply_security", apply},
    };
}

// Runs against a bare scratch directory with no runtime behind it. put() replaces the control
// file, and the readers are then called directly on dir.path(), so each check sees just the text
// written last.
class ScheduleDelay : public ::testing::Test {
protected:
    void put(const std::string& text) { write_text(dir.path() / "optimisation_control.json", text); }
    ScratchDir dir;
};

TEST_F(ScheduleDelay, NoFileMeansNoDelayAndTheDefaultRecord) {
    EXPECT_EQ(read_schedule_delay_ms(dir.path()), 0u);
    // The default record is stamped with the current time, so a lower bound taken before the call
    // is what can be checked. The equality that follows needs one instant for both stamps; a
    // second clock reading for the GPU part could differ.
    const auto before = platform::now_utc();
    const OptimisationControl c = load_control(dir.path());
    EXPECT_GE(c.updated_at, before);
    EXPECT_EQ(c.gpu.observed_at, c.updated_at);
    EXPECT_EQ(c.schema, "tavrin.optimisation_control/v1");
    EXPECT_EQ(c.gpu.source, "none");
    EXPECT_EQ(c.gpu.note, "GPU thermal sampler not run.");
    EXPECT_FALSE(c.gpu.temperature_celsius.has_value());
    EXPECT_EQ(c.usage.baseline_load, 1.0);
    EXPECT_EQ(c.usage.detail, "not assessed");
    EXPECT_FALSE(c.apply_optimisations || c.apply_security || c.thermal_throttle_active || c.ram_throttle_active);
    EXPECT_TRUE(c.alerts.empty() && c.actions_taken.empty());
    // Reading leaves the directory as it was: the default record exists in memory and is not
    // written back.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "optimisation_control.json"));
}

TEST_F(ScheduleDelay, AStoredRecordReadsWhole) {
    put(control(2000, true).dump(2));
    const OptimisationControl c = load_control(dir.path());
    // Formatting the parsed time again shows that the milliseconds survive; a reader that kept
    // whole seconds would lose the .123.
    EXPECT_EQ(platform::format_rfc3339(c.updated_at), "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(c.gpu.temperature_celsius->value, 88.5f);
    EXPECT_EQ(c.gpu.source, "nvidia-smi");
    EXPECT_EQ(c.gpu.recommended_delay_ms, 2000u);
    // 0.95 has no exact binary form, but the JSON library writes enough digits to read the same
    // double back, so plain equality holds.
    EXPECT_EQ(c.ram_pressure, 0.95);
    EXPECT_EQ(c.usage.ratio, 2.5);
    EXPECT_EQ(c.actions_taken, std::vector<std::string>{"gpu_thermal_schedule_delay_ms=2000"});
    EXPECT_TRUE(c.apply_optimisations);
}

TEST_F(ScheduleDelay, OnlyAnAppliedWellFormedRecordDelays) {
    // The record is taken by value, so each case edits its own copy and one change does not leak
    // into the next.
    const auto with = [](ordered_json j, auto change) {
        change(j);
        return j.dump(2);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The age of the record does not matter.
        {"a record months old", control(2000, true).dump()},
        {"keys in another order and an extra key", with(control(2000, true),
                                                        [](ordered_json& j) {
                                                            // ordered_json keeps insertion order, so walking the
                                                            // record backwards into a new object really changes
                                                            // the text; plain json would sort the keys again.
                                                            // The result is built apart from j because j is
                                                            // being iterated.
                                                            ordered_json r = {{"extra", {1, 2}}};
                                                            for (auto it = j.rbegin(); it != j.rend(); ++it)
                                                                r[it.key()] = it.value();
                                                            j = r;
                                                        })},
        {"no temperature key",
         with(control(2000, true), [](ordered_json& j) { j["gpu"].erase("temperature_celsius"); })},
        {"null temperature",
         with(control(2000, true), [](ordered_json& j) { j["gpu"]["temperature_celsius"] = nullptr; })},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        put(text);
        EXPECT_EQ(read_schedule_delay_ms(dir.path()), 2000u);
    }

    // Never longer than a pass can store, whatever the file says.
    put(control(600000, true).dump(2));
    // 600000 ms is cut to 5000. The next value, 2^64 - 1, has to stay unsigned until it is cut: as
    // a signed number it would be -1 and give 0 like the negative delay below.
    EXPECT_EQ(read_schedule_delay_ms(dir.path()), 5000u);
    put(control(UINT64_MAX, true).dump(2));
    EXPECT_EQ(read_schedule_delay_ms(dir.path()), 5000u);

    const std::string whole = control(3000, true).dump(2);
    // 3000 lies under the upper bound, so a 0 here can come only from refusing the text. The
    // repeated key case drops the final brace and appends a second schedule_delay_ms of 10: a
    // parser that lets the last key win would answer 10, one that keeps the first 3000. The last
    // case swaps the six bytes of "steady" for six others, one of them invalid in UTF-8.
    const std::vector<std::pair<std::string, std::string>> unusable = {
        {"not applied", control(3000, false).dump(2)},
        {"empty object", "{}"},
        {"empty file", ""},
        {"missing apply_security", with(control(3000, true), [](ordered_json& j) { j.erase("apply_security"); })},
        {"missing usage detail", with(control(3000, true), [](ordered_json& j) { j["usage"].erase("detail"); })},
        {"negative delay", with(control(3000, true), [](ordered_json& j) { j["schedule_delay_ms"] = -1; })},
        {"fractional delay", with(control(3000, true), [](ordered_json& j) { j["schedule_delay_ms"] = 1.5; })},
        {"delay as text", with(control(3000, true), [](ordered_json& j) { j["schedule_delay_ms"] = "3000"; })},
        {"bad timestamp", with(control(3000, true), [](ordered_json& j) { j["updated_at"] = "yesterday"; })},
        {"repeated key", whole.substr(0, whole.size() - 1) + ",\n  \"schedule_delay_ms\": 10\n}"},
        {"text after the object", whole + " {}"},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"array form", "[" + whole + "]"},
        {"nested record as an array", with(control(3000, true),
                                           [](ordered_json& j) {
                                               // The values keep the order of their keys, so a
                                               // reader that also fills records by position would
                                               // accept this array. Such a form has to be refused
                                               // too.
                                               ordered_json values = ordered_json::array();
                                               for (auto& v : j["usage"]) values.push_back(v);
                                               j["usage"] = values;
                                           })},
        {"not UTF-8", std::string(whole).replace(whole.find("steady"), 6, "stead\xff")},
    };
    for (const auto& [name, text] : unusable) {
        SCOPED_TRACE(name);
        put(text);
        EXPECT_EQ(read_schedule_delay_ms(dir.path()), 0u);
    }
}

class ScheduleDelayOfStarts : public RuntimeTest {};

TEST_F(ScheduleDelayOfStarts, AStartWaitsTheDelayAndSaysSo) {
    const std::string client = register_client(*rt, "runner");
    protocol::ExecuteRequest r;
    r.protocol_version = "tavrin.execution.v1";
    r.client_id = client;
    r.correlation_id = "corr_delay";
    r.workspace = workspace;
    r.program = "/bin/true";
    r.terminal_mode = protocol::TerminalMode::Pipe;
    r.checkpoint_policy = protocol::CheckpointPolicy::None;

    // The file goes into the data directory of a runtime that is already up. The second write
    // further down changes the outcome without a restart, so the record is read at each start.
    write_text(data / "optimisation_control.json", control(400, true).dump(2));
    ::testing::internal::CaptureStderr();
    // The steady clock measures the wait itself, while the wall clock time is kept to compare with
    // created_at, which is a wall clock time as well.
    const auto before = std::chrono::steady_clock::now();
    const auto before_utc = platform::now_utc();
    auto h = rt->execute_with_terminal(r);
    const auto took = std::chrono::steady_clock::now() - before;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_GE(took, 400ms);
    EXPECT_NE(log.find("protect soft schedule-delay queue: delaying new execution delay_ms=400\n"), std::string::npos)
        << log;
    // The wait comes before the session is made.
    const auto created = rt->get_session_unchecked(h->session_id)->created_at;
    // Both times are cut to whole milliseconds and the wall clock may be adjusted during the wait,
    // so 10 ms of the 400 are given away. A session made before the wait would show a difference
    // near zero.
    EXPECT_GE(platform::to_unix_millis(created) - platform::to_unix_millis(before_utc), 390);

    // A record that does not apply: no wait, no line.
    write_text(data / "optimisation_control.json", control(5000, false).dump(2));
    ::testing::internal::CaptureStderr();
    // The record asks for 5000 ms but is not applied. A start that waited all the same would take
    // at least 5 s and miss the 4 s limit, while a slow machine still has room.
    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt->execute_with_terminal(r).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - again, 4s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("schedule-delay"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::runtime::testing
