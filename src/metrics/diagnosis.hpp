// The host diagnosis: why the machine is slow and whether the daemon is to blame, built from one
// host sample, the daemon's own share and a timeline; stored as JSON and Markdown under the data
// directory, rendered as text, read back, and compared.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gpu.hpp"
#include "metrics/host.hpp"
#include "metrics/machine_info.hpp"
#include "metrics/records.hpp"

namespace tavrin::metrics {

/// The daemon's own share of a diagnosis, from its health and metrics answers.
struct TavrinSlice {
    // False until set, so a default slice reads as a daemon that gave no answer, and the optional
    // figures below stay empty with it.
    bool available = false;
    // Empty means the figure is not known, which is different from a zero: `sessions` holding 0
    // says the daemon reported none, while an empty `sessions` says nothing about them. Test for a
    // value before doing arithmetic on these.
    std::optional<std::string> status;
    std::optional<F32> cpu_percent;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> sessions;
    std::optional<std::uint64_t> executions;
    std::optional<std::uint64_t> queue_depth;
    std::optional<std::uint64_t> pty_count;
    std::string note;

    // Member-wise equality in declaration order, so a member added later joins the comparison by
    // itself. Two empty optionals are equal, but an empty one never equals a stored zero.
    bool operator==(const TavrinSlice&) const = default;

    static constexpr std::string_view json_name = "TavrinSlice";
    template <class = void>
    static const auto& json_fields() {
        using T = TavrinSlice;
        // Built once, on the first call, and shared afterwards by reference. It pairs each key
        // with a member pointer by hand, so a new member stays out of the JSON until it is listed
        // here, even though `operator==` already compares it.
        static const auto f =
            json::fields(json::field("available", &T::available), json::field("status", &T::status).null_when_none(),
                         json::field("cpu_percent", &T::cpu_percent).null_when_none(),
                         json::field("rss_bytes", &T::rss_bytes).null_when_none(),
                         json::field("sessions", &T::sessions).null_when_none(),
                         json::field("executions", &T::executions).null_when_none(),
                         json::field("queue_depth", &T::queue_depth).null_when_none(),
                         json::field("pty_count", &T::pty_count).null_when_none(), json::field("note", &T::note));
        return f;
    }
};

/// The slice of the daemon's answers, either of which may be missing. Never fails.
TavrinSlice tavrin_slice_from_json(const nlohmann::json* health, const nlohmann::json* metrics);

// Counts of the kinds of work running side by side. They are plain integers starting at zero, so a
// zero cannot show whether nothing ran or nothing was counted; words on that belong in `note`.
struct WorkloadEstimate {
    std::uint64_t concurrent_ai_workloads = 0;
    std::uint64_t concurrent_builds = 0;
    std::uint64_t concurrent_test_runners = 0;
    std::uint64_t concurrent_language_servers = 0;
    std::uint64_t concurrent_container_workloads = 0;
    std::string note;

    bool operator==(const WorkloadEstimate&) const = default;

    static constexpr std::string_view json_name = "WorkloadEstimate";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkloadEstimate;
        // The strings are the stored key names. Renaming a member is harmless to stored reports as
        // long as its string stays the same; changing the string is a change of format.
        static const auto f =
            json::fields(json::field("concurrent_ai_workloads", &T::concurrent_ai_workloads),
                         json::field("concurrent_builds", &T::concurrent_builds),
                         json::field("concurrent_test_runners", &T::concurrent_test_runners),
                         json::field("concurrent_language_servers", &T::concurrent_language_servers),
                         json::field("concurrent_container_workloads", &T::concurrent_container_workloads),
                         json::field("note", &T::note));
        return f;
    }
};

// One possible cause of slowness together with the verdict on it. The verdict is a separate flag,
// so being in the report's list does not by itself mean that the cause was found.
struct Bottleneck {
    std::string kind;
    // Starts false, so code that fills an entry has to set it on purpose. Readers should filter on
    // this flag and not on an empty `detail` or `evidence`.
    bool detected = false;
    std::string detail;
    // Free text, not an enum: the compiler will not catch a misspelt level, and comparing two
    // values as strings gives alphabetical order, not order of strength.
    std::string confidence;
    std::vector<std::string> evidence;

    bool operator==(const Bottleneck&) const = default;

    static constexpr std::string_view json_name = "Bottleneck";
    template <class = void>
    static const auto& json_fields() {
        using T = Bottleneck;
        static const auto f = json::fields(json::field("kind", &T::kind), json::field("detected", &T::detected),
                                           json::field("detail", &T::detail), json::field("confidence", &T::confidence),
                                           json::field("evidence", &T::evidence));
        return f;
    }
};

// A conclusion with its support. Unlike `Bottleneck` it has no `detected` flag, so an entry in the
// list has no way to say that it does not apply.
struct Finding {
    // The short key for programs to match on, kept apart from `summary`, which is the wording for
    // people and can be reworded without touching `code`.
    std::string code;
    std::string summary;
    std::string confidence;
    std::vector<std::string> evidence;

    bool operator==(const Finding&) const = default;

    static constexpr std::string_view json_name = "Finding";
    template <class = void>
    static const auto& json_fields() {
        using T = Finding;
        static const auto f =
            json::fields(json::field("code", &T::code), json::field("summary", &T::summary),
                         json::field("confidence", &T::confidence), json::field("evidence", &T::evidence));
        return f;
    }
};

// Suggestions grouped by subject. A default-constructed value is three empty lists, and that is
// what a stored report without an `advice` key is given on reading.
struct DiagnosisAdvice {
    std::vector<std::string> ram;
    std::vector<std::string> gpu;
    std::vector<std::string> security;

    bool operator==(const DiagnosisAdvice&) const = default;

    static constexpr std::string_view json_name = "DiagnosisAdvice";
    template <class = void>
    static const auto& json_fields() {
        using T = DiagnosisAdvice;
        static const auto f = json::fields(json::field("ram", &T::ram), json::field("gpu", &T::gpu),
                                           json::field("security", &T::security));
        return f;
    }
};

/// The limitations every diagnosis lists, in order.
extern const std::array<std::string_view, 9> kDiagnosisLimitations;

// The complete result, holding its sample, timeline and machine by value. It can therefore be
// stored, read back or compared later without the host or the daemon at hand.
struct DiagnosisReport {
    // The default stamps new reports. It is an ordinary member, so a report read from disk carries
    // the text found in the file, and equality compares it too.
    std::string schema = "tavrin.host.diagnosis.v2";
    platform::Timestamp generated_at;
    MachineInfo machine;
    HostSample sample;
    std::vector<BucketShare> attribution;
    std::string host_bucket_note;
    WorkloadEstimate workload;
    std::vector<Bottleneck> bottlenecks;
    std::vector<Finding> findings;
    std::vector<TimelinePoint> timeline;
    std::vector<std::string> process_trees;
    TavrinSlice tavrin;
    std::vector<std::string> recommendations;
    DiagnosisAdvice advice;
    GpuObservation gpu;
    std::string primary_bottleneck;
    std::string confidence;
    std::vector<std::string> limitations;

    // Takes in `generated_at` as well, so two reports built from the same sample at different
    // moments are unequal. It suits checking a round trip through JSON, not asking whether two
    // diagnoses agree.
    bool operator==(const DiagnosisReport&) const = default;

    /// Reads a stored report: any key order, unknown keys skipped, `advice` and `gpu` optional;
    /// failures carry " at line L column C".
    static json::ReadResult<DiagnosisReport> from_json_text(std::string_view text);
    /// The stored JSON form (declaration order, two-space indent, no final newline).
    Result<std::string> to_json_text() const;
    // Both renderings return a bare string and so have no way to report failure, whereas the
    // caller of `to_json_text` has to check its `Result`.
    std::string to_markdown() const;
    std::string to_text() const;

    static constexpr std::string_view json_name = "DiagnosisReport";
    template <class = void>
    static const auto& json_fields() {
        using T = DiagnosisReport;
        // The order here is the order of keys in the stored text, so keep it in step with the
        // members. Only `advice` and `gpu` have a default: a new field added without
        // `.defaults(...)` would make reports stored earlier unreadable, because they lack its
        // key.
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("generated_at", &T::generated_at),
                         json::field("machine", &T::machine), json::field("sample", &T::sample),
                         json::field("attribution", &T::attribution),
                         json::field("host_bucket_note", &T::host_bucket_note), json::field("workload", &T::workload),
                         json::field("bottlenecks", &T::bottlenecks), json::field("findings", &T::findings),
                         json::field("timeline", &T::timeline), json::field("process_trees", &T::process_trees),
                         json::field("tavrin", &T::tavrin), json::field("recommendations", &T::recommendations),
                         json::field("advice", &T::advice).defaults(DiagnosisAdvice{}),
                         json::field("gpu", &T::gpu).defaults(GpuObservation{}),
                         json::field("primary_bottleneck", &T::primary_bottleneck),
                         json::field("confidence", &T::confidence), json::field("limitations", &T::limitations));
        return f;
    }
};

/// Whether a row may load the GPU: a GPU-ish name or command line, an AI agent, AI tooling.
bool is_gpu_adjacent(const HostProcessRow& row);

/// What the builder takes from outside the sample: two GPU readings and the machine.
struct DiagnosisEnvironment {
    // Two separate readings, which may differ: a tool can answer the first time and run into its
    // time limit the second. Passing both in lets a caller fix them to known values.
    GpuThermalSample advice_gpu;
    GpuThermalSample observed_gpu;
    MachineInfo machine;
};
// Works from the readings handed in, so a caller can supply a fixed environment. The parameters
// are taken by value; move a large sample or timeline in to avoid copying it.
DiagnosisReport build_diagnosis_with(HostSample sample, TavrinSlice slice, std::vector<TimelinePoint> timeline,
                                     DiagnosisEnvironment environment);
/// As above, sampling the GPU twice and capturing the machine itself.
DiagnosisReport build_diagnosis(HostSample sample, TavrinSlice slice, std::vector<TimelinePoint> timeline);

/// Writes `diagnoses/latest.json`, `diagnoses/latest.md`, `reports/operator-analysis.md` and,
/// with `archive`, the time-stamped pair; the path of the JSON file written last.
Result<std::filesystem::path> persist_diagnosis_with(const std::filesystem::path& base, const DiagnosisReport& report,
                                                     bool archive);

// The differences between two reports, with the paths that name them. It keeps figures and notes
// only, not the reports themselves.
struct DiagnosisComparison {
    std::string schema = "tavrin.host.diagnosis.compare.v1";
    platform::Timestamp generated_at;
    std::string left_path;
    std::string right_path;
    F32 cpu_host_delta;
    // Signed, unlike the byte counts in `TavrinSlice`, because a change can go either way.
    std::int64_t memory_used_delta_bytes = 0;
    std::int64_t swap_used_delta_bytes = 0;
    std::int64_t ai_workload_delta = 0;
    // Optional like the slice figures they concern: an empty delta means there is no comparison to
    // show, while zero means no change.
    std::optional<F32> tavrin_cpu_delta;
    std::optional<std::int64_t> tavrin_rss_delta;
    std::vector<std::string> notes;

    bool operator==(const DiagnosisComparison&) const = default;

    /// Pretty JSON, without a final newline.
    Result<std::string> serialize() const;
    /// The Markdown comparison the compare command prints.
    std::string to_markdown() const;

    static constexpr std::string_view json_name = "DiagnosisComparison";
    template <class = void>
    static const auto& json_fields() {
        using T = DiagnosisComparison;
        // The two optional deltas are marked `null_when_none`, as in `TavrinSlice`, so the absence
        // of a figure stays visible in the output and is not turned into a zero.
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("generated_at", &T::generated_at),
            json::field("left_path", &T::left_path), json::field("right_path", &T::right_path),
            json::field("cpu_host_delta", &T::cpu_host_delta),
            json::field("memory_used_delta_bytes", &T::memory_used_delta_bytes),
            json::field("swap_used_delta_bytes", &T::swap_used_delta_bytes),
            json::field("ai_workload_delta", &T::ai_workload_delta),
            json::field("tavrin_cpu_delta", &T::tavrin_cpu_delta).null_when_none(),
            json::field("tavrin_rss_delta", &T::tavrin_rss_delta).null_when_none(), json::field("notes", &T::notes));
        return f;
    }
};

// Takes reports that are already loaded. The paths serve as labels, and the result holds them as
// its own strings, so the views need only last for the call.
DiagnosisComparison compare_diagnoses(const DiagnosisReport& left, const DiagnosisReport& right,
                                      std::string_view left_path, std::string_view right_path);

}  // namespace tavrin::metrics
