// The whole host as the diagnosis, top, monitor and protect views see it: one sample of memory,
// swap, CPU load and every process, each process classified into a class and a workload bucket,
// with the text views built from samples.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/records.hpp"
#include "platform/proc_stats.hpp"

namespace tavrin::metrics {

enum class ProcessClass : std::uint8_t {
    TavrinRuntime,
    Cursor,
    CursorExtensionHost,
    ClaudeCode,
    Codex,
    Aider,
    OpenHands,
    Chrome,
    Firefox,
    Safari,
    Qemu,
    Lima,
    Docker,
    Python,
    Node,
    Rust,
    Git,
    Shell,
    Unknown,
};

constexpr std::array<json::EnumName<ProcessClass>, 19> json_enum_names(ProcessClass) {
    using C = ProcessClass;
    return {{{"tavrin_runtime", C::TavrinRuntime},
             {"cursor", C::Cursor},
             {"cursor_extension_host", C::CursorExtensionHost},
             {"claude_code", C::ClaudeCode},
             {"codex", C::Codex},
             {"aider", C::Aider},
             {"open_hands", C::OpenHands},
             {"chrome", C::Chrome},
             {"firefox", C::Firefox},
             {"safari", C::Safari},
             {"qemu", C::Qemu},
             {"lima", C::Lima},
             {"docker", C::Docker},
             {"python", C::Python},
             {"node", C::Node},
             {"rust", C::Rust},
             {"git", C::Git},
             {"shell", C::Shell},
             {"unknown", C::Unknown}}};
}

enum class WorkloadBucket : std::uint8_t { Tavrin, AiTooling, Browsers, VirtualMachines, Containers, EverythingElse };

constexpr std::array<json::EnumName<WorkloadBucket>, 6> json_enum_names(WorkloadBucket) {
    using B = WorkloadBucket;
    return {{{"tavrin", B::Tavrin},
             {"ai_tooling", B::AiTooling},
             {"browsers", B::Browsers},
             {"virtual_machines", B::VirtualMachines},
             {"containers", B::Containers},
             {"everything_else", B::EverythingElse}}};
}

std::string_view class_label(ProcessClass c);
WorkloadBucket class_bucket(ProcessClass c);
/// "Tavrin", "AI tooling", "Browsers", "Virtual machines", "Containers", "Everything else".
std::string_view bucket_label(WorkloadBucket b);
/// "Tavrin", "AiTooling", "Browsers", "VirtualMachines", "Containers", "EverythingElse".
std::string_view bucket_display_name(WorkloadBucket b);

struct WorkloadHints {
    bool looks_like_ai_agent = false;
    bool looks_like_build = false;
    bool looks_like_test_runner = false;
    bool looks_like_language_server = false;
    bool looks_like_container_workload = false;

    bool operator==(const WorkloadHints&) const = default;

    static constexpr std::string_view json_name = "WorkloadHints";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkloadHints;
        static const auto f =
            json::fields(json::field("looks_like_ai_agent", &T::looks_like_ai_agent),
                         json::field("looks_like_build", &T::looks_like_build),
                         json::field("looks_like_test_runner", &T::looks_like_test_runner),
                         json::field("looks_like_language_server", &T::looks_like_language_server),
                         json::field("looks_like_container_workload", &T::looks_like_container_workload));
        return f;
    }
};

/// The first of the classification rules that matches the lower-cased texts; "unknown" else.
ProcessClass classify_process(std::string_view name, std::string_view executable, std::string_view cmdline);
WorkloadHints workload_hints(ProcessClass c, std::string_view name, std::string_view cmdline);

struct HostProcessRow {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::string name;
    std::string executable;
    std::string cmdline;
    F32 cpu_percent;
    std::uint64_t rss_bytes = 0;
    std::uint64_t virtual_memory_bytes = 0;
    std::optional<std::uint64_t> thread_count;
    std::optional<std::uint64_t> fd_count;
    std::uint64_t child_count = 0;
    ProcessClass process_class = ProcessClass::Unknown;
    std::string class_label;
    WorkloadBucket bucket = WorkloadBucket::EverythingElse;
    WorkloadHints hints;

    bool operator==(const HostProcessRow&) const = default;

    static constexpr std::string_view json_name = "HostProcessRow";
    template <class = void>
    static const auto& json_fields() {
        using T = HostProcessRow;
        static const auto f = json::fields(
            json::field("pid", &T::pid), json::field("parent_pid", &T::parent_pid).null_when_none(),
            json::field("name", &T::name), json::field("executable", &T::executable),
            json::field("cmdline", &T::cmdline), json::field("cpu_percent", &T::cpu_percent),
            json::field("rss_bytes", &T::rss_bytes), json::field("virtual_memory_bytes", &T::virtual_memory_bytes),
            json::field("thread_count", &T::thread_count).null_when_none(),
            json::field("fd_count", &T::fd_count).null_when_none(), json::field("child_count", &T::child_count),
            json::field("class", &T::process_class), json::field("class_label", &T::class_label),
            json::field("bucket", &T::bucket), json::field("hints", &T::hints));
        return f;
    }
};

struct HostMemorySnapshot {
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t used_memory_bytes = 0;
    std::uint64_t total_swap_bytes = 0;
    std::uint64_t used_swap_bytes = 0;

    bool operator==(const HostMemorySnapshot&) const = default;

    static constexpr std::string_view json_name = "HostMemorySnapshot";
    template <class = void>
    static const auto& json_fields() {
        using T = HostMemorySnapshot;
        static const auto f = json::fields(json::field("total_memory_bytes", &T::total_memory_bytes),
                                           json::field("used_memory_bytes", &T::used_memory_bytes),
                                           json::field("total_swap_bytes", &T::total_swap_bytes),
                                           json::field("used_swap_bytes", &T::used_swap_bytes));
        return f;
    }
};

struct HostSample {
    std::string schema = "tavrin.host.sample.v1";
    platform::Timestamp observed_at;
    F32 host_cpu_percent;
    Usize cpu_cores;
    HostMemorySnapshot memory;
    Usize process_count;
    std::vector<HostProcessRow> processes;
    std::vector<HostProcessRow> top_cpu;
    std::vector<HostProcessRow> top_memory;

    bool operator==(const HostSample& o) const {
        return schema == o.schema && observed_at == o.observed_at && host_cpu_percent == o.host_cpu_percent &&
               cpu_cores.value == o.cpu_cores.value && memory == o.memory &&
               process_count.value == o.process_count.value && processes == o.processes && top_cpu == o.top_cpu &&
               top_memory == o.top_memory;
    }

    static constexpr std::string_view json_name = "HostSample";
    template <class = void>
    static const auto& json_fields() {
        using T = HostSample;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("observed_at", &T::observed_at),
                         json::field("host_cpu_percent", &T::host_cpu_percent), json::field("cpu_cores", &T::cpu_cores),
                         json::field("memory", &T::memory), json::field("process_count", &T::process_count),
                         json::field("processes", &T::processes), json::field("top_cpu", &T::top_cpu),
                         json::field("top_memory", &T::top_memory));
        return f;
    }
};

/// Fills `class_label`, `bucket` and `hints` of a row from its class and texts, and the class
/// itself from the texts.
void classify_row(HostProcessRow& row);

/// Rows in the order given, top lists by CPU and by resident memory (stable, strictly greater
/// first) cut to max(limit, 1), child counts among the rows; stamped now.
HostSample assemble_sample(std::vector<HostProcessRow> rows, float host_cpu_percent, std::uint64_t cpu_cores,
                           HostMemorySnapshot memory, std::size_t limit);

/// Samples the host from /proc. CPU percentages are deltas between successive samples of one
/// sampler, so a sampler lives as long as its caller wants consecutive samples; its first sample
/// measures over a 120 ms priming window. Not shared between threads.
class HostSampler {
public:
    HostSampler();
    HostSample sample(std::size_t limit);

private:
    struct Known {
        std::string executable;  // read once per process
        std::string name;        // as last read; a new name (an exec) means a new command line
        std::string cmdline;
        std::uint64_t cpu_ticks = 0;
        std::uint64_t start_marker = 0;  // the stat line's start time, to tell a reused pid
        bool seen = false;
    };
    void refresh_cpu();
    void refresh_processes();

    bool primed_ = false;
    std::optional<platform::HostCpuTicks> cpu_prev_;
    float host_cpu_percent_ = 0.0F;
    std::chrono::steady_clock::time_point process_at_{};
    bool have_process_reading_ = false;
    std::unordered_map<pid_t, Known> known_;
    std::vector<HostProcessRow> rows_;
    std::string buffer_;
};

/// A one-shot sample: one primed, discarded sample, 200 ms, then the sample returned.
HostSample sample_host(std::size_t limit);

/// Ancestry lines "pid:Label(x.x%) → ..." (oldest first, at most 13 elements) for the pids that
/// have rows, stopping once `max_lines` lines are made.
std::vector<std::string> process_tree_lines(const HostSample& sample, const std::vector<std::uint32_t>& pids,
                                            std::size_t max_lines);

struct BucketShare {
    WorkloadBucket bucket = WorkloadBucket::EverythingElse;
    std::string label;
    F32 cpu_percent_sum;
    F32 cpu_share_of_listed;
    std::uint64_t rss_bytes_sum = 0;
    F32 rss_share_of_listed;
    std::uint64_t process_count = 0;

    bool operator==(const BucketShare&) const = default;

    static constexpr std::string_view json_name = "BucketShare";
    template <class = void>
    static const auto& json_fields() {
        using T = BucketShare;
        static const auto f = json::fields(json::field("bucket", &T::bucket), json::field("label", &T::label),
                                           json::field("cpu_percent_sum", &T::cpu_percent_sum),
                                           json::field("cpu_share_of_listed", &T::cpu_share_of_listed),
                                           json::field("rss_bytes_sum", &T::rss_bytes_sum),
                                           json::field("rss_share_of_listed", &T::rss_share_of_listed),
                                           json::field("process_count", &T::process_count));
        return f;
    }
};

/// CPU and resident memory per bucket over all rows, largest CPU sum first (ties in bucket order).
std::vector<BucketShare> attribute_buckets(const HostSample& sample);

struct TimelinePoint {
    platform::Timestamp observed_at;
    F32 host_cpu_percent;
    std::uint64_t used_memory_bytes = 0;
    std::uint64_t used_swap_bytes = 0;
    std::string top_cpu_label;
    F32 top_cpu_percent;
    F32 tavrin_cpu_percent;
    std::uint64_t tavrin_rss_bytes = 0;

    bool operator==(const TimelinePoint&) const = default;

    static constexpr std::string_view json_name = "TimelinePoint";
    template <class = void>
    static const auto& json_fields() {
        using T = TimelinePoint;
        static const auto f = json::fields(
            json::field("observed_at", &T::observed_at), json::field("host_cpu_percent", &T::host_cpu_percent),
            json::field("used_memory_bytes", &T::used_memory_bytes),
            json::field("used_swap_bytes", &T::used_swap_bytes), json::field("top_cpu_label", &T::top_cpu_label),
            json::field("top_cpu_percent", &T::top_cpu_percent),
            json::field("tavrin_cpu_percent", &T::tavrin_cpu_percent),
            json::field("tavrin_rss_bytes", &T::tavrin_rss_bytes));
        return f;
    }
};

/// "Top CPU" and "Top Memory" lists of the first `rows` rows, by class label.
std::string format_top(const HostSample& sample, std::size_t rows);
/// "host CPU=x% mem=y% swap=z.zGiB | Tavrin=a% AI=b% ..." (no line break).
std::string format_monitor_host_line(const HostSample& sample);
/// The rows of the tavrin bucket other than the calling process's own.
std::vector<const HostProcessRow*> runtime_rows(const std::vector<HostProcessRow>& rows);
TimelinePoint timeline_point_from_sample(const HostSample& sample);

struct HostSeries {
    HostSample last;
    std::vector<TimelinePoint> timeline;
};
HostSeries sample_host_series(std::uint64_t count, std::chrono::milliseconds interval, std::size_t limit);

/// Sleeps the whole duration, resuming after an interruption.
void sleep_whole(std::chrono::milliseconds duration);

// ---- Number texts shared by the renderings -------------------------------------------------

/// `value` with `decimals` digits after the point, correctly rounded.
std::string fixed(double value, int decimals);
/// The shortest text that reads back as the same 32-bit float, without a point for whole values.
std::string plain_f32(float value);
/// The same for a 64-bit float.
std::string plain_f64(double value);

}  // namespace tavrin::metrics
