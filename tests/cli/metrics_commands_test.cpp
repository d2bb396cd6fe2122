// The daemon's reports about itself and the benchmark run, through the real binary and its
// auto-started daemon in a scratch HOME.
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "scratch_home.hpp"
#include "support/line_client.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::parse_json;
using test_support::slurp_file;
using test_support::wait_until;
using ::testing::HasSubstr;

using MetricsCommands = test_support::ScratchHome;

// nlohmann::json keeps an object's keys in a sorted map, so this list comes out in byte order
// whatever order the text had. Expected lists must therefore be written sorted, and a check on the
// order of the text itself has to compare raw strings. A null value yields an empty list.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

TEST_F(MetricsCommands, MetricsHealthAndSecurityReportOnAFreshDaemon) {
    auto first = tavrin({"metrics"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const json m = parse_json(first.out).value_or(json());
    // Parsing and dumping again gives sorted keys, two-space indentation and no final newline, so
    // equality pins the default output to that layout plus exactly one newline.
    EXPECT_EQ(first.out, json::parse(first.out).dump(2) + "\n");
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"average_execution_ms", "average_queue_depth", "counters", "latest",
                                                    "peaks", "runtime", "sample_count", "schema", "transports"}));
    EXPECT_EQ(m["schema"], "tavrin.metrics.v1");

    // One sample a second. Each call resumes the client, so polling fast would itself trip the
    // report's reconnect check on a fast machine.
    json later;
    // The lambda indexes a non-const `later`, so a missing key or a failed parse reads as null and
    // the poll simply tries again. The type check has to come before `get<int>`, which throws on
    // null.
    ASSERT_TRUE(wait_until(
        [&] {
            later = parse_json(tavrin({"metrics", "--json"}).out).value_or(json());
            return later["sample_count"].is_number() && later["sample_count"].get<int>() >= 2;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(250)));
    const json& latest = later["latest"];
    ASSERT_TRUE(latest.is_object());
    // The size counts keys whose value is null too. The three fields below belong to the 16: they
    // are reported as null, not dropped.
    EXPECT_EQ(latest.size(), 16u);
    for (const char* absent : {"thread_count", "bytes_read", "bytes_written"}) EXPECT_TRUE(latest[absent].is_null());
    EXPECT_TRUE(latest["rss_bytes"].get<std::uint64_t>() > 0);
    EXPECT_TRUE(latest["fd_count"].get<std::uint64_t>() > 0);
    EXPECT_GT(later["transports"]["unix_connections"].get<int>(), m["transports"]["unix_connections"].get<int>());

    const auto health = tavrin({"health"});
    ASSERT_EQ(health.exit_code, 0) << health.err;
    // `regex_match` must cover the whole output, so an extra line or warning fails it. CPU, memory
    // and descriptors vary and are matched by shape, while the zeros are literal because no
    // command so far has started a session or an execution.
    EXPECT_TRUE(std::regex_match(
        health.out, std::regex("Runtime Health\n\nStatus: OK\n\nCPU: [0-9]+\\.[0-9]%\nMemory: [0-9]+ bytes\n"
                               "FD: [0-9]+\nPTY: 0\nSessions: 0\nExecutions: 0\n\nWarnings\n\\(none\\)\n\n"
                               "Recommendation\nRuntime healthy; no action required.\n")))
        << health.out;
    const auto health_json = tavrin({"health", "--json"});
    // Only the two ends are pinned, as the values between them vary. An empty warning list must
    // print as `[]` on one line.
    EXPECT_TRUE(health_json.out.starts_with("{\n  \"cpu_percent\": ")) << health_json.out;
    EXPECT_THAT(health_json.out, ::testing::EndsWith("\"warnings\": []\n}\n"));

    const auto security = tavrin({"security-report"});
    ASSERT_EQ(security.exit_code, 0) << security.err;
    EXPECT_TRUE(std::regex_match(security.out,
                                 std::regex("Tavrin Security Report\n\nGenerated: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+"
                                            "\\+00:00\nNo security warnings recorded.\n\n")))
        << security.out;
}

// The refusals have to be checked first: the resumes further down register this same connection,
// and the three methods would then answer.
TEST_F(MetricsCommands, ReportsNeedARegisteredClientAndAResumeBurstIsAStorm) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    testkit::LineClient raw(socket());
    for (const char* method : {"runtime/health", "metrics", "runtime/benchmark-snapshot"}) {
        const json reply = raw.call(method, json::object()).value_or(json());
        EXPECT_EQ(reply["error"]["data"]["code"], "client_not_registered") << method;
        EXPECT_EQ(reply["error"]["data"]["message"], std::string("client registration required for ") + method);
    }

    // The instance id stays the same for every resume, so the burst comes from a single client. No
    // `client/register` precedes it, and each resume must still return a result.
    const json hello = {{"protocol_version", "tavrin.execution.v1"},
                        {"client_name", "storm"},
                        {"client_version", "1"},
                        {"client_instance_id", "inst_storm"}};
    // Request ids run from 2 to 31 here. The later calls use 100 and 101, which keeps their
    // replies distinct from the burst's.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(raw.call("client/resume", hello, i + 2).value_or(json()).contains("result"));

    json report;
    // The finding may not be there right after the burst. Until it is, a missing `result` or
    // `findings` reads as null, fails the array check and leads to another try.
    ASSERT_TRUE(wait_until(
        [&] {
            report = raw.call("runtime/security-report", json::object(), 100).value_or(json())["result"];
            return report["findings"].is_array() && !report["findings"].empty();
        },
        std::chrono::seconds(4)));
    // Thirty resumes and repeated polling must still give one finding, not one per reconnect or
    // per report.
    ASSERT_EQ(report["findings"].size(), 1u) << report.dump();
    EXPECT_EQ(report["findings"][0]["kind"], "reconnect_storm");
    EXPECT_TRUE(std::regex_match(report["findings"][0]["detail"].get<std::string>(),
                                 std::regex("reconnects=[0-9]+ exceeds 30")));

    const json health = raw.call("runtime/health", json::object(), 101).value_or(json())["result"];
    EXPECT_EQ(health["status"], "WARN");
    EXPECT_EQ(health["recommendation"], "Inspect warnings with `tavrin security-report` and consider reducing load.");
    EXPECT_EQ(health["warnings"][0]["kind"], "reconnect_storm");

    // The command makes a connection of its own, so the reconnect count may differ from the one
    // read above. The pattern leaves the number open and fixes only the threshold.
    const auto text = tavrin({"security-report"});
    EXPECT_THAT(text.out, HasSubstr("\n1 warning(s) recorded (informational only).\n\n- [warning] reconnect_storm: "));
    EXPECT_TRUE(
        std::regex_search(text.out, std::regex("- \\[warning\\] reconnect_storm: reconnects=[0-9]+ exceeds 30\n$")));
}

TEST_F(MetricsCommands, BenchmarkSnapshotDescribesThisMachine) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    testkit::LineClient raw(socket());
    // Registration comes first because the snapshot is refused to an unregistered client. The
    // reply is not checked here; a failed registration shows up in the lookups on the snapshot
    // below.
    raw.call("client/register", {{"protocol_version", "tavrin.execution.v1"},
                                 {"client_name", "probe"},
                                 {"client_version", "1"},
                                 {"client_instance_id", "inst_probe"}});
    const auto reply =
        raw.call("runtime/benchmark-snapshot", {{"duration_ms", 1000}, {"task_count", 1}, {"concurrency", 1}}, 2);
    ASSERT_TRUE(reply);
    // Keys in byte order at every depth, as the raw reply text shows them.
    const json& r = (*reply)["result"];
    EXPECT_EQ(keys_of(r).front(), "average_execution_ms");
    EXPECT_EQ(keys_of(r).back(), "wall_clock_ms");
    EXPECT_EQ(keys_of(r["meta"]["machine"]),
              (std::vector<std::string>{"arch", "cpu_brand", "cpu_cores", "hostname", "os", "total_memory_bytes"}));
    // No task has run in this test, and the percentile is then expected to be null rather than 0.
    // The throughput checked at the end is a plain 0.0 in the same state.
    EXPECT_TRUE(r["p95_execution_ms"].is_null());
    EXPECT_EQ(r["limitations"].size(), 8u);
    EXPECT_EQ(r["meta"]["duration_ms"], 1000);

    // The daemon runs on the same machine as the test, so both can ask the kernel and must agree.
    // The core count is that of processors online, not of those configured.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const json& machine = r["meta"]["machine"];
    EXPECT_EQ(machine["os"], "linux");
    EXPECT_EQ(machine["arch"], u.machine);
    EXPECT_EQ(machine["hostname"], u.nodename);
    EXPECT_EQ(machine["cpu_cores"], ::sysconf(_SC_NPROCESSORS_ONLN));
    // The match results point into this string, so it has to stay a named variable for as long as
    // `total` is used.
    const std::string meminfo = slurp_file("/proc/meminfo");
    std::smatch total;
    ASSERT_TRUE(std::regex_search(meminfo, total, std::regex("MemTotal:\\s+([0-9]+) kB")));
    // /proc/meminfo counts in units of 1024 bytes: 16384000 kB must be reported as 16777216000.
    EXPECT_EQ(machine["total_memory_bytes"], std::stoull(total[1]) * 1024);

    // 2^62 still fits a signed 64-bit integer, so this reaches the range check instead of failing
    // as an unreadable number.
    const auto far = raw.call("runtime/benchmark-snapshot", {{"duration_ms", std::uint64_t{1} << 62}}, 3);
    EXPECT_EQ((*far)["error"]["data"]["message"], "duration_ms out of range");

    const json monitor = raw.call("runtime/monitor", nullptr, 4).value_or(json())["result"];
    EXPECT_EQ(keys_of(monitor),
              (std::vector<std::string>{"cpu_percent", "observed_at", "ptys", "queue_depth", "reconnects", "retries",
                                        "rss_bytes", "running_executions", "sessions", "throughput_per_sec"}));
    EXPECT_EQ(monitor["throughput_per_sec"], 0.0);
}

TEST_F(MetricsCommands, BenchmarkRunsItsTasksAndStoresWhatItPrints) {
    const auto run = tavrin({"benchmark", "--tasks", "3", "--concurrent", "2", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json report = parse_json(run.out).value_or(json());
    EXPECT_EQ(report["health"], "PASS");
    EXPECT_EQ(report["tasks_started"], 3);
    EXPECT_EQ(report["tasks_completed"], 3);
    std::smatch persisted;
    // `regex_match` allows nothing on stderr but this one line, and the captured path leads to the
    // stored report.
    ASSERT_TRUE(std::regex_match(run.err, persisted, std::regex("persisted (.*\\.json)\n")));
    const fs::path stored = persisted[1].str();
    EXPECT_EQ(stored.parent_path(), data_dir() / "benchmarks");
    // The stored file lacks only the final newline that printing adds.
    EXPECT_EQ(run.out, slurp_file(stored) + "\n");
    EXPECT_TRUE(fs::exists(fs::path(stored).replace_extension(".md")));
    // Here `schema` comes before `meta`, so this report is not in byte order. Only the raw text
    // can show that, since parsing would sort the keys.
    EXPECT_TRUE(run.out.starts_with("{\n  \"schema\": \"tavrin.benchmark.report.v1\",\n  \"meta\": {\n"));

    // The tasks ran in the command line's own sessions under their correlation ids.
    testkit::LineClient cli(socket());
    // Resuming with the command line's own instance id makes this connection the same client, and
    // the returned `client_id` gives access to the sessions the benchmark used.
    const std::string instance = slurp_file(data_dir() / "cli_instance_id");
    const json resumed = cli.call("client/resume", {{"protocol_version", "tavrin.execution.v1"},
                                                    {"client_name", "tavrin-cli"},
                                                    {"client_version", "t"},
                                                    {"client_instance_id", instance}})
                             .value_or(json());
    const std::string client_id = resumed["result"]["client_id"];
    const json sessions = cli.call("session/list", {{"client_id", client_id}}, 2).value_or(json())["result"];
    std::set<std::string> correlations;
    int id = 3;
    // Events are replayed one session at a time, each request under a fresh id. The set folds
    // together the many events that may carry one correlation id.
    for (const json& s : sessions) {
        const json events = cli.call("events/replay", {{"client_id", client_id}, {"session_id", s["session_id"]}}, id++)
                                .value_or(json())["result"];
        for (const json& e : events["events"])
            if (e.contains("correlation_id") && e["correlation_id"].is_string())
                correlations.insert(e["correlation_id"]);
    }
    // The first number is the task and the second is the task modulo the concurrency of 2: tasks
    // 0, 1 and 2 give 0, 1 and 0.
    for (const char* expected : {"corr_bench_0_0", "corr_bench_1_1", "corr_bench_2_0"})
        EXPECT_TRUE(correlations.count(expected)) << expected << " in " << sessions.dump();
}

// The report names the commit the daemon was built from, not whatever repository the command
// or the daemon it started runs in.
TEST_F(MetricsCommands, BenchmarkNamesTheProgramsOwnCommitInsideAnotherRepository) {
    const fs::path project = home() / "project";
    fs::create_directories(project);
    const auto git = [&](std::vector<std::string> args) {
        // These options must precede the git subcommand. The identity is passed here so that the
        // commit does not depend on any git configuration in the scratch HOME.
        args.insert(args.begin(), {"-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"});
        return test_support::run_program("/usr/bin/git", args, env()).exit_code;
    };
    ASSERT_EQ(git({"init", "-q"}), 0);
    ASSERT_EQ(git({"commit", "-q", "--allow-empty", "-m", "other project"}), 0);
    const auto in_project = [&](std::vector<std::string> args) {
        // `env -C` changes directory before it starts the binary, so the command, and a daemon it
        // starts, begin inside the other repository.
        args.insert(args.begin(), {"-C", project.string(), TAVRIN_BIN_PATH});
        return test_support::run_program("/usr/bin/env", args, env());
    };
    const std::string built = parse_json(in_project({"version", "--json"}).out).value_or(json())["commit"];
    const auto run = in_project({"benchmark", "--tasks", "1", "--concurrent", "1", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json report = parse_json(run.out).value_or(json());
    // When `version` prints forty zeros as the commit, the report must hold null. Otherwise both
    // must give the same hash.
    EXPECT_EQ(report["meta"]["git_commit"], built == std::string(40, '0') ? json(nullptr) : json(built));
}

TEST_F(MetricsCommands, BenchmarkFailures) {
    // This case has to run first: once a daemon is up its socket exists, and the check that none
    // was contacted would fail.
    const auto bad = tavrin({"benchmark", "--tasks", "1", "--concurrent", "1", "--duration", "10ms"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: parse --duration\n\nCaused by:\n    invalid digit found in string\n");
    EXPECT_FALSE(fs::exists(socket())) << "no daemon is contacted for a bad duration";

    // A daemon that cannot find `sh` fails every task: the run fails after storing its report.
    const auto no_sh = test_support::run_tavrin({"benchmark", "--tasks", "2", "--concurrent", "1"},
                                                {"PATH=/nonexistent", "HOME=" + home().string()});
    EXPECT_EQ(no_sh.exit_code, 1);
    EXPECT_THAT(no_sh.out, HasSubstr("\nHealth: FAIL\n"));
    EXPECT_THAT(no_sh.err, HasSubstr("persisted "));
    EXPECT_THAT(no_sh.err, ::testing::EndsWith("Error: benchmark health FAIL\n"));
    std::smatch persisted;
    // A search is used here because the error line follows on stderr. The dot does not match a
    // newline, so the capture stays within its line.
    ASSERT_TRUE(std::regex_search(no_sh.err, persisted, std::regex("persisted (.*\\.json)\n")));
    const json stored = parse_json(slurp_file(persisted[1].str())).value_or(json());
    EXPECT_EQ(stored["health"], "FAIL");
    // The daemon counted each start that could not spawn as a failed task (quick failures leave
    // time for more single-task waves before the run's 50 ms floor).
    EXPECT_GE(stored["tasks_started"].get<int>(), 2);
    // The number of starts varies, so the two counts are compared with each other: five starts
    // must give five failures and no completed task.
    EXPECT_EQ(stored["failures"], stored["tasks_started"]);
    EXPECT_EQ(stored["tasks_completed"], 0);
}

}  // namespace
}  // namespace tavrin::cli
