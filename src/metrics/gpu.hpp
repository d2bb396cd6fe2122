// The GPU's temperature as the vendor tools tell it, graded into distress levels with the delay
// each level recommends before new work starts, and the diagnosis's copy of such a reading.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/records.hpp"

namespace tavrin::metrics {

/// One GPU temperature reading with its distress grade and the delay it recommends.
struct GpuThermalSample {
    platform::Timestamp observed_at;
    bool gpu_present = false;
    bool temperature_sensor_available = false;
    std::optional<F32> temperature_celsius;
    bool distress = false;
    bool critical = false;
    std::string source = "none";
    std::string note = "GPU thermal sampler not run.";
    std::uint64_t recommended_delay_ms = 0;

    bool operator==(const GpuThermalSample&) const = default;

    static constexpr std::string_view json_name = "GpuThermalSample";
    template <class = void>
    static const auto& json_fields() {
        using T = GpuThermalSample;
        static const auto f =
            json::fields(json::field("observed_at", &T::observed_at), json::field("gpu_present", &T::gpu_present),
                         json::field("temperature_sensor_available", &T::temperature_sensor_available),
                         json::field("temperature_celsius", &T::temperature_celsius).null_when_none(),
                         json::field("distress", &T::distress), json::field("critical", &T::critical),
                         json::field("source", &T::source), json::field("note", &T::note),
                         json::field("recommended_delay_ms", &T::recommended_delay_ms));
        return f;
    }
};

/// The GPU part of a host diagnosis. A utilisation is never measured, so it is always null.
struct GpuObservation {
    bool available = false;
    bool temperature_sensor_available = false;
    std::optional<F32> temperature_celsius;
    std::optional<F32> utilisation_percent;
    std::string source = "none";
    std::string note = "GPU observation not sampled.";

    bool operator==(const GpuObservation&) const = default;

    static GpuObservation from(const GpuThermalSample& sample);

    static constexpr std::string_view json_name = "GpuObservation";
    template <class = void>
    static const auto& json_fields() {
        using T = GpuObservation;
        static const auto f =
            json::fields(json::field("available", &T::available),
                         json::field("temperature_sensor_available", &T::temperature_sensor_available),
                         json::field("temperature_celsius", &T::temperature_celsius).null_when_none(),
                         json::field("utilisation_percent", &T::utilisation_percent).null_when_none(),
                         json::field("source", &T::source), json::field("note", &T::note));
        return f;
    }
};

/// What one run of a tool gave: whether it could be started, whether it was killed for taking
/// too long, its exit status (none when it was killed) and its two output streams.
struct ToolRun {
    bool started = false;
    bool timed_out = false;
    std::optional<int> exit_status;
    std::string out;
    std::string err;
};

/// Runs `argv[0]` found along PATH with standard input on /dev/null, in a process group of its
/// own; past `limit` the group is killed and reaped and the run counts as failed.
ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

/// Sets the grade, the delay and the note from the temperature, and stamps the time.
void grade_gpu_sample(GpuThermalSample& sample);

/// The first number of a powermetrics line: digits and at most one ".", from the first digit.
std::optional<float> first_number(std::string_view line);

/// The temperature of a powermetrics output: the first line that mentions the GPU and a
/// temperature and whose first number lies in 20..120.
std::optional<float> powermetrics_temperature(std::string_view text);

/// nvidia-smi, powermetrics, ioreg, then nothing: the first stage that gives a result. Never fails.
GpuThermalSample sample_gpu_thermal();

}  // namespace tavrin::metrics
