// The protection guard's schedule delay as the daemon reads it: before every execution start the
// runtime holds back for the stored delay when the guard's pass ran with apply. The guard pass
// that writes the record runs in the command line (metrics/protect).
#pragma once
#include <cstdint>
#include <filesystem>

#include "metrics/protect.hpp"

namespace tavrin::runtime {

using metrics::control_path;
using metrics::GpuThermalSample;
using metrics::load_control;
using metrics::OptimisationControl;
using metrics::UsageSurgeAssessment;

/// The most a guard pass ever stores (the GPU's critical recommendation).
inline constexpr std::uint64_t kMaxScheduleDelayMs = 5000;

/// Milliseconds a new execution start waits: the stored delay when the guard ran with apply,
/// at most kMaxScheduleDelayMs, else 0. Reads the file afresh on every call.
std::uint64_t read_schedule_delay_ms(const std::filesystem::path& data_dir);

}  // namespace tavrin::runtime
