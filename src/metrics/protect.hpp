// The protection guard: one pass samples the GPU, the host's memory and CPU and the agents'
// usage pattern, decides alerts, actions and a schedule delay, and stores the outcome in
// `<data dir>/optimisation_control.json`, from which the daemon takes the delay it waits before
// every execution start. The usage pattern keeps a short history in `usage_pattern.json`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gpu.hpp"
#include "metrics/records.hpp"

namespace tavrin::metrics {

/// Whether the agents' current activity is a surge against its own moving baseline.
struct UsageSurgeAssessment {
    bool surge = false;
    double current_load = 0.0;
    double baseline_load = 1.0;
    double ratio = 0.0;
    std::string detail = "not assessed";
    bool recommend_kill_agent_pty = false;

    bool operator==(const UsageSurgeAssessment&) const = default;

    static constexpr std::string_view json_name = "UsageSurgeAssessment";
    template <class = void>
    static const auto& json_fields() {
        using T = UsageSurgeAssessment;
        static const auto f = json::fields(
            json::field("surge", &T::surge), json::field("current_load", &T::current_load),
            json::field("baseline_load", &T::baseline_load), json::field("ratio", &T::ratio),
            json::field("detail", &T::detail), json::field("recommend_kill_agent_pty", &T::recommend_kill_agent_pty));
        return f;
    }
};

/// The guard's decision record, `<data dir>/optimisation_control.json`.
struct OptimisationControl {
    std::string schema = "tavrin.optimisation_control/v1";
    platform::Timestamp updated_at;
    GpuThermalSample gpu;
    double ram_pressure = 0.0;
    std::uint64_t schedule_delay_ms = 0;
    bool thermal_throttle_active = false;
    bool ram_throttle_active = false;
    UsageSurgeAssessment usage;
    std::vector<std::string> alerts;
    std::vector<std::string> actions_taken;
    bool apply_optimisations = false;
    bool apply_security = false;

    bool operator==(const OptimisationControl&) const = default;

    /// The record a load falls back to, stamped now.
    static OptimisationControl default_record();

    static constexpr std::string_view json_name = "OptimisationControl";
    template <class = void>
    static const auto& json_fields() {
        using T = OptimisationControl;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("updated_at", &T::updated_at), json::field("gpu", &T::gpu),
            json::field("ram_pressure", &T::ram_pressure), json::field("schedule_delay_ms", &T::schedule_delay_ms),
            json::field("thermal_throttle_active", &T::thermal_throttle_active),
            json::field("ram_throttle_active", &T::ram_throttle_active), json::field("usage", &T::usage),
            json::field("alerts", &T::alerts), json::field("actions_taken", &T::actions_taken),
            json::field("apply_optimisations", &T::apply_optimisations),
            json::field("apply_security", &T::apply_security));
        return f;
    }
};

/// `<data_dir>/optimisation_control.json`.
std::filesystem::path control_path(const std::filesystem::path& data_dir);

/// The stored record. Never fails: a file that is missing, unreadable, not UTF-8, or not
/// exactly one object of the record's form (every key present, `temperature_celsius` aside)
/// gives the default record. Writes nothing.
OptimisationControl load_control(const std::filesystem::path& data_dir);

/// Writes the record whole, in place, creating the directory first (a failure there ignored).
Result<void> save_control(const std::filesystem::path& data_dir, const OptimisationControl& control);

/// The record's pretty JSON text, "{}" when it cannot be made.
std::string control_text(const OptimisationControl& control);

// ---- Usage pattern ---------------------------------------------------------------------------

struct UsageSamplePoint {
    platform::Timestamp at;
    std::uint64_t session_count = 0;
    std::uint64_t execution_count = 0;
    std::uint64_t pty_count = 0;
    std::uint64_t running_executions = 0;

    bool operator==(const UsageSamplePoint&) const = default;

    static constexpr std::string_view json_name = "UsageSamplePoint";
    template <class = void>
    static const auto& json_fields() {
        using T = UsageSamplePoint;
        static const auto f =
            json::fields(json::field("at", &T::at), json::field("session_count", &T::session_count),
                         json::field("execution_count", &T::execution_count), json::field("pty_count", &T::pty_count),
                         json::field("running_executions", &T::running_executions));
        return f;
    }
};

struct UsagePatternState {
    std::string schema = "tavrin.usage_pattern/v1";
    std::vector<UsageSamplePoint> samples;
    double baseline_load = 0.0;
    std::optional<platform::Timestamp> last_surge_at;

    bool operator==(const UsagePatternState&) const = default;

    static constexpr std::size_t kMaxSamples = 48;

    static constexpr std::string_view json_name = "UsagePatternState";
    template <class = void>
    static const auto& json_fields() {
        using T = UsagePatternState;
        static const auto f = json::fields(json::field("schema", &T::schema), json::field("samples", &T::samples),
                                           json::field("baseline_load", &T::baseline_load),
                                           json::field("last_surge_at", &T::last_surge_at).null_when_none());
        return f;
    }
};

/// The stored history, or the default state when the file cannot be used. Never fails.
UsagePatternState load_usage_pattern(const std::filesystem::path& data_dir);
Result<void> save_usage_pattern(const std::filesystem::path& data_dir, const UsagePatternState& state);

/// Appends the point (keeping the last 48), moves the baseline, and judges the load.
UsageSurgeAssessment record_and_assess(UsagePatternState& state, const UsageSamplePoint& point);

// ---- One pass ----------------------------------------------------------------------------------

/// The four runtime counts a pass is given.
struct UsageCounts {
    std::uint64_t session_count = 0;
    std::uint64_t execution_count = 0;
    std::uint64_t pty_count = 0;
    std::uint64_t running_executions = 0;
};

/// The decisions of a pass from what it measured: alerts, actions, delay and flags; stamped now.
OptimisationControl decide_protect(GpuThermalSample gpu, float host_cpu_percent, double ram_pressure,
                                   UsageSurgeAssessment usage, bool apply);

/// Samples the GPU and the host, assesses and stores the usage pattern, decides, stores the
/// record and returns it. Failures to store either file are ignored.
OptimisationControl evaluate_protect(const std::filesystem::path& data_dir, const UsageCounts& counts, bool apply);

}  // namespace tavrin::metrics
