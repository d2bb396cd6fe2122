/*
 * Finds out whether the host has a GPU and how hot it is by running vendor and system tools and
 * reading their text. The sampler tries its sources in a fixed order and returns at the first
 * usable answer, falling back from a real temperature to mere presence and then to nothing. The
 * tools go through one runner, which bounds their time, collects both output streams and reports
 * failure in its result. A temperature that was found is then graded into distress flags, a
 * suggested delay and a note. Calls block while a tool runs, so a sample can take many seconds.
 */
#include "metrics/gpu.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "metrics/host.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

// POSIX leaves it to the program to declare this; the tools are started with the daemon's own
// environment through it.
extern char** environ;

namespace tavrin::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// The limit is for one tool, not for a whole sample. If several tools hang in turn, their limits
// add up.
constexpr auto kToolLimit = std::chrono::seconds(5);
// One mebibyte, counted separately for standard output and standard error.
constexpr std::size_t kOutputLimit = 1 << 20;

// Returns the first candidate that is a regular file this process may execute. With `PATH` unset,
// three usual system directories are searched instead; a tool found nowhere gives an empty result,
// which `run_tool` reports as not started.
std::optional<std::string> find_tool(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& candidate : platform::search_path_candidates(program, search)) {
        if (candidate.find('/') == std::string::npos) continue;  // never the working directory
        struct stat st {};
        // `stat` follows symbolic links, so a link to a program passes. The regular-file test
        // matters because a directory can pass `X_OK` too, where it means search permission.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The pid doubles as the group id because `run_tool` starts the tool in a new session. Reaping
// after the kill keeps a dead child from lingering as a zombie.
void kill_group(pid_t pid) {
    (void)platform::send_signal_to_group(pid, SIGKILL);
    platform::reap_child(pid);
}

// Returns a view into the argument, so the text behind it must outlive the result. Text made only
// of white space gives an empty view.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) + 1 - a);
}

// Pieces between line feeds, each without one trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Tested after the push, so the result always holds at least one line: "" gives one empty
        // line and "a\r\nb" gives "a" and "b". `sample_gpu_thermal` relies on this when it calls
        // `front()`.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The whole text must be a number: "61" gives 61, while "61 C" and "" give nothing.
std::optional<float> parse_f32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // `strtof` needs a terminated string, which a view does not promise.
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// A run killed for taking too long counts as a stage that failed.
bool finished(const ToolRun& run) { return run.started && !run.timed_out; }
// The stricter test. A tool ended by a signal has no exit status, so it is finished but not ok.
bool ran_ok(const ToolRun& run) { return finished(run) && run.exit_status && *run.exit_status == 0; }

// Presence without a temperature: the display report names a GPU, or nvidia-smi lists one.
bool gpu_presence_check() {
    // Judged by its text alone, whatever the exit status; lowering the case first lets "Chipset"
    // and "GPU" match.
    const ToolRun profiler = run_tool({"system_profiler", "SPDisplaysDataType", "-detailLevel", "mini"}, kToolLimit);
    if (finished(profiler)) {
        const std::string out = platform::ascii_lower(platform::from_utf8_lossy(profiler.out));
        if (out.find("chipset") != std::string::npos || out.find("metal") != std::string::npos ||
            out.find("gpu") != std::string::npos)
            return true;
    }
    return ran_ok(run_tool({"nvidia-smi", "-L"}, kToolLimit));
}

}  // namespace

// Copies what a report keeps. The grading (distress, critical, delay) and the observation time are
// left behind, and `available` means that a GPU is present, not that its temperature is known.
GpuObservation GpuObservation::from(const GpuThermalSample& sample) {
    GpuObservation o;
    o.available = sample.gpu_present;
    o.temperature_sensor_available = sample.temperature_sensor_available;
    o.temperature_celsius = sample.temperature_celsius;
    o.source = sample.source;
    o.note = sample.note;
    return o;
}

// Runs a tool without a shell and waits for it. `started` stays false if the tool is not found or
// cannot be launched; on a timeout the output read so far is kept but `exit_status` is empty.
// Callers should go through `finished` or `ran_ok` before trusting the text.
ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ToolRun run;
    if (argv.empty()) return run;
    auto path = find_tool(argv[0]);
    if (!path) return run;
    platform::Pipe out;
    platform::Pipe err;
    if (!platform::make_pipe(out) || !platform::make_pipe(err)) return run;
    // A tool that reads its input sees the end of it at once and cannot wait for a terminal.
    platform::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devnull || !platform::lift_descriptor(devnull)) return run;
    // The plan holds raw pointers into `args` and `path`, so both must stay alive until the spawn
    // call has returned.
    platform::CStringArray args(argv);
    platform::SpawnPlan plan;
    plan.path = path->c_str();
    plan.argv = args.get();
    plan.envp = environ;
    plan.stdin_fd = devnull.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.new_session = true;  // its own process group, so that a hung tool goes with its children
    auto spawned = platform::spawn_program(plan);
    // The parent must drop its write ends, or the reads below would never see the end of a stream,
    // even after the tool has exited.
    out.write.reset();
    err.write.reset();
    if (!spawned) return run;
    run.started = true;
    const pid_t pid = *spawned;
    const auto deadline = Clock::now() + limit;

    // Both streams are watched together, since a tool blocked on a full error pipe would otherwise
    // never finish its output.
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        // Rounded down to whole milliseconds, so 0.6 ms left counts as none. When `poll` runs out
        // of time it returns 0, the loop below finds no events, and the next pass ends here.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill_group(pid);
            run.timed_out = true;
            return run;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            kill_group(pid);
            return run;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of stream and a read error are treated alike. `poll` skips negative descriptors,
            // so -1 takes this stream out of the watch while the other goes on.
            if (n <= 0) {
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            // Past the limit the data is still read but dropped, so that the tool does not stall
            // on a full pipe. The test comes before the append, so a stream can exceed the limit
            // by up to 4095 bytes.
            if (sinks[i]->size() < kOutputLimit) sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    // Closed streams do not prove that the tool has exited, so the wait polls without blocking and
    // stays under the same deadline.
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return run;
        if (Clock::now() >= deadline) {
            kill_group(pid);
            run.timed_out = true;
            return run;
        }
        ::usleep(2000);
    }
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

// Turns a temperature into flags, delay and note: 96 is critical with 5000 ms, 87 is distress with
// 2000 ms, 78 gives 500 ms and 60 gives none. Without a temperature only the time is set, so a
// note written by the caller survives.
void grade_gpu_sample(GpuThermalSample& sample) {
    if (sample.temperature_celsius) {
        const float t = sample.temperature_celsius->value;
        sample.temperature_sensor_available = true;
        sample.distress = t >= 85.0F;
        sample.critical = t >= 95.0F;
        sample.recommended_delay_ms = t >= 95.0F ? 5000 : t >= 85.0F ? 2000 : t >= 75.0F ? 500 : 0;
        if (t >= 85.0F) {
            sample.note = "GPU thermal distress at " + fixed(t, 1) +
                          "\u00b0C (threshold 85\u00b0C); slow new workload scheduling.";
        } else {
            sample.note = "GPU temperature " + fixed(t, 1) + "\u00b0C within soft range.";
        }
    }
    sample.observed_at = platform::now_utc();
}

// Takes the first run of digits with at most one point: "die 61.25 C" gives 61.25 and "1.2.3"
// gives 1.2. A minus sign is skipped like other text, so "-5" gives 5.
std::optional<float> first_number(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && !(line[i] >= '0' && line[i] <= '9')) ++i;
    if (i == line.size()) return std::nullopt;
    std::string digits;
    bool point = false;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        } else if (c == '.' && !point) {
            point = true;
            digits.push_back(c);
        } else {
            break;
        }
    }
    return parse_f32(digits);
}

// Returns the first plausible reading from a line that names both the GPU and a temperature.
std::optional<float> powermetrics_temperature(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        const std::string lower = platform::ascii_lower(line);
        if (lower.find("gpu") == std::string::npos) continue;
        if (lower.find("temp") == std::string::npos && lower.find("celsius") == std::string::npos) continue;
        auto t = first_number(line);
        // The range drops numbers that are not temperatures: in "GPU 0 temp: 61 C" the first
        // number is 0, so the line is passed over and the search goes on. 20 is accepted, 120 is
        // not.
        if (t && *t >= 20.0F && *t < 120.0F) return t;
    }
    return std::nullopt;
}

GpuThermalSample sample_gpu_thermal() {
    // 1. NVIDIA's management tool.
    {
        const ToolRun run =
            run_tool({"nvidia-smi", "--query-gpu=temperature.gpu,name", "--format=csv,noheader,nounits"}, kToolLimit);
        if (ran_ok(run)) {
            const std::string out = platform::from_utf8_lossy(run.out);
            // With several GPUs only the first line counts. The views point into `out`, which must
            // stay alive while they are used.
            const std::string_view first = lines_of(out).front();
            const std::string_view line = trim(first);
            const auto comma = line.find(',');
            // Without a comma the whole line is taken as the temperature. Text that is not a
            // number ends this stage, and the next source is tried.
            const auto temperature = parse_f32(trim(line.substr(0, comma)));
            if (!trim(out).empty() && temperature) {
                GpuThermalSample s;
                s.source =
                    "nvidia-smi:" + (comma == std::string_view::npos ? std::string("NVIDIA")
                                                                     : std::string(trim(line.substr(comma + 1))));
                s.note.clear();
                s.temperature_celsius = *temperature;
                s.gpu_present = true;
                s.temperature_sensor_available = true;
                grade_gpu_sample(s);
                return s;
            }
        }
    }
    // 2. The power sampler, which shows GPU figures only to an administrator.
    {
        const ToolRun run = run_tool({"powermetrics", "--samplers", "gpu_power", "-n", "1", "-i", "100"}, kToolLimit);
        if (finished(run)) {
            // Both streams are searched, because a mention of the GPU in either one counts below.
            const std::string text = platform::from_utf8_lossy(run.out + run.err);
            GpuThermalSample s;
            s.source = "powermetrics:gpu_power";
            s.gpu_present = true;
            if (auto t = powermetrics_temperature(text)) {
                s.note.clear();
                s.temperature_celsius = *t;
                s.temperature_sensor_available = true;
                grade_gpu_sample(s);
                return s;
            }
            // No temperature, but a clean exit or a mention of the GPU is taken as presence.
            // Returning here means the registry is not consulted.
            if (ran_ok(run) || platform::ascii_lower(text).find("gpu") != std::string::npos) {
                s.note = "powermetrics ran but no GPU temperature field parsed (may need root).";
                grade_gpu_sample(s);
                return s;
            }
        }
    }
    // 3. The I/O registry: presence without a sensor.
    {
        const ToolRun run = run_tool({"ioreg", "-r", "-n", "AppleCLPC", "-l"}, kToolLimit);
        if (finished(run)) {
            // The presence check comes first and may run two more tools; registry output counts
            // only if that check finds nothing.
            const bool present = gpu_presence_check() || !run.out.empty();
            if (present) {
                GpuThermalSample s;
                s.source = "ioreg+system_profiler";
                s.gpu_present = true;
                s.note =
                    "GPU appears present but temperature sensor not exposed to Tavrin. Install nvidia-smi (NVIDIA) or "
                    "run with powermetrics privileges for thermal throttle.";
                grade_gpu_sample(s);
                return s;
            }
        }
    }
    // 4. Nothing readable.
    GpuThermalSample s;
    s.source = "unavailable";
    // Presence is still checked here, so a GPU can be reported even when no source gave a reading.
    s.gpu_present = gpu_presence_check();
    s.note =
        "No GPU temperature sensor readable. Install vendor tools (e.g. nvidia-smi) or grant powermetrics access; "
        "without a sensor Tavrin cannot thermal-throttle from temperature.";
    s.observed_at = platform::now_utc();
    return s;
}

}  // namespace tavrin::metrics
