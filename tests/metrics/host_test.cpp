// Host sampling from /proc, the classification rules and hints, bucket attribution, and the
// text views built from samples.
#include "metrics/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/proc_stats.hpp"
#include "support/slowdown.hpp"

namespace tavrin::metrics {
namespace {

// Builds a process row for the sample tests. The command line comes before the executable here,
// the reverse of the case tables below, so swapping the last two arguments compiles and silently
// changes the classification.
HostProcessRow row(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name, float cpu,
                   std::uint64_t rss, std::string cmdline = "", std::string exe = "") {
    HostProcessRow r;
    r.pid = pid;
    r.parent_pid = parent;
    r.name = std::move(name);
    r.executable = std::move(exe);
    r.cmdline = std::move(cmdline);
    r.cpu_percent = cpu;
    r.rss_bytes = rss;
    // Must come after the name, executable and command line are set, since the class is derived
    // from those three; the bucket, tree and view tests depend on it.
    classify_row(r);
    return r;
}

// Several inputs would satisfy more than one rule, so the table pins which one wins. `node
// extension-host` is a Cursor extension host and not plain node, and `python3 -m aider` is aider
// and not python. Reordering the rules would break such rows even if no rule changed.
TEST(Classification, RulesInOrder) {
    struct Case {
        const char* name;
        const char* exe;
        const char* cmd;
        const char* expected;
    };
    // Near misses matter as much as matches: `safaridriver` is not Safari although it begins with
    // the same letters, while `python3.12` and `nodejs18` still count as python and node despite
    // their suffixes.
    const Case cases[] = {
        {"Cursor Helper (Plugin)", "", "", "cursor_extension_host"},
        {"node", "/usr/bin/node", "node extension-host", "cursor_extension_host"},
        {"x", "/opt/tavrin/bin/tavrin", "--session-worker claude", "tavrin_runtime"},
        {"tavrin", "/usr/bin/tavrin", "tavrin extension-host", "cursor_extension_host"},
        {"Cursor", "/Applications/Cursor", "", "cursor"},
        {"claude", "/home/u/claude", "claude", "claude_code"},
        {"node", "/usr/bin/node", "node /opt/claude-code/cli.js", "claude_code"},
        {"sleep", "/bin/sleep", "sleep claude", "unknown"},  // "claude" only in the command line, no "code"
        {"codex", "", "", "codex"},
        {"aider", "", "", "aider"},
        {"python3", "/usr/bin/python3", "python3 -m aider --yes", "aider"},
        {"openhands", "", "", "open_hands"},
        {"qemu-system-x86_64", "", "", "qemu"},
        {"limactl", "", "", "lima"},
        {"containerd", "", "", "docker"},
        {"chromium", "", "", "chrome"},
        {"firefox-esr", "", "", "firefox"},
        {"Safari", "", "", "safari"},
        {"safaridriver", "", "", "unknown"},
        {"python3.12", "", "", "python"},
        {"x", "/usr/local/bin/python3", "", "python"},
        {"nodejs18", "", "", "node"},
        {"x", "/usr/lib/node_modules/x", "", "node"},  // "/node" in the path counts
        {"rustc", "", "", "rust"},
        {"x", "/home/u/.cargo/bin/cargo", "", "rust"},
        {"cargo", "", "", "rust"},
        {"git", "", "", "git"},
        {"x", "/usr/bin/git", "", "git"},
        {"bash", "", "", "shell"},
        {"x", "/usr/bin/zsh", "", "shell"},
        {"yes", "/usr/bin/yes", "yes", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.exe + " | " + c.cmd);
        // Compares the snake_case enum name, such as `open_hands`, which is a separate spelling
        // from the display text that class_label returns.
        EXPECT_EQ(json::enum_name(classify_process(c.name, c.exe, c.cmd)), c.expected);
    }
    EXPECT_EQ(class_label(ProcessClass::ClaudeCode), "Claude Code");
    EXPECT_EQ(class_bucket(ProcessClass::ClaudeCode), WorkloadBucket::AiTooling);
    EXPECT_EQ(class_label(ProcessClass::Rust), "Rust");
    EXPECT_EQ(class_bucket(ProcessClass::Docker), WorkloadBucket::Containers);
}

// The five flags are positional, so their order must follow the declaration of WorkloadHints.
// Judging by the inputs, they stand for AI tools, builds, tests, language servers and containers.
// A hint can come from the class, the name or the command line: `cmake` is Unknown and has no
// command line, yet sets the build flag.
TEST(Classification, Hints) {
    struct Case {
        ProcessClass c;
        const char* name;
        const char* cmd;
        WorkloadHints expected;
    };
    // A test run outranks a build, as `cargo test` sets just the third flag while `cargo build
    // --release` sets the second. `attestd` sets the test flag because its name contains the
    // letters "test". Empty braces expect no hint.
    const Case cases[] = {
        {ProcessClass::ClaudeCode, "claude", "claude", {true, false, false, false, false}},
        {ProcessClass::Node, "node", "node agent --cursor", {true, false, false, false, false}},
        {ProcessClass::Rust, "rustc", "rustc main.rs", {false, true, false, false, false}},
        {ProcessClass::Unknown, "x", "cargo build --release", {false, true, false, false, false}},
        {ProcessClass::Unknown, "cmake", "", {false, true, false, false, false}},
        {ProcessClass::Unknown, "ninja", "ninja -C build", {false, true, false, false, false}},
        {ProcessClass::Python, "python3", "python3 -m pytest", {false, false, true, false, false}},
        {ProcessClass::Unknown, "attestd", "", {false, false, true, false, false}},
        {ProcessClass::Unknown, "x", "cargo test", {false, false, true, false, false}},
        {ProcessClass::Unknown, "rust-analyzer", "rust-analyzer", {false, false, false, true, false}},
        {ProcessClass::Node, "node", "node tsserver.js", {false, false, false, true, false}},
        {ProcessClass::Docker, "dockerd", "", {false, false, false, false, true}},
        {ProcessClass::Shell, "sh", "sh -c docker run x", {false, false, false, false, true}},
        {ProcessClass::Unknown, "sleep", "sleep 5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.cmd);
        EXPECT_EQ(workload_hints(c.c, c.name, c.cmd), c.expected);
    }
}

TEST(Buckets, SharesSumsAndOrder) {
    // A sample with no rows must give no shares and an empty top list, even though the requested
    // limit is 5.
    HostSample empty = assemble_sample({}, 0, 1, {}, 5);
    EXPECT_TRUE(attribute_buckets(empty).empty());
    EXPECT_TRUE(empty.top_cpu.empty());

    // The CPU figures sum to 50 and the memory figures to 1000, which are the totals behind the
    // expected shares. bash and sleep are there to land in the same bucket.
    std::vector<HostProcessRow> rows = {
        row(10, 1, "firefox", 10.0F, 300),
        row(11, 1, "bash", 30.0F, 100),
        row(12, 1, "claude", 10.0F, 600),
        row(13, 1, "sleep", 0.0F, 0),
    };
    const HostSample s = assemble_sample(rows, 50, 4, {}, 5);
    const std::vector<BucketShare> shares = attribute_buckets(s);
    // Four rows give three shares, as the shell and the unknown process are merged; a bucket
    // without processes, such as containers, gets no entry.
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares[0].bucket, WorkloadBucket::EverythingElse);
    EXPECT_EQ(shares[0].label, "Everything else");
    EXPECT_EQ(shares[0].process_count, 2u);
    // bash brings 30 and sleep 0, so the share is 30 of 50, or 60%. This highest CPU sum also puts
    // the bucket first.
    EXPECT_FLOAT_EQ(shares[0].cpu_share_of_listed, 60.0F);
    // Equal CPU sums keep the bucket order: AI tooling before browsers.
    EXPECT_EQ(shares[1].bucket, WorkloadBucket::AiTooling);
    EXPECT_EQ(shares[2].bucket, WorkloadBucket::Browsers);
    // Memory has its own total: claude holds 600 of 1000 bytes, so it has 60% of the memory while
    // its CPU share is just 20%.
    EXPECT_FLOAT_EQ(shares[1].rss_share_of_listed, 60.0F);
    EXPECT_EQ(shares[2].rss_bytes_sum, 300u);

    // One bucket whose sums are zero: shares 0.
    const auto zero = attribute_buckets(assemble_sample({row(1, std::nullopt, "sleep", 0, 0)}, 0, 1, {}, 0));
    ASSERT_EQ(zero.size(), 1u);
    // Dividing 0 by 0 would give NaN, which never equals 0.0F, so this exact comparison also
    // proves that a zero total does not reach the result as NaN.
    EXPECT_EQ(zero[0].cpu_share_of_listed.value, 0.0F);
}

// The rows contain ties on purpose: pids 2 and 4 share 9% CPU, 1 and 3 share 5%, and 2 and 3 share
// 20 bytes. Tied rows must stay in input order, otherwise the lists could change between samples
// with equal figures.
TEST(Sample, TopListsAreStableAndChildrenCounted) {
    std::vector<HostProcessRow> rows = {row(1, std::nullopt, "a", 5, 10), row(2, 1, "b", 9, 20), row(3, 1, "c", 5, 20),
                                        row(4, 3, "d", 9, 5)};
    const HostSample s = assemble_sample(rows, 12.5F, 8, {100, 50, 10, 1}, 0);
    ASSERT_EQ(s.top_cpu.size(), 1u);  // a limit of 0 keeps one row
    EXPECT_EQ(s.top_cpu[0].pid, 2u);
    const HostSample wide = assemble_sample(rows, 12.5F, 8, {}, 10);
    std::vector<std::uint32_t> cpu_order, mem_order;
    for (const auto& r : wide.top_cpu) cpu_order.push_back(r.pid);
    for (const auto& r : wide.top_memory) mem_order.push_back(r.pid);
    EXPECT_EQ(cpu_order, (std::vector<std::uint32_t>{2, 4, 1, 3}));
    EXPECT_EQ(mem_order, (std::vector<std::uint32_t>{2, 3, 1, 4}));
    // Pids 2 and 3 name pid 1 as parent, and pid 4 names pid 3. Indexing by position works because
    // the full process list keeps the input order, unlike the two sorted top lists.
    EXPECT_EQ(wide.processes[0].child_count, 2u);
    EXPECT_EQ(wide.processes[2].child_count, 1u);
    EXPECT_EQ(wide.process_count.value, 4u);
}

TEST(Views, TopMonitorLineAndTimeline) {
    // 1572864 bytes are exactly 1.5 MiB. A CPU figure above 100% is valid input and must not be
    // clamped.
    std::vector<HostProcessRow> rows = {row(1, std::nullopt, "x", 123.5F, 1572864), row(2, 1, "bash", 3.14159F, 0),
                                        row(3, 1, "firefox", 20.4F, 0)};
    const HostSample s = assemble_sample(rows, 42.4F, 2, {1000, 500, 0, 1610612736}, 10);
    // bash and firefox tie at zero memory, so input order gives Shell the second memory line,
    // while firefox takes the second CPU line with 20.4% against 3.1%.
    EXPECT_EQ(format_top(s, 2),
              "Top CPU\n123.5% Unknown\n 20.4% Firefox\n\nTop Memory\n    1.5 MiB Unknown\n    0.0 MiB Shell\n");
    // Here a limit of 0 really means no rows and leaves the headings, unlike assemble_sample,
    // which raises a limit of 0 to one row.
    EXPECT_EQ(format_top(s, 0), "Top CPU\n\nTop Memory\n");
    // Other adds 123.5 and 3.14159 and rounds 126.6 to 127. Browser still comes first, so this
    // line does not sort by CPU as attribute_buckets does. Memory is 500 of 1000, and the fourth
    // memory value, 1610612736 bytes, is 1.5 GiB of swap.
    EXPECT_EQ(format_monitor_host_line(s), "host CPU=42% mem=50% swap=1.5GiB | Browser=20% Other=127%");
    // With no rows the separator and its trailing space remain, and a total memory of zero prints
    // as 0% instead of dividing by it.
    EXPECT_EQ(format_monitor_host_line(assemble_sample({}, 0, 1, {}, 1)), "host CPU=0% mem=0% swap=0.0GiB | ");

    const TimelinePoint p = timeline_point_from_sample(s);
    EXPECT_EQ(p.top_cpu_label, "Unknown");
    EXPECT_FLOAT_EQ(p.top_cpu_percent, 123.5F);
    EXPECT_EQ(timeline_point_from_sample(assemble_sample({}, 0, 1, {}, 1)).top_cpu_label, "n/a");

    // The sampling process does not count itself as the runtime.
    const auto self = static_cast<std::uint32_t>(::getpid());
    // Two rows have the same name and differ by pid. Dropping the real pid of this test process
    // leaves pid 77 with 2% and 7 bytes; had both counted, the figures would be 52% and 1006.
    const HostSample own = assemble_sample({row(self, 1, "tavrin", 50, 999), row(77, 1, "tavrin", 2, 7)}, 0, 1, {}, 5);
    const TimelinePoint q = timeline_point_from_sample(own);
    EXPECT_FLOAT_EQ(q.tavrin_cpu_percent, 2.0F);
    EXPECT_EQ(q.tavrin_rss_bytes, 7u);
}

TEST(Views, ProcessTreeLines) {
    std::vector<HostProcessRow> rows;
    // Builds one unbroken chain in which pid 1 is the root and each later pid has the one before
    // it as parent, long enough to reach the depth limit.
    for (std::uint32_t pid = 1; pid <= 20; ++pid)
        rows.push_back(row(pid, pid == 1 ? std::nullopt : std::optional<std::uint32_t>(pid - 1), "bash", 1.25F, 0));
    const HostSample s = assemble_sample(rows, 0, 1, {}, 5);
    auto lines = process_tree_lines(s, {20, 999, 3}, 8);
    // Three pids were asked for, but 999 is not in the sample and is dropped without an error or
    // an empty line.
    ASSERT_EQ(lines.size(), 2u);
    // Lines run from ancestor to process. The walk up from 20 ends at 8, so 13 processes are shown
    // although the chain goes on to pid 1. 1.25 prints as 1.2 because it is an exact tie, which
    // rounds to the even digit.
    EXPECT_TRUE(lines[0].starts_with("8:Shell(1.2%) \u2192 9:Shell")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\u2192 20:Shell(1.2%)")) << lines[0];
    EXPECT_EQ(lines[1], "1:Shell(1.2%) \u2192 2:Shell(1.2%) \u2192 3:Shell(1.2%)");
    // The last argument limits the number of lines, and 0 still lets one through.
    EXPECT_EQ(process_tree_lines(s, {3, 20}, 0).size(), 1u);
    // A parent missing from the sample: a one-element line.
    const HostSample orphan = assemble_sample({row(5, 4242, "git", 0, 0)}, 0, 1, {}, 5);
    EXPECT_EQ(process_tree_lines(orphan, {5}, 8), std::vector<std::string>{"5:Git(0.0%)"});
}

TEST(ProcFiles, StatAndMeminfoParsing) {
    // The kernel puts the process name in parentheses without escaping it, so a name may hold
    // spaces and parentheses itself. The parser has to look for the last closing one; stopping at
    // the first would shift the later fields.
    auto stat = platform::parse_proc_stat(
        "123 (my (odd) name) S 45 123 123 0 -1 4194304 100 0 0 0 7 3 0 0 20 0 1 0 5555 1000 10 0\n");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->name, "my (odd) name");
    EXPECT_EQ(stat->parent, 45);
    // User and system time are added: 7 + 3 ticks.
    EXPECT_EQ(stat->cpu_ticks, 10u);
    EXPECT_EQ(stat->start_ticks, 5555u);
    EXPECT_EQ(stat->virtual_bytes, 1000u);
    EXPECT_EQ(stat->resident_pages, 10u);
    EXPECT_FALSE(platform::parse_proc_stat("garbage").has_value());

    auto ticks = platform::host_cpu_ticks_from_stat("cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(ticks.has_value());
    // The sum covers the first eight columns, 10+20+30+400+50+6+7+8. The last two are guest time,
    // which Linux already includes in user and nice, so adding them would count it twice. The
    // `cpu0` line is left out too.
    EXPECT_EQ(ticks->total, 531u);
    // Idle time includes waiting for I/O: 400 + 50.
    EXPECT_EQ(ticks->idle, 450u);

    auto mem = platform::host_memory_from_meminfo(
        "MemTotal:       1000 kB\nMemFree:  10 kB\nMemAvailable:    250 kB\nSwapTotal: 40 kB\nSwapFree: 30 kB\n");
    // The kernel's kB are units of 1024 bytes, so 1000 becomes 1024000. Available memory is read
    // from MemAvailable, not from the much smaller MemFree.
    EXPECT_EQ(mem.total, 1024000u);
    EXPECT_EQ(mem.available, 256000u);
    EXPECT_EQ(mem.swap_total - mem.swap_free, 10240u);
}

TEST(Sampler, PrimesOnceAndFillsRowsFromProc) {
    HostSampler sampler;
    const auto t0 = std::chrono::steady_clock::now();
    const HostSample first = sampler.sample(3);
    const auto first_took = std::chrono::steady_clock::now() - t0;
    // CPU use is the difference between two counter readings, so the first call has to take a
    // reading, wait and take another. Later calls measure against the previous one and need no
    // wait, which the second timing checks.
    EXPECT_GE(first_took, std::chrono::milliseconds(120));
    const auto t1 = std::chrono::steady_clock::now();
    const HostSample second = sampler.sample(3);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, testkit::allowing(std::chrono::milliseconds(120)));

    EXPECT_EQ(second.schema, "tavrin.host.sample.v1");
    EXPECT_GT(second.process_count.value, 1u);
    // Needs at least three processes visible in /proc, otherwise the list is shorter than the
    // limit.
    EXPECT_EQ(second.top_cpu.size(), 3u);
    EXPECT_GE(second.cpu_cores.value, 1u);
    EXPECT_GT(second.memory.total_memory_bytes, second.memory.used_memory_bytes);
    const auto self = static_cast<std::uint32_t>(::getpid());
    bool saw_self = false;
    for (const HostProcessRow& r : second.processes) {
        // The sampler leaves thread counts unset on every row, and fills the descriptor count for
        // its own process alone.
        EXPECT_FALSE(r.thread_count.has_value());
        if (r.pid == self) {
            saw_self = true;
            EXPECT_TRUE(r.fd_count.has_value());
            EXPECT_GT(r.rss_bytes, 0u);
            EXPECT_FALSE(r.executable.empty());
            // Ties the test to the name of its binary; renaming the test target means changing
            // this string.
            EXPECT_NE(r.cmdline.find("tavrin_metrics_tests"), std::string::npos) << r.cmdline;
        } else {
            EXPECT_FALSE(r.fd_count.has_value());
        }
    }
    EXPECT_TRUE(saw_self);
}

TEST(Sampler, SeriesTakesOnePointPerSample) {
    // A count of 0 still takes one sample, so `series.last` and the timeline are filled in every
    // case and back() is valid.
    for (std::uint64_t count : {0u, 1u, 2u}) {
        const HostSeries series = sample_host_series(count, std::chrono::milliseconds(0), 5);
        EXPECT_EQ(series.timeline.size(), std::max<std::uint64_t>(count, 1));
        EXPECT_EQ(series.timeline.back().observed_at, series.last.observed_at);
    }
}

}  // namespace
}  // namespace tavrin::metrics
