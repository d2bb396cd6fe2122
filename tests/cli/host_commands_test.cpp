// `top`, `monitor`, `diagnose`, `diagnose compare` and `protect run` through the real binary in a
// scratch HOME, with fake GPU tools on PATH where the GPU matters.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "scratch_home.hpp"
#include "support/slowdown.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::parse_json;
using test_support::slurp_file;
using ::testing::HasSubstr;

// The class labels that a row of `top` may end in. The test of `top` looks up the label of each
// row here, so a label that the binary prints and this set lacks fails that test on hosts where
// such a process ranks high enough to be shown.
const std::set<std::string> kLabels = {"Tavrin Runtime", "Cursor", "Cursor Extension Host",
                                       "Claude Code",    "Codex",  "Aider",
                                       "OpenHands",      "Chrome", "Firefox",
                                       "Safari",         "QEMU",   "Lima",
                                       "Docker",         "Python", "Node",
                                       "Rust",           "Git",    "Shell",
                                       "Unknown"};

// A child of this test process running `path` with `args`, its output on /dev/null.
pid_t start_child(const std::string& path, std::vector<std::string> args) {
    // execv hands the list to the program unchanged, so the path goes in front as argv[0]. The
    // array is finished before the fork, which leaves the child nothing to allocate between fork
    // and exec.
    args.insert(args.begin(), path);
    const platform::CStringArray argv(std::move(args));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(path.c_str(), argv.get());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, and 127 is the shell's status for a command that could not
        // be run.
        _exit(127);
    }
    return pid;
}

// SIGKILL cannot be caught or ignored, so the wait ends soon even for a program that loops. It
// also reaps the child, which would otherwise stay behind as a zombie.
void stop_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Reads /proc/meminfo in triples of name, number and unit, such as "MemTotal: 16384 kB", and gives
// the number in KiB, or 0 when the name is not met. A line without a unit would shift the triples,
// so this suits names near the head of the file.
std::uint64_t meminfo_kib(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string k;
    std::uint64_t v = 0;
    std::string unit;
    while (in >> k >> v >> unit)
        if (k == key + ":") return v;
    return 0;
}

// Adds a directory of fake programs to the scratch home. Tests write scripts into it with tool()
// and run the binary through with_tools(), which puts that directory first on PATH; tavrin() runs
// the binary without that step.
class HostCommands : public test_support::ScratchHome {
protected:
    fs::path bin() const { return home() / "bin"; }
    // Fake tools first, then the system's.
    std::vector<std::string> tool_env() const {
        return {"PATH=" + bin().string() + ":/usr/bin:/bin", "HOME=" + home().string()};
    }
    void tool(const std::string& name, const std::string& body) {
        fs::create_directories(bin());
        const fs::path p = bin() / name;
        // The stream is a temporary that closes at the end of the statement. The script is thus
        // complete, and no longer open for writing, when it is made executable and run; Linux
        // refuses to execute a file that is open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    test_support::RunResult with_tools(const std::vector<std::string>& args) {
        return test_support::run_tavrin(args, tool_env());
    }
    // Output that does not parse becomes a JSON null. A polling caller then sees a missing member
    // and tries again, while a test that looks up a member in a const copy gets an exception.
    static json parsed(const test_support::RunResult& r) { return parse_json(r.out).value_or(json()); }
};

TEST_F(HostCommands, TopPrintsOneFrameOrRepaints) {
    const auto r = tavrin({"top"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    const std::regex cpu_row(" *[0-9]+\\.[0-9]% (.+)");
    const std::regex mem_row(" *[0-9]+\\.[0-9] MiB (.+)");
    const std::regex host("Host CPU [0-9]+\\.[0-9]% \\| mem ([0-9]+\\.[0-9])% \\| swap [0-9]+\\.[0-9]{2} GiB");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 25u) << r.out;
    EXPECT_EQ(lines[0], "Top CPU");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "Top Memory");
    EXPECT_EQ(lines[23], "");
    std::smatch m;
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], m, cpu_row)) << lines[i];
        EXPECT_TRUE(kLabels.count(m[1])) << lines[i];
        ASSERT_TRUE(std::regex_match(lines[12 + i], m, mem_row)) << lines[12 + i];
        EXPECT_TRUE(kLabels.count(m[1])) << lines[12 + i];
    }
    ASSERT_TRUE(std::regex_match(lines[24], m, host)) << lines[24];
    // Used memory is total less available, both read again after the frame was printed. Memory
    // moves in between, hence a tolerance of three percentage points.
    const double total = static_cast<double>(meminfo_kib("MemTotal"));
    const double used = total - static_cast<double>(meminfo_kib("MemAvailable"));
    EXPECT_NEAR(std::stod(m[1]), used * 100.0 / total, 3.0);

    // A limit of 0 does not empty the tables. Of the 15 lines two are titles, two are blank and
    // one is the host line, which leaves ten rows, five for each table if they are split evenly.
    const auto small = tavrin({"top", "--limit", "0"});
    EXPECT_EQ(std::count(small.out.begin(), small.out.end(), '\n'), 15);

    // Watch mode: a clear-screen before every frame, one frame about every 500 ms.
    const std::string watch_for = std::to_string(testkit::allowing(1.4));
    // timeout ends the endless watch with an interrupt. The asked interval of 100 ms would give
    // about 14 frames in 1.4 s; the upper bound of 4 below, scaled for slow builds, shows that the
    // binary keeps to its slower pace.
    const auto watched = test_support::run_program(
        "/usr/bin/timeout", {"-s", "INT", watch_for, TAVRIN_BIN_PATH, "top", "--watch", "--interval-ms", "100"}, env());
    std::size_t frames = 0;
    for (std::size_t at = watched.out.find("\x1b[2J\x1b[H"); at != std::string::npos;
         at = watched.out.find("\x1b[2J\x1b[H", at + 1))
        ++frames;
    EXPECT_GE(frames, 2u) << watched.out;
    EXPECT_LE(frames, 4u * testkit::kSlowdown);
    EXPECT_TRUE(watched.out.starts_with("\x1b[2J\x1b[HTop CPU\n"));
}

TEST_F(HostCommands, DiagnoseWithoutADaemonClassifiesAgentsAndLoad) {
    fs::create_directories(bin());
    // A copy of sleep under another file name: the process bears the name "claude" while it does
    // nothing but wait, so the classification below cannot rest on what the program does.
    fs::copy_file("/bin/sleep", bin() / "claude");
    const pid_t claude = start_child((bin() / "claude").string(), {"30"});
    const pid_t yes = start_child("/usr/bin/yes", {});
    // Both run their programs (a child between fork and exec still bears this program's name).
    const auto runs = [](pid_t pid, const std::string& name) {
        std::string comm = slurp_file("/proc/" + std::to_string(pid) + "/comm");
        return comm == name + "\n";
    };
    ASSERT_TRUE(
        test_support::wait_until([&] { return runs(claude, "claude") && runs(yes, "yes"); }, std::chrono::seconds(30)));
    const auto r = tavrin({"diagnose", "--json"});
    // Both children are stopped before the first check on the result, because a failed ASSERT
    // leaves the test at once and would leave them running.
    stop_child(claude);
    stop_child(yes);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "persisted " + (data_dir() / "diagnoses" / "latest.json").string() + "\nwrote " +
                         (data_dir() / "reports" / "operator-analysis.md").string() + "\n");
    EXPECT_EQ(r.out, slurp_file(data_dir() / "diagnoses" / "latest.json") + "\n");
    EXPECT_EQ(slurp_file(data_dir() / "diagnoses" / "latest.md"),
              slurp_file(data_dir() / "reports" / "operator-analysis.md"));
    EXPECT_FALSE(fs::exists(socket()));  // no daemon started

    const json d = parsed(r);
    ASSERT_EQ(d.size(), 18u);
    // The kinds are collected in their printed order. The list must be complete and in this order
    // whatever the load of the host, so a quiet machine also reports all ten.
    std::vector<std::string> kinds;
    for (const json& b : d["bottlenecks"]) kinds.push_back(b["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"cpu_saturation", "ram_pressure", "swap_pressure", "fd_exhaustion",
                                               "process_explosion", "excessive_browser_load", "excessive_vm_load",
                                               "container_pressure", "ide_pressure", "orphan_growth"}));
    ASSERT_EQ(d["limitations"].size(), 9u);
    EXPECT_EQ(d["limitations"][0],
              "Thread count: unsupported by the /proc process sampler (thread_count is always null)");
    EXPECT_EQ(d["sample"]["memory"]["total_memory_bytes"].get<std::uint64_t>(), meminfo_kib("MemTotal") * 1024);
    EXPECT_EQ(d["tavrin"]["available"], false);
    EXPECT_EQ(d["tavrin"]["note"], "Tavrin daemon unreachable; host classification still valid (daemon not started).");
    EXPECT_EQ(d["gpu"]["source"], "unavailable");
    EXPECT_TRUE(d["gpu"]["utilisation_percent"].is_null());

    const auto self = static_cast<std::uint32_t>(::getpid());
    std::uint64_t our_children = 0;
    json claude_row, yes_row, our_row;
    for (const json& row : d["sample"]["processes"]) {
        if (row["parent_pid"] == self) ++our_children;
        if (row["pid"] == static_cast<std::uint32_t>(claude)) claude_row = row;
        if (row["pid"] == static_cast<std::uint32_t>(yes)) yes_row = row;
        if (row["pid"] == self) our_row = row;
        EXPECT_TRUE(row["thread_count"].is_null());
    }
    ASSERT_TRUE(claude_row.is_object() && yes_row.is_object() && our_row.is_object());
    EXPECT_EQ(claude_row["class"], "claude_code");
    EXPECT_EQ(claude_row["class_label"], "Claude Code");
    EXPECT_EQ(claude_row["bucket"], "ai_tooling");
    EXPECT_EQ(claude_row["hints"]["looks_like_ai_agent"], true);
    EXPECT_EQ(claude_row["parent_pid"], self);
    // Both figures come from the same sample, so they agree even if this process has further
    // children, such as the running binary itself. At least two are expected: claude and yes.
    EXPECT_EQ(our_row["child_count"].get<std::uint64_t>(), our_children);
    EXPECT_GE(our_children, 2u);
    EXPECT_EQ(yes_row["class"], "unknown");
    EXPECT_EQ(yes_row["bucket"], "everything_else");
    EXPECT_GT(yes_row["cpu_percent"].get<double>(), 20.0);  // a whole CPU on a quiet host
    EXPECT_GE(d["workload"]["concurrent_ai_workloads"].get<int>(), 0);

    const auto text = tavrin({"diagnose", "--top", "1"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("Tavrin diagnose\n\nTop CPU\n")) << text.out;
    EXPECT_THAT(text.out, HasSubstr("\n[RAM]\n  * Memory pressure \u2248 "));

    // --output: JSON only for a ".json" name; a missing directory fails after persisting.
    const auto out_json = tavrin({"diagnose", "--output", (home() / "report.json").string()});
    ASSERT_EQ(out_json.exit_code, 0) << out_json.err;
    EXPECT_TRUE(slurp_file(home() / "report.json").starts_with("{\n  \"schema\": \"tavrin.host.diagnosis.v2\""));
    EXPECT_THAT(out_json.err, ::testing::EndsWith("wrote " + (home() / "report.json").string() + "\n"));
    // std::filesystem takes a name that is just ".json" as a stem without an extension. The binary
    // likewise does not count it as a JSON name and writes Markdown.
    ASSERT_EQ(tavrin({"diagnose", "--output", (home() / ".json").string()}).exit_code, 0);
    EXPECT_TRUE(slurp_file(home() / ".json").starts_with("# Tavrin operator analysis"));
    const auto missing = tavrin({"diagnose", "--output", (home() / "no" / "r.md").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.out.empty());
}

TEST_F(HostCommands, DiagnoseWithADaemonAndCompare) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    // The daemon's own figures come with its first sample.
    ASSERT_TRUE(test_support::wait_until([&] { return parsed(tavrin({"metrics"}))["latest"].is_object(); },
                                         std::chrono::seconds(5)));
    const auto r = tavrin({"diagnose", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json d = parsed(r);
    EXPECT_EQ(d["tavrin"]["available"], true);
    EXPECT_TRUE(d["tavrin"]["status"] == "OK" || d["tavrin"]["status"] == "WARN") << d["tavrin"];
    EXPECT_EQ(d["tavrin"]["note"], "Tavrin runtime snapshot attached when daemon reachable.");

    const std::string latest = (data_dir() / "diagnoses" / "latest.json").string();
    const fs::path copy = home() / "left.json";
    fs::copy_file(latest, copy);
    const auto same = tavrin({"diagnose", "compare", copy.string(), latest});
    ASSERT_EQ(same.exit_code, 0) << same.err;
    // Zero appears in four forms: two decimals for the host CPU, plain integers for bytes and
    // workloads, and Some(0.0) and Some(0) for the daemon's figures.
    EXPECT_EQ(same.out,
              "# Diagnosis compare\n\nLeft: `" + copy.string() + "`\nRight: `" + latest +
                  "`\n\n| Metric | Delta (right \u2212 left) |\n|--------|---------------------:|\n"
                  "| Host CPU % | 0.00 |\n| Memory used bytes | 0 |\n| Swap used bytes | 0 |\n| AI workloads | 0 |\n"
                  "| Tavrin CPU | Some(0.0) |\n| Tavrin RSS | Some(0) |\n\n"
                  "Positive deltas mean the right run is higher.\nCompare uses recorded diagnosis JSON only.\n");
    const auto as_json = tavrin({"diagnose", "--json", "compare", copy.string(), latest});
    const json c = parsed(as_json);
    EXPECT_EQ(c["schema"], "tavrin.host.diagnosis.compare.v1");
    EXPECT_EQ(c["tavrin_rss_delta"], 0);
    // Checked in the text, because parsed JSON numbers compare equal as 0 and 0.0 and would hide a
    // lost decimal.
    EXPECT_THAT(as_json.out, HasSubstr("\"cpu_host_delta\": 0.0,"));
    const auto both = tavrin({"diagnose", "compare", "--json", "--markdown", copy.string(), latest});
    EXPECT_TRUE(both.out.starts_with("# Diagnosis compare")) << both.out;
    EXPECT_THAT(both.out, ::testing::EndsWith("]\n}\n"));

    const std::string nowhere = (home() / "none.json").string();
    std::ofstream(home() / "empty.json") << "{}";
    // The left file would fail to parse, yet the error names the right one: both files are read
    // before either is parsed.
    const auto no_right = tavrin({"diagnose", "compare", (home() / "empty.json").string(), nowhere});
    EXPECT_EQ(no_right.exit_code, 1);
    EXPECT_THAT(no_right.err, HasSubstr("read right diagnosis " + nowhere));
    // Now both files can be read, and the parse of the left one fails. The text "{}" ends at
    // column 2, where the missing member is noticed.
    const auto bad_left = tavrin({"diagnose", "compare", (home() / "empty.json").string(), latest});
    EXPECT_EQ(bad_left.exit_code, 1);
    EXPECT_THAT(bad_left.err, HasSubstr("parse left diagnosis JSON"));
    EXPECT_THAT(bad_left.err, HasSubstr("missing field `schema` at line 1 column 2"));
    EXPECT_TRUE(bad_left.out.empty());
}

TEST_F(HostCommands, MonitorLinesAndPause) {
    const auto r = tavrin({"monitor", "--iterations", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::regex line(
        "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] CPU=[^ ]+ RSS=[^ ]+ sessions=[0-9]+ ptys=[0-9]+ running=[0-9]+ queue=[0-9]+ "
        "thruput=[0-9.]+/s retries=[0-9]+ reconnects=[0-9]+ \\| host CPU=[0-9]+% mem=[0-9]+% swap=[0-9.]+GiB \\| .*"
        "Other=[0-9]+%");
    std::istringstream in(r.out);
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 2);

    // Three lines at 50 ms would need no more than about 150 ms of waiting. Taking 400 ms or
    // longer shows that a short interval is raised, to 200 ms or more if the wait falls between
    // lines only.
    const auto t0 = std::chrono::steady_clock::now();
    const auto quick = tavrin({"monitor", "--iterations", "3", "--interval-ms", "50", "--no-host"});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    ASSERT_EQ(quick.exit_code, 0) << quick.err;
    EXPECT_EQ(std::count(quick.out.begin(), quick.out.end(), '\n'), 3);
    EXPECT_EQ(quick.out.find("host CPU"), std::string::npos);
}

TEST_F(HostCommands, HotGpuDelaysNewExecutions) {
    // The fake tool prints 91 whatever arguments it gets. That is above the threshold of 85 named
    // in the note, so a run with this PATH sees a hot GPU.
    tool("nvidia-smi", "echo 91");
    const auto diag = with_tools({"diagnose", "--json"});
    ASSERT_EQ(diag.exit_code, 0) << diag.err;
    const json gpu = parsed(diag)["gpu"];
    EXPECT_EQ(gpu["source"], "nvidia-smi:NVIDIA");
    EXPECT_EQ(gpu["temperature_celsius"], 91.0);
    EXPECT_EQ(gpu["note"], "GPU thermal distress at 91.0\u00b0C (threshold 85\u00b0C); slow new workload scheduling.");

    ASSERT_EQ(with_tools({"daemon", "start"}).exit_code, 0);
    // Without --alert-only a protect run applies what it decides: it reports a delay of 2000 ms,
    // and its last action names the control file that makes later executions wait.
    const auto run = with_tools({"protect", "run", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json c = parsed(run);
    EXPECT_EQ(c["schedule_delay_ms"], 2000);
    EXPECT_EQ(c["thermal_throttle_active"], true);
    EXPECT_EQ(c["actions_taken"].front(), "gpu_thermal_schedule_delay_ms=2000");
    EXPECT_EQ(c["actions_taken"].back(), "new_executions_will_sleep_before_start (optimisation_control.json)");
    EXPECT_EQ(c["closed_sessions"], json::array());
    EXPECT_EQ(c["gpu"]["temperature_celsius"], 91.0);
    EXPECT_FALSE(fs::exists(data_dir() / "protect_token"));

    // Times one exec of a program that ends at once, so nearly the whole duration is start-up and
    // imposed delay. It uses EXPECT because a gtest ASSERT returns no value and cannot stand in a
    // lambda that gives one back.
    const auto timed_exec = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = tavrin({"exec", "--", "/bin/true"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::chrono::steady_clock::now() - t0;
    };
    EXPECT_GE(timed_exec(), std::chrono::seconds(2));

    // The GPU is still hot, but an alert-only pass leaves the optimisations off, and the exec
    // timed after it no longer waits the 2 s.
    const auto alert_only = with_tools({"protect", "run", "--alert-only"});
    ASSERT_EQ(alert_only.exit_code, 0) << alert_only.err;
    EXPECT_TRUE(alert_only.out.starts_with("tavrin protect\ngpu_present=true sensor=true temp_c=91.0 distress=true\n"))
        << alert_only.out;
    EXPECT_THAT(alert_only.out, HasSubstr("\napply: optimisations=false security=false\n"));
    EXPECT_LT(timed_exec(), testkit::allowing(std::chrono::milliseconds(1500)));

    // A stored delay larger than any pass writes waits 5 s, not ten minutes.
    json stored = json::parse(slurp_file(data_dir() / "optimisation_control.json"));
    stored["schedule_delay_ms"] = 600000;
    stored["apply_optimisations"] = true;
    std::ofstream(data_dir() / "optimisation_control.json") << stored.dump(2);
    const auto waited = timed_exec();
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(5) + testkit::allowing(std::chrono::seconds(4)));
}

TEST_F(HostCommands, UsageSurgeClosesAgentPtySessions) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    // Writes a history of two idle samples with a baseline load of 1.0, against which one live PTY
    // session counts as a surge. It runs again before the second pass, because a pass records the
    // current counts in this file.
    const auto seed = [&] {
        const json point = {{"at", "2026-01-01T00:00:00Z"},
                            {"session_count", 0},
                            {"execution_count", 0},
                            {"pty_count", 0},
                            {"running_executions", 0}};
        std::ofstream(data_dir() / "usage_pattern.json") << json{
            {"schema", "tavrin.usage_pattern/v1"},
            {"samples", {point, point}},
            {"baseline_load", 1.0},
            {"last_surge_at", nullptr}}.dump(2);
    };
    const auto detached_pty = [&] {
        const auto r = tavrin({"exec", "--detach", "--pty", "--", "sleep", "30"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return parsed(r)["session_id"].get<std::string>();
    };

    // Alert only: nothing is closed.
    seed();
    const std::string kept = detached_pty();
    const auto alert = tavrin({"protect", "run", "--alert-only", "--json"});
    ASSERT_EQ(alert.exit_code, 0) << alert.err;
    const json a = parsed(alert);
    EXPECT_EQ(a["usage"]["surge"], true) << a["usage"];
    EXPECT_EQ(
        a["alerts"].back(),
        "Security action skipped: run `tavrin protect run --apply` to auto-close agent PTY on usage-pattern surge.");
    EXPECT_EQ(a["closed_sessions"], json::array());

    // With apply: a link planted at the token's name is replaced, not followed.
    seed();
    const fs::path target = home() / "precious";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, data_dir() / "protect_token");
    const auto run = tavrin({"protect", "run", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json c = parsed(run);
    EXPECT_EQ(c["usage"]["surge"], true) << c["usage"];
    const std::vector<std::string> closed = c["closed_sessions"];
    EXPECT_NE(std::find(closed.begin(), closed.end(), kept), closed.end()) << c;
    EXPECT_NE(std::find(c["actions_taken"].begin(), c["actions_taken"].end(), "closed_agent_pty_session:" + kept),
              c["actions_taken"].end());
    EXPECT_EQ(slurp_file(target), "keep me");
    // symlink_status looks at the name itself. A plain exists() would follow a link, and a link
    // whose target is gone would pass as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "protect_token")));
    // The stored record holds the closing too; the usage history holds the daemon's counts.
    const json stored = json::parse(slurp_file(data_dir() / "optimisation_control.json"));
    EXPECT_EQ(stored["actions_taken"], c["actions_taken"]);
    const json usage = json::parse(slurp_file(data_dir() / "usage_pattern.json"));
    // The last sample is the one this pass added. Its counts of at least 1 cannot come from the
    // seed, whose samples hold 0.
    EXPECT_GE(usage["samples"].back()["pty_count"].get<int>(), 1);
    EXPECT_GE(usage["samples"].back()["session_count"].get<int>(), 1);
}

}  // namespace
}  // namespace tavrin::cli
