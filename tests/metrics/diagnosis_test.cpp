// The host diagnosis: its checks, findings and advice, its stored files and renderings, reading a
// stored report back, the daemon's slice, and the comparison of two reports.
#include "metrics/diagnosis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/scratch.hpp"

namespace tavrin::metrics {
namespace {

using Json = nlohmann::json;
// Being 64 bits wide, it lets products such as 16 * GiB stay exact where 32-bit arithmetic would
// overflow.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// classify_row runs last, once the name, command line and figures are in place, so tests get their
// classes from the real rules instead of setting them by hand.
HostProcessRow row(std::uint32_t pid, std::string name, float cpu, std::uint64_t rss = 0, std::string cmd = "") {
    HostProcessRow r;
    r.pid = pid;
    r.parent_pid = 1;
    r.name = std::move(name);
    r.cmdline = std::move(cmd);
    r.cpu_percent = cpu;
    r.rss_bytes = rss;
    classify_row(r);
    return r;
}

// Fixed values for the GPU and the machine keep the reports independent of the computer that runs
// the tests.
DiagnosisEnvironment no_gpu() {
    DiagnosisEnvironment env;
    env.advice_gpu.source = env.observed_gpu.source = "unavailable";
    env.advice_gpu.note = env.observed_gpu.note = "none here";
    env.machine.os = "linux";
    env.machine.arch = "x86_64";
    return env;
}

// Takes the memory figures in the order total, used, swap total, swap used, and runs the rows
// through the same assembly and diagnosis steps for each test.
DiagnosisReport diagnose(std::vector<HostProcessRow> rows, float host_cpu, HostMemorySnapshot mem,
                         std::uint64_t cores = 8, DiagnosisEnvironment env = no_gpu()) {
    HostSample s = assemble_sample(std::move(rows), host_cpu, cores, mem, 10);
    // The timeline point must be taken before the sample is moved into the report below.
    std::vector<TimelinePoint> timeline{timeline_point_from_sample(s)};
    TavrinSlice slice;
    slice.note = "n";
    return build_diagnosis_with(std::move(s), slice, std::move(timeline), std::move(env));
}

// The result refers into the report, so a temporary report may be used within a single expression
// but not kept beyond it. An unknown kind throws, so a misspelt name fails the test.
const Bottleneck& kind(const DiagnosisReport& r, std::string_view k) {
    for (const Bottleneck& b : r.bottlenecks)
        if (b.kind == k) return b;
    throw std::runtime_error("no bottleneck " + std::string(k));
}

// Keeps the order of the findings, which the tests compare along with the codes.
std::vector<std::string> codes(const DiagnosisReport& r) {
    std::vector<std::string> out;
    for (const Finding& f : r.findings) out.push_back(f.code);
    return out;
}

TEST(Diagnosis, ChromeSaturatingTheHost) {
    const DiagnosisReport r =
        diagnose({row(10, "chrome", 60.0F, GiB), row(11, "bash", 1.0F)}, 95.0F, {16 * GiB, 4 * GiB, 0, 0});
    // Checks that detected nothing are listed too, so the count stays the same whatever the load.
    ASSERT_EQ(r.bottlenecks.size(), 10u);
    EXPECT_TRUE(kind(r, "cpu_saturation").detected);
    EXPECT_EQ(kind(r, "cpu_saturation").detail, "Host CPU 95.0% (8 cores); top process 60.0% Chrome");
    EXPECT_EQ(kind(r, "cpu_saturation").evidence, std::vector<std::string>{"host_cpu_percent=95"});
    EXPECT_TRUE(kind(r, "excessive_browser_load").detected);
    // CPU saturation and browser load are both detected, and the browser load, which names the
    // cause, becomes the primary one.
    EXPECT_EQ(r.primary_bottleneck, kind(r, "excessive_browser_load").detail);
    EXPECT_EQ(r.confidence, "High");
    EXPECT_EQ(codes(r),
              (std::vector<std::string>{"tavrin_healthy", "host_saturated_by_chrome", "too_many_browser_renderers"}));
    EXPECT_EQ(r.findings[1].confidence, "High");
    EXPECT_EQ(r.findings[1].evidence, std::vector<std::string>{"top_cpu=60 class=Chrome bucket=Browsers pid=10"});
    EXPECT_EQ(r.recommendations, (std::vector<std::string>{"Do not blame Tavrin: recorded Tavrin CPU share is low.",
                                                           "Close surplus browser renderer tabs/windows."}));
    // An undetected check still explains itself in its detail but carries no evidence.
    EXPECT_EQ(kind(r, "excessive_vm_load").detail, "No VM processes classified");
    EXPECT_TRUE(kind(r, "excessive_vm_load").evidence.empty());
    EXPECT_EQ(r.limitations.size(), 9u);
    EXPECT_EQ(r.limitations[0], "Thread count: unsupported by the /proc process sampler (thread_count is always null)");
    EXPECT_FALSE(r.gpu.utilisation_percent.has_value());
}

TEST(Diagnosis, ThresholdEdges) {
    // Exactly 512 MiB of swap in 1 GiB: not detected, Medium.
    const DiagnosisReport swap = diagnose({row(2, "sleep", 0)}, 1.0F, {16 * GiB, GiB, GiB, GiB / 2});
    EXPECT_FALSE(kind(swap, "swap_pressure").detected);
    EXPECT_EQ(kind(swap, "swap_pressure").confidence, "Medium");
    EXPECT_EQ(swap.confidence, "Medium");  // nothing detected
    EXPECT_EQ(swap.recommendations, std::vector<std::string>{"Do not blame Tavrin: recorded Tavrin CPU share is low."});

    // Only RAM pressure: no preferred kind, High overall, no kind-based recommendation.
    const DiagnosisReport ram = diagnose({row(2, "sleep", 0)}, 1.0F, {10 * GiB, 9 * GiB, 0, 0});
    // 9 of 10 GiB in use is 90 %, enough for detection, although the primary text below still
    // reports no host saturation.
    EXPECT_TRUE(kind(ram, "ram_pressure").detected);
    EXPECT_EQ(ram.primary_bottleneck, "No host saturation threshold crossed in this sample");
    EXPECT_EQ(ram.confidence, "High");
    EXPECT_EQ(ram.recommendations.size(), 1u);

    // The top-CPU finding starts at 15.0 %.
    EXPECT_EQ(codes(diagnose({row(3, "yes", 15.0F)}, 20.0F, {GiB, 0, 0, 0}))[1], "top_cpu_external");
    // The one code left is tavrin_healthy, which comes first; that is why the line above looks at
    // index 1.
    EXPECT_EQ(codes(diagnose({row(3, "yes", 14.9F)}, 20.0F, {GiB, 0, 0, 0})).size(), 1u);

    // Two active builds; a browser bucket over 20 % of the listed memory.
    const DiagnosisReport builds = diagnose(
        {row(4, "cargo", 2.0F, 10), row(5, "rustc", 2.0F, 10), row(6, "firefox", 1.0F, 90)}, 5.0F, {GiB, 0, 0, 0});
    // cargo and rustc each count as a build. Firefox holds 90 of the 110 listed bytes, about 82 %.
    EXPECT_EQ(builds.workload.concurrent_builds, 2u);
    EXPECT_EQ(codes(builds),
              (std::vector<std::string>{"tavrin_healthy", "multiple_concurrent_builds", "too_many_browser_renderers"}));

    // 801 processes explode, 800 do not.
    std::vector<HostProcessRow> many(800, row(9, "sleep", 0));
    EXPECT_FALSE(kind(diagnose(many, 0, {GiB, 0, 0, 0}), "process_explosion").detected);
    many.push_back(row(9, "sleep", 0));
    EXPECT_TRUE(kind(diagnose(many, 0, {GiB, 0, 0, 0}), "process_explosion").detected);

    // An empty sample still has every part.
    const DiagnosisReport empty = diagnose({}, 0, {0, 0, 0, 0});
    // Zero total memory and no rows must still give a complete report, with the healthy finding
    // first and its sums at zero.
    EXPECT_TRUE(empty.attribution.empty());
    EXPECT_TRUE(empty.process_trees.empty());
    EXPECT_EQ(empty.findings[0].evidence,
              std::vector<std::string>{"Tavrin CPU sum 0.00% RSS 0 bytes across 0 process(es)"});
}

TEST(Diagnosis, GpuAdviceAndAgents) {
    DiagnosisEnvironment env = no_gpu();
    env.advice_gpu.gpu_present = true;
    env.advice_gpu.temperature_celsius = F32(91.0F);
    // Grading derives the thermal state from the temperature, so it has to follow the assignment:
    // 91 is over the threshold of 85.
    grade_gpu_sample(env.advice_gpu);
    std::vector<HostProcessRow> rows;
    for (std::uint32_t pid = 100; pid < 106; ++pid) rows.push_back(row(pid, "claude", 2.0F));
    // The name says nothing about a GPU; the hint is in the command line. At 12 % this is also the
    // one high-CPU row classed as Other.
    rows.push_back(row(200, "x", 12.0F, 0, "worker --cuda"));
    const DiagnosisReport r = diagnose(rows, 10, {GiB, 0, 0, 0}, 8, env);
    const auto& gpu = r.advice.gpu;
    // The source still reads unavailable because the test changed just the presence and the
    // temperature.
    EXPECT_EQ(gpu[0], "GPU present=true temperature_sensor=true temp_c=91.0 source=`unavailable`");
    EXPECT_EQ(gpu[1], "GPU thermal distress at 91.0\u00b0C (threshold 85\u00b0C); slow new workload scheduling.");
    EXPECT_EQ(gpu[2],
              "Thermal distress: schedule new workloads slower (recommended_delay_ms=2000). Run `tavrin protect run` "
              "to apply.");
    int adjacent = 0;
    for (const auto& line : gpu) adjacent += line.starts_with("Possible GPU-adjacent load") ? 1 : 0;
    // Seven rows went in, and five lines are expected in the advice.
    EXPECT_EQ(adjacent, 5);
    // The six claude rows count as AI workloads; the --cuda row does not.
    EXPECT_EQ(r.workload.concurrent_ai_workloads, 6u);
    EXPECT_NE(std::find(r.advice.security.begin(), r.advice.security.end(),
                        "1 high-CPU process(es) classified as Other \u2014 verify unexpectedly named binaries before "
                        "continuing agent work."),
              r.advice.security.end());
}

TEST(DiagnosisFiles, PersistRenderAndReadBack) {
    testkit::ScratchDir dir;
    DiagnosisReport r =
        diagnose({row(7, "firefox", 30.0F, GiB), row(8, "bash", 1.0F, 5)}, 40.0F, {8 * GiB, 2 * GiB, 0, 0});
    // Two null inputs stand for an unreachable daemon, which the Markdown shows as n/a and None.
    r.tavrin = tavrin_slice_from_json(nullptr, nullptr);
    auto path = persist_diagnosis_with(dir.path(), r, false);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, dir.path() / "diagnoses" / "latest.json");
    const std::string md = testkit::read_text(dir.path() / "diagnoses" / "latest.md");
    // The same Markdown goes to two places, and both copies must match byte for byte.
    EXPECT_EQ(md, testkit::read_text(dir.path() / "reports" / "operator-analysis.md"));
    EXPECT_TRUE(md.starts_with("# Tavrin operator analysis\n\nGenerated: ")) << md.substr(0, 80);
    EXPECT_NE(md.find("- Available: false\n- Status: n/a\n- CPU: None\n- RSS: None\n"
                      "- Note: Tavrin daemon metrics unavailable; host classification still valid.\n"),
              std::string::npos);
    EXPECT_NE(md.find("| Time | Host CPU |"), std::string::npos);
    EXPECT_TRUE(md.ends_with("via ResourceLimits.enforced.\n"));
    const std::string text = r.to_text();
    // Percentages are padded to a width of five, and rows appear under their class, so bash is
    // listed as Shell.
    EXPECT_TRUE(text.starts_with("Tavrin diagnose\n\nTop CPU\n 30.0% Firefox\n  1.0% Shell\n\nTop Memory\n")) << text;

    const std::string stored = testkit::read_text(*path);
    auto back = DiagnosisReport::from_json_text(stored);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Reading the file back must restore each compared field, so a new field needs both a writer
    // and a reader.
    EXPECT_EQ(*back, r);
    Json j = Json::parse(stored);
    // Adding or removing a top-level field changes this count.
    EXPECT_EQ(j.size(), 18u);
    EXPECT_TRUE(j["gpu"]["temperature_celsius"].is_null());

    // With the flag set, the returned path is that of the archived copy, whose text equals the
    // earlier file because the report itself is unchanged.
    auto archived = persist_diagnosis_with(dir.path(), r, true);
    ASSERT_TRUE(archived.has_value());
    EXPECT_TRUE(archived->filename().string().ends_with("_diagnosis.json"));
    EXPECT_EQ(testkit::read_text(*archived), stored);
}

TEST(DiagnosisFiles, ReaderFailuresAndDefaults) {
    const DiagnosisReport r = diagnose({row(7, "sleep", 1.0F)}, 4.0F, {GiB, 0, 0, 0});
    Json stored = Json::parse(*r.to_json_text());
    // Returns the error message, or the marker "(read)" on success, so both outcomes can be
    // checked as plain text.
    auto read = [](const Json& j) {
        auto result = DiagnosisReport::from_json_text(j.dump(2));
        return result ? std::string("(read)") : result.error().message;
    };
    // Each change is made on a fresh copy of the stored report, so one broken field can't affect
    // the next check.
    auto edited = [&](auto change) {
        Json j = stored;
        change(j);
        return read(j);
    };
    EXPECT_EQ(read(stored), "(read)");
    {
        // A missing gpu or advice falls back to defaults, and an unknown key is ignored.
        Json j = stored;
        j.erase("gpu");
        j.erase("advice");
        j["extra"] = Json::array({Json::object({{"a", 1}})});
        auto back = DiagnosisReport::from_json_text(j.dump());
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(back->gpu.source, "none");
        EXPECT_EQ(back->gpu.note, "GPU observation not sampled.");
        EXPECT_TRUE(back->advice.ram.empty());
    }
    // The empty object is written as {}, so the error points at the closing brace in column 2.
    EXPECT_EQ(read(Json::object()), "missing field `schema` at line 1 column 2");
    // With two required fields gone, the error names schema.
    EXPECT_TRUE(edited([](Json& j) {
                    j.erase("schema");
                    j.erase("limitations");
                }).starts_with("missing field `schema`"));
    // Null is not the same as absent: leaving gpu out gives the default, while null is a type
    // error.
    EXPECT_TRUE(
        edited([](Json& j) { j["gpu"] = nullptr; }).starts_with("invalid type: null, expected struct GpuObservation"));
    EXPECT_TRUE(edited([](Json& j) {
                    j["sample"]["processes"][0]["class"] = "Cursor";
                }).starts_with("unknown variant `Cursor`, expected one of `tavrin_runtime`, `cursor`,"));
    EXPECT_TRUE(edited([](Json& j) { j["attribution"][0]["bucket"] = "vm"; }).starts_with("unknown variant `vm`"));
    EXPECT_TRUE(edited([](Json& j) {
                    j["attribution"][0]["rss_bytes_sum"] = -1;
                }).starts_with("invalid value: integer `-1`, expected u64"));
    // 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold.
    EXPECT_TRUE(edited([](Json& j) {
                    j["sample"]["processes"][0]["pid"] = 4294967296;
                }).starts_with("invalid value: integer `4294967296`, expected u32"));
    // A whole number written as 2.0 is still refused for an integer field. The reverse is allowed:
    // the cpu_percent_sum check further down reads 5 into a floating-point field.
    EXPECT_TRUE(edited([](Json& j) { j["sample"]["cpu_cores"] = 2.0; }).starts_with("invalid type: floating point `2"));
    // A struct may also come as an array of its fields, but then the length must match: three
    // values are given and four expected.
    EXPECT_TRUE(edited([](Json& j) {
                    j["sample"]["memory"] = Json::array({1, 2, 3});
                }).starts_with("invalid length 3, expected struct HostMemorySnapshot with 4 elements"));
    EXPECT_TRUE(edited([](Json& j) {
                    j["sample"]["processes"] = Json::object();
                }).starts_with("invalid type: map, expected a sequence"));
    EXPECT_EQ(edited([](Json& j) { j["attribution"][0]["cpu_percent_sum"] = 5; }), "(read)");
    EXPECT_EQ(edited([](Json& j) { j["generated_at"] = "2026-03-01T12:00:00+02:00"; }), "(read)");
    {
        // A Json object can't hold a key twice, so the duplicate is inserted into the text. The
        // dump ends in a line feed and a brace, which puts size - 2 right after the last value.
        std::string text = stored.dump(2);
        text.insert(text.size() - 2, ",\n  \"confidence\": \"High\"");
        auto dup = DiagnosisReport::from_json_text(text);
        ASSERT_FALSE(dup.has_value());
        EXPECT_TRUE(dup.error().message.starts_with("duplicate field `confidence` at line ")) << dup.error().message;
        // More content after the report is an error, while a trailing line feed is accepted.
        EXPECT_FALSE(DiagnosisReport::from_json_text(stored.dump() + " {}").has_value());
        EXPECT_TRUE(DiagnosisReport::from_json_text(stored.dump() + "\n").has_value());
    }
}

TEST(DiagnosisCompare, DeltasAndForms) {
    DiagnosisReport left = diagnose({row(7, "sleep", 1.0F)}, 4.0F, {16 * GiB, 8 * GiB, 0, 0});
    DiagnosisReport right = left;
    right.sample.memory.used_memory_bytes = 6 * GiB;
    right.sample.host_cpu_percent = 6.5F;
    right.tavrin.cpu_percent = F32(2.0F);
    right.tavrin.rss_bytes = 100;
    const DiagnosisComparison c = compare_diagnoses(left, right, "l.json", "r.json");
    // Deltas are right minus left: 6 GiB - 8 GiB = -2 GiB, hence the signed type.
    EXPECT_EQ(c.memory_used_delta_bytes, -2147483648LL);
    // The left report has no Tavrin CPU figure, so there is no delta even though the right one has
    // 2.0.
    EXPECT_FALSE(c.tavrin_cpu_delta.has_value());
    EXPECT_TRUE(c.to_markdown().find("| Tavrin CPU | None |\n| Tavrin RSS | None |") != std::string::npos);

    // Once both sides have figures, comparing a report with itself gives a zero delta, shown as
    // Some(0.0) and not as None.
    left.tavrin = right.tavrin;
    const DiagnosisComparison same = compare_diagnoses(left, left, "a", "a");
    const std::string md = same.to_markdown();
    EXPECT_NE(
        md.find(
            "| Host CPU % | 0.00 |\n| Memory used bytes | 0 |\n| Swap used bytes | 0 |\n| AI workloads | 0 |\n"
            "| Tavrin CPU | Some(0.0) |\n| Tavrin RSS | Some(0) |\n\nPositive deltas mean the right run is higher.\n"
            "Compare uses recorded diagnosis JSON only.\n"),
        std::string::npos)
        << md;
    // Matching the raw text also fixes the key order and the 0.0 form, which a parsed comparison
    // would miss.
    auto text = same.serialize();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"cpu_host_delta\": 0.0,\n  \"memory_used_delta_bytes\": 0,"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"tavrin_cpu_delta\": 0.0,\n  \"tavrin_rss_delta\": 0,"), std::string::npos);
    EXPECT_TRUE(
        text->ends_with("\"notes\": [\n    \"Positive deltas mean the right run is higher.\",\n"
                        "    \"Compare uses recorded diagnosis JSON only.\"\n  ]\n}"));
}

TEST(TavrinSliceFromJson, FillsFromHealthThenMetrics) {
    // Health wins where its value is usable: sessions is 2, not 5. The negative rss_bytes can't be
    // an unsigned size, so 77 is taken from the metrics.
    const Json health = {{"status", "OK"}, {"sessions", 2}, {"rss_bytes", -1}, {"cpu_percent", 12}};
    const Json metrics = {
        {"latest", {{"session_count", 5}, {"execution_count", 1}, {"queue_depth", 0}, {"rss_bytes", 77}}}};
    const TavrinSlice s = tavrin_slice_from_json(&health, &metrics);
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.status, "OK");
    EXPECT_EQ(s.sessions, 2u);
    EXPECT_EQ(s.executions, 1u);
    EXPECT_EQ(s.queue_depth, 0u);
    EXPECT_EQ(s.rss_bytes, 77u);
    EXPECT_EQ(s.cpu_percent->value, 12.0F);
    // A field found in neither source stays empty instead of becoming zero.
    EXPECT_FALSE(s.pty_count.has_value());
    EXPECT_EQ(s.note, "Tavrin runtime snapshot attached when daemon reachable.");

    const TavrinSlice only_metrics = tavrin_slice_from_json(nullptr, &metrics);
    EXPECT_TRUE(only_metrics.available);
    EXPECT_FALSE(only_metrics.status.has_value());
    const Json not_object = 5;
    // Availability depends on whether a document was passed, not on its content, so even the
    // number 5 counts.
    EXPECT_TRUE(tavrin_slice_from_json(&not_object, nullptr).available);
    EXPECT_FALSE(tavrin_slice_from_json(nullptr, nullptr).available);
}

}  // namespace
}  // namespace tavrin::metrics
