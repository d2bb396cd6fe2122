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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_home.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::json_lines;
using test_support::parse_json;
using test_support::wait_until;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

/// `tavrin` running in the background: its standard output read line by line as it comes,
/// its standard error kept in a file.
class BackgroundTavrin {
public:
    BackgroundTavrin(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const fs::path& stderr_file) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_text{TAVRIN_BIN_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const platform::CStringArray argv(std::move(argv_text));
        const platform::CStringArray envp(env);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            ::execve(TAVRIN_BIN_PATH, argv.get(), envp.get());
            ::_exit(127);
        }
        ::close(out[1]);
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

private:
    bool fill(int wait_ms) {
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
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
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
        // The first one is ignored; the second within 2 s ends the program whatever it does.
        {"second ctrl-c", {"sh", "-c", "trap '' INT; sleep 100"}, {SIGINT, SIGINT}, 128 + SIGKILL, "interrupted"},
        {"sigterm", {"sleep", "100"}, {SIGTERM}, 128 + SIGKILL, "terminated"},
        {"sighup", {"sleep", "100"}, {SIGHUP}, 128 + SIGKILL, "terminated"},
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

}  // namespace
}  // namespace tavrin::cli
