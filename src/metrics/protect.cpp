/*
 * Turns one reading of GPU, memory, CPU and agent activity into a stored decision about slowing
 * new executions. A pass samples the host, loads the usage history, adds the new point and judges
 * it, saves the history, then decides and saves the control record. The judging and deciding steps
 * work only on the values handed to them, while the pass around them does the sampling and file
 * access. Both files go through the same strict reader, which falls back to defaults, and the same
 * writer.
 */
#include "metrics/protect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "metrics/host.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::metrics {

namespace fs = std::filesystem;

namespace {

// A real record is a few kilobytes; anything far larger is not one, and is not read whole on
// every execution start.
constexpr std::size_t kFileLimit = 1 << 20;

// The record readers also take the array form of a record; these files hold objects only.
bool objects_only(const nlohmann::json& value, std::initializer_list<const char*> nested) {
    if (!value.is_object()) return false;
    for (const char* key : nested) {
        auto it = value.find(key);
        // A missing key passes here; whether it may be missing is left to the typed read.
        if (it != value.end() && !it->is_object()) return false;
    }
    return true;
}

template <class T>
std::optional<T> read_record_file(const fs::path& path, std::initializer_list<const char*> nested) {
    auto text = platform::read_file_limited(path, kFileLimit);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    // This parsed value serves only the shape check; the record itself comes from the second read
    // below.
    auto value = json::parse(*text);
    if (!value || !objects_only(*value, nested)) return std::nullopt;
    // Read from the text itself, so that a repeated key is refused rather than overwritten.
    auto record = json::read_text<T>(*text);
    if (!record) return std::nullopt;
    return std::move(record).value();
}

// Whole, in place, with the process's default file mode.
Result<void> write_in_place(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(Error{"write " + path.string() + ": " + std::strerror(errno)});
    // The outcome is held until after the close, so the descriptor is released whether or not the
    // write succeeded.
    auto written = platform::write_all(fd, text);
    ::close(fd);
    return written;
}

template <class T>
std::string pretty_or_empty_object(const T& record) {
    auto text = json::try_to_pretty(record);
    return text ? std::move(text).value() : std::string("{}");
}

}  // namespace

OptimisationControl OptimisationControl::default_record() {
    OptimisationControl c;
    c.updated_at = platform::now_utc();
    // Shares the record's own stamp, so the two times in a default record agree.
    c.gpu.observed_at = c.updated_at;
    return c;
}

fs::path control_path(const fs::path& data_dir) { return data_dir / "optimisation_control.json"; }

OptimisationControl load_control(const fs::path& data_dir) {
    if (auto stored = read_record_file<OptimisationControl>(control_path(data_dir), {"gpu", "usage"}))
        return std::move(stored).value();
    return OptimisationControl::default_record();
}

std::string control_text(const OptimisationControl& control) { return pretty_or_empty_object(control); }

Result<void> save_control(const fs::path& data_dir, const OptimisationControl& control) {
    std::error_code ec;
    // The error is dropped because a directory that is really missing makes the open in the write
    // fail, and that error is returned.
    fs::create_directories(data_dir, ec);
    return write_in_place(control_path(data_dir), control_text(control));
}

UsagePatternState load_usage_pattern(const fs::path& data_dir) {
    if (auto stored = read_record_file<UsagePatternState>(data_dir / "usage_pattern.json", {}))
        return std::move(stored).value();
    return UsagePatternState{};
}

Result<void> save_usage_pattern(const fs::path& data_dir, const UsagePatternState& state) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    return write_in_place(data_dir / "usage_pattern.json", pretty_or_empty_object(state));
}

UsageSurgeAssessment record_and_assess(UsagePatternState& state, const UsageSamplePoint& point) {
    // Weighted sum of the counts: 1 session, 2 executions, 2 PTYs and 1 running execution give 1 +
    // 3 + 4 + 2 = 10.
    const double load = static_cast<double>(point.session_count) + 1.5 * static_cast<double>(point.execution_count) +
                        2.0 * static_cast<double>(point.pty_count) +
                        2.0 * static_cast<double>(point.running_executions);
    state.samples.push_back(point);
    // Drops the oldest points from the front. A loaded history may exceed the limit by more than
    // one, so the whole excess goes.
    if (state.samples.size() > UsagePatternState::kMaxSamples)
        state.samples.erase(state.samples.begin(),
                            state.samples.end() - static_cast<std::ptrdiff_t>(UsagePatternState::kMaxSamples));
    // A baseline of zero or less means none is set yet, and the first load seeds it, at least 1.
    // Later loads move it by 15 percent, before the comparison, so a spike raises the bar it is
    // judged against: from 2.0, a load of 10 gives 1.5 + 1.7 = 3.2.
    state.baseline_load = state.baseline_load <= 0.0 ? std::max(load, 1.0) : 0.15 * load + 0.85 * state.baseline_load;
    // The floor of 1 applies to the comparison and the report, not to the stored average, which
    // may sink below it when idle. It also keeps the division defined.
    const double baseline = std::max(state.baseline_load, 1.0);
    const double ratio = load / baseline;
    const std::size_t n = state.samples.size();

    UsageSurgeAssessment a;
    a.current_load = load;
    a.baseline_load = baseline;
    a.ratio = ratio;
    // The count includes the point just added, so the first two points cannot report a surge,
    // however high their load.
    if (n <= 2) {
        a.detail = "Warming usage baseline (" + std::to_string(n) + "/3 samples); current_load=" + fixed(load, 1);
    } else if (load >= 4.0 && load >= 3.0 * baseline) {
        // With the baseline moved to 3.2, a load of 10 passes 9.6 and is a surge. The separate
        // minimum of 4 keeps a small load such as 3.5 over a floored baseline of 1 from counting.
        a.surge = true;
        state.last_surge_at = platform::now_utc();
        a.detail = "Usage-pattern surge: load=" + fixed(load, 1) + " baseline=" + fixed(baseline, 1) +
                   " ratio=" + fixed(ratio, 1) + "x \u2014 agent PTY kill recommended";
    } else {
        a.detail = "Usage within pattern: load=" + fixed(load, 1) + " baseline=" + fixed(baseline, 1) +
                   " ratio=" + fixed(ratio, 1) + "x";
    }
    a.recommend_kill_agent_pty = a.surge;
    return a;
}

// The delay is the largest of the causes, not their sum: a GPU delay of 500 ms, RAM at 0.98 and
// CPU at 95 percent give 3000 ms. Without apply it stays 0 and alerts state what was skipped. A
// surge affects only the messages, not the delay.
OptimisationControl decide_protect(GpuThermalSample gpu, float host_cpu_percent, double ram_pressure,
                                   UsageSurgeAssessment usage, bool apply) {
    OptimisationControl c;
    std::vector<std::string>& alerts = c.alerts;
    std::vector<std::string>& actions = c.actions_taken;
    const bool cpu_high = host_cpu_percent >= 90.0F;

    if (!gpu.temperature_sensor_available || gpu.distress) alerts.push_back(gpu.note);
    if (ram_pressure >= 0.9) {
        alerts.push_back("RAM pressure high (" + fixed(ram_pressure * 100.0, 0) +
                         "%); soft schedule-delay queue engages when protect --apply is on.");
    } else if (ram_pressure >= 0.8) {
        alerts.push_back("RAM elevated (" + fixed(ram_pressure * 100.0, 0) + "%).");
    }
    if (cpu_high) {
        alerts.push_back("Host CPU " + fixed(host_cpu_percent, 0) +
                         "% (\u226590%); soft schedule-delay queue may slow new executions.");
    }
    if (usage.surge) alerts.push_back(usage.detail);

    if (apply) {
        std::uint64_t delay = 0;
        if (gpu.recommended_delay_ms > 0) {
            delay = gpu.recommended_delay_ms;
            actions.push_back("gpu_thermal_schedule_delay_ms=" + std::to_string(gpu.recommended_delay_ms));
            // A recommended delay without distress still slows starts but leaves this flag false.
            c.thermal_throttle_active = gpu.distress;
        }
        if (ram_pressure >= 0.9) {
            // From 0.9 up to just below 0.97 the delay is 1000 ms, and from 0.97 it is 3000 ms.
            const std::uint64_t ram_delay = ram_pressure >= 0.97 ? 3000 : 1000;
            delay = std::max(delay, ram_delay);
            actions.push_back("ram_pressure_schedule_delay_ms=" + std::to_string(ram_delay));
            c.ram_throttle_active = true;
        }
        if (cpu_high) {
            delay = std::max<std::uint64_t>(delay, 1000);
            actions.push_back("host_cpu_schedule_delay_ms=1000 (host_cpu=" + fixed(host_cpu_percent, 0) + "%)");
        }
        if (delay > 0) actions.push_back("new_executions_will_sleep_before_start (optimisation_control.json)");
        c.schedule_delay_ms = delay;
    } else if (ram_pressure >= 0.9 || gpu.distress || cpu_high) {
        alerts.push_back(
            "Protect schedule-delay queue skipped: run `tavrin protect run --apply` to slow new executions under "
            "\u226590% pressure.");
    }
    if (usage.surge) {
        if (apply) {
            // Only a text entry in the record; no session is closed here.
            actions.push_back("recommend_close_agent_pty_sessions");
        } else {
            alerts.push_back(
                "Security action skipped: run `tavrin protect run --apply` to auto-close agent PTY on usage-pattern "
                "surge.");
        }
    }
    // Moved last, once the checks and messages above have finished reading the sample and the
    // assessment.
    c.gpu = std::move(gpu);
    c.ram_pressure = ram_pressure;
    c.usage = std::move(usage);
    c.apply_optimisations = apply;
    c.apply_security = apply;
    c.updated_at = platform::now_utc();
    return c;
}

OptimisationControl evaluate_protect(const fs::path& data_dir, const UsageCounts& counts, bool apply) {
    GpuThermalSample gpu = sample_gpu_thermal();

    HostSampler sampler;
    (void)sampler.sample(8);
    // The first reading is discarded; the decision uses the one taken after this pause.
    sleep_whole(std::chrono::milliseconds(200));
    const HostSample host = sampler.sample(8);
    const double total = static_cast<double>(host.memory.total_memory_bytes);
    // A total of zero counts as no pressure, which avoids a division by zero and keeps the RAM
    // throttle off.
    const double ram_pressure = total == 0 ? 0.0 : static_cast<double>(host.memory.used_memory_bytes) / total;

    UsagePatternState state = load_usage_pattern(data_dir);
    UsageSamplePoint point{platform::now_utc(), counts.session_count, counts.execution_count, counts.pty_count,
                           counts.running_executions};
    // Updates the state in place, so it must run before the save for the new point, baseline and
    // surge time to reach the next pass.
    UsageSurgeAssessment usage = record_and_assess(state, point);
    (void)save_usage_pattern(data_dir, state);

    OptimisationControl control =
        decide_protect(std::move(gpu), host.host_cpu_percent, ram_pressure, std::move(usage), apply);
    (void)save_control(data_dir, control);
    return control;
}

}  // namespace tavrin::metrics
