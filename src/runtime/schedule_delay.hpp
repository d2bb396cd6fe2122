// The protection guard's control record as the daemon reads it: before every execution start
// the runtime holds back for the record's schedule delay when the guard's pass ran with apply.
// The guard pass that writes the record runs in the command line, not here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::runtime {

/// One GPU temperature reading with its distress grade and the delay it recommends.
struct GpuThermalSample {
    platform::Timestamp observed_at;
    bool gpu_present = false;
    bool temperature_sensor_available = false;
    std::optional<float> temperature_celsius;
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
        static const auto f = json::fields(
            json::field("observed_at", &T::observed_at), json::field("gpu_present", &T::gpu_present),
            json::field("temperature_sensor_available", &T::temperature_sensor_available),
            json::field("temperature_celsius", &T::temperature_celsius).null_when_none(),
            json::field("distress", &T::distress), json::field("critical", &T::critical),
            json::field("source", &T::source), json::field("note", &T::note),
            json::field("recommended_delay_ms", &T::recommended_delay_ms));
        return f;
    }
};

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

/// Milliseconds a new execution start waits: the stored delay when the guard ran with apply,
/// else 0. Reads the file afresh on every call.
std::uint64_t read_schedule_delay_ms(const std::filesystem::path& data_dir);

}  // namespace tavrin::runtime
