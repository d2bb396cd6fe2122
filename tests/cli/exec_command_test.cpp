// `tavrin exec` through the real binary and its auto-started daemon, in a scratch HOME: the exit
// status, runs longer than any request time limit, signals sent to exec, and --jsonl streaming.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_home.hpp"
#include "support/line_client.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::json_lines;
using test_support::parse_json;
using test_support::wait_until;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A file of /proc, read with one call: a process that ends meanwhile gives an empty text.
std::string read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

/// Where a background `tavrin` writes its standard output: a pipe the test reads, a file (such
/// as /dev/null or /dev/full), or nowhere (the descriptor closed).
struct Output {
    enum class Kind { Pipe, File, Closed } kind = Kind::Pipe;
    fs::path file;
};
const Output kToPipe{};
const Output kClosed{Output::Kind::Closed, {}};
Output to_file(const fs::path& file) { return Output{Output::Kind::File, file}; }

/// `tavrin` running in the background: its standard output read line by line as it comes,
/// its standard error kept in a file.
class BackgroundTavrin {
public:
    BackgroundTavrin(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const fs::path& stderr_file, const Output& output = kToPipe) {
        int out[2] = {-1, -1};
        if (output.kind == Output::Kind::Pipe && ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_text{TAVRIN_BIN_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const platform::CStringArray argv(std::move(argv_text));
        const platform::CStringArray envp(env);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            if (output.kind == Output::Kind::Pipe) {
                ::dup2(out[1], 1);
            } else if (output.kind == Output::Kind::File) {
                const int file = ::open(output.file.c_str(), O_WRONLY);
                if (file >= 0) ::dup2(file, 1);
            } else {
                ::close(1);
            }
            ::execve(TAVRIN_BIN_PATH, argv.get(), envp.get());
            ::_exit(127);
        }
        if (out[1] >= 0) ::close(out[1]);
        out_ = out[0];
    }
    ~BackgroundTavrin() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    pid_t pid() const { return pid_; }

    /// The next whole line, or none when the limit passes or the output ends first.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    /// Everything still to come on standard output, then the exit status (128 + N for signal N).
    int finish(std::string& rest) {
        while (fill(-1)) {
        }
        rest = std::move(buffer_);
        buffer_.clear();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
    }

    /// As finish, but none when the process has not ended within `limit`; what it printed is
    /// read meanwhile, so that it never waits for its reader.
    std::optional<int> finish_within(std::chrono::milliseconds limit, std::string& rest) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                while (out_ >= 0 && fill(0)) {
                }
                rest = std::move(buffer_);
                buffer_.clear();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (out_ < 0 || !fill(50)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (buffer_.size() > (std::size_t{1} << 20)) buffer_.erase(0, buffer_.size() - 4096);
        }
        return std::nullopt;
    }

    /// As finish_within, reading at most `chunk` bytes at a time with `pause` between reads, as
    /// a consumer that does work for each piece does.
    std::optional<int> finish_slowly(std::size_t chunk, std::chrono::milliseconds pause,
                                     std::chrono::milliseconds limit, std::string& out) {
        const auto deadline = Clock::now() + limit;
        std::vector<char> piece(chunk);
        while (Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::read(out_, piece.data(), piece.size());
                if (n == 0) break;
                if (n > 0) buffer_.append(piece.data(), static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(pause);
        }
        out = std::move(buffer_);
        buffer_.clear();
        int status = 0;
        if (::waitpid(pid_, &status, Clock::now() < deadline ? 0 : WNOHANG) != pid_) return std::nullopt;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    /// The reader goes away, as `head` does once it has read enough.
    void close_output() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    /// The CPU time the process has used so far, in seconds.
    double cpu_seconds() const {
        const std::string stat = read_proc_file("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::stoull(field);  // utime, stime
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    bool fill(int wait_ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

struct ProcessFacts {
    pid_t pid = 0;
    std::string comm;
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessFacts> all_processes() {
    std::vector<ProcessFacts> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file("/proc/" + name + "/stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcessFacts p;
        p.pid = std::stoi(name);
        p.comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &p.parent, &p.group) != 3) continue;
        if (state == 'Z') continue;  // ended, waiting for its parent
        out.push_back(p);
    }
    ::closedir(dir);
    return out;
}

/// The processes below `root`, children first.
std::vector<ProcessFacts> descendants_of(pid_t root) {
    const std::vector<ProcessFacts> all = all_processes();
    std::vector<ProcessFacts> out;
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (const ProcessFacts& p : all) {
            if (p.parent != parents[i]) continue;
            out.push_back(p);
            parents.push_back(p.pid);
        }
    }
    return out;
}

class ExecCommand : public test_support::ScratchHome {
protected:
    pid_t daemon_pid() {
        std::ifstream in(data_dir() / "runtime.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    /// The programs the daemon runs now under the name `comm`.
    std::vector<ProcessFacts> running(const std::string& comm) {
        std::vector<ProcessFacts> out;
        for (const ProcessFacts& p : descendants_of(daemon_pid()))
            if (p.comm == comm) out.push_back(p);
        return out;
    }
};

json parsed(const test_support::RunResult& r) { return parse_json(r.out).value_or(json()); }

TEST_F(ExecCommand, ExitsWithTheProgramsStatusAndPrintsItsHandle) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string state;  // empty: nothing is printed on standard output
    };
    const std::vector<Case> cases = {
        {{"--", "true"}, 0, "completed"},
        {{"--", "sh", "-c", "exit 3"}, 3, "failed"},
        {{"--", "false"}, 1, "failed"},
        {{"--", "sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV, "failed"},
        {{"--pty", "--", "sh", "-c", "exit 5"}, 5, "failed"},
        // On a terminal as on pipes, a signal that ends the program is 128 + its number.
        {{"--pty", "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "failed"},
        {{"--pty", "--", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, "failed"},
        {{"--pty", "--", "sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV, "failed"},
        // A detached start succeeds whatever its program does later.
        {{"--detach", "--", "sh", "-c", "exit 3"}, 0, "detached"},
        // Nothing ran: the error report and status 1.
        {{"--", "/nonexistent/program"}, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        const auto run = tavrin(args);
        EXPECT_EQ(run.exit_code, c.status) << run.err;
        if (c.state.empty()) {
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(run.err, HasSubstr("Error: "));
            EXPECT_THAT(run.err, HasSubstr("/nonexistent/program"));
        } else {
            EXPECT_EQ(parsed(run)["state"], c.state) << run.out;
        }
    }
}

// A build or a test suite runs as long as it needs; a request time limit must not end it.
TEST_F(ExecCommand, FollowsAProgramPastThirtySeconds) {
    const auto run = tavrin({"exec", "--", "sh", "-c", "sleep 35; echo done"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json handle = parsed(run);
    EXPECT_EQ(handle["state"], "completed") << run.out;
    bool said_done = false;
    for (const json& e : json_lines(tavrin({"session", "events", handle["session_id"], "--jsonl"}).out))
        if (e["kind"] == "stdout" && e["payload"]["data"] == "done\n") said_done = true;
    EXPECT_TRUE(said_done);
}

TEST_F(ExecCommand, SignalsToExecReachItsProgramAndLeaveNoProcess) {
    struct Case {
        std::string name;
        std::vector<std::string> program;
        std::vector<int> signals;  // sent 300 ms apart
        int status;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"ctrl-c", {"sleep", "100"}, {SIGINT}, 128 + SIGINT, "interrupted"},
        // The first one is ignored; the second within 2 s terminates the program (SIGTERM,
        // SIGKILL after the grace should it not end), and the run ends as terminated.
        {"second ctrl-c", {"sh", "-c", "trap '' INT; sleep 100"}, {SIGINT, SIGINT}, 128 + SIGTERM, "terminated"},
        {"sigterm", {"sleep", "100"}, {SIGTERM}, 128 + SIGTERM, "terminated"},
        {"sighup", {"sleep", "100"}, {SIGHUP}, 128 + SIGTERM, "terminated"},
    };
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"exec", "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        BackgroundTavrin exec(args, env(), home() / "exec.err");
        ASSERT_TRUE(wait_until([&] { return !running("sleep").empty(); }, std::chrono::seconds(20)));
        const pid_t group = running("sleep").front().group;

        const auto sent_at = Clock::now();
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(exec.pid(), c.signals[i]);
        }
        ASSERT_TRUE(wait_until([&] { return running("sleep").empty(); }, std::chrono::seconds(10)));
        if (c.signals.size() == 1) {
            EXPECT_LT(Clock::now() - sent_at, std::chrono::seconds(1));
        }

        std::string out;
        EXPECT_EQ(exec.finish(out), c.status) << test_support::slurp_file(home() / "exec.err");
        EXPECT_EQ(parse_json(out).value_or(json())["state"], c.state) << out;
        for (const ProcessFacts& p : all_processes()) EXPECT_NE(p.group, group) << p.comm << " " << p.pid;
        if (group > 1) ::kill(-group, SIGKILL);  // whatever a failure above left running
    }
}

TEST_F(ExecCommand, JsonlPrintsEachEventAsItIsRecorded) {
    const fs::path marker = home() / "two-is-next";
    BackgroundTavrin exec(
        {"exec", "--jsonl", "--", "sh", "-c", "echo one; sleep 3; : > \"$1\"; echo two", "sh", marker.string()}, env(),
        home() / "exec.err");
    const auto handle = parse_json(exec.read_line(std::chrono::seconds(30)).value_or(""));
    ASSERT_TRUE(handle) << test_support::slurp_file(home() / "exec.err");
    EXPECT_FALSE(handle->contains("kind")) << "the handle comes first";
    const json execution_id = (*handle)["execution_id"];

    bool saw_one = false;
    while (!saw_one) {
        const auto line = exec.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(line) << "no \"one\" before the program ended";
        const json event = parse_json(*line).value_or(json());
        saw_one = event["kind"] == "stdout" && event["payload"]["data"] == "one\n";
        if (saw_one) {
            EXPECT_FALSE(fs::exists(marker)) << "\"one\" was printed only after \"two\" was on its way";
        }
    }

    std::string rest;
    EXPECT_EQ(exec.finish(rest), 0);
    const std::vector<json> events = json_lines(rest);
    ASSERT_FALSE(events.empty());
    bool saw_two = false;
    for (const json& e : events) {
        EXPECT_EQ(e["execution_id"], execution_id);
        if (e["kind"] == "stdout" && e["payload"]["data"] == "two\n") saw_two = true;
    }
    EXPECT_TRUE(saw_two) << rest;
    EXPECT_EQ(events.back()["kind"], "execution_completed");
}

// In a session of the caller's, each run prints its own events only, also when the session has
// run the same command before.
TEST_F(ExecCommand, JsonlInAGivenSessionPrintsThatRunsEvents) {
    const auto created = tavrin({"session", "create"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string session = created.out.substr(0, created.out.find('\n'));
    std::vector<json> ids;
    for (int run = 0; run < 2; ++run) {
        const auto streamed = tavrin({"exec", "--session", session, "--jsonl", "--", "sh", "-c", "echo run"});
        ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
        const std::vector<json> lines = json_lines(streamed.out);
        ASSERT_GE(lines.size(), 2u) << streamed.out;
        EXPECT_EQ(lines.front()["session_id"], session);
        ids.push_back(lines.front()["execution_id"]);
        int outputs = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i]["execution_id"], ids.back());
            if (lines[i]["kind"] == "stdout") ++outputs;
        }
        EXPECT_EQ(outputs, 1) << streamed.out;
        EXPECT_EQ(lines.back()["kind"], "execution_completed");
    }
    EXPECT_NE(ids[0], ids[1]);
}

// More output events than a session keeps in memory, read by a consumer that falls behind: the
// stream still holds every byte, in order, without a gap.
TEST_F(ExecCommand, JsonlLosesNothingToAReaderThatFallsBehind) {
    constexpr std::size_t kBytes = 48'000'000;  // reads of 4 KiB: above 11 000 events
    const fs::path marker = home() / "written";
    BackgroundTavrin exec(
        {"exec", "--jsonl", "--", "sh", "-c",
         "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' Q; : > \"$1\"", "sh", marker.string()},
        env(), home() / "exec.err");
    // Nothing is read until the program has written everything.
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(240)));

    std::string out;
    ASSERT_EQ(exec.finish(out), 0) << test_support::slurp_file(home() / "exec.err");
    std::size_t lines = 0;
    std::size_t output_bytes = 0;
    std::optional<std::uint64_t> previous;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + at, end - at);
        at = end + 1;
        if (lines++ == 0) continue;  // the handle
        const auto key = line.find("\"sequence\":");
        ASSERT_NE(key, std::string_view::npos) << line.substr(0, 200);
        const std::uint64_t sequence = std::stoull(std::string(line.substr(key + 11, 20)));
        if (previous) {
            ASSERT_EQ(sequence, *previous + 1) << "an event is missing";
        }
        previous = sequence;
        // 'Q' is in no key or id: in an output event every one is a byte the program wrote.
        if (line.find("\"kind\":\"stdout\"") != std::string_view::npos)
            output_bytes += static_cast<std::size_t>(std::count(line.begin(), line.end(), 'Q'));
    }
    EXPECT_EQ(output_bytes, kBytes);
    EXPECT_GT(lines, 10'000u);
}

/// The execution files of `data_dir`'s runs, by the pid of their program.
std::map<std::uint32_t, json> execution_files(const fs::path& data_dir) {
    std::map<std::uint32_t, json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir / "durable" / "executions", ec)) {
        const auto record = parse_json(test_support::slurp_file(entry.path()));
        if (record && (*record)["process_identity"].is_object())
            out[(*record)["process_identity"]["pid"].get<std::uint32_t>()] = *record;
    }
    return out;
}

// ---- Signals, output errors and the end of exec itself, whatever the program prints --------

// A program that prints as fast as it can, and one that also shrugs off Ctrl-C.
const std::vector<std::string> kFlood{"yes"};
const std::vector<std::string> kFloodIgnoringInt{"sh", "-c", "trap '' INT; yes; :"};

// A Ctrl-C the program outlives ends nothing: exec stays with the program, which ends the run by
// its own exit, and exec exits with the program's status. On a terminal the worker hangs the
// program up, and this one answers by exiting.
TEST_F(ExecCommand, AProgramThatOutlivesCtrlCEndsTheRunByItsOwnExit) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string script;  // $D: a directory of its own
        bool told = false;   // it waits for the file $D/go after hearing the interrupt
        int status;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"exits 0",
         {},
         "trap 'touch $D/int' INT; while [ ! -e $D/go ]; do sleep 0.05; done; echo survived",
         true,
         0,
         "completed"},
        {"exits 4",
         {},
         "trap 'touch $D/int' INT; while [ ! -e $D/go ]; do sleep 0.05; done; exit 4",
         true,
         4,
         "failed"},
        {"pty, exits 0",
         {"--pty"},
         "trap 'exit 0' HUP; trap '' INT; while :; do sleep 0.05; done",
         false,
         0,
         "completed"},
    };
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = home() / ("outlives" + std::to_string(++n));
        fs::create_directories(d);
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", "sh", "-c", "D=" + d.string() + "; " + c.script});
        BackgroundTavrin exec(args, env(), home() / "exec.err");
        ASSERT_TRUE(wait_until([&] { return !running("sleep").empty(); }, std::chrono::seconds(20)));

        ::kill(exec.pid(), SIGINT);
        if (c.told) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(d / "int"); }, std::chrono::seconds(10)));
            // Heard and outlived: exec goes on with it. The shell is what lives on; each of its
            // short sleeps comes and goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(::waitpid(exec.pid(), nullptr, WNOHANG), 0);
            EXPECT_FALSE(running("sh").empty());
            std::ofstream(d / "go").put('\n');
        }
        std::string out;
        EXPECT_EQ(exec.finish_within(std::chrono::seconds(30), out), c.status)
            << test_support::slurp_file(home() / "exec.err");
        EXPECT_EQ(parse_json(out).value_or(json())["state"], c.state) << out;
    }
}

struct SignalCase {
    std::string name;
    std::vector<std::string> options;  // before "--"
    std::vector<std::string> program;
    std::string comm;          // the program's process name while it runs
    std::vector<int> signals;  // sent 300 ms apart
    int status;
    std::string state;
};

class ExecSignals : public ExecCommand {
protected:
    /// Runs each case, each exec printing into a pipe that is read only after the signals: exec
    /// must answer them also while its reader lags.
    void run_cases(const std::vector<SignalCase>& cases) {
        ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
        for (const SignalCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args{"exec"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back("--");
            args.insert(args.end(), c.program.begin(), c.program.end());
            BackgroundTavrin exec(args, env(), home() / "exec.err");
            ASSERT_TRUE(wait_until([&] { return !running(c.comm).empty(); }, std::chrono::seconds(30)));
            const pid_t group = running(c.comm).front().group;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into its output

            for (std::size_t i = 0; i < c.signals.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(exec.pid(), c.signals[i]);
            }
            std::string out;
            const std::optional<int> status = exec.finish_within(std::chrono::seconds(30), out);
            EXPECT_EQ(status, c.status) << test_support::slurp_file(home() / "exec.err");
            EXPECT_TRUE(wait_until([&] { return running(c.comm).empty(); }, std::chrono::seconds(10)));
            // The run's record holds its end; exec printed its handle, or with --jsonl its end.
            std::map<std::uint32_t, json> records = execution_files(data_dir());
            EXPECT_EQ(records[static_cast<std::uint32_t>(group)]["state"], c.state);
            const std::vector<json> lines = json_lines(out);
            const json last = parse_json(out).value_or(lines.empty() ? json() : lines.back());
            if (!last.is_object()) {
                ADD_FAILURE() << "exec printed nothing that reads as JSON";
            } else if (last.contains("kind")) {
                EXPECT_THAT(last["kind"].get<std::string>(), ::testing::AnyOf("process_exited", "execution_completed"));
            } else {
                EXPECT_EQ(last.value("state", ""), c.state);
            }
            for (const ProcessFacts& p : all_processes()) EXPECT_NE(p.group, group) << p.comm << " " << p.pid;
            if (group > 1) ::kill(-group, SIGKILL);  // whatever a failure above left running
        }
    }
};

TEST_F(ExecSignals, EndAFloodingProgramInEveryMode) {
    std::vector<SignalCase> cases;
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{}, {"--jsonl"}, {"--pty"}, {"--pty", "--jsonl"}}) {
        std::string name;
        for (const std::string& m : mode) name += m + " ";
        // A terminal's worker ends its program at the first interrupt, and hangs it up to do so.
        const bool pty = !mode.empty() && mode.front() == "--pty";
        cases.push_back({name + "ctrl-c", mode, kFlood, "yes", {SIGINT}, 128 + (pty ? SIGHUP : SIGINT), "interrupted"});
        if (!pty)
            cases.push_back({name + "second ctrl-c",
                             mode,
                             kFloodIgnoringInt,
                             "yes",
                             {SIGINT, SIGINT},
                             128 + SIGTERM,
                             "terminated"});
        cases.push_back({name + "sigterm", mode, kFlood, "yes", {SIGTERM}, 128 + SIGTERM, "terminated"});
        cases.push_back({name + "sighup", mode, kFlood, "yes", {SIGHUP}, 128 + SIGTERM, "terminated"});
    }
    run_cases(cases);
}

// A stopped run whose reader lags far behind: exec does not wait for the reader to take all
// the run printed. What it writes is whole lines ending with the run's end, and it says on
// standard error how many events it left out and where a replay finds them.
TEST_F(ExecSignals, AStreamCutShortEndsInWholeLinesAndSaysWhatIsMissing) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    BackgroundTavrin exec({"exec", "--jsonl", "--", "sh", "-c", "seq 1 3000000; sleep 30"}, env(), home() / "exec.err");
    // All its output is in the daemon's log, and nothing of it has been read.
    ASSERT_TRUE(wait_until([&] { return !running("sleep").empty(); }, std::chrono::seconds(120)));
    ::kill(exec.pid(), SIGINT);
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& [pid, record] : execution_files(data_dir()))
                if (record["state"] == "interrupted") return true;
            return false;
        },
        std::chrono::seconds(30)));

    std::string out;
    EXPECT_EQ(exec.finish_slowly(4096, std::chrono::milliseconds(10), std::chrono::seconds(120), out), 128 + SIGINT);
    const std::string err = test_support::slurp_file(home() / "exec.err");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the last line is unfinished";
    std::vector<json> lines;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const auto line = parse_json(out.substr(at, end - at));
        EXPECT_TRUE(line) << "line " << lines.size() << " does not parse";
        lines.push_back(line.value_or(json::object()));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().value("kind", ""), "execution_completed") << lines.back().dump();

    // The note names the events left out; replayed from its cursor, they are there.
    const std::regex note(
        "--jsonl stream cut short: ([0-9]+) events of session (sess_[-0-9a-f]+) not written; "
        "replay them with: tavrin session events (sess_[-0-9a-f]+) --since ([0-9]+) --jsonl");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, note)) << err;
    const std::string session = lines.front().value("session_id", "");
    EXPECT_EQ(m[2], session);
    EXPECT_EQ(m[3], session);
    const std::uint64_t since = std::stoull(m[4]);
    std::set<std::uint64_t> printed;
    for (std::size_t i = 1; i < lines.size(); ++i) printed.insert(lines[i].value("sequence", std::uint64_t{0}));
    EXPECT_TRUE(printed.count(since) || since == 0);
    const auto replay = tavrin({"session", "events", session, "--since", std::to_string(since), "--jsonl"});
    ASSERT_EQ(replay.exit_code, 0) << replay.err;
    const std::vector<json> replayed = json_lines(replay.out);
    ASSERT_FALSE(replayed.empty());
    EXPECT_EQ(replayed.front()["sequence"], since + 1);
    const std::string execution = lines.front().value("execution_id", "");
    std::size_t missing = 0;
    for (const json& e : replayed)
        if (e.value("execution_id", "") == execution && !printed.count(e.value("sequence", std::uint64_t{0})))
            ++missing;
    EXPECT_GT(missing, 0u);
    EXPECT_EQ(std::to_string(missing), m[1].str());
}

// Its reader takes nothing at all: exec still ends its program and itself.
TEST_F(ExecSignals, EndWhileTheReaderTakesNothing) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    BackgroundTavrin exec({"exec", "--jsonl", "--", "yes"}, env(), home() / "exec.err");
    ASSERT_TRUE(wait_until([&] { return !running("yes").empty(); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(exec.pid(), SIGTERM);
    int status = 0;
    EXPECT_TRUE(
        wait_until([&] { return ::waitpid(exec.pid(), &status, WNOHANG) == exec.pid(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(wait_until([&] { return running("yes").empty(); }, std::chrono::seconds(10)));
    // What it could not write is said where its reader's stream cannot say it.
    EXPECT_THAT(test_support::slurp_file(home() / "exec.err"), HasSubstr("--jsonl stream cut short: "));
}

// A shell that replaces itself with the program: the process recorded at the start is the one
// to signal, under its new name.
TEST_F(ExecSignals, ReachAProgramThatItsShellBecomes) {
    const std::vector<std::string> wrapper{"sh", "-c", "exec sleep 40"};
    const std::vector<std::string> ignoring{"sh", "-c", "trap '' INT; exec sleep 40"};
    run_cases({
        {"ctrl-c", {}, wrapper, "sleep", {SIGINT}, 128 + SIGINT, "interrupted"},
        {"second ctrl-c", {}, ignoring, "sleep", {SIGINT, SIGINT}, 128 + SIGTERM, "terminated"},
        {"sigterm", {}, wrapper, "sleep", {SIGTERM}, 128 + SIGTERM, "terminated"},
        {"sighup --jsonl", {"--jsonl"}, wrapper, "sleep", {SIGHUP}, 128 + SIGTERM, "terminated"},
    });
}

// exec waits on its descriptors alone, before a signal and after one its program ignores.
TEST_F(ExecCommand, UsesNoCpuWhileItWaits) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{}, {"--pty"}}) {
        SCOPED_TRACE(mode.empty() ? "pipes" : "pty");
        // A terminal's worker ends its program at the first interrupt.
        const bool outlives_interrupt = mode.empty();
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back("--");
        args.insert(args.end(), kFloodIgnoringInt.begin(), kFloodIgnoringInt.end());
        BackgroundTavrin exec(args, env(), home() / "exec.err");
        ASSERT_TRUE(wait_until([&] { return !running("yes").empty(); }, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        const auto cpu_over = [&](std::chrono::seconds wait) {
            const double before = exec.cpu_seconds();
            std::this_thread::sleep_for(wait);
            return exec.cpu_seconds() - before;
        };
        EXPECT_LT(cpu_over(std::chrono::seconds(2)), 0.2);
        if (outlives_interrupt) {
            ::kill(exec.pid(), SIGINT);  // interrupts; the program goes on
            EXPECT_LT(cpu_over(std::chrono::seconds(2)), 0.2);
            EXPECT_FALSE(running("yes").empty());
        }

        ::kill(exec.pid(), SIGTERM);
        std::string out;
        EXPECT_EQ(exec.finish_within(std::chrono::seconds(30), out), 128 + SIGTERM);
        EXPECT_TRUE(wait_until([&] { return running("yes").empty(); }, std::chrono::seconds(10)));
    }
}

TEST_F(ExecCommand, OutputThatCannotBeWrittenStopsTheProgram) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Output output;
        std::string reason;  // in the message on standard error
    };
    const std::vector<Case> cases = {
        {"--jsonl to a full device", {"--jsonl", "--", "yes"}, to_file("/dev/full"), "No space left on device"},
        {"--jsonl --pty to a full device",
         {"--jsonl", "--pty", "--", "yes"},
         to_file("/dev/full"),
         "No space left on device"},
        {"--jsonl, output closed", {"--jsonl", "--", "yes"}, kClosed, "standard output"},
        {"handle to a full device", {"--", "sh", "-c", "echo hi"}, to_file("/dev/full"), "No space left on device"},
        {"handle, output closed", {"--", "sh", "-c", "echo hi"}, kClosed, "standard output"},
    };
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        BackgroundTavrin exec(args, env(), home() / "exec.err", c.output);
        std::string out;
        const std::optional<int> status = exec.finish_within(std::chrono::seconds(30), out);
        const std::string err = test_support::slurp_file(home() / "exec.err");
        EXPECT_EQ(status, 1) << err;
        EXPECT_THAT(err, HasSubstr("Error: "));
        EXPECT_THAT(err, HasSubstr(c.reason));
        EXPECT_TRUE(wait_until([&] { return running("yes").empty(); }, std::chrono::seconds(10)));
    }
}

// `tavrin exec --jsonl … | head -2`: the reader leaves, the program is stopped, and exec ends as
// a writer in a shell pipeline does.
TEST_F(ExecCommand, EndsAsAPipelineWhenItsReaderLeaves) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{"--jsonl"}, {"--jsonl", "--pty"}}) {
        SCOPED_TRACE(mode.back());
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {"--", "yes"});
        BackgroundTavrin exec(args, env(), home() / "exec.err");
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(exec.read_line(std::chrono::seconds(30)));
        exec.close_output();
        std::string out;
        EXPECT_EQ(exec.finish_within(std::chrono::seconds(30), out), 128 + SIGPIPE)
            << test_support::slurp_file(home() / "exec.err");
        EXPECT_TRUE(wait_until([&] { return running("yes").empty(); }, std::chrono::seconds(10)));
    }
}

// Killed, exec cannot stop its program; the daemon sees its connection go and ends the run, as
// a hang-up ends a program whose terminal has gone.
TEST_F(ExecCommand, AForegroundRunEndsWhenExecIsKilled) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{}, {"--jsonl"}, {"--pty"}, {"--pty", "--jsonl"}}) {
        SCOPED_TRACE(mode.empty() ? "plain" : mode.front() + " " + mode.back());
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {"--", "sleep", "100"});
        BackgroundTavrin exec(args, env(), home() / "exec.err");
        ASSERT_TRUE(wait_until([&] { return !running("sleep").empty(); }, std::chrono::seconds(30)));
        const ProcessFacts program = running("sleep").front();

        ::kill(exec.pid(), SIGKILL);
        std::string out;
        EXPECT_EQ(exec.finish_within(std::chrono::seconds(10), out), 128 + SIGKILL);
        EXPECT_TRUE(wait_until([&] { return running("sleep").empty(); }, std::chrono::seconds(10)));
        // Its end is recorded: the run's file holds a final state.
        json record;
        EXPECT_TRUE(wait_until(
            [&] {
                auto files = execution_files(data_dir());
                if (files.count(static_cast<std::uint32_t>(program.pid)) == 0) return false;
                record = files[static_cast<std::uint32_t>(program.pid)];
                return record["state"] == "terminated";
            },
            std::chrono::seconds(10)))
            << record.dump();
        if (program.group > 1) ::kill(-program.group, SIGKILL);
    }
}

// Secret-looking prefixes inside ordinary words are left alone, on pipes and on a terminal.
TEST_F(ExecCommand, OutputKeepsOrdinaryWordsAndLosesTokens) {
    const std::string line =
        "disk-fault risk-free task-list mask- xAKIAQQ flag_ghp_x key=sk-abc123 \"ghp_tok\" AKIAKEY1 tvht_b";
    const std::string redacted =
        "disk-fault risk-free task-list mask- xAKIAQQ flag_ghp_x key=[REDACTED] \"[REDACTED]\" [REDACTED] [REDACTED]";
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "pipes");
        std::vector<std::string> args{"exec", "--jsonl"};
        if (pty) args.push_back("--pty");
        args.insert(args.end(), {"--", "printf", "%s\\n", line});
        const auto run = tavrin(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::string printed;
        for (const json& e : json_lines(run.out)) {
            const std::string kind = e.value("kind", "");
            if (kind == "stdout" || kind == "terminal_output") printed += e["payload"]["data"].get<std::string>();
        }
        EXPECT_EQ(printed, redacted + (pty ? "\r\n" : "\n"));
    }
}

// Every file of the data directory whose bytes hold `text`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && test_support::slurp_file(it->path()).find(text) != std::string::npos)
            out.push_back(it->path());
    }
    return out;
}

// A token on the command line is shown, replayed and kept as output is, filtered; the program
// still gets it.
TEST_F(ExecCommand, ATokenOnTheCommandLineIsFilteredAndPassedOn) {
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "pipes");
        const std::string token = std::string(pty ? "ghp_" : "sk-") + "abcdefghijklmnopqrstuvwxyz0123456789";
        const fs::path given = home() / (pty ? "given-pty" : "given-pipes");
        const std::string script = "printf %s \"$1\" > \"$2\"";
        std::vector<std::string> args{"exec", "--jsonl"};
        if (pty) args.push_back("--pty");
        args.insert(args.end(), {"--", "sh", "-c", script, "sh", "key=" + token, given.string()});
        const auto run = tavrin(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(test_support::slurp_file(given), "key=" + token);

        EXPECT_EQ(run.out.find(token), std::string::npos) << run.out;
        const std::vector<json> lines = json_lines(run.out);
        ASSERT_FALSE(lines.empty());
        const std::string session = lines.front()["session_id"];
        const std::string execution = lines.front()["execution_id"];
        json accepted;
        for (const json& e : lines)
            if (e.value("kind", "") == "execution_accepted") accepted = e["payload"];
        EXPECT_EQ(accepted["args"], json({"-c", script, "sh", "key=[REDACTED]", given.string()})) << accepted;

        // Replayed from the daemon's memory and from the journal by a second client.
        const auto replay = tavrin({"session", "events", session, "--jsonl"});
        ASSERT_EQ(replay.exit_code, 0) << replay.err;
        EXPECT_NE(replay.out.find("key=[REDACTED]"), std::string::npos) << replay.out;
        EXPECT_EQ(replay.out.find(token), std::string::npos) << replay.out;
        std::string instance = test_support::slurp_file(data_dir() / "cli_instance_id");
        instance.erase(instance.find_last_not_of(" \n") + 1);
        testkit::LineClient line(socket());
        const auto resumed = line.call("client/resume", {{"protocol_version", "tavrin.execution.v1"},
                                                         {"client_name", "tavrin-cli"},
                                                         {"client_instance_id", instance}});
        ASSERT_TRUE(resumed && (*resumed)["result"].is_object()) << (resumed ? resumed->dump() : "no answer");
        const auto got =
            line.call("execution/get", {{"client_id", (*resumed)["result"]["client_id"]}, {"execution_id", execution}});
        ASSERT_TRUE(got && (*got)["result"].is_object()) << (got ? got->dump() : "no answer");
        EXPECT_EQ(got->dump().find(token), std::string::npos) << got->dump();

        // Nothing the daemon wrote holds it: journal, execution record, workspace and its facts.
        EXPECT_TRUE(fs::exists(data_dir() / "durable" / "events" / (session + ".jsonl")));
        EXPECT_TRUE(fs::exists(data_dir() / "durable" / "executions" / (execution + ".json")));
        for (const fs::path& f : files_holding(data_dir(), token)) ADD_FAILURE() << f << " holds the token";
    }
}

// The same rule for any client of the socket: closing the connection ends the run, while a
// client that only shuts its writing side still gets its answer.
TEST_F(ExecCommand, AForegroundStartEndsWithItsConnectionOnly) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    const auto start = [&](testkit::LineClient& line, const std::string& seconds) {
        const auto hello =
            line.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "raw"}});
        ASSERT_TRUE(hello) << "no answer to the registration";
        const json request = {{"protocol_version", "tavrin.execution.v1"},
                              {"client_id", (*hello)["result"]["client_id"]},
                              {"correlation_id", "corr_1"},
                              {"workspace", home().string()},
                              {"program", "sleep"},
                              {"args", {seconds}},
                              {"timeout_ms", 600000},
                              {"approval_context", {{"harness_approved", true}, {"tavrin_approval_required", false}}}};
        ASSERT_TRUE(line.send_line(
            json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "execution/start"}, {"params", request}}.dump()));
        ASSERT_TRUE(wait_until([&] { return !running("sleep").empty(); }, std::chrono::seconds(30)));
    };

    {
        testkit::LineClient half(socket());
        start(half, "2");
        half.close_write();
        const auto answer = parse_json(half.read_line(std::chrono::seconds(30)).value_or(""));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["result"]["state"], "completed") << answer->dump();
    }
    std::optional<ProcessFacts> program;
    {
        testkit::LineClient gone(socket());
        start(gone, "100");
        const std::vector<ProcessFacts> now_running = running("sleep");
        ASSERT_FALSE(now_running.empty());
        program = now_running.front();
    }
    EXPECT_TRUE(wait_until([&] { return running("sleep").empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until(
        [&] { return execution_files(data_dir())[static_cast<std::uint32_t>(program->pid)]["state"] == "terminated"; },
        std::chrono::seconds(10)));
    if (program->group > 1) ::kill(-program->group, SIGKILL);
}

}  // namespace
}  // namespace tavrin::cli
