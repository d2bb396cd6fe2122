/*
 * Turns Linux /proc readings into classified samples of the host and renders them as text. A
 * HostSampler keeps the previous CPU and process readings, because each percentage is the
 * difference between two readings; the order inside refresh_cpu and refresh_processes (compare,
 * then store) matters for that reason. The raw rows go through classify_row, which fixes class,
 * bucket and hints, and then through assemble_sample, which adds child counts and the top lists.
 * The functions after the sampler only read finished samples, so they can be called in any order
 * once a sample exists.
 */
#include "metrics/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tavrin::metrics {

namespace {

// One row of the class table: the text shown for a class and the workload bucket its processes are
// counted in.
struct ClassInfo {
    std::string_view label;
    WorkloadBucket bucket;
};

// Indexed by the numeric value of ProcessClass, so the rows must stay in the enum's order. A class
// added in the middle of the enum without a row here would shift the label and bucket of those
// after it.
constexpr ClassInfo kClasses[] = {
    {"Tavrin Runtime", WorkloadBucket::Tavrin},
    {"Cursor", WorkloadBucket::AiTooling},
    {"Cursor Extension Host", WorkloadBucket::AiTooling},
    {"Claude Code", WorkloadBucket::AiTooling},
    {"Codex", WorkloadBucket::AiTooling},
    {"Aider", WorkloadBucket::AiTooling},
    {"OpenHands", WorkloadBucket::AiTooling},
    {"Chrome", WorkloadBucket::Browsers},
    {"Firefox", WorkloadBucket::Browsers},
    {"Safari", WorkloadBucket::Browsers},
    {"QEMU", WorkloadBucket::VirtualMachines},
    {"Lima", WorkloadBucket::VirtualMachines},
    {"Docker", WorkloadBucket::Containers},
    {"Python", WorkloadBucket::EverythingElse},
    {"Node", WorkloadBucket::EverythingElse},
    {"Rust", WorkloadBucket::EverythingElse},
    {"Git", WorkloadBucket::EverythingElse},
    {"Shell", WorkloadBucket::EverythingElse},
    {"Unknown", WorkloadBucket::EverythingElse},
};

// Both bucket tables are indexed by the numeric value of WorkloadBucket and must keep its order.
constexpr std::string_view kBucketLabels[] = {"Tavrin",           "AI tooling", "Browsers",
                                              "Virtual machines", "Containers", "Everything else"};
constexpr std::string_view kBucketDisplay[] = {"Tavrin",          "AiTooling",  "Browsers",
                                               "VirtualMachines", "Containers", "EverythingElse"};

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Ties keep their order: a row moves ahead only when strictly greater. Positions are sorted and
// only the rows kept are copied.
template <class Key>
std::vector<HostProcessRow> top_rows(const std::vector<HostProcessRow>& rows, std::size_t limit, Key key) {
    // Sorting positions instead of rows avoids moving the several strings each row holds.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(rows[a]) > key(rows[b]); });
    // A limit of 0 is raised to 1, and the list is never longer than the rows: limit 10 with 4
    // rows keeps 4, and no rows give an empty list.
    order.resize(std::min(order.size(), std::max<std::size_t>(limit, 1)));
    std::vector<HostProcessRow> out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(rows[i]);
    return out;
}

}  // namespace

// The lookups here index without a bounds check, so the argument must be a declared enumerator.
std::string_view class_label(ProcessClass c) { return kClasses[static_cast<std::size_t>(c)].label; }
WorkloadBucket class_bucket(ProcessClass c) { return kClasses[static_cast<std::size_t>(c)].bucket; }
std::string_view bucket_label(WorkloadBucket b) { return kBucketLabels[static_cast<std::size_t>(b)]; }
std::string_view bucket_display_name(WorkloadBucket b) { return kBucketDisplay[static_cast<std::size_t>(b)]; }

// The first matching rule wins, so specific tools are tested before the interpreters and shells
// that run them. For example, a "node" process with "/opt/claude-code/cli.js" in its command line
// becomes ClaudeCode, because that rule stands above the one for Node.
ProcessClass classify_process(std::string_view name, std::string_view executable, std::string_view cmdline) {
    using C = ProcessClass;
    const std::string name_l = platform::ascii_lower(name);
    const std::string exe_l = platform::ascii_lower(executable);
    const std::string cmd_l = platform::ascii_lower(cmdline);
    // The three texts are joined with line breaks so that a search word cannot match across the
    // end of one and the start of the next.
    std::string all;
    all.reserve(name_l.size() + exe_l.size() + cmd_l.size() + 2);
    all.append(name_l).append("\n").append(exe_l).append("\n").append(cmd_l);

    // Must precede the plain Cursor rule, which would also match those helpers whose texts contain
    // "cursor".
    if (has(all, "cursor helper (plugin)") || has(all, "extension-host") ||
        (has(all, "cursor") && has(all, "extension")))
        return C::CursorExtensionHost;
    // Only the name and the executable count here: a shell or editor that merely has "tavrin" in
    // an argument is not taken for the runtime.
    if (has(name_l, "tavrin") || has(exe_l, "tavrin")) return C::TavrinRuntime;
    if (has(all, "cursor")) return C::Cursor;
    // A name containing "claude" is enough by itself; when the word appears only in the path or
    // arguments, "code" must appear somewhere too.
    if (has(all, "claude") && (has(all, "code") || has(name_l, "claude"))) return C::ClaudeCode;
    if (has(all, "codex")) return C::Codex;
    // The trailing space makes the command line rule need a further argument after the word, as in
    // "python -m aider --yes".
    if (name_l == "aider" || has(all, "/aider") || has(cmd_l, "aider ")) return C::Aider;
    if (has(all, "openhands") || has(all, "open-hands")) return C::OpenHands;
    // Tested before Lima and Docker, so a QEMU process whose arguments mention a Lima directory
    // still counts as QEMU.
    if (has(all, "qemu")) return C::Qemu;
    if (has(all, "lima")) return C::Lima;
    if (has(all, "docker") || has(all, "containerd")) return C::Docker;
    // The shortened word matches both "chrome" and "chromium".
    if (has(all, "chrom")) return C::Chrome;
    if (has(all, "firefox")) return C::Firefox;
    if (has(all, "safari") && !has(all, "safaridriver")) return C::Safari;
    // The prefix test accepts versioned names such as "python3.11".
    if (starts(name_l, "python") || has(exe_l, "/python")) return C::Python;
    if (name_l == "node" || has(exe_l, "/node") || starts(name_l, "nodejs")) return C::Node;
    if (starts(name_l, "rustc") || name_l == "cargo" || has(exe_l, "/rustc") || has(exe_l, "/cargo")) return C::Rust;
    // Whole names only, so that other programs whose names merely begin with "git" do not match.
    if (name_l == "git" || ends(exe_l, "/git")) return C::Git;
    // Shell names are compared whole because "sh" is a part of many unrelated names.
    for (std::string_view shell : {"sh", "bash", "zsh", "ksh", "fish", "dash", "tcsh"})
        if (name_l == shell) return C::Shell;
    if (ends(exe_l, "/zsh") || ends(exe_l, "/bash") || ends(exe_l, "/sh")) return C::Shell;
    return C::Unknown;
}

// The hints are independent of each other and several can be set at once: "cargo test" run by
// cargo sets the build hint through its Rust class and the test hint through its command line.
WorkloadHints workload_hints(ProcessClass c, std::string_view name, std::string_view cmdline) {
    using C = ProcessClass;
    const std::string name_l = platform::ascii_lower(name);
    const std::string cmd_l = platform::ascii_lower(cmdline);
    WorkloadHints h;
    h.looks_like_ai_agent = c == C::Cursor || c == C::CursorExtensionHost || c == C::ClaudeCode || c == C::Codex ||
                            c == C::Aider || c == C::OpenHands ||
                            (has(cmd_l, "agent") && (has(cmd_l, "cursor") || has(cmd_l, "composer")));
    h.looks_like_build = c == C::Rust || has(cmd_l, "cargo build") || has(cmd_l, "npm run build") ||
                         has(cmd_l, "webpack") || has(cmd_l, "vite build") || has(cmd_l, "ninja") || name_l == "cmake";
    h.looks_like_test_runner = has(cmd_l, "pytest") || has(cmd_l, "cargo test") || has(cmd_l, "vitest") ||
                               has(cmd_l, "jest") || has(cmd_l, "phpunit") || has(name_l, "test");
    h.looks_like_language_server = has(cmd_l, "language-server") || has(cmd_l, "rust-analyzer") ||
                                   has(cmd_l, "tsserver") || has(cmd_l, "pyright") || has(cmd_l, "gopls") ||
                                   has(name_l, "language_server");
    h.looks_like_container_workload = c == C::Docker || has(cmd_l, "docker ") || has(cmd_l, "containerd");
    return h;
}

void classify_row(HostProcessRow& row) {
    // The class has to be set first, since the label, the bucket and the hints are all derived
    // from it.
    row.process_class = classify_process(row.name, row.executable, row.cmdline);
    row.class_label = std::string(class_label(row.process_class));
    row.bucket = class_bucket(row.process_class);
    row.hints = workload_hints(row.process_class, row.name, row.cmdline);
}

HostSample assemble_sample(std::vector<HostProcessRow> rows, float host_cpu_percent, std::uint64_t cpu_cores,
                           HostMemorySnapshot memory, std::size_t limit) {
    // Children are counted per parent pid in one pass and handed out in a second, before the top
    // lists are made, so the copied rows carry the counts as well. A parent without a row leaves
    // an entry that is not read.
    std::unordered_map<std::uint32_t, std::uint64_t> children;
    children.reserve(rows.size());
    for (const HostProcessRow& row : rows)
        if (row.parent_pid) ++children[*row.parent_pid];
    for (HostProcessRow& row : rows) {
        auto it = children.find(row.pid);
        row.child_count = it == children.end() ? 0 : it->second;
    }
    HostSample s;
    s.host_cpu_percent = host_cpu_percent;
    s.cpu_cores = cpu_cores;
    s.memory = memory;
    s.top_cpu = top_rows(rows, limit, [](const HostProcessRow& r) { return r.cpu_percent.value; });
    s.top_memory = top_rows(rows, limit, [](const HostProcessRow& r) { return r.rss_bytes; });
    // Taken before the next line moves the rows away.
    s.process_count = rows.size();
    s.processes = std::move(rows);
    s.observed_at = platform::now_utc();
    return s;
}

// ---- Sampler -------------------------------------------------------------------------------

HostSampler::HostSampler() { refresh_cpu(); }

// Computes the busy share of the ticks passed since the previous reading: a total up by 400 with
// idle up by 300 gives (400 - 300) / 400 = 25%. The first successful reading only sets the
// baseline, and a failed one leaves both the baseline and the last percentage as they were.
void HostSampler::refresh_cpu() {
    auto ticks = platform::read_host_cpu_ticks();
    if (!ticks) return;
    if (cpu_prev_ && ticks->total > cpu_prev_->total) {
        const double total = static_cast<double>(ticks->total - cpu_prev_->total);
        const std::uint64_t idle_now = ticks->idle;
        // The counters are unsigned, so an idle count that did not rise is taken as 0 idle ticks
        // instead of wrapping to a huge number.
        const double idle = idle_now > cpu_prev_->idle ? static_cast<double>(idle_now - cpu_prev_->idle) : 0.0;
        host_cpu_percent_ = static_cast<float>(std::clamp((total - idle) / total * 100.0, 0.0, 100.0));
    }
    // Stored even when the total did not advance, so that the next interval is measured from the
    // newest reading.
    cpu_prev_ = ticks;
}

// Rebuilds rows_ from /proc and updates known_, which carries each process's tick count and cached
// texts over to the next call. A process seen for the first time gets 0% CPU, as there is nothing
// to compare with.
void HostSampler::refresh_processes() {
    // Read once before the loop, so one interval length serves for the whole pass; it stays 0 on
    // the first call, which turns the CPU calculation off.
    const auto now = std::chrono::steady_clock::now();
    const double wall = have_process_reading_ ? std::chrono::duration<double>(now - process_at_).count() : 0.0;
    const double hz = static_cast<double>(platform::clock_ticks_per_second());
    static const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;

    // Marks are cleared here, set again for each process read below, and entries left unmarked are
    // dropped at the end.
    for (auto& [pid, k] : known_) k.seen = false;
    rows_.clear();
    char path[64];
    for (pid_t pid : platform::list_process_ids()) {
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        // A process can exit between the listing and this read. It is skipped, gets no row, and
        // its cached entry is removed after the loop.
        if (!platform::read_proc_file(path, buffer_)) continue;
        auto stat = platform::parse_proc_stat(buffer_);
        if (!stat) continue;

        auto [it, inserted] = known_.try_emplace(pid);
        Known& k = it->second;
        // The kernel reuses pids, so the start time must match too. Otherwise a new process would
        // inherit the old one's path and have its ticks compared with a stranger's.
        const bool same_process = !inserted && k.start_marker == stat->start_ticks;
        if (!same_process) k.executable = platform::from_utf8_lossy(platform::process_executable(pid).value_or(""));
        // The command line is read again only for a new process or after an exec, which renames it:
        // reading it for every process on every refresh is most of a refresh's cost.
        if (!same_process || k.name != stat->name) {
            std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
            // Cleared before the read, so that a failed read leaves an empty command line and not
            // that of an earlier program.
            k.cmdline.clear();
            if (platform::read_proc_file(path, buffer_)) {
                while (!buffer_.empty() && buffer_.back() == '\0') buffer_.pop_back();
                // /proc separates arguments with NUL bytes. Those at the end were removed first,
                // or they would turn into trailing spaces.
                std::replace(buffer_.begin(), buffer_.end(), '\0', ' ');
                k.cmdline = platform::from_utf8_lossy(buffer_);
            }
            // Kept as read, without the UTF-8 conversion the row gets, because it is compared with
            // the raw name on the next refresh.
            k.name = stat->name;
        }
        float cpu = 0.0F;
        // Ticks are turned into seconds and divided by the elapsed time: 50 ticks at 100 per
        // second over 0.5 s are 100%. One full core is 100%, so a process with several busy
        // threads can exceed it.
        if (same_process && wall > 0 && stat->cpu_ticks > k.cpu_ticks)
            cpu = static_cast<float>(static_cast<double>(stat->cpu_ticks - k.cpu_ticks) / hz / wall * 100.0);
        // Overwritten only after the difference above has been taken.
        k.cpu_ticks = stat->cpu_ticks;
        k.start_marker = stat->start_ticks;
        k.seen = true;

        HostProcessRow row;
        row.pid = static_cast<std::uint32_t>(pid);
        // A parent of 0 means there is none; leaving the field empty is what ends the ancestor
        // walk in process_tree_lines.
        if (stat->parent > 0) row.parent_pid = static_cast<std::uint32_t>(stat->parent);
        row.name = platform::from_utf8_lossy(stat->name);
        row.executable = k.executable;
        row.cmdline = k.cmdline;
        row.cpu_percent = cpu;
        row.virtual_memory_bytes = stat->virtual_bytes;
        row.rss_bytes = stat->resident_pages * page;
        rows_.push_back(std::move(row));
    }
    // Without this the map would grow with every process that has ever run during the sampler's
    // life.
    std::erase_if(known_, [](const auto& entry) { return !entry.second.seen; });
    process_at_ = now;
    have_process_reading_ = true;
}

// Each call measures CPU since the previous one, so the caller's spacing sets the window. The
// first call has no earlier process reading, so it reads twice with a pause between, and takes at
// least 120 ms.
HostSample HostSampler::sample(std::size_t limit) {
    refresh_cpu();
    const platform::HostMemoryInfo mem = platform::read_host_memory();
    refresh_processes();
    if (!primed_) {
        sleep_whole(std::chrono::milliseconds(120));
        refresh_cpu();
        // This second pass replaces the rows of the first, whose process percentages were all 0.
        refresh_processes();
        primed_ = true;
    }
    HostMemorySnapshot memory;
    memory.total_memory_bytes = mem.total;
    // Memory not readily reclaimed: what the kernel could not hand out without swapping.
    memory.used_memory_bytes = mem.total > mem.available ? mem.total - mem.available : 0;
    memory.total_swap_bytes = mem.swap_total;
    // The comparison keeps the unsigned subtraction from wrapping should free swap be reported
    // above the total.
    memory.used_swap_bytes = mem.swap_total > mem.swap_free ? mem.swap_total - mem.swap_free : 0;

    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<HostProcessRow> rows = std::move(rows_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    rows_.clear();
    for (HostProcessRow& row : rows) {
        classify_row(row);
        // Open descriptors are counted for the calling process alone; the other rows keep an empty
        // count.
        if (row.pid == self) row.fd_count = platform::fd_count_for_pid(::getpid());
    }
    return assemble_sample(std::move(rows), host_cpu_percent_, platform::online_cpu_count(), memory, limit);
}

void sleep_whole(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    // Split into seconds and nanoseconds because nanosleep rejects a nanosecond part of a full
    // second or more: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec want{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1'000'000};
    timespec left{};
    while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

HostSample sample_host(std::size_t limit) {
    HostSampler sampler;
    (void)sampler.sample(limit);
    // The returned percentages cover the time since the discarded sample's last process reading,
    // so roughly this pause and not the shorter priming window.
    sleep_whole(std::chrono::milliseconds(200));
    return sampler.sample(limit);
}

// Walks from each pid up through its parents, then writes the chain in reverse. If 42 has parent 7
// and 7 has parent 1, the line runs 1, 7, 42. A pid without a row adds no line and does not count
// toward max_lines.
std::vector<std::string> process_tree_lines(const HostSample& sample, const std::vector<std::uint32_t>& pids,
                                            std::size_t max_lines) {
    // The pointers refer to rows inside the sample, which outlives this map.
    std::unordered_map<std::uint32_t, const HostProcessRow*> by_pid;
    by_pid.reserve(sample.processes.size());
    for (const HostProcessRow& row : sample.processes) by_pid[row.pid] = &row;
    std::vector<std::string> lines;
    for (std::uint32_t pid : pids) {
        std::vector<std::string> chain;
        std::optional<std::uint32_t> current = pid;
        while (current) {
            auto it = by_pid.find(*current);
            // An ancestor missing from the sample ends the chain there; what was collected is
            // still printed.
            if (it == by_pid.end()) break;
            const HostProcessRow& row = *it->second;
            chain.push_back(std::to_string(row.pid) + ":" + row.class_label + "(" + fixed(row.cpu_percent, 1) + "%)");
            // Besides keeping lines short, the cap guarantees an end if the parent links ever form
            // a loop.
            if (chain.size() >= 13) break;
            current = row.parent_pid;
        }
        if (!chain.empty()) {
            std::string line;
            for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
                if (!line.empty()) line += " \u2192 ";
                line += *e;
            }
            lines.push_back(std::move(line));
        }
        if (lines.size() >= max_lines) break;
    }
    return lines;
}

std::vector<BucketShare> attribute_buckets(const HostSample& sample) {
    // Must equal the number of WorkloadBucket values, as it sizes the arrays indexed by bucket.
    constexpr std::size_t kBuckets = 6;
    std::array<float, kBuckets> cpu{};
    std::array<std::uint64_t, kBuckets> rss{};
    std::array<std::uint64_t, kBuckets> count{};
    for (const HostProcessRow& row : sample.processes) {
        const auto b = static_cast<std::size_t>(row.bucket);
        // Guards the arrays against a bucket value outside the enum.
        if (b >= kBuckets) continue;
        cpu[b] += row.cpu_percent.value;
        rss[b] += row.rss_bytes;
        ++count[b];
    }
    double total_cpu = 0;
    double total_rss = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        if (count[b] == 0) continue;
        total_cpu += static_cast<double>(cpu[b]);
        total_rss += static_cast<double>(rss[b]);
    }
    std::vector<BucketShare> shares;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        // Buckets without processes get no entry, so callers must search by bucket and not by
        // position.
        if (count[b] == 0) continue;
        BucketShare s;
        s.bucket = static_cast<WorkloadBucket>(b);
        s.label = std::string(kBucketLabels[b]);
        s.cpu_percent_sum = cpu[b];
        s.rss_bytes_sum = rss[b];
        s.process_count = count[b];
        // The share is relative to the rows' own sum, not to the host: CPU sums of 30 and 10 give
        // 75% and 25%. A zero sum gives 0 and avoids dividing by zero.
        s.cpu_share_of_listed =
            total_cpu > 0 ? static_cast<float>(static_cast<double>(cpu[b]) / total_cpu * 100.0) : 0.0F;
        s.rss_share_of_listed =
            total_rss > 0 ? static_cast<float>(static_cast<double>(rss[b]) / total_rss * 100.0) : 0.0F;
        shares.push_back(std::move(s));
    }
    std::stable_sort(shares.begin(), shares.end(), [](const BucketShare& a, const BucketShare& b) {
        return a.cpu_percent_sum.value > b.cpu_percent_sum.value;
    });
    return shares;
}

// ---- Views ---------------------------------------------------------------------------------

std::string fixed(double value, int decimals) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    if (n < 0) return {};
    // snprintf returns the length the full text needs, so a result that reaches the buffer size
    // was cut off and is formatted again below.
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    // One byte more than the text, for the terminating NUL that snprintf writes; the resize
    // afterwards drops it.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Formats the float itself and not a widened copy: 0.1F gives "0.1", whereas the same value as a
// double would give "0.10000000149011612". A failed conversion gives an empty text.
std::string plain_f32(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::string plain_f64(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Right-aligns by adding spaces in front: "7.5" at width 5 gets two. Longer text is returned
// whole, so a column may widen but no digit is lost.
static std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The lists were already cut when the sample was taken, so asking for more rows than that limit
// prints only those present.
std::string format_top(const HostSample& sample, std::size_t rows) {
    std::string out = "Top CPU\n";
    for (std::size_t i = 0; i < rows && i < sample.top_cpu.size(); ++i) {
        const HostProcessRow& row = sample.top_cpu[i];
        out += padded(fixed(row.cpu_percent, 1), 5) + "% " + row.class_label + "\n";
    }
    out += "\nTop Memory\n";
    for (std::size_t i = 0; i < rows && i < sample.top_memory.size(); ++i) {
        const HostProcessRow& row = sample.top_memory[i];
        out += padded(fixed(static_cast<double>(row.rss_bytes) / (1024.0 * 1024.0), 1), 7) + " MiB " + row.class_label +
               "\n";
    }
    return out;
}

// The bucket figures are sums of process percentages, where 100 is one core, while the host figure
// covers all cores: on 8 cores "AI=400%" can stand beside "host CPU=50%".
std::string format_monitor_host_line(const HostSample& sample) {
    const std::vector<BucketShare> shares = attribute_buckets(sample);
    std::string parts;
    const std::pair<WorkloadBucket, std::string_view> shown[] = {{WorkloadBucket::Tavrin, "Tavrin"},
                                                                 {WorkloadBucket::AiTooling, "AI"},
                                                                 {WorkloadBucket::VirtualMachines, "VM"},
                                                                 {WorkloadBucket::Browsers, "Browser"},
                                                                 {WorkloadBucket::EverythingElse, "Other"}};
    for (const auto& [bucket, name] : shown) {
        auto it = std::find_if(shares.begin(), shares.end(),
                               [&, want = bucket](const BucketShare& s) { return s.bucket == want; });
        // A bucket without processes is left out instead of being shown as 0%.
        if (it == shares.end()) continue;
        if (!parts.empty()) parts += " ";
        parts += std::string(name) + "=" + fixed(it->cpu_percent_sum, 0) + "%";
    }
    const double total = static_cast<double>(sample.memory.total_memory_bytes);
    // An unknown total of 0 is shown as 0% and not divided by.
    const double mem = total == 0 ? 0.0 : static_cast<double>(sample.memory.used_memory_bytes) * 100.0 / total;
    const double swap = static_cast<double>(sample.memory.used_swap_bytes) / 1024.0 / 1024.0 / 1024.0;
    return "host CPU=" + fixed(sample.host_cpu_percent, 0) + "% mem=" + fixed(mem, 0) + "% swap=" + fixed(swap, 1) +
           "GiB | " + parts;
}

// The pointers lead into the caller's vector, so they are valid only while it exists and is not
// changed; do not pass a temporary and keep the result.
std::vector<const HostProcessRow*> runtime_rows(const std::vector<HostProcessRow>& rows) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<const HostProcessRow*> out;
    for (const HostProcessRow& row : rows)
        if (row.bucket == WorkloadBucket::Tavrin && row.pid != self) out.push_back(&row);
    return out;
}

// Condenses a sample to the few figures a timeline needs. The tavrin sums leave out the calling
// process, so they can be lower than those attribute_buckets gives for the same sample.
TimelinePoint timeline_point_from_sample(const HostSample& sample) {
    TimelinePoint p;
    p.observed_at = sample.observed_at;
    p.host_cpu_percent = sample.host_cpu_percent;
    p.used_memory_bytes = sample.memory.used_memory_bytes;
    p.used_swap_bytes = sample.memory.used_swap_bytes;
    // Without rows the label becomes "n/a" and the percentage keeps its default.
    if (sample.top_cpu.empty()) {
        p.top_cpu_label = "n/a";
    } else {
        p.top_cpu_label = sample.top_cpu.front().class_label;
        p.top_cpu_percent = sample.top_cpu.front().cpu_percent;
    }
    float cpu = 0.0F;
    std::uint64_t rss = 0;
    for (const HostProcessRow* row : runtime_rows(sample.processes)) {
        cpu += row->cpu_percent.value;
        rss += row->rss_bytes;
    }
    p.tavrin_cpu_percent = cpu;
    p.tavrin_rss_bytes = rss;
    return p;
}

// Takes one sample at once and count - 1 more after pauses, so count 5 means 5 points and 4
// pauses, and a count of 0 still gives one point. One sampler serves the whole series, so each
// later point measures CPU since the one before.
HostSeries sample_host_series(std::uint64_t count, std::chrono::milliseconds interval, std::size_t limit) {
    HostSampler sampler;
    HostSeries series;
    series.last = sampler.sample(limit);
    series.timeline.push_back(timeline_point_from_sample(series.last));
    for (std::uint64_t i = 1; i < count; ++i) {
        // The pause runs from the end of one sample to the start of the next, so points lie
        // further apart than the interval by the time sampling takes.
        if (interval.count() > 0) sleep_whole(interval);
        series.last = sampler.sample(limit);
        series.timeline.push_back(timeline_point_from_sample(series.last));
    }
    return series;
}

}  // namespace tavrin::metrics
