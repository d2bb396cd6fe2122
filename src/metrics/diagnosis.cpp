/*
 * Turns one sample of the host's processes into a diagnosis report, then renders, saves or
 * compares such reports. Data runs one way: the sample is summed into bucket shares, ten threshold
 * checks read those shares and the memory totals, and findings, the primary bottleneck,
 * recommendations and advice are derived from the checks. The report takes ownership of its inputs
 * at the end of the build, and the renderers read only what it stores. Saving writes the JSON and
 * Markdown forms under a base directory. Comparison subtracts the recorded numbers of two finished
 * reports. No mutable state is shared between calls, so order matters only inside the build.
 */
#include "metrics/diagnosis.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace tavrin::metrics {

namespace fs = std::filesystem;

// Copied into each report that is built. The last entry is two adjacent literals that the language
// joins into one string; a comma between them would make ten initialisers for nine slots and stop
// the build. Removing an entry without lowering the 9 would instead leave an empty string at the
// end, which would print as a blank bullet.
const std::array<std::string_view, 9> kDiagnosisLimitations = {
    "Thread count: unsupported by the /proc process sampler (thread_count is always null)",
    "Per-process FD for non-self PIDs on macOS: environment-dependent and unverified",
    "Concurrent terminals: unsupported",
    "Private prompts / model tokens: unsupported (never collected)",
    "CPU% requires sampler priming; first sample may be noisy",
    "Attribution shares are over listed processes, not a kernel cgroup accounting",
    "Does not kill, throttle, or reschedule processes",
    "ResourceLimits.enforced soft limits are modeled but not active for session kill/CPU caps in this build.",
    "Optimisation soft schedule delay (thermal/RAM/CPU \u226590%) is applied via `tavrin protect run --apply` + "
    "optimisation_control.json \u2014 not via ResourceLimits.enforced.",
};

namespace {

// Two rules share this limit: a row at or above it counts as active in the workload estimate, and
// a Tavrin bucket at or above it is reported as elevated. The workload note spells out 64 MiB in
// words, so it has to be changed along with the number.
constexpr std::uint64_t kMiB64 = 67108864;  // 64 MiB

// Yields a count only for a JSON integer that is not negative. A missing key, a string, a float
// such as 3.0 and a value such as -1 all give none, so a malformed field reads as absent and a
// second source can still fill it.
std::optional<std::uint64_t> count_of(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The unsigned test comes first because a value above the signed 64-bit maximum does not fit
    // the int64 read below. Integers stored as signed go through the sign check instead.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Accepts integers as well as floats, unlike count_of, so both 3 and 3.5 are read. The value is
// narrowed to float, the precision the report keeps.
std::optional<F32> cpu_of(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return F32(static_cast<float>(it->get<double>()));
}

// Binary units: 1610612736 bytes gives 1.5. Dividing as double keeps the fraction that integer
// division would drop.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0; }
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }
// A total of zero gives 0.0 instead of a division by zero. A host without swap therefore shows 0%
// used and cannot reach the swap threshold.
double ratio(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The result points into the caller's vector, so it is good only while that vector lives and is
// not resized. Null means the sample had no share for the bucket, which callers must test before
// reading fields.
const BucketShare* share_of(const std::vector<BucketShare>& shares, WorkloadBucket bucket) {
    for (const BucketShare& s : shares)
        if (s.bucket == bucket) return &s;
    return nullptr;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Rust-like debug text of a float: the shortest form, with ".0" on a whole number.
std::string debug_f32(float v) {
    std::string s = plain_f32(v);
    // A point or an exponent means the text already reads as a float, and the letter n catches
    // "nan" and "inf". So "5" becomes "5.0", while "12.5" and "inf" stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Copies the notation of Rust's Option: a present "3.0" prints as Some(3.0) and an absent value as
// None. The Markdown forms of both the report and the comparison use it.
std::string some_or_none(const std::optional<std::string>& value) { return value ? "Some(" + *value + ")" : "None"; }

// Clock time in UTC with the date dropped: 3661 seconds gives "01:01:01". The eight characters and
// the terminator fit the 16-byte buffer.
std::string time_of_day(platform::Timestamp t) {
    const std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// UTC stamp for archive file names. It has no colons or spaces, and its fixed-width fields run
// from year down to second, so with four-digit years sorting by name also sorts by time.
std::string stamp_of(platform::Timestamp t) {
    const std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Right-aligns by adding spaces on the left: "9.5" at width 5 becomes two spaces and "9.5". Text
// already at or past the width is returned whole, so a large number shifts its column but loses no
// digits. Width counts bytes, which suits the ASCII numbers passed here.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Creates or truncates the file and then writes the text, so the old content is gone as soon as
// the open succeeds. The mode 0666 is narrowed by the process umask. Both failures carry the path,
// since the caller passes the error up unchanged.
Result<void> write_whole(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(Error{"write " + path.string() + ": " + std::strerror(errno)});
    // The result is held until after the close, so the descriptor is released whether or not the
    // write worked.
    auto written = platform::write_all(fd, text);
    ::close(fd);
    if (!written) return unexpected(Error{"write " + path.string() + ": " + written.error().message});
    return {};
}

// A directory that already exists is not an error here. That is why only the error code is tested
// and not the bool that create_directories returns, which is false in that case.
Result<void> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected(Error{"create " + dir.string() + ": " + ec.message()});
    return {};
}

// Builds a check that depends on one bucket. With no share, only the kind, the confidence and the
// "none classified" text are set, while the flag and evidence keep their defaults. Arguments are
// evaluated before the call, so a caller must guard its own use of a null share when it builds the
// flag and the texts; the null test in here comes too late for that.
Bottleneck bucket_bottleneck(const BucketShare* share, std::string kind, std::string confidence,
                             std::string none_detail, bool detected, std::string detail, std::string evidence) {
    Bottleneck b;
    b.kind = std::move(kind);
    b.confidence = std::move(confidence);
    if (share == nullptr) {
        b.detail = std::move(none_detail);
        return b;
    }
    b.detected = detected;
    b.detail = std::move(detail);
    b.evidence.push_back(std::move(evidence));
    return b;
}

}  // namespace

// Merges two optional sources. Health is read first, and the latest metrics entry fills only the
// fields still empty: if health has cpu_percent 2.0 and metrics says 7.0, the slice keeps 2.0. Two
// null pointers mean the daemon gave nothing, and only then is the slice left unavailable.
TavrinSlice tavrin_slice_from_json(const nlohmann::json* health, const nlohmann::json* metrics) {
    TavrinSlice slice;
    if (health == nullptr && metrics == nullptr) {
        slice.note = "Tavrin daemon metrics unavailable; host classification still valid.";
        return slice;
    }
    // Set before the contents are examined, so a document that is not an object still counts as an
    // answer from the daemon, just one without values.
    slice.available = true;
    slice.note = "Tavrin runtime snapshot attached when daemon reachable.";
    if (health != nullptr && health->is_object()) {
        if (auto it = health->find("status"); it != health->end() && it->is_string())
            slice.status = it->get<std::string>();
        slice.cpu_percent = cpu_of(*health, "cpu_percent");
        slice.rss_bytes = count_of(*health, "rss_bytes");
        slice.sessions = count_of(*health, "sessions");
        slice.executions = count_of(*health, "executions");
        slice.pty_count = count_of(*health, "pty_count");
    }
    if (metrics != nullptr && metrics->is_object()) {
        auto latest = metrics->find("latest");
        if (latest != metrics->end() && latest->is_object()) {
            if (!slice.cpu_percent) slice.cpu_percent = cpu_of(*latest, "cpu_percent");
            if (!slice.rss_bytes) slice.rss_bytes = count_of(*latest, "rss_bytes");
            // The two documents name the same quantities differently: sessions and executions in
            // health, session_count and execution_count here. A rename on one side must not be
            // carried over to the other.
            if (!slice.sessions) slice.sessions = count_of(*latest, "session_count");
            if (!slice.executions) slice.executions = count_of(*latest, "execution_count");
            // Assigned without an emptiness test because health is not read for this field. Status
            // and pty_count are the reverse case, coming from health alone.
            slice.queue_depth = count_of(*latest, "queue_depth");
        }
    }
    return slice;
}

// A text heuristic, not a measurement. Name and command line are lowered first, so the needles
// here must stay lower case. The command line is searched for the narrower "wgpu", so an argument
// like "--disable-gpu" does not match by itself. A row classed as AI tooling or hinted as an agent
// also counts, whatever its text says.
bool is_gpu_adjacent(const HostProcessRow& row) {
    const std::string name = platform::ascii_lower(row.name);
    if (has(name, "metal") || has(name, "cuda") || has(name, "gpu")) return true;
    const std::string cmd = platform::ascii_lower(row.cmdline);
    if (has(cmd, "wgpu") || has(cmd, "cuda")) return true;
    return row.hints.looks_like_ai_agent || row.bucket == WorkloadBucket::AiTooling;
}

// Gathers the readings that depend on the machine and hands them to build_diagnosis_with, which
// takes them as arguments and so can also be run with prepared values. The GPU is sampled twice:
// one reading feeds the advice text and the other the report's observation, so the two may differ
// slightly.
DiagnosisReport build_diagnosis(HostSample sample, TavrinSlice slice, std::vector<TimelinePoint> timeline) {
    DiagnosisEnvironment env;
    env.advice_gpu = sample_gpu_thermal();
    env.observed_gpu = sample_gpu_thermal();
    env.machine = MachineInfo::capture();
    return build_diagnosis_with(std::move(sample), std::move(slice), std::move(timeline), std::move(env));
}

// Runs in dependency order: workload counts and the ten checks come first, since findings, the
// primary bottleneck, recommendations and advice all look back at them. The arguments are taken by
// value and partly moved into the report at the end.
DiagnosisReport build_diagnosis_with(HostSample sample, TavrinSlice slice, std::vector<TimelinePoint> timeline,
                                     DiagnosisEnvironment env) {
    DiagnosisReport r;
    const std::vector<BucketShare> shares = attribute_buckets(sample);
    // This reference and the top pointer below look into the sample itself. They hold only until
    // the sample is moved into the report, so any new use of them belongs above that move.
    const HostMemorySnapshot& mem = sample.memory;
    const double mem_ratio = ratio(mem.used_memory_bytes, mem.total_memory_bytes);
    const double swap_ratio = ratio(mem.used_swap_bytes, mem.total_swap_bytes);
    // The first row is taken as the busiest process; the list is not sorted here, so it must
    // arrive in descending CPU order. Null stands for an empty list, and the uses below test for
    // it.
    const HostProcessRow* top = sample.top_cpu.empty() ? nullptr : &sample.top_cpu.front();
    const float host_cpu = sample.host_cpu_percent;

    // Workload estimate over active rows.
    WorkloadEstimate& w = r.workload;
    for (const HostProcessRow& row : sample.processes) {
        // A row is active if it passes either limit: 0.2% CPU with 80 MiB counts, 0.2% with 10 MiB
        // does not. The hints are independent, so one process can add to several counters, and the
        // counters need not add up to the number of active rows.
        if (!(row.cpu_percent.value >= 1.0F || row.rss_bytes >= kMiB64)) continue;
        w.concurrent_ai_workloads += row.hints.looks_like_ai_agent ? 1 : 0;
        w.concurrent_builds += row.hints.looks_like_build ? 1 : 0;
        w.concurrent_test_runners += row.hints.looks_like_test_runner ? 1 : 0;
        w.concurrent_language_servers += row.hints.looks_like_language_server ? 1 : 0;
        w.concurrent_container_workloads += row.hints.looks_like_container_workload ? 1 : 0;
    }
    w.note =
        "Counts are heuristic from active processes (CPU\u22651% or RSS\u226564MiB); concurrent terminals unsupported.";

    // The ten checks.
    auto& bn = r.bottlenecks;
    {
        Bottleneck b;
        b.kind = "cpu_saturation";
        // One busy process is enough: with the host at 20% and the top process at 95% the check
        // fires, although the host-wide figure is far below the limit. That is why the detected
        // text names the top process beside the host value.
        b.detected = host_cpu >= 90.0F || (top != nullptr && top->cpu_percent.value >= 90.0F);
        b.detail = b.detected ? "Host CPU " + fixed(host_cpu, 1) + "% (" + std::to_string(sample.cpu_cores.value) +
                                    " cores); top process " + fixed(top ? top->cpu_percent.value : 0.0F, 1) + "% " +
                                    (top ? top->class_label : std::string("n/a"))
                              : "Host CPU " + fixed(host_cpu, 1) + "% \u2014 below saturation threshold";
        b.confidence = "High";
        b.evidence = {"host_cpu_percent=" + plain_f32(host_cpu)};
        bn.push_back(std::move(b));
    }
    // From here on the checks are aggregates whose fields are filled by position: kind, detected,
    // detail, confidence, evidence. Several fields are strings, so swapping two of them would
    // still compile.
    bn.push_back(Bottleneck{"ram_pressure",
                            mem_ratio >= 0.9,
                            "Used memory " + fixed(mem_ratio * 100.0, 1) + "% of total (" +
                                fixed(gib(mem.used_memory_bytes), 1) + " / " + fixed(gib(mem.total_memory_bytes), 1) +
                                " GiB)",
                            "High",
                            {"used_memory_bytes=" + std::to_string(mem.used_memory_bytes) +
                             " total_memory_bytes=" + std::to_string(mem.total_memory_bytes)}});
    {
        // Both conditions must hold: more than 512 MiB in use and at least 15% of the total. With
        // 600 MiB used, a 2 GiB swap is at 29% and is flagged, while an 8 GiB swap is at 7% and is
        // not. The size floor keeps a tiny swap area from raising the flag by percentage alone.
        const bool swap = mem.used_swap_bytes > 536870912 && swap_ratio >= 0.15;
        bn.push_back(Bottleneck{
            "swap_pressure",
            swap,
            "System swap used " + fixed(gib(mem.used_swap_bytes), 2) + " GiB / " + fixed(gib(mem.total_swap_bytes), 2) +
                " GiB (" + fixed(swap_ratio * 100.0, 1) + "%)",
            swap ? "High" : "Medium",
            {"used_swap_bytes=" + std::to_string(mem.used_swap_bytes) + " (system-level, not Tavrin-private)"}});
    }
    // Listed with a fixed false, so the report says outright that this was not measured.
    // orphan_growth further down works the same way.
    bn.push_back(Bottleneck{"fd_exhaustion",
                            false,
                            "Per-process FD for other PIDs unsupported on macOS; not claimed.",
                            "Low",
                            {"fd_count for foreign PIDs: environment-dependent and unverified"}});
    // Fires above 800 processes, so 800 is still fine and 801 is not. Its Medium confidence means
    // it cannot lift the report's overall confidence by itself.
    bn.push_back(Bottleneck{"process_explosion",
                            sample.process_count.value >= 801,
                            "Process count " + std::to_string(sample.process_count.value),
                            "Medium",
                            {"process_count=" + std::to_string(sample.process_count.value)}});
    {
        const BucketShare* s = share_of(shares, WorkloadBucket::Browsers);
        // Either limit is enough: browsers at 10% CPU with 22% of listed RSS are flagged. The
        // leading test of s in the flag and in both texts is required, because they are evaluated
        // even when no browser was found.
        bn.push_back(bucket_bottleneck(
            s, "excessive_browser_load", "High", "No browser processes classified",
            s && (s->cpu_percent_sum.value >= 25.0F || s->rss_share_of_listed.value >= 20.0F),
            s ? "Browsers CPU sum " + fixed(s->cpu_percent_sum, 1) + "% (" + fixed(s->cpu_share_of_listed, 1) +
                    "% of listed), RSS share " + fixed(s->rss_share_of_listed, 1) + "%"
              : "",
            s ? "browser_cpu_sum=" + plain_f32(s->cpu_percent_sum) +
                    " browser_rss_share=" + plain_f32(s->rss_share_of_listed)
              : ""));
    }
    {
        const BucketShare* s = share_of(shares, WorkloadBucket::VirtualMachines);
        // Only CPU is weighed here, so an idle virtual machine holding much memory does not trip
        // this check.
        bn.push_back(bucket_bottleneck(s, "excessive_vm_load", "High", "No VM processes classified",
                                       s && s->cpu_percent_sum.value >= 40.0F,
                                       s ? "VM CPU sum " + fixed(s->cpu_percent_sum, 1) + "%" : "",
                                       s ? "vm_cpu_sum=" + plain_f32(s->cpu_percent_sum) : ""));
    }
    {
        const BucketShare* s = share_of(shares, WorkloadBucket::Containers);
        // Same shape as the VM check with a lower limit of 30%, but at Medium confidence, so
        // container load alone leaves the report's overall confidence at Medium.
        bn.push_back(bucket_bottleneck(s, "container_pressure", "Medium", "No container processes classified",
                                       s && s->cpu_percent_sum.value >= 30.0F,
                                       s ? "Container CPU sum " + fixed(s->cpu_percent_sum, 1) + "%" : "",
                                       s ? "container_cpu_sum=" + plain_f32(s->cpu_percent_sum) : ""));
    }
    {
        const BucketShare* s = share_of(shares, WorkloadBucket::AiTooling);
        // Uses lower limits than the browser check: 20% summed CPU or 15% of listed RSS. This kind
        // also ranks above browsers when the primary bottleneck is picked.
        bn.push_back(bucket_bottleneck(
            s, "ide_pressure", "High", "No AI/IDE tooling classified",
            s && (s->cpu_percent_sum.value >= 20.0F || s->rss_share_of_listed.value >= 15.0F),
            s ? "AI/IDE tooling CPU sum " + fixed(s->cpu_percent_sum, 1) + "%, RSS share " +
                    fixed(s->rss_share_of_listed, 1) + "%"
              : "",
            s ? "ai_cpu_sum=" + plain_f32(s->cpu_percent_sum) + " ai_rss_share=" + plain_f32(s->rss_share_of_listed)
              : ""));
    }
    bn.push_back(Bottleneck{"orphan_growth",
                            false,
                            "Host orphan growth requires Tavrin runtime counters; not inferred from host ps.",
                            "Low",
                            {"unsupported without runtime orphan telemetry in this sample"}});
    // Looks a check up by kind and dereferences the result without testing for a miss, so the name
    // must match one pushed above exactly; renaming a kind means updating its lookups too. It
    // returns a reference into the vector, so no further check may be added while such a reference
    // is in use.
    const auto bottleneck = [&](std::string_view kind) -> const Bottleneck& {
        return *std::find_if(bn.begin(), bn.end(), [&](const Bottleneck& b) { return b.kind == kind; });
    };

    // Findings.
    {
        const BucketShare* s = share_of(shares, WorkloadBucket::Tavrin);
        const float cpu = s ? s->cpu_percent_sum.value : 0.0F;
        const std::uint64_t rss = s ? s->rss_bytes_sum : 0;
        // No Tavrin bucket counts as healthy with zeros in the evidence. Otherwise both figures
        // must be under their limits: 3% CPU with 70 MiB is reported as elevated because of memory
        // alone.
        if (s == nullptr || (cpu < 5.0F && rss < kMiB64)) {
            r.findings.push_back(
                Finding{"tavrin_healthy",
                        "Tavrin healthy",
                        "High",
                        {"Tavrin CPU sum " + fixed(cpu, 2) + "% RSS " + std::to_string(rss) + " bytes across " +
                         std::to_string(s ? s->process_count : 0) + " process(es)"}});
        } else {
            r.findings.push_back(Finding{"tavrin_elevated",
                                         "Tavrin resource use elevated \u2014 investigate with evidence",
                                         "Medium",
                                         {"Tavrin CPU sum " + fixed(cpu, 2) + "% RSS " + std::to_string(rss)}});
        }
    }
    // Below 15% the top process is not worth a finding. From 15% it gets Medium confidence and
    // from 40% High.
    if (top != nullptr && top->cpu_percent.value >= 15.0F) {
        std::string code;
        // The code depends on the bucket first and then on a case-sensitive word in the class
        // label: a browser labelled with "Chrome" gets the Chrome code, another browser the
        // general one. The two general browser and VM codes are used again by the bucket findings
        // below, so a code is not a unique key within the findings.
        switch (top->bucket) {
            case WorkloadBucket::AiTooling:
                code = has(top->class_label, "Cursor") ? "host_saturated_by_cursor" : "host_saturated_by_ai_tooling";
                break;
            case WorkloadBucket::Browsers:
                code = has(top->class_label, "Chrome") ? "host_saturated_by_chrome" : "too_many_browser_renderers";
                break;
            case WorkloadBucket::VirtualMachines:
                code = has(top->class_label, "QEMU") ? "host_saturated_by_qemu" : "high_vm_cpu_usage";
                break;
            default:
                code = "top_cpu_external";
                break;
        }
        r.findings.push_back(
            Finding{code,
                    "Host saturated by " + top->class_label + " (" + fixed(top->cpu_percent, 1) + "% CPU, pid " +
                        std::to_string(top->pid) + ")",
                    top->cpu_percent.value >= 40.0F ? "High" : "Medium",
                    {"top_cpu=" + plain_f32(top->cpu_percent) + " class=" + top->class_label +
                     " bucket=" + std::string(bucket_display_name(top->bucket)) + " pid=" + std::to_string(top->pid)}});
    }
    if (bottleneck("swap_pressure").detected)
        r.findings.push_back(Finding{"swap_pressure_detected",
                                     "Swap pressure detected",
                                     "High",
                                     {"used_swap_bytes=" + std::to_string(mem.used_swap_bytes)}});
    if (w.concurrent_builds >= 2)
        r.findings.push_back(Finding{"multiple_concurrent_builds",
                                     "Multiple concurrent builds",
                                     "Medium",
                                     {"concurrent_builds=" + std::to_string(w.concurrent_builds)}});
    // Reuses the evidence string of the check, so the finding and the bottleneck quote the same
    // numbers.
    if (const Bottleneck& b = bottleneck("excessive_browser_load"); b.detected)
        r.findings.push_back(
            Finding{"too_many_browser_renderers", "Too many browser renderers / browser CPU load", "High", b.evidence});
    if (const Bottleneck& b = bottleneck("excessive_vm_load"); b.detected)
        r.findings.push_back(Finding{"high_vm_cpu_usage", "High VM CPU usage", "High", b.evidence});

    // Process trees of the top CPU rows.
    {
        std::vector<std::uint32_t> pids;
        // At most five pids, kept in the order of top_cpu; a shorter list gives fewer.
        for (std::size_t i = 0; i < sample.top_cpu.size() && i < 5; ++i) pids.push_back(sample.top_cpu[i].pid);
        r.process_trees = process_tree_lines(sample, pids, 8);
    }

    // Primary bottleneck and confidence.
    r.primary_bottleneck = "No host saturation threshold crossed in this sample";
    // List order is priority, and the first detected kind supplies the text. If ide_pressure and
    // cpu_saturation both fire, the tooling detail is shown, because the list puts bucket-specific
    // causes ahead of the general CPU figure. This differs from the order in which the checks were
    // pushed.
    for (std::string_view kind :
         {"excessive_vm_load", "ide_pressure", "excessive_browser_load", "cpu_saturation", "swap_pressure"}) {
        if (const Bottleneck& b = bottleneck(kind); b.detected) {
            r.primary_bottleneck = b.detail;
            break;
        }
    }
    const bool any_detected = std::any_of(bn.begin(), bn.end(), [](const Bottleneck& b) { return b.detected; });
    const bool any_high =
        std::any_of(bn.begin(), bn.end(), [](const Bottleneck& b) { return b.detected && b.confidence == "High"; });
    // High needs one check that is both detected and marked High. A quiet host therefore reports
    // Medium, as does one where only container_pressure fired.
    r.confidence = any_detected && any_high ? "High" : "Medium";

    // Recommendations.
    {
        float tavrin_cpu = 0.0F;
        // Summed over the rows that runtime_rows selects, not taken from the Tavrin bucket share
        // used in the findings, so the two totals are separate calculations.
        for (const HostProcessRow* row : runtime_rows(sample.processes)) tavrin_cpu += row->cpu_percent.value;
        if (tavrin_cpu < 5.0F) r.recommendations.push_back("Do not blame Tavrin: recorded Tavrin CPU share is low.");
        if (any_detected) {
            if (bottleneck("excessive_vm_load").detected)
                r.recommendations.push_back(
                    "Pause or stop Lima/QEMU VMs when unused (`limactl stop`) before heavy IDE work.");
            if (bottleneck("ide_pressure").detected)
                r.recommendations.push_back("Reduce concurrent Cursor agents / close unused extension-host windows.");
            if (bottleneck("excessive_browser_load").detected)
                r.recommendations.push_back("Close surplus browser renderer tabs/windows.");
            if (bottleneck("swap_pressure").detected)
                r.recommendations.push_back(
                    "Free RAM or add memory; system swap is elevated (host-level, not Tavrin-private).");
        }
        // Keeps the list from being empty. When Tavrin is under 5% CPU the first recommendation is
        // already there, so this line appears only if that one and the four specific ones were all
        // left out.
        if (r.recommendations.empty())
            r.recommendations.push_back("Host looks calm in this sample; continue observing if lag persists.");
    }

    // Advice.
    {
        auto& ram = r.advice.ram;
        ram.push_back("Memory pressure \u2248 " + fixed(mem_ratio * 100.0, 0) + "% used (" +
                      fixed(gib(mem.used_memory_bytes), 2) + " / " + fixed(gib(mem.total_memory_bytes), 2) +
                      " GiB); swap \u2248 " + fixed(swap_ratio * 100.0, 0) + "% used.");
        // Sorted on a copy because the order of shares is kept for the attribution table. The
        // stable sort leaves buckets with equal RSS in their original order, so the same sample
        // gives the same three lines.
        std::vector<BucketShare> by_rss = shares;
        std::stable_sort(by_rss.begin(), by_rss.end(),
                         [](const BucketShare& a, const BucketShare& b) { return a.rss_bytes_sum > b.rss_bytes_sum; });
        for (std::size_t i = 0; i < by_rss.size() && i < 3; ++i) {
            const BucketShare& s = by_rss[i];
            ram.push_back("Top RSS bucket `" + s.label + "`: " + fixed(s.rss_share_of_listed, 1) +
                          "% of listed RSS (~" + fixed(mib(s.rss_bytes_sum), 0) + " MiB across " +
                          std::to_string(s.process_count) +
                          " processes) \u2014 reduce this class first for RAM relief.");
        }
        if (!sample.top_memory.empty()) {
            const HostProcessRow& big = sample.top_memory.front();
            ram.push_back("Largest RSS process: pid " + std::to_string(big.pid) + " `" + big.name + "` (~" +
                          fixed(mib(big.rss_bytes), 0) + " MiB). Prefer closing/restarting it over blaming Tavrin.");
        }
        if (w.concurrent_container_workloads > 0 || bottleneck("excessive_vm_load").detected)
            ram.push_back(
                "VM/container workloads hold large anonymous memory \u2014 pause unused Lima/QEMU/Docker before IDE "
                "sessions.");
        if (swap_ratio > 0.25)
            ram.push_back("Elevated swap: close the top RSS bucket before starting another agent or browser profile.");
        // The elevated and healthy lines cannot both appear, and between their limits neither
        // does: 80% memory with 5% swap gets no verdict here.
        if (mem_ratio < 0.7 && swap_ratio < 0.1)
            ram.push_back("RAM looks healthy in this sample; keep observing under peak agent/browser load.");

        const GpuThermalSample& g = env.advice_gpu;
        auto& gpu = r.advice.gpu;
        gpu.push_back(std::string("GPU present=") + (g.gpu_present ? "true" : "false") +
                      " temperature_sensor=" + (g.temperature_sensor_available ? "true" : "false") + " temp_c=" +
                      (g.temperature_celsius ? fixed(g.temperature_celsius->value, 1) : std::string("n/a")) +
                      " source=`" + g.source + "`");
        gpu.push_back(g.note);
        if (g.distress)
            gpu.push_back("Thermal distress: schedule new workloads slower (recommended_delay_ms=" +
                          std::to_string(g.recommended_delay_ms) + "). Run `tavrin protect run` to apply.");
        if (!g.temperature_sensor_available)
            gpu.push_back(
                "Tip: nvidia-smi (NVIDIA) or privileged powermetrics (Apple) enables temperature-based throttle.");
        std::size_t adjacent = 0;
        for (const HostProcessRow& row : sample.processes) {
            if (!is_gpu_adjacent(row)) continue;
            // The counter is raised before the test, so the sixth match ends the loop without a
            // line and five are printed at most. Afterwards adjacent serves only to tell zero from
            // some; it is not the full number of matches.
            if (++adjacent > 5) break;
            gpu.push_back("Possible GPU-adjacent load: pid " + std::to_string(row.pid) + " `" + row.name + "` CPU " +
                          fixed(row.cpu_percent, 1) + "% RSS " + fixed(mib(row.rss_bytes), 0) +
                          " MiB \u2014 check Activity Monitor / vendor tools for true GPU %.");
        }
        if (adjacent == 0)
            gpu.push_back("No obvious GPU-adjacent / AI processes in this sample; host may be idle on GPU paths.");
        if (const BucketShare* s = share_of(shares, WorkloadBucket::AiTooling))
            gpu.push_back(
                "AI tooling bucket holds " + fixed(s->cpu_share_of_listed, 1) +
                "% of listed CPU \u2014 agent/model runtimes often share GPU; stagger jobs if the display stutters.");

        auto& sec = r.advice.security;
        sec.push_back(
            "Prefer least-privilege sessions: avoid granting network/privilege in intent options; Tavrin policy "
            "rejects "
            "model-granted escalations.");
        sec.push_back(
            "Keep durable state under the user data dir; use `tavrin support` for redacted bundles \u2014 do not paste "
            "secrets into tickets.");
        if (w.concurrent_ai_workloads > 0)
            sec.push_back(
                std::to_string(w.concurrent_ai_workloads) +
                " AI-like workloads active \u2014 review which harnesses can touch the workspace and revoke stale "
                "registrations (`tavrin harness list`).");
        // Counts only rows that matched no known bucket and use at least 10% CPU. Busy processes
        // of a known class are left out, since the advice is about unexpected names.
        std::uint64_t other_hot = 0;
        for (const HostProcessRow& row : sample.processes)
            if (row.bucket == WorkloadBucket::EverythingElse && row.cpu_percent.value >= 10.0F) ++other_hot;
        if (other_hot > 0)
            sec.push_back(std::to_string(other_hot) +
                          " high-CPU process(es) classified as Other \u2014 verify unexpectedly named binaries before "
                          "continuing agent work.");
        sec.push_back(
            "Run `tavrin security-report --json` and `tavrin doctor --json` after upgrades for local evidence "
            "packaging.");
    }

    // Built from the second GPU reading, not the one quoted in the advice above.
    r.gpu = GpuObservation::from(env.observed_gpu);
    r.limitations.assign(kDiagnosisLimitations.begin(), kDiagnosisLimitations.end());

    r.generated_at = platform::now_utc();
    r.machine = std::move(env.machine);
    r.attribution = shares;
    r.host_bucket_note =
        "Host CPU/memory totals are system-wide; bucket shares sum process contributions and are not cgroup-isolated.";
    r.timeline = std::move(timeline);
    r.tavrin = std::move(slice);
    // Last of the moves, because the memory reference, the top pointer and the process loops above
    // all read from this object. Moving it earlier would leave them looking at emptied data.
    r.sample = std::move(sample);
    return r;
}

json::ReadResult<DiagnosisReport> DiagnosisReport::from_json_text(std::string_view text) {
    return json::read_text<DiagnosisReport>(text);
}

Result<std::string> DiagnosisReport::to_json_text() const { return json::try_to_pretty(*this); }

// Renders from stored fields and fixed text without taking new samples, so repeated calls on an
// unchanged report give the same text. Section order is fixed, and sections with empty lists still
// print their headings.
std::string DiagnosisReport::to_markdown() const {
    std::string md = "# Tavrin operator analysis\n\n";
    md += "Generated: " + platform::format_rfc3339(generated_at, platform::UtcSuffix::PlusZero) + "\n\nSchema: `" +
          schema + "`\n\n";
    const HostMemorySnapshot& mem = sample.memory;
    md += "## Workload summary\n\n";
    md += "- Host: " + machine.os + " " + machine.arch + " (" + std::to_string(sample.cpu_cores.value) + " cores)\n";
    md += "- Host CPU: " + fixed(sample.host_cpu_percent, 1) + "%\n";
    md += "- Memory used: " + fixed(gib(mem.used_memory_bytes), 2) + " / " + fixed(gib(mem.total_memory_bytes), 2) +
          " GiB\n";
    md += "- Swap used: " + fixed(gib(mem.used_swap_bytes), 2) + " / " + fixed(gib(mem.total_swap_bytes), 2) + " GiB\n";
    md += "- Processes: " + std::to_string(sample.process_count.value) + "\n";
    md += "- Concurrent AI (heuristic): " + std::to_string(workload.concurrent_ai_workloads) + "\n";
    md += "- Concurrent builds (heuristic): " + std::to_string(workload.concurrent_builds) + "\n\n";

    md += "## Top CPU consumers\n\n| CPU % | Class | PID | Name |\n|------:|-------|----:|------|\n";
    // Shows up to ten rows here, against eight in to_text. The rows are printed in stored order
    // without sorting.
    for (std::size_t i = 0; i < sample.top_cpu.size() && i < 10; ++i) {
        const HostProcessRow& row = sample.top_cpu[i];
        md += "| " + fixed(row.cpu_percent, 1) + " | " + row.class_label + " | " + std::to_string(row.pid) + " | " +
              row.name + " |\n";
    }
    md += "\n## Top RAM consumers\n\n| RSS MiB | Class | PID | Name |\n|--------:|-------|----:|------|\n";
    for (std::size_t i = 0; i < sample.top_memory.size() && i < 10; ++i) {
        const HostProcessRow& row = sample.top_memory[i];
        md += "| " + fixed(mib(row.rss_bytes), 1) + " | " + row.class_label + " | " + std::to_string(row.pid) + " | " +
              row.name + " |\n";
    }
    md +=
        "\n## Attribution\n\n| Bucket | CPU sum % | CPU share | RSS share | Processes |\n"
        "|--------|----------:|----------:|----------:|----------:|\n";
    for (const BucketShare& s : attribution) {
        md += "| " + s.label + " | " + fixed(s.cpu_percent_sum, 1) + " | " + fixed(s.cpu_share_of_listed, 1) + "% | " +
              fixed(s.rss_share_of_listed, 1) + "% | " + std::to_string(s.process_count) + " |\n";
    }
    md += "\n" + host_bucket_note + "\n\n";

    md += "## Tavrin health\n\n";
    md += std::string("- Available: ") + (tavrin.available ? "true" : "false") + "\n";
    md += "- Status: " + tavrin.status.value_or("n/a") + "\n";
    // Prints the debug form, so a whole number keeps its decimal, as in Some(3.0). Status above
    // uses a plain "n/a" instead, so the two styles for an absent value differ within this
    // section.
    md += "- CPU: " +
          some_or_none(tavrin.cpu_percent ? std::optional<std::string>(debug_f32(tavrin.cpu_percent->value))
                                          : std::nullopt) +
          "\n";
    md +=
        "- RSS: " +
        some_or_none(tavrin.rss_bytes ? std::optional<std::string>(std::to_string(*tavrin.rss_bytes)) : std::nullopt) +
        "\n";
    md += "- Note: " + tavrin.note + "\n\n";

    md += "## Findings\n\n";
    for (const Finding& f : findings) {
        md += "- **" + f.summary + "** (" + f.confidence + ") \u2014 " + f.code + "\n";
        for (const std::string& e : f.evidence) md += "  - `" + e + "`\n";
    }
    md += "\n## Bottleneck\n\n" + primary_bottleneck + "\n\nConfidence: **" + confidence + "**\n\n";
    // Only detected checks are listed, though the report holds all ten; the others can be seen in
    // the JSON form.
    for (const Bottleneck& b : bottlenecks)
        if (b.detected) md += "- `" + b.kind + "`: " + b.detail + "\n";
    md += "\n## Timeline\n\n";
    if (timeline.empty()) {
        md += "_Single snapshot \u2014 no multi-sample timeline._\n\n";
    } else {
        md +=
            "| Time | Host CPU | Mem GiB | Swap GiB | Top proc | Tavrin CPU |\n"
            "|------|---------:|--------:|---------:|----------|-----------:|\n";
        for (const TimelinePoint& p : timeline) {
            // Rows carry the time of day in UTC without a date, so a timeline that crosses
            // midnight appears to jump back.
            md += "| " + time_of_day(p.observed_at) + " | " + fixed(p.host_cpu_percent, 1) + "% | " +
                  fixed(gib(p.used_memory_bytes), 2) + " | " + fixed(gib(p.used_swap_bytes), 2) + " | " +
                  p.top_cpu_label + " " + fixed(p.top_cpu_percent, 1) + "% | " + fixed(p.tavrin_cpu_percent, 2) +
                  "% |\n";
        }
        md += "\n";
    }
    md += "## Process trees (top CPU)\n\n";
    for (const std::string& line : process_trees) md += "- `" + line + "`\n";
    md += "\n## Recommendations\n\n";
    for (const std::string& line : recommendations) md += "- " + line + "\n";
    md += "\n## Advice\n\n";
    // The utilisation text is a literal, not a field: no GPU load is measured for this line, and
    // it prints n/a whatever the sensor found.
    md += std::string("GPU observation: available=") + (gpu.available ? "true" : "false") +
          " temp_sensor=" + (gpu.temperature_sensor_available ? "true" : "false") +
          " util%=n/a (never invented) source=`" + gpu.source + "`\n\n";
    // Holds pointers so that the three lists are not copied. They point into this report and are
    // used only within the call.
    const std::pair<const char*, const std::vector<std::string>*> areas[] = {
        {"RAM", &advice.ram}, {"GPU", &advice.gpu}, {"Security", &advice.security}};
    for (const auto& [title, lines] : areas) {
        md += std::string("### ") + title + "\n\n";
        for (const std::string& line : *lines) md += "- " + line + "\n";
        md += "\n";
    }
    md += "## Limitations\n\n";
    for (const std::string& line : limitations) md += "- " + line + "\n";
    return md;
}

// Short terminal form of the same report: eight rows per list, class labels without pids or names,
// and no tables. CPU is padded to five characters and MiB to seven so the columns line up, for
// example " 12.3%".
std::string DiagnosisReport::to_text() const {
    std::string t = "Tavrin diagnose\n\nTop CPU\n";
    for (std::size_t i = 0; i < sample.top_cpu.size() && i < 8; ++i)
        t += padded(fixed(sample.top_cpu[i].cpu_percent, 1), 5) + "% " + sample.top_cpu[i].class_label + "\n";
    t += "\nTop Memory\n";
    for (std::size_t i = 0; i < sample.top_memory.size() && i < 8; ++i)
        t += padded(fixed(mib(sample.top_memory[i].rss_bytes), 1), 7) + " MiB " + sample.top_memory[i].class_label +
             "\n";
    t += "\nBottleneck: " + primary_bottleneck + "\nConfidence: " + confidence + "\n";
    for (const Finding& f : findings) t += "- " + f.summary + " [" + f.confidence + "]\n";
    t += "\n";
    for (const std::string& line : recommendations) t += "* " + line + "\n";
    t += "\n";
    const std::pair<const char*, const std::vector<std::string>*> areas[] = {
        {"[RAM]", &advice.ram}, {"[GPU]", &advice.gpu}, {"[Security]", &advice.security}};
    for (const auto& [title, lines] : areas) {
        t += std::string(title) + "\n";
        for (const std::string& line : *lines) t += "  * " + line + "\n";
    }
    return t;
}

// Writes the latest files first, then the copy under reports, then the stamped pair if archive is
// set. The first failure ends the call, and files already written stay in place. On success the
// result is the path of a JSON file: the stamped one when archiving, latest.json otherwise.
Result<fs::path> persist_diagnosis_with(const fs::path& base, const DiagnosisReport& report, bool archive) {
    const fs::path diagnoses = base / "diagnoses";
    if (auto made = make_dirs(diagnoses); !made) return unexpected(made.error());
    auto json_text = report.to_json_text();
    const std::string json_body = json_text ? std::move(json_text).value() : std::string();
    // Rendered once and written to two or three places, so those copies hold identical text.
    const std::string markdown = report.to_markdown();
    const fs::path latest = diagnoses / "latest.json";
    if (auto w = write_whole(latest, json_body); !w) return unexpected(w.error());
    if (auto w = write_whole(diagnoses / "latest.md", markdown); !w) return unexpected(w.error());
    const fs::path reports = base / "reports";
    if (auto made = make_dirs(reports); !made) return unexpected(made.error());
    if (auto w = write_whole(reports / "operator-analysis.md", markdown); !w) return unexpected(w.error());
    if (!archive) return latest;
    // Taken from the report's own time, not the clock at saving, so the file name agrees with the
    // generated time inside. The JSON and Markdown files share the stamp and can be paired by
    // name.
    const std::string stamp = stamp_of(report.generated_at);
    const fs::path stamped = diagnoses / (stamp + "_diagnosis.json");
    if (auto w = write_whole(stamped, json_body); !w) return unexpected(w.error());
    if (auto w = write_whole(diagnoses / (stamp + "_diagnosis.md"), markdown); !w) return unexpected(w.error());
    return stamped;
}

// Each delta is right minus left, so swapping the arguments flips the signs. Only values stored in
// the two reports are used; the paths are kept as labels and are not opened here.
DiagnosisComparison compare_diagnoses(const DiagnosisReport& left, const DiagnosisReport& right,
                                      std::string_view left_path, std::string_view right_path) {
    // Subtracts as unsigned and converts afterwards. With right 100 and left 300 the subtraction
    // wraps to 2^64 - 200, and the conversion turns that into -200. The answer is exact as long as
    // the true difference fits a signed 64-bit integer.
    const auto delta = [](std::uint64_t r, std::uint64_t l) { return static_cast<std::int64_t>(r - l); };
    DiagnosisComparison c;
    c.generated_at = platform::now_utc();
    c.left_path = std::string(left_path);
    c.right_path = std::string(right_path);
    c.cpu_host_delta = right.sample.host_cpu_percent.value - left.sample.host_cpu_percent.value;
    c.memory_used_delta_bytes = delta(right.sample.memory.used_memory_bytes, left.sample.memory.used_memory_bytes);
    c.swap_used_delta_bytes = delta(right.sample.memory.used_swap_bytes, left.sample.memory.used_swap_bytes);
    c.ai_workload_delta = delta(right.workload.concurrent_ai_workloads, left.workload.concurrent_ai_workloads);
    // Set only when both reports recorded a value. A missing side leaves the delta absent, which
    // prints as None and stays distinct from a real change of 0.0.
    if (left.tavrin.cpu_percent && right.tavrin.cpu_percent)
        c.tavrin_cpu_delta = F32(right.tavrin.cpu_percent->value - left.tavrin.cpu_percent->value);
    if (left.tavrin.rss_bytes && right.tavrin.rss_bytes)
        c.tavrin_rss_delta = delta(*right.tavrin.rss_bytes, *left.tavrin.rss_bytes);
    c.notes = {"Positive deltas mean the right run is higher.", "Compare uses recorded diagnosis JSON only."};
    return c;
}

Result<std::string> DiagnosisComparison::serialize() const { return json::try_to_pretty(*this); }

std::string DiagnosisComparison::to_markdown() const {
    std::string notes_text;
    for (const std::string& n : notes) {
        // The break goes before every note but the first, so the joined text neither starts nor
        // ends with a newline; the final one is added in the return below.
        if (!notes_text.empty()) notes_text += "\n";
        notes_text += n;
    }
    return "# Diagnosis compare\n\nLeft: `" + left_path + "`\nRight: `" + right_path +
           "`\n\n| Metric | Delta (right \u2212 left) |\n|--------|---------------------:|\n| Host CPU % | " +
           fixed(cpu_host_delta, 2) + " |\n| Memory used bytes | " + std::to_string(memory_used_delta_bytes) +
           " |\n| Swap used bytes | " + std::to_string(swap_used_delta_bytes) + " |\n| AI workloads | " +
           std::to_string(ai_workload_delta) + " |\n| Tavrin CPU | " +
           some_or_none(tavrin_cpu_delta ? std::optional<std::string>(debug_f32(tavrin_cpu_delta->value))
                                         : std::nullopt) +
           " |\n| Tavrin RSS | " +
           some_or_none(tavrin_rss_delta ? std::optional<std::string>(std::to_string(*tavrin_rss_delta))
                                         : std::nullopt) +
           " |\n\n" + notes_text + "\n";
}

}  // namespace tavrin::metrics
