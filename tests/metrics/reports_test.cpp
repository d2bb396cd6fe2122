// The report records: reading failures, the thresholds of resource behaviour, the percentile,
// the verdict, the finding list's bounds, the text renderings and the stored benchmark files.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "metrics/registry.hpp"
#include "protocol/json/writer.hpp"
#include "support/scratch.hpp"

namespace tavrin::metrics {
namespace {

using Json = nlohmann::json;

// Reduces parsing and decoding to one string, so a table row can compare it with the expected
// text. Input that is not JSON gives "unparsable: ...", a refused document gives the decoder's
// message, and input that decodes gives "(read)", which makes an unexpected success show up as a
// plain mismatch.
template <class T>
std::string read_failure(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return "unparsable: " + value.error().message;
    auto decoded = json::decode<T>(*value);
    return decoded ? std::string("(read)") : decoded.error().message;
}

// Holds the leading members only, with no braces and no trailing comma. Each row adds "{", its own
// ",..." tail and "}", so it can leave out or spoil just the member it is about.
const std::string kHealth =
    R"("schema":"tavrin.health.v1","status":"OK","observed_at":"2026-01-02T03:04:05Z","pty_count":0,)"
    R"("sessions":0,"executions":0)";

// Error texts are compared whole, so a change in wording or in the quoting of a value fails here.
TEST(ReportReaders, FailuresNameWhatWasWrong) {
    struct Case {
        const char* what;
        // The reads run later, in the loop at the end. The lambdas capture `finding` by reference,
        // which holds because both live in this function's scope.
        std::function<std::string()> read;
        std::string message;
    };
    // The message lists the accepted names in a set order, so adding, renaming or moving a kind
    // changes this text as well.
    const std::string kinds =
        "one of `excessive_children`, `excessive_fd_growth`, `excessive_memory_growth`, `retry_storm`, "
        "`reconnect_storm`, `abnormal_lifetime`, `orphan_detected`, `resource_spike`, `usage_pattern_surge`, "
        "`gpu_thermal_distress`";
    // `kind` is pasted in as raw JSON. A string kind must therefore bring its own quotes, while
    // `3`, `{}` and `{"retry_storm":1}` go in as they are and reach the decoder with their own
    // JSON types.
    auto finding = [](const std::string& kind) {
        return R"({"schema":"s","generated_at":"2026-01-02T03:04:05Z","summary":"x","findings":[{"kind":)" + kind +
               R"(,"detail":"d","observed_at":"2026-01-02T03:04:05Z","severity":"warning"}]})";
    };
    // The health rows show that a missing member and a null one are told apart: no `warnings` is a
    // missing field, while `"warnings":null` is a wrong type. A warning is an array of three
    // elements, and too short an array is worded differently from too long a one.
    const Case cases[] = {
        {"no recommendation", [&] { return read_failure<HealthReport>("{" + kHealth + R"(,"warnings":[]})"); },
         "missing field `recommendation`"},
        {"no warnings", [&] { return read_failure<HealthReport>("{" + kHealth + R"(,"recommendation":"r"})"); },
         "missing field `warnings`"},
        {"null warnings",
         [&] { return read_failure<HealthReport>("{" + kHealth + R"(,"warnings":null,"recommendation":"r"})"); },
         "invalid type: null, expected a sequence"},
        {"warning of two",
         [&] { return read_failure<HealthReport>("{" + kHealth + R"(,"warnings":[["a","b"]],"recommendation":"r"})"); },
         "invalid length 2, expected struct WarningEntry with 3 elements"},
        {"warning of four",
         [&] {
             // Four elements are one too many, so the message asks for fewer elements instead of
             // naming the struct and its size, as it does for two.
             return read_failure<HealthReport>("{" + kHealth +
                                               R"(,"warnings":[["a","b","c","d"]],"recommendation":"r"})");
         },
         "invalid length 4, expected fewer elements in array"},
        {"code name as kind", [&] { return read_failure<SecurityReport>(finding(R"("excessive_child_processes")")); },
         "unknown variant `excessive_child_processes`, expected " + kinds},
        {"kind map with a value", [&] { return read_failure<SecurityReport>(finding(R"({"retry_storm":1})")); },
         "invalid type: integer `1`, expected unit"},
        {"empty kind map", [&] { return read_failure<SecurityReport>(finding("{}")); },
         "invalid value: map, expected map with a single key"},
        {"kind number", [&] { return read_failure<SecurityReport>(finding("3")); },
         "invalid type: integer `3`, expected string or map"},
        {"negative count",
         [&] {
             // -1 is a JSON integer outside the unsigned range, so the complaint is about the
             // value and not the type.
             return read_failure<MonitorSnapshot>(
                 R"({"observed_at":"2026-01-02T03:04:05Z","sessions":-1,"ptys":0,"running_executions":0,)"
                 R"("queue_depth":0,"throughput_per_sec":0,"retries":0,"reconnects":0})");
         },
         "invalid value: integer `-1`, expected u64"},
        {"fractional count",
         [&] {
             // 2.5 is a floating point number, so here the type is refused. It is neither rounded
             // nor cut to 2.
             return read_failure<MonitorSnapshot>(
                 R"({"observed_at":"2026-01-02T03:04:05Z","sessions":2.5,"ptys":0,"running_executions":0,)"
                 R"("queue_depth":0,"throughput_per_sec":0,"retries":0,"reconnects":0})");
         },
         "invalid type: floating point `2.5`, expected u64"},
        {"null throughput",
         [&] {
             // Null is not taken as zero for this figure, unlike the optional health figures,
             // which may be null.
             return read_failure<MonitorSnapshot>(
                 R"({"observed_at":"2026-01-02T03:04:05Z","sessions":0,"ptys":0,"running_executions":0,)"
                 R"("queue_depth":0,"throughput_per_sec":null,"retries":0,"reconnects":0})");
         },
         "invalid type: null, expected f64"},
        {"time without a date",
         [&] {
             // The message comes from reading the time itself, and it names neither the field nor
             // the text that was given.
             return read_failure<MonitorSnapshot>(
                 R"({"observed_at":"word","sessions":0,"ptys":0,"running_executions":0,)"
                 R"("queue_depth":0,"throughput_per_sec":0,"retries":0,"reconnects":0})");
         },
         "input contains invalid characters"},
        {"negative cores",
         [&] {
             // The core count is reported as `usize` where the monitor's counts say `u64`, so the
             // two expected texts can't be shared.
             return read_failure<MachineInfo>(
                 R"({"os":"linux","arch":"a","hostname":"h","cpu_brand":"c","cpu_cores":-2,"total_memory_bytes":1})");
         },
         "invalid value: integer `-2`, expected usize"},
        {"machine of two", [&] { return read_failure<MachineInfo>(R"({"os":"linux","arch":"a"})"); },
         "missing field `hostname`"},
        {"report of 23",
         [&] {
             // A report can also be given as an array, matched to the fields by position. The
             // members must then be in declaration order, which `ordered_json` keeps from the file
             // text; a plain `Json` object would sort them by key.
             const auto ordered = nlohmann::ordered_json::parse(benchmark_file_text(BenchmarkReport::build({})));
             Json elements = Json::array();
             // The two JSON classes are different types, so each value crosses over as text.
             for (const auto& [key, v] : ordered.items()) elements.push_back(Json::parse(v.dump()));
             // Dropping the last of 24 elements leaves the 23 that the message counts.
             elements.erase(elements.size() - 1);
             auto decoded = json::decode<BenchmarkReport>(elements);
             return decoded ? std::string("(read)") : decoded.error().message;
         },
         "invalid length 23, expected struct BenchmarkReport with 24 elements"},
        {"limitations as text",
         [&] {
             // Starts from a complete encoded report, so the one replaced member is the only
             // possible cause of the failure.
             Json report = json::to_value(BenchmarkReport::build({}));
             report["limitations"] = "x";
             auto decoded = json::decode<BenchmarkReport>(report);
             return decoded ? std::string("(read)") : decoded.error().message;
         },
         R"(invalid type: string "x", expected a sequence)"},
        {"sample count as text",
         [&] {
             Json report = json::to_value(BenchmarkReport::build({}));
             // Digits inside a string are not converted to a number.
             report["sample_count"] = "7";
             auto decoded = json::decode<BenchmarkReport>(report);
             return decoded ? std::string("(read)") : decoded.error().message;
         },
         R"(invalid type: string "7", expected usize)"},
    };
    // Uses EXPECT and prints the row's name, so one wrong message does not hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.read(), c.message) << c.what;
}

TEST(ReportReaders, RepliesReadBackAndOptionalsMayBeMissing) {
    // Before the first sample the three figures are null; a reply without them reads the same.
    HealthReport health = HealthReport::from_sample(std::nullopt, {}, true);
    // The encoded reply keeps its empty figures as explicit nulls, which the next line relies on.
    Json value = json::to_value(health);
    EXPECT_TRUE(value["cpu_percent"].is_null());
    EXPECT_EQ(json::decode<HealthReport>(value).value(), health);
    value.erase("cpu_percent");
    value.erase("rss_bytes");
    // A member the record does not know is skipped by the reader, so the result still equals the
    // original.
    value["hostname"] = "ignored";
    EXPECT_EQ(json::decode<HealthReport>(value).value(), health);

    // A finding kind wrapped as a one-member object whose value is null.
    Json report = json::to_value(SecurityReport::from_findings({}));
    // In the nested braces a list made up of key and value pairs becomes an object, so `kind`
    // turns into {"retry_storm": null}. The time has a space in place of the "T" and an offset in
    // place of "Z", two spellings the reader must accept.
    report["findings"] = Json::array({{{"kind", {{"retry_storm", nullptr}}},
                                       {"detail", "d"},
                                       {"observed_at", "2026-01-02 03:04:05+02:00"},
                                       {"severity", "warning"}}});
    const SecurityReport read = json::decode<SecurityReport>(report).value();
    ASSERT_EQ(read.findings.size(), 1u);
    EXPECT_EQ(read.findings[0].kind, SecurityFindingKind::RetryStorm);
    // The offset is applied on reading: 03:04:05 at +02:00 is 01:04:05 in UTC.
    EXPECT_EQ(platform::format_rfc3339(read.findings[0].observed_at), "2026-01-02T01:04:05Z");
}

// Builds a sample inside a table row. Fields that `fill` leaves alone keep their defaults, so a
// row trips only the check it is written for.
ResourceSample sample_with(std::function<void(ResourceSample&)> fill) {
    ResourceSample s;
    fill(s);
    return s;
}

// Rows come mostly in pairs on either side of a limit, and an empty `expected` means no finding at
// all.
TEST(SecurityChecks, ThresholdsFireAtTheirEdges) {
    struct Case {
        const char* what;
        ResourceSample sample;
        // The baselines are the earlier readings that growth is measured from; child count and CPU
        // are judged without one.
        std::uint64_t baseline_rss;
        std::uint64_t baseline_fd;
        CounterSnapshot counters;
        std::vector<std::string> expected;  // "<json kind>|<severity>|<detail>"
    };
    // 256 * 1024 * 1024 bytes.
    constexpr std::uint64_t kMiB256 = 268435456;
    // The limits are inclusive: 63 children give nothing and 64 give a finding; with a baseline of
    // 100, 227 descriptors are growth of 127 and pass, while 228 reach 128. A descriptor baseline
    // of 0 turns that growth check off, so even 5000 stays silent. A count below its baseline must
    // not wrap round in unsigned subtraction and look like huge growth. NaN CPU gives no finding.
    const Case cases[] = {
        {"63 children", sample_with([](auto& s) { s.child_process_count = 63; }), 0, 0, {}, {}},
        {"64 children",
         sample_with([](auto& s) { s.child_process_count = 64; }),
         0,
         0,
         {},
         {"excessive_children|warning|child_process_count=64 exceeds warn threshold 64"}},
        {"fd +127", sample_with([](auto& s) { s.fd_count = 227; }), 0, 100, {}, {}},
        {"fd +128",
         sample_with([](auto& s) { s.fd_count = 228; }),
         0,
         100,
         {},
         {"excessive_fd_growth|warning|fd_count grew by 128 (baseline=100 now=228)"}},
        {"fd baseline 0", sample_with([](auto& s) { s.fd_count = 5000; }), 0, 0, {}, {}},
        {"fd below baseline", sample_with([](auto& s) { s.fd_count = 10; }), 0, 100, {}, {}},
        {"rss one byte short", sample_with([&](auto& s) { s.rss_bytes = 1000 + kMiB256 - 1; }), 1000, 0, {}, {}},
        {"rss exactly 256 MiB",
         sample_with([&](auto& s) { s.rss_bytes = 1000 + kMiB256; }),
         1000,
         0,
         {},
         {"excessive_memory_growth|warning|rss grew by 268435456 bytes (baseline=1000 now=268436456)"}},
        {"cpu 89.99", sample_with([](auto& s) { s.cpu_percent = 89.99F; }), 0, 0, {}, {}},
        {"cpu 90.0",
         sample_with([](auto& s) { s.cpu_percent = 90.0F; }),
         0,
         0,
         {},
         {"resource_spike|info|cpu_percent=90.0 exceeds 90"}},
        {"cpu 95.34",
         sample_with([](auto& s) { s.cpu_percent = 95.34F; }),
         0,
         0,
         {},
         {"resource_spike|info|cpu_percent=95.3 exceeds 90"}},
        {"cpu NaN", sample_with([](auto& s) { s.cpu_percent = std::nanf(""); }), 0, 0, {}, {}},
        {"retries and orphans in order",
         ResourceSample{},
         0,
         0,
         CounterSnapshot{.retries = 50, .orphans = 1},
         {"retry_storm|warning|retries=50 exceeds 50", "orphan_detected|warning|orphan_count=1"}},
        {"29 reconnects", ResourceSample{}, 0, 0, CounterSnapshot{.reconnects = 29}, {}},
        {"30 reconnects",
         ResourceSample{},
         0,
         0,
         CounterSnapshot{.reconnects = 30},
         {"reconnect_storm|warning|reconnects=30 exceeds 30"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        const auto findings = evaluate_security(c.sample, c.baseline_rss, c.baseline_fd, c.counters);
        for (const SecurityFinding& f : findings) {
            // Uses the name that goes into JSON, which for child processes differs from the one in
            // the text renderings.
            got.push_back(std::string(json::enum_name(f.kind)) + "|" + f.severity + "|" + f.detail);
            // Findings from one evaluation share a single time. Reading `front()` is valid here
            // because the loop body runs only when the list has an element.
            EXPECT_EQ(f.observed_at, findings.front().observed_at) << c.what;
        }
        // Comparing whole vectors also checks the number of findings and their order, as the row
        // with retries before orphans needs.
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ExecutionPercentile, NearestRankOfTheSortedDurations) {
    auto upto = [](std::uint64_t n) {
        std::vector<std::uint64_t> v;
        // Counts down to 1 and stops when `i` reaches 0, so the unsigned counter never wraps.
        for (std::uint64_t i = n; i >= 1; --i) v.push_back(i * 10);  // unsorted on purpose
        return v;
    };
    // With no durations there is no percentile, which is kept apart from a percentile of zero.
    EXPECT_EQ(p95_of({}), std::nullopt);
    EXPECT_EQ(p95_of({7}), 7.0);
    // The rank is rounded up: 0.95 * 20 is 19, and the 19th value is 190. With 21 values, 19.95
    // becomes rank 20, which is 200. The result is a measured duration, not a blend of two
    // neighbours.
    EXPECT_EQ(p95_of(upto(20)), 190.0);  // the 19th smallest
    EXPECT_EQ(p95_of(upto(21)), 200.0);  // the 20th smallest
}

TEST(BenchmarkVerdict, FailuresAgainstCompletionsAndOrphans) {
    struct Case {
        std::uint64_t failures, completed, orphans;
        const char* verdict;
    };
    // No work at all passes. Two failures beside 8 completions only degrade the run, but two
    // beside 2 fail it, as do failures with nothing completed. One orphan fails a run that has no
    // failures.
    const Case cases[] = {{0, 0, 0, "PASS"}, {0, 8, 0, "PASS"}, {2, 8, 0, "DEGRADED"},
                          {2, 2, 0, "FAIL"}, {0, 5, 1, "FAIL"}, {3, 0, 0, "FAIL"}};
    for (const Case& c : cases)
        EXPECT_EQ(benchmark_verdict(c.failures, c.completed, c.orphans), c.verdict)
            << c.failures << "/" << c.completed << "/" << c.orphans;

    // With default inputs both rates must be 0.0; a zero divided by zero would give NaN, which
    // compares unequal to everything.
    const BenchmarkReport idle = BenchmarkReport::build({});
    EXPECT_EQ(idle.success_rate, 0.0);
    EXPECT_EQ(idle.throughput_tasks_per_sec, 0.0);
}

TEST(Findings, AHeldConditionIsRefreshedNotRepeated) {
    // Findings depend on what earlier samples left in the registry, so the order of the
    // `record_sample` calls is the point of this test.
    MetricsRegistry registry(1);
    ResourceSample busy;
    busy.child_process_count = 70;
    ResourceSample calm;
    calm.child_process_count = 1;
    registry.record_sample(busy);
    busy.child_process_count = 80;
    registry.record_sample(busy);
    ASSERT_EQ(registry.findings().size(), 1u);
    // The single entry carries the newer figure, 80 and not 70, so a refresh rewrites the detail.
    EXPECT_EQ(registry.findings()[0].detail, "child_process_count=80 exceeds warn threshold 64");

    // Once the condition has cleared, its return is a new finding.
    registry.record_sample(calm);
    // The calm sample between the two busy ones ended the condition. Without it this call would
    // refresh the first entry and the count would stay at 1.
    registry.record_sample(busy);
    EXPECT_EQ(registry.findings().size(), 2u);

    // The list keeps the newest 256.
    for (int i = 0; i < 600; ++i) registry.record_sample(i % 2 == 0 ? calm : busy);
    // The loop alternates calm and busy, so it raises 300 new findings. With the 2 from before
    // that makes 302, enough to pass the limit.
    EXPECT_EQ(registry.findings().size(), MetricsRegistry::kMaxFindings);
}

TEST(Findings, ReconnectStormCountsTheLastMinuteOnly) {
    using namespace std::chrono_literals;
    // Resumes and samples take their time as an argument, so the test steps through more than a
    // minute without sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    {
        // 40 resumes, one every 2.5 s: no 60-second window holds 30 of them.
        MetricsRegistry spread(1);
        // Sixty seconds at 2.5 s apart hold about 25 resumes, below the limit of 30, though the
        // total passes it.
        for (int i = 0; i < 40; ++i) {
            const auto at = t0 + i * 2500ms;
            // Counted before the sample of the same instant, so each check already sees the resume
            // that has just happened.
            spread.count_client_resumed(at);
            spread.record_sample(ResourceSample{}, at);
        }
        EXPECT_TRUE(spread.findings().empty());
        // The counter keeps the lifetime total of 40; only the storm check looks at the window.
        EXPECT_EQ(spread.counters().reconnects, 40u);
    }
    MetricsRegistry burst(1);
    // 31 resumes within 3 seconds, all inside the window of the next two samples.
    for (int i = 0; i < 31; ++i) burst.count_client_resumed(t0 + i * 100ms);
    burst.record_sample(ResourceSample{}, t0 + 4s);
    // The storm still holds one second later, so this sample refreshes the entry and adds none.
    burst.record_sample(ResourceSample{}, t0 + 5s);
    ASSERT_EQ(burst.findings().size(), 1u);
    EXPECT_EQ(burst.findings()[0].detail, "reconnects=31 exceeds 30");
    // By now the window starts at 10 s and the last resume was at 3 s. The condition has ended,
    // but its finding stays in the list.
    burst.record_sample(ResourceSample{}, t0 + 70s);
    EXPECT_EQ(burst.findings().size(), 1u);
}

TEST(Renderings, HealthAndSecurityTexts) {
    // No sample means "n/a" for CPU, memory and descriptors, while the counts print as 0.
    HealthReport health = HealthReport::from_sample(std::nullopt, {}, true);
    EXPECT_EQ(health.to_text(),
              "Runtime Health\n\nStatus: OK\n\nCPU: n/a\nMemory: n/a\nFD: n/a\nPTY: 0\nSessions: 0\nExecutions: 0\n\n"
              "Warnings\n(none)\n\nRecommendation\nRuntime healthy; no action required.\n");

    // The empty braces leave the observation time at its default; the expected texts for these
    // findings don't show it.
    SecurityFinding spike{SecurityFindingKind::ResourceSpike, {}, "info", "cpu_percent=95.3 exceeds 90"};
    SecurityFinding children{
        SecurityFindingKind::ExcessiveChildren, {}, "warning", "child_process_count=64 exceeds warn threshold 64"};
    // An `info` finding alone leaves the status at OK; it takes a `warning` to raise it.
    EXPECT_EQ(HealthReport::from_sample(std::nullopt, {spike}, true).status, "OK");
    health = HealthReport::from_sample(std::nullopt, {spike, children}, true);
    EXPECT_EQ(health.status, "WARN");
    // Index 1 shows that the `info` finding is still listed ahead of this one. The kind here is
    // the code name, not the JSON name `excessive_children`.
    EXPECT_EQ(health.warnings[1].kind, "excessive_child_processes");
    // A false last argument outranks the warning, which alone would give WARN.
    EXPECT_EQ(HealthReport::from_sample(std::nullopt, {children}, false).status, "NOT_READY");

    SecurityReport report = SecurityReport::from_findings({});
    // Seconds and nanoseconds. The time is set by hand so the text can be compared whole;
    // 250000000 ns prints as .250.
    report.generated_at = platform::Timestamp{1765450413, 250000000};
    EXPECT_EQ(report.to_text(),
              "Tavrin Security Report\n\nGenerated: 2025-12-11T10:53:33.250+00:00\nNo security warnings recorded.\n\n");
    report = SecurityReport::from_findings({children});
    EXPECT_EQ(report.summary, "1 warning(s) recorded (informational only).");
    // Only the end is compared, because this report's generation time is not pinned.
    EXPECT_TRUE(report.to_text().ends_with(
        "- [warning] excessive_child_processes: child_process_count=64 exceeds warn threshold 64\n"));
    EXPECT_EQ(json::to_value(report)["findings"][0]["kind"], "excessive_children");

    MonitorSnapshot monitor;
    monitor.observed_at = platform::Timestamp{1765450413, 0};
    // The rate prints with two decimals, so 0.5 becomes 0.50.
    monitor.throughput_per_sec = 0.5;
    EXPECT_EQ(monitor.to_text(),
              "[10:53:33] CPU=n/a RSS=n/a sessions=0 ptys=0 running=0 queue=0 thruput=0.50/s retries=0 reconnects=0");
}

TEST(BenchmarkFiles, StoredInDeclarationOrderWithTheNarrowFloat) {
    testkit::ScratchDir dir;
    BenchmarkReport::Inputs in;
    in.meta.benchmark_id = "bench_x";
    // The half second tells the two uses of this time apart: the file name stops at whole seconds,
    // while the "Created" line shows .500.
    in.meta.finished_at = platform::Timestamp{1796987013, 500000000};  // 2026-12-11T11:03:33.5Z
    in.meta.machine.total_memory_bytes = 17179869184;
    // A float, since 12.3 has no exact binary form and its narrow and widened values print
    // differently.
    in.peaks.peak_cpu_percent = 12.3F;
    const BenchmarkReport report = BenchmarkReport::build(in);

    // Writes two files with the same stem, one JSON and one Markdown, and returns the path of the
    // JSON one.
    auto path = persist_benchmark(dir.path(), report);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "20261211T110333Z_bench_x.json");
    const std::string stored = testkit::read_text(*path);
    EXPECT_EQ(stored, benchmark_file_text(report));
    // "schema" before "meta" is declaration order; sorted keys would put them the other way round.
    EXPECT_TRUE(stored.starts_with("{\n  \"schema\": \"tavrin.benchmark.report.v1\",\n  \"meta\": {"));
    // The file prints the shortest decimal that stands for the float, not its expansion as a
    // double.
    EXPECT_NE(stored.find("\"peak_cpu_percent\": 12.3,"), std::string::npos);
    EXPECT_NE(stored.find("\"p95_execution_ms\": null"), std::string::npos);
    EXPECT_LT(stored.find("\"hostname\""), stored.find("\"total_memory_bytes\""));
    // The file ends at the closing brace, with no newline after it.
    EXPECT_TRUE(stored.ends_with("]\n}"));

    const Json reply = json::to_value(report);
    // In a reply the float has been widened to a double, so its extra digits show. Narrowing it
    // again gives the same float, which is why the decoded report still equals the original.
    EXPECT_EQ(json::to_compact(reply["peaks"]["peak_cpu_percent"]), "12.300000190734863");
    EXPECT_EQ(json::decode<BenchmarkReport>(reply).value(), report);

    const std::string md = testkit::read_text(dir.path() / "benchmarks" / "20261211T110333Z_bench_x.md");
    EXPECT_EQ(md, report.to_markdown());
    // 17179869184 / 1048576 = 16384.
    EXPECT_NE(md.find("Memory: 16384 MiB\n"), std::string::npos);
    EXPECT_NE(md.find("Git Commit: unknown\n"), std::string::npos);
    EXPECT_NE(md.find("Created: 2026-12-11T11:03:33.500+00:00\n"), std::string::npos);
    // A missing percentile is spelled out here, where the JSON file has null.
    EXPECT_NE(md.find("p95 Execution Time: unavailable ms\n"), std::string::npos);
    EXPECT_TRUE(md.ends_with(
        "- FD count: the runtime process's own open descriptors, counted in /proc/<pid>/fd at each sample\n"));
}

}  // namespace
}  // namespace tavrin::metrics
