// The protection guard's decisions, the usage-surge arithmetic and its stored history, the GPU
// grading and parsers, and the GPU stages run against fake vendor tools on PATH.
#include "metrics/protect.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "metrics/host.hpp"
#include "support/scratch.hpp"

namespace tavrin::metrics {
namespace {

using Json = nlohmann::json;

// Produces a graded sample as if a tool had read this temperature, or as if no sensor had answered
// when the argument is empty. Grading comes last because it derives the flags, delay and note from
// the fields set before it.
GpuThermalSample gpu_at(std::optional<float> t) {
    GpuThermalSample g;
    if (t) {
        g.gpu_present = true;
        g.temperature_celsius = F32(*t);
        g.note.clear();
    } else {
        g.source = "unavailable";
        // This note survives grading, and the decision table expects it back unchanged as an
        // alert.
        g.note = "no sensor";
    }
    grade_gpu_sample(g);
    return g;
}

TEST(GpuGrading, Bands) {
    struct Case {
        float t;
        bool distress, critical;
        std::uint64_t delay;
    };
    // The lower edge of a band belongs to it: 74.9 gives no delay and 75.0 gives 500 ms. From 75
    // the delay begins without distress, and at 95 critical is added on top of distress instead of
    // replacing it.
    for (const Case& c : {Case{74.9F, false, false, 0}, Case{75.0F, false, false, 500}, Case{85.0F, true, false, 2000},
                          Case{95.0F, true, true, 5000}}) {
        SCOPED_TRACE(c.t);
        const GpuThermalSample g = gpu_at(c.t);
        EXPECT_EQ(g.distress, c.distress);
        EXPECT_EQ(g.critical, c.critical);
        EXPECT_EQ(g.recommended_delay_ms, c.delay);
        EXPECT_TRUE(g.temperature_sensor_available);
    }
    // 83 degrees already carries the 500 ms delay, yet the text still speaks of the soft range;
    // the wording follows the distress flag.
    EXPECT_EQ(gpu_at(83.0F).note, "GPU temperature 83.0\u00b0C within soft range.");
    EXPECT_EQ(gpu_at(91.0F).note,
              "GPU thermal distress at 91.0\u00b0C (threshold 85\u00b0C); slow new workload scheduling.");
    // A temperature alone says nothing about load, so utilisation stays absent and is not reported
    // as 0.
    EXPECT_FALSE(GpuObservation::from(gpu_at(91.0F)).utilisation_percent.has_value());
}

TEST(GpuGrading, PowermetricsLines) {
    EXPECT_EQ(first_number("GPU die temperature: 48.25 C"), 48.25F);
    // Reading stops at the second dot, so a version-like string yields its leading part and not a
    // failure.
    EXPECT_EQ(first_number("t 1.2.3"), 1.2F);
    EXPECT_FALSE(first_number("none").has_value());
    // The CPU line is ignored, and the 130 degree GPU line is passed over for the later 48.25.
    EXPECT_EQ(powermetrics_temperature("CPU temp 50\nGPU temp: 130 C\nGPU die temperature: 48.25 C\n"), 48.25F);
    // The first number on the first line is the GPU index 0, not 60, and the line gives no
    // reading. The second line mentions the GPU but no temperature.
    EXPECT_FALSE(powermetrics_temperature("GPU 0 temperature 60 C\ngpu power 3 W").has_value());
    // Matching ignores case, accepts "celsius" as the keyword and tolerates a carriage return at
    // the end of the line.
    EXPECT_EQ(powermetrics_temperature("gpu celsius 70\r\n"), 70.0F);
}

// Feeds decide_protect fixed readings and checks its whole answer. Alerts describe what was seen
// whether or not apply is set, while actions, delay and throttle flags stay empty, zero or false
// without it.
TEST(ProtectDecisions, Table) {
    struct Case {
        const char* what;
        GpuThermalSample gpu;
        float cpu;
        double ram;
        bool surge;
        bool apply;
        std::vector<std::string> alerts;
        std::vector<std::string> actions;
        std::uint64_t delay;
        bool thermal, ram_throttle;
    };
    // The exact texts are compared, including punctuation and order, so rewording a message in the
    // guard requires the same edit here.
    const std::string high95 = "RAM pressure high (95%); soft schedule-delay queue engages when protect --apply is on.";
    const std::string distress = gpu_at(91.0F).note;
    const std::string sleep_action = "new_executions_will_sleep_before_start (optimisation_control.json)";
    const std::string skipped =
        "Protect schedule-delay queue skipped: run `tavrin protect run --apply` to slow new executions under \u226590% "
        "pressure.";
    const std::string surge_skipped =
        "Security action skipped: run `tavrin protect run --apply` to auto-close agent PTY on usage-pattern surge.";
    // When several sources ask for a delay the largest wins, they are not added: GPU distress
    // wants 2000 ms and RAM at 95% wants 1000, giving 2000. RAM at 97% alone gives 3000. RAM at
    // exactly 80% alerts without slowing anything. A warm GPU or a busy CPU delays new work but
    // sets neither throttle flag.
    const Case cases[] = {
        {"RAM exactly 0.8", gpu_at(50.0F), 10, 0.8, false, true, {"RAM elevated (80%)."}, {}, 0, false, false},
        {"RAM 0.9",
         gpu_at(50.0F),
         10,
         0.9,
         false,
         true,
         {"RAM pressure high (90%); soft schedule-delay queue engages when protect --apply is on."},
         {"ram_pressure_schedule_delay_ms=1000", sleep_action},
         1000,
         false,
         true},
        {"RAM 0.97",
         gpu_at(50.0F),
         10,
         0.97,
         false,
         true,
         {"RAM pressure high (97%); soft schedule-delay queue engages when protect --apply is on."},
         {"ram_pressure_schedule_delay_ms=3000", sleep_action},
         3000,
         false,
         true},
        {"GPU distress and RAM",
         gpu_at(91.0F),
         10,
         0.95,
         false,
         true,
         {distress, high95},
         {"gpu_thermal_schedule_delay_ms=2000", "ram_pressure_schedule_delay_ms=1000", sleep_action},
         2000,
         true,
         true},
        {"GPU warm",
         gpu_at(80.0F),
         10,
         0.1,
         false,
         true,
         {},
         {"gpu_thermal_schedule_delay_ms=500", sleep_action},
         500,
         false,
         false},
        {"CPU 90",
         gpu_at(50.0F),
         90.0F,
         0.1,
         false,
         true,
         {"Host CPU 90% (\u226590%); soft schedule-delay queue may slow new executions."},
         {"host_cpu_schedule_delay_ms=1000 (host_cpu=90%)", sleep_action},
         1000,
         false,
         false},
        {"GPU distress without apply", gpu_at(91.0F), 10, 0.1, false, false, {distress, skipped}, {}, 0, false, false},
        {"no sensor", gpu_at(std::nullopt), 10, 0.0, false, true, {"no sensor"}, {}, 0, false, false},
        {"surge with apply",
         gpu_at(50.0F),
         10,
         0.1,
         true,
         true,
         {"SURGE"},
         {"recommend_close_agent_pty_sessions"},
         0,
         false,
         false},
        {"surge without apply, RAM high",
         gpu_at(50.0F),
         10,
         0.95,
         true,
         false,
         {high95, "SURGE", skipped, surge_skipped},
         {},
         0,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsageSurgeAssessment usage;
        usage.surge = c.surge;
        // A recognisable marker shows that the surge alert is the detail text passed on as it is,
        // and that it is absent when surge is false.
        usage.detail = "SURGE";
        const OptimisationControl r = decide_protect(c.gpu, c.cpu, c.ram, usage, c.apply);
        EXPECT_EQ(r.alerts, c.alerts);
        EXPECT_EQ(r.actions_taken, c.actions);
        EXPECT_EQ(r.schedule_delay_ms, c.delay);
        EXPECT_EQ(r.thermal_throttle_active, c.thermal);
        EXPECT_EQ(r.ram_throttle_active, c.ram_throttle);
        // Both stored flags follow the single apply argument.
        EXPECT_EQ(r.apply_optimisations, c.apply);
        EXPECT_EQ(r.apply_security, c.apply);
    }
}

// Creates a history of n default samples, so a test can choose how far warm-up has come and which
// baseline the next sample meets.
UsagePatternState with_samples(std::size_t n, double baseline) {
    UsagePatternState s;
    s.samples.resize(n);
    s.baseline_load = baseline;
    return s;
}

UsageSamplePoint counts(std::uint64_t s, std::uint64_t e, std::uint64_t p, std::uint64_t r) {
    return UsageSamplePoint{platform::now_utc(), s, e, p, r};
}

// Load is a weighted sum: the first count weighs 1, the second 1.5 and the third 2. After warm-up
// the new baseline is 85% of the old one plus 15% of the load, and the ratio divides the load by
// that updated value.
TEST(UsageSurge, Arithmetic) {
    UsagePatternState fresh;
    auto a = record_and_assess(fresh, counts(1, 0, 0, 0));
    EXPECT_FALSE(a.surge);
    // The sample just recorded is included in the 1 of 3. During warm-up no load counts as a
    // surge, and the first one becomes the baseline, as the next case shows with 20.
    EXPECT_EQ(a.detail, "Warming usage baseline (1/3 samples); current_load=1.0");
    EXPECT_EQ(fresh.baseline_load, 1.0);

    UsagePatternState high;
    EXPECT_FALSE(record_and_assess(high, counts(20, 0, 0, 0)).surge);
    EXPECT_EQ(high.baseline_load, 20.0);

    // Two stored samples plus the new one complete the three needed for warm-up, so this is the
    // earliest point at which a surge can be reported.
    auto s = with_samples(2, 0.5);
    a = record_and_assess(s, counts(2, 0, 1, 0));
    EXPECT_TRUE(a.surge);
    // The load is 2 + 1*2 = 4, so the baseline becomes 0.85*0.5 + 0.15*4 = 1.025 and the ratio 4 /
    // 1.025, about 3.9.
    EXPECT_DOUBLE_EQ(s.baseline_load, 1.025);
    EXPECT_EQ(a.detail, "Usage-pattern surge: load=4.0 baseline=1.0 ratio=3.9x \u2014 agent PTY kill recommended");
    EXPECT_TRUE(s.last_surge_at.has_value());
    EXPECT_TRUE(a.recommend_kill_agent_pty);

    s = with_samples(2, 1.0);
    a = record_and_assess(s, counts(5, 0, 0, 0));
    EXPECT_TRUE(a.surge);
    // 0.85 + 0.15*5 = 1.6, and 5 / 1.6 = 3.125, an exact value just above the surge limit.
    EXPECT_DOUBLE_EQ(a.ratio, 3.125);
    EXPECT_EQ(a.detail, "Usage-pattern surge: load=5.0 baseline=1.6 ratio=3.1x \u2014 agent PTY kill recommended");

    s = with_samples(2, 1.0);
    a = record_and_assess(s, counts(3, 1, 0, 0));  // 4.5
    EXPECT_FALSE(a.surge);
    // The baseline is 1.525 and the ratio about 2.95. It prints as 3.0x, but the decision uses the
    // unrounded value and finds no surge.
    EXPECT_EQ(a.detail, "Usage within pattern: load=4.5 baseline=1.5 ratio=3.0x");

    s = with_samples(5, 0.5);
    // Five stored samples put this well past warm-up, so the low result comes from judging the
    // load and not from a baseline still being built.
    EXPECT_FALSE(record_and_assess(s, counts(3, 0, 0, 0)).surge);  // 3.5 is below 4

    s = with_samples(2, -3.0);
    record_and_assess(s, counts(0, 2, 0, 0));
    // A negative baseline cannot be blended sensibly: that would give -2.1. It is replaced by the
    // current load, 2*1.5 = 3.
    EXPECT_EQ(s.baseline_load, 3.0);

    s = with_samples(60, 1.0);
    s.samples.front().session_count = 99;
    record_and_assess(s, counts(0, 0, 0, 0));
    // The history holds at most 48 samples. Of 61, the oldest 13 are dropped, which the marker 99
    // at the front confirms.
    EXPECT_EQ(s.samples.size(), 48u);
    EXPECT_EQ(s.samples.front().session_count, 0u);

    s = with_samples(3, 1.0);
    for (int i = 0; i < 10; ++i) a = record_and_assess(s, counts(0, 0, 0, 0));
    // Ten idle samples shrink the stored baseline to 0.85^10, about 0.2. The assessment reports no
    // less than 1.0, so a long quiet spell does not make ordinary use look like a huge ratio.
    EXPECT_LT(s.baseline_load, 0.25);
    EXPECT_EQ(a.baseline_load, 1.0);
}

TEST(UsageSurge, StoredHistoryFallsBackToDefault) {
    testkit::ScratchDir dir;
    EXPECT_EQ(load_usage_pattern(dir.path()), UsagePatternState{});
    UsagePatternState s = with_samples(2, 1.5);
    s.samples[0].at = platform::now_utc();
    ASSERT_TRUE(save_usage_pattern(dir.path(), s).has_value());
    const UsagePatternState back = load_usage_pattern(dir.path());
    EXPECT_EQ(back.samples.size(), 2u);
    EXPECT_EQ(back.baseline_load, 1.5);
    EXPECT_FALSE(back.last_surge_at.has_value());

    Json stored = Json::parse(testkit::read_text(dir.path() / "usage_pattern.json"));
    // Each change damages one member of an otherwise valid file. The whole history is then
    // discarded: the intact samples are not salvaged, and the caller gets a default state and no
    // error.
    for (auto change : std::vector<std::function<void(Json&)>>{[](Json& j) { j["samples"][0]["pty_count"] = -1; },
                                                               [](Json& j) { j["samples"][0].erase("pty_count"); },
                                                               [](Json& j) { j.erase("baseline_load"); }}) {
        Json j = stored;
        change(j);
        testkit::write_text(dir.path() / "usage_pattern.json", j.dump());
        EXPECT_EQ(load_usage_pattern(dir.path()), UsagePatternState{});
    }
    testkit::write_text(dir.path() / "usage_pattern.json", "{not json");
    EXPECT_EQ(load_usage_pattern(dir.path()), UsagePatternState{});
    Json no_surge_key = stored;
    // The surge time is optional, so a file without this key still loads in full.
    no_surge_key.erase("last_surge_at");
    testkit::write_text(dir.path() / "usage_pattern.json", no_surge_key.dump());
    EXPECT_EQ(load_usage_pattern(dir.path()).baseline_load, 1.5);
}

// Fake vendor tools in a directory of their own, which becomes the whole PATH.
class FakeTools : public ::testing::Test {
protected:
    // PATH belongs to the whole process, so the old value is kept for TearDown. Scripts can use
    // just shell builtins or absolute paths, which is why the hung tool below calls /bin/sleep.
    void SetUp() override {
        if (const char* p = ::getenv("PATH")) saved_ = p;
        ::setenv("PATH", dir_.path().c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
    // Writing the same name again replaces the earlier script, and tests use that to change a
    // tool's behaviour halfway through.
    void tool(const std::string& name, const std::string& body) {
        const auto path = dir_.path() / name;
        testkit::write_text(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // googletest builds a new fixture for each test, so scripts from one test are not visible in
    // the next.
    testkit::ScratchDir dir_;
    std::string saved_;
};

// Tools are added step by step and stay in place, so each block shows which source wins among
// those present: nvidia-smi first, then powermetrics, then ioreg with system_profiler.
TEST_F(FakeTools, StagesInOrder) {
    GpuThermalSample none = sample_gpu_thermal();
    EXPECT_EQ(none.source, "unavailable");
    EXPECT_FALSE(none.gpu_present);
    EXPECT_FALSE(none.temperature_celsius.has_value());
    EXPECT_EQ(none.recommended_delay_ms, 0u);
    EXPECT_TRUE(none.note.starts_with("No GPU temperature sensor readable."));

    tool("nvidia-smi", "echo '83, NVIDIA GeForce RTX 4090'");
    GpuThermalSample nv = sample_gpu_thermal();
    EXPECT_EQ(nv.source, "nvidia-smi:NVIDIA GeForce RTX 4090");
    EXPECT_EQ(nv.recommended_delay_ms, 500u);
    EXPECT_FALSE(nv.distress);

    // Output without a name after the temperature is still accepted, with a generic name in the
    // source.
    tool("nvidia-smi", "echo 91");
    nv = sample_gpu_thermal();
    EXPECT_EQ(nv.source, "nvidia-smi:NVIDIA");
    EXPECT_EQ(nv.temperature_celsius, std::optional<F32>(F32(91.0F)));
    EXPECT_TRUE(nv.distress);
    EXPECT_EQ(nv.recommended_delay_ms, 2000u);

    // A failing nvidia-smi falls through; powermetrics refused and silent about the GPU too.
    tool("nvidia-smi", "exit 1");
    tool("powermetrics", "echo 'must be invoked as the superuser' >&2; exit 1");
    tool("ioreg", "exit 0");
    tool("system_profiler", "echo 'Chipset Model: Apple M2'");
    GpuThermalSample io = sample_gpu_thermal();
    // The last stage can show that a GPU exists but not how warm it is, so presence and sensor
    // availability differ here.
    EXPECT_EQ(io.source, "ioreg+system_profiler");
    EXPECT_TRUE(io.gpu_present);
    EXPECT_FALSE(io.temperature_sensor_available);

    tool("powermetrics", "echo 'GPU die temperature: 48.25 C'");
    GpuThermalSample pm = sample_gpu_thermal();
    EXPECT_EQ(pm.source, "powermetrics:gpu_power");
    EXPECT_EQ(pm.temperature_celsius, std::optional<F32>(F32(48.25F)));
    // 48.25 is exact in binary, so one decimal is a tie and rounds to the even digit, 48.2.
    EXPECT_EQ(pm.note, "GPU temperature 48.2\u00b0C within soft range.");

    // Despite the failing exit status, output that mentions the GPU ends the search here, so the
    // ioreg stage that succeeded before is not used.
    tool("powermetrics", "echo 'gpu power 2 W'; exit 1");
    pm = sample_gpu_thermal();
    EXPECT_EQ(pm.note, "powermetrics ran but no GPU temperature field parsed (may need root).");
    EXPECT_TRUE(pm.gpu_present);
}

TEST_F(FakeTools, AHungToolIsKilledWithItsGroup) {
    // The script leaves one sleep in the background and waits for another. Both inherit its
    // output, so killing the shell alone could leave a reader waiting 30 seconds for the end of
    // the stream.
    tool("slowtool", "/bin/sleep 30 & /bin/sleep 30; echo late");
    const auto before = std::chrono::steady_clock::now();
    const ToolRun run = run_tool({"slowtool"}, std::chrono::milliseconds(300));
    // Far above the 300 ms limit to allow for a busy machine, yet far below the 30 seconds of the
    // sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.exit_status.has_value());
    // A command that cannot be found is reported through `started`, which sets it apart from one
    // that ran and was stopped.
    EXPECT_FALSE(run_tool({"not-there"}, std::chrono::milliseconds(300)).started);
}

TEST(ProtectPass, StoresBothFilesAndReadsThemBack) {
    testkit::ScratchDir dir;
    // The nested directory does not exist yet, so the pass has to create it. No temperature, CPU
    // or RAM reading is passed in, so the actions may vary by machine and are compared with the
    // stored copy, not with fixed text.
    const OptimisationControl c = evaluate_protect(dir.path() / "nested", {1, 2, 0, 0}, true);
    const OptimisationControl back = load_control(dir.path() / "nested");
    EXPECT_EQ(back.actions_taken, c.actions_taken);
    EXPECT_EQ(back.apply_security, true);
    EXPECT_EQ(load_usage_pattern(dir.path() / "nested").samples.size(), 1u);
    // One session plus two of the second count give 1 + 2*1.5 = 4.0.
    EXPECT_EQ(c.usage.detail, "Warming usage baseline (1/3 samples); current_load=4.0");
}

}  // namespace
}  // namespace tavrin::metrics
