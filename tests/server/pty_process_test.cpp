// Pseudo-terminal executions through the real daemon: its socket, its session workers, their
// files, and a daemon killed and started again underneath a running worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "daemon_fixture.hpp"
#include "platform/base64.hpp"
#include "support/slowdown.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::comm_of;
using testing::eventually;
using testing::LineClient;

// Every number matched by `pattern` (one capture) in `text`, in order.
std::vector<int> numbers(const std::string& text, const std::string& pattern) {
    // The capture must be digits that fit an int, since stoi throws otherwise. The iterators keep
    // pointing into the text and the regex, so both have to outlive the loop.
    std::vector<int> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1].str()));
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes after the whole match, so matches do not overlap. The needle must not be
    // empty, or the position would not advance.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::vector<int> one_to(int n) {
    std::vector<int> out;
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

// Adds to the shared fixture what terminal tests need: starting programs, typing into them,
// reading events through the daemon, and reading the files of daemon and workers straight from
// disk. The file readers also work while no daemon runs.
class PtyProcess : public testing::WorkerDaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override {
        return {"client/resume",
                {{"protocol_version", "tavrin.execution.v1"},
                 {"client_name", "pty-test"},
                 {"client_instance_id", "pty-process-test"}}};
    }

    void kill_daemon() {
        // SIGKILL leaves the daemon no chance to say goodbye to its workers or to finish its
        // files, which is the case these restarts are about.
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->exit_status(5s).has_value());
        // Both handles belong to the dead process. A test has to call start_daemon before its next
        // request.
        client.reset();
        daemon.reset();
    }

    /// Whether a worker that outlived its daemon (this process took it in) has ended; reaps it.
    static bool worker_ended(std::uint32_t pid) {
        // waitpid returns the pid once, when it reaps the ended worker. Later calls return -1, and
        // then the missing process name gives the answer, so polling stays correct. WNOHANG keeps
        // a running worker from blocking the test.
        return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == static_cast<pid_t>(pid) || comm_of(pid).empty();
    }

    json start(const std::string& program, std::vector<std::string> args, bool detach,
               std::optional<std::string> session_id = std::nullopt) {
        json params = {{"protocol_version", "tavrin.execution.v1"},
                       {"client_id", client_id},
                       {"correlation_id", "corr_pty"},
                       {"workspace", workspace.string()},
                       {"program", program},
                       {"args", args},
                       {"terminal_mode", "pty"},
                       {"detach", detach}};
        // Left out, the daemon makes a new session, whose id the caller finds in the returned
        // handle.
        if (session_id) params["session_id"] = *session_id;
        json reply = call("execution/start", params);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"];
    }

    json write(const std::string& session_id, const std::string& bytes) {
        // Returns the whole reply, not just its result, because some tests expect an error. Base64
        // carries arbitrary bytes through JSON.
        return call("session/write",
                    {{"client_id", client_id}, {"session_id", session_id}, {"data", platform::base64_encode(bytes)}});
    }

    // Collects the full history page by page. An error reply ends the loop with what has been
    // gathered so far, so a caller that polls sees a short list instead of an exception.
    json events(const std::string& session_id) {
        json out = json::array();
        std::uint64_t since = 0;
        for (;;) {
            json page = call("events/replay", {{"client_id", client_id}, {"session_id", session_id}, {"since", since}});
            if (!page.contains("result")) return out;
            for (auto& e : page["result"]["events"]) out.push_back(e);
            if (!page["result"]["truncated"].get<bool>()) return out;
            // The next page starts at the cursor the daemon gave; without this step the first page
            // would be read forever.
            since = page["result"]["next_since"];
        }
    }

    // The terminal may cut its output at any byte count, so a line can be spread over two events.
    // Joining the data first makes searching for whole lines reliable.
    static std::string output_of(const json& events) {
        std::string out;
        for (const auto& e : events)
            if (e["kind"] == "terminal_output") out += e["payload"]["data"].get<std::string>();
        return out;
    }

    std::string output(const std::string& session_id) { return output_of(events(session_id)); }

    static std::vector<std::string> kinds_of(const json& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["kind"]);
        return out;
    }

    // Gaps are allowed and repeats are not: 1, 2, 5 passes, 1, 2, 2 fails. An empty log passes
    // too, so the tests also check the contents. Starting from 0 means that a first sequence of 0
    // is refused.
    static bool strictly_increasing(const json& events) {
        std::uint64_t last = 0;
        for (const auto& e : events) {
            const auto s = e["sequence"].get<std::uint64_t>();
            if (s <= last) return false;
            last = s;
        }
        return true;
    }

    // Reads the stored journal itself, so it shows what reached the disk and not what the daemon
    // holds in memory. A half-written line would make the parser throw.
    json journal(const std::string& session_id) {
        json out = json::array();
        std::istringstream in(testing::slurp(data / "durable" / "events" / (session_id + ".jsonl")));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // The file names both the worker and the program it runs. Tests that need the program running
    // first wait until child_pid is a number.
    json identity(const std::string& session_id) {
        return json::parse(testing::slurp(data / "workers" / (session_id + ".identity.json")));
    }

    std::string execution_state(const std::string& execution_id) {
        json reply = call("execution/get", {{"client_id", client_id}, {"execution_id", execution_id}});
        // An error or an unexpected shape gives an empty state, which equals none of the expected
        // ones, so polling simply goes on.
        return reply.contains("result") && reply["result"].is_object() ? reply["result"].value("state", "") : "";
    }

    json session_view(const std::string& session_id) {
        return call("session/get", {{"client_id", client_id}, {"session_id", session_id}})["result"];
    }
};

// The subsequence of `kinds` made of the kinds in `wanted`, in order.
std::vector<std::string> only(const std::vector<std::string>& kinds, const std::vector<std::string>& wanted) {
    // Repeats are kept. Comparing the outcome with the wanted list therefore shows that each
    // wanted kind occurs exactly once and in that order.
    std::vector<std::string> out;
    for (const auto& k : kinds)
        if (std::find(wanted.begin(), wanted.end(), k) != wanted.end()) out.push_back(k);
    return out;
}

const std::vector<std::string> kRunKinds = {"execution_accepted", "process_starting", "process_started",
                                            "process_exited", "execution_completed"};

TEST_F(PtyProcess, AProgramOnATerminalReportsItsRunAndItsRealOutcome) {
    // Not detached, so the answer arrives after the program's end and already carries the final
    // state.
    json handle = start("sh", {"-c", "echo hello"}, false);
    EXPECT_EQ(handle["state"], "completed");
    const std::string session = handle["session_id"];
    json log = events(session);
    EXPECT_TRUE(strictly_increasing(log));
    EXPECT_EQ(only(kinds_of(log), kRunKinds), kRunKinds);
    // The terminal turns the program's line feed into carriage return and line feed, which is why
    // terminal lines are searched with both.
    EXPECT_NE(output_of(log).find("hello\r\n"), std::string::npos);
    for (const char* suffix : {".identity.json", ".spool.jsonl", ".log"})
        EXPECT_TRUE(fs::exists(data / "workers" / (session + suffix))) << suffix;

    // Detached, the same run reaches the session's journal.
    handle = start("sh", {"-c", "echo hello"}, true);
    // A run this short may be over before the worker's first hello gets through.
    EXPECT_TRUE(handle["state"] == "detached" || handle["state"] == "completed") << handle.dump();
    const std::string detached = handle["session_id"];
    const std::string execution = handle["execution_id"];
    // The answer to a detached start says nothing about the end, so the state is polled before the
    // journal is read.
    ASSERT_TRUE(eventually([&] { return execution_state(execution) == "completed"; }));
    json stored = journal(detached);
    EXPECT_TRUE(strictly_increasing(stored));
    EXPECT_EQ(only(kinds_of(stored), kRunKinds), kRunKinds);
    EXPECT_NE(output_of(stored).find("hello\r\n"), std::string::npos);

    // A nonzero exit is a run that took place and failed: the reply is still a result, and the
    // failure shows in the state and in the last event.
    handle = start("sh", {"-c", "exit 4"}, false);
    EXPECT_EQ(handle["state"], "failed");
    log = events(handle["session_id"]);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["kind"], "execution_completed");
    EXPECT_EQ(log.back()["payload"]["status"], "failed");
}

TEST_F(PtyProcess, AProgramThatCannotStartIsAnsweredAlikeOnATerminalAndOnPipes) {
    std::map<std::string, json> answers;
    // Both modes must give the same error code. The message is checked by its parts, so the
    // wording around them may differ between the modes.
    for (const char* mode : {"pty", "pipe"}) {
        json reply = call("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                              {"client_id", client_id},
                                              {"correlation_id", "corr_missing"},
                                              {"workspace", workspace.string()},
                                              {"program", "/nonexistent/prog"},
                                              {"args", json::array()},
                                              {"terminal_mode", mode}});
        ASSERT_TRUE(reply.contains("error")) << mode << ": " << reply.dump();
        answers[mode] = reply["error"]["data"];
    }
    EXPECT_EQ(answers["pty"]["code"], answers["pipe"]["code"]);
    for (const auto& [mode, envelope] : answers) {
        const std::string message = envelope["message"];
        EXPECT_NE(message.find("failed to start /nonexistent/prog"), std::string::npos) << mode << ": " << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << mode << ": " << message;
        EXPECT_EQ(envelope["retryable"], false) << mode;
    }
}

TEST_F(PtyProcess, ADetachedShellTakesInputAndResizesWithoutLosingALine) {
    json handle = start("bash", {"--norc", "--noprofile"}, true);
    const std::string session = handle["session_id"];

    EXPECT_EQ(write(session, "echo marker\n")["result"]["ok"], true);
    // The terminal echoes the typed line too: the program's own line is the second one.
    EXPECT_TRUE(eventually([&] { return count_of(output(session), "marker\r\n") == 2; }));

    json resized =
        call("session/resize", {{"client_id", client_id}, {"session_id", session}, {"rows", 50}, {"cols", 120}});
    EXPECT_EQ(resized["result"]["ok"], true) << resized.dump();
    write(session, "stty size\n");
    // stty prints rows before columns, so the program itself confirms that the new size arrived
    // and was not swapped.
    EXPECT_TRUE(eventually([&] { return output(session).find("50 120\r\n") != std::string::npos; }));

    // Zero is the first value below the allowed range.
    json refused =
        call("session/resize", {{"client_id", client_id}, {"session_id", session}, {"rows", 50}, {"cols", 0}});
    EXPECT_EQ(refused["error"]["message"], "invalid request: PTY dimensions must be between 1 and 1000");

    // Grants made while the program prints: the daemon's own events take nothing from the worker's.
    LineClient other(data / "runtime.sock");
    auto registered =
        other.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "reader"}});
    ASSERT_TRUE(registered && registered->contains("result"));
    const std::string reader = (*registered)["result"]["client_id"];
    write(session, "for i in $(seq 1 200); do echo n:$i; sleep 0.005; done; echo finished\n");
    for (int g = 0; g < 10; ++g) {
        std::this_thread::sleep_for(50ms);
        json grant = call("session/grant", {{"client_id", client_id},
                                            {"session_id", session},
                                            {"principal", {{"kind", "client_id"}, {"value", reader}}},
                                            {"role", "reader"},
                                            {"idempotency_key", "grant-" + std::to_string(g)}});
        EXPECT_TRUE(grant.contains("result")) << grant.dump();
    }
    // Every line is journaled on its way; on a busy disk that takes a while.
    ASSERT_TRUE(eventually([&] { return count_of(output(session), "finished\r\n") == 2; }, 60s, 100ms));
    // Taken after the closing word was printed, so the log holds the full run of lines and grants.
    json log = events(session);
    EXPECT_TRUE(strictly_increasing(log));
    // The echoed command contains "n:$i", which has no digit after the colon, so just the printed
    // lines match. Comparing with 1 to 200 catches a lost, repeated or reordered line.
    EXPECT_EQ(numbers(output_of(log), R"(n:(\d+)\r\n)"), one_to(200));
    std::size_t grants = 0;
    bool grant_between_lines = false;
    bool line_seen = false;
    for (const auto& e : log) {
        // Distinct idempotency keys make ten separate grants, and each must have its event.
        if (e["kind"] == "access_grant_created") {
            ++grants;
            grant_between_lines = grant_between_lines || line_seen;
        }
        // The pattern leaves out the line end, because one event may stop in the middle of a line.
        if (e["kind"] == "terminal_output" && !numbers(e["payload"]["data"], R"(n:(\d+))").empty()) line_seen = true;
    }
    EXPECT_EQ(grants, 10u);
    // Proves that the two sources really were interleaved; had the grants all come first, the
    // checks above would show little.
    EXPECT_TRUE(grant_between_lines);

    // A client may attach to the live terminal.
    json attached = call("session/attach", {{"client_id", client_id}, {"session_id", session}, {"since", 0}});
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    // Asking from 0 covers the whole history, and more events may have been added since the log
    // was read, hence "at least".
    EXPECT_GE(attached["result"].size(), log.size());
}

TEST_F(PtyProcess, TheLargestInputOfOneRequestReachesTheProgramAndTheSessionStaysLive) {
    // Without echo: the point is the input, not a megabyte of it coming back as output events.
    json handle = start("sh", {"-c", "stty -echo; cat > /dev/null"}, true);
    const std::string session = handle["session_id"];
    // Lines of 100 bytes stay well below the 4096 bytes that a Linux terminal accepts for one line
    // in canonical mode. The loop stops at exactly 780000 bytes, or 7800 lines, which base64 turns
    // into 1040000 characters.
    std::string line(99, 'x');
    line += '\n';
    std::string input;
    while (input.size() + line.size() <= 780000) input += line;

    // One request may be written to the terminal in several pieces, so their lengths are added up.
    auto written_bytes = [&] {
        std::uint64_t total = 0;
        for (const auto& e : events(session))
            if (e["kind"] == "input_written") total += e["payload"]["byte_length"].get<std::uint64_t>();
        return total;
    };
    json written = write(session, input);
    // This confirms that the daemon took the input; that it was written to the terminal is shown
    // by the sum checked next.
    EXPECT_EQ(written["result"], (json{{"bytes_accepted", input.size()}, {"ok", true}}))
        << written.dump().substr(0, 300);
    EXPECT_TRUE(eventually([&] { return written_bytes() == input.size(); }, 30s, 100ms)) << written_bytes();

    EXPECT_EQ(write(session, "still here\n")["result"]["ok"], true);
    // "still here\n" is 11 bytes, so the total must grow by exactly that.
    EXPECT_TRUE(eventually([&] { return written_bytes() == input.size() + 11; }, 30s, 100ms)) << written_bytes();
    json view = session_view(session);
    EXPECT_EQ(view["state"], "running");
    EXPECT_EQ(view["live"], true);

    // A session whose detached run is on pipes has no terminal to write to.
    json params = {{"protocol_version", "tavrin.execution.v1"},
                   {"client_id", client_id},
                   {"correlation_id", "corr_pipe"},
                   {"workspace", workspace.string()},
                   {"program", "sleep"},
                   {"args", {"5"}},
                   {"terminal_mode", "pipe"},
                   {"detach", true}};
    json piped = call("execution/start", params);
    ASSERT_TRUE(piped.contains("result")) << piped.dump();
    // The session exists and its program is running, so the refusal is about the missing terminal
    // alone.
    json refused = write(piped["result"]["session_id"], "x");
    EXPECT_EQ(refused["error"]["message"], "process error: session has no live PTY") << refused.dump();
}

TEST_F(PtyProcess, AProgramFloodingItsTerminalStartsAndIsInterruptedAndReaped) {
    // The first round floods from a loop inside the shell, the other two from yes, which writes
    // far larger amounts at once.
    for (int round = 0; round < 3; ++round) {
        const auto before = std::chrono::steady_clock::now();
        json handle = start("sh", {"-c", round == 0 ? "while :; do echo flood; done" : "yes flood"}, true);
        // The start must be answered although output is pouring in from the first moment.
        ASSERT_EQ(handle["state"], "detached") << handle.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - before, testkit::allowing(5s));
        const std::string execution = handle["execution_id"];
        const std::uint32_t pid = handle["process"]["pid"];
        // Depending on the shell, yes replaces it or runs as its child, so either name is right
        // for this pid.
        EXPECT_TRUE(comm_of(pid) == "sh" || comm_of(pid) == "yes") << comm_of(pid);

        json interrupted = call("execution/interrupt",
                                {{"client_id", client_id}, {"execution_id", execution}, {"signal", "sig_term"}});
        ASSERT_TRUE(interrupted.contains("result")) << interrupted.dump();
        EXPECT_EQ(interrupted["result"]["delivered"], true) << interrupted.dump();
        // Gone for good: its worker has reaped it.
        EXPECT_TRUE(eventually([&] { return comm_of(pid).empty(); })) << comm_of(pid);
    }
}

TEST_F(PtyProcess, ASessionWhoseWorkerWasKilledIsFailedAndNotLive) {
    json handle = start("sh", {"-c", "sleep 30"}, true);
    const std::string session = handle["session_id"];
    // Waits until the program is running, so that the kill hits a worker in the middle of its work
    // and not one still starting.
    ASSERT_TRUE(eventually([&] { return identity(session)["child_pid"].is_number(); }));
    ::kill(static_cast<pid_t>(identity(session)["worker_pid"].get<std::uint32_t>()), SIGKILL);

    // The daemon has to notice the death by itself, since no request announces it; the test polls
    // until it has.
    ASSERT_TRUE(eventually([&] { return session_view(session)["state"] == "failed"; })) << session_view(session).dump();
    // "live" is written only when true.
    EXPECT_FALSE(session_view(session).value("live", false)) << session_view(session).dump();
    EXPECT_EQ(execution_state(handle["execution_id"]), "failed");
}

TEST_F(PtyProcess, FinishedTerminalSessionsGiveTheirDescriptorsBack) {
    // Counts the entries in the daemon's own /proc directory, so the figure covers files, sockets
    // and terminals alike.
    const auto open_descriptors = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd"))
            ++n;
        return n;
    };
    // One run first, so that whatever the daemon opens once is open already.
    EXPECT_EQ(start("sh", {"-c", "exit 0"}, false)["state"], "completed");
    // Gives the daemon time to close what the first run used, so that the baseline is not too
    // high.
    std::this_thread::sleep_for(300ms);
    const std::size_t before = open_descriptors();
    // Detached: the sessions stay open after their runs.
    std::vector<std::string> executions;
    for (int i = 0; i < 30; ++i) executions.push_back(start("sh", {"-c", "sleep 0.2"}, true)["execution_id"]);
    for (const auto& e : executions) EXPECT_TRUE(eventually([&] { return execution_state(e) == "completed"; })) << e;
    // The allowance of 3 absorbs unrelated changes. A single descriptor left open per session
    // would add 30 and fail.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 3; })) << before << " -> " << open_descriptors();
}

TEST_F(PtyProcess, CharactersWrittenAByteAtATimeComeBackWhole) {
    // "é✓" one byte per write, then an unfinished character as the terminal's last bytes.
    json handle =
        start("sh", {"-c", "for b in 303 251 342 234 223; do printf \"\\\\$b\"; sleep 0.05; done; printf '\\342\\234'"},
              false);
    ASSERT_EQ(handle["state"], "completed") << handle.dump();
    json log = events(handle["session_id"]);
    // The octal values are C3 A9 for the first character and E2 9C 93 for the second, both passed
    // on whole. The last two bytes, E2 9C, stay incomplete, and together they become one
    // replacement character, EF BF BD.
    EXPECT_EQ(output_of(log), "\xC3\xA9\xE2\x9C\x93\xEF\xBF\xBD");
    for (const auto& e : log) {
        if (e["kind"] != "terminal_output") continue;
        const bool replaced = e["payload"]["data"].get<std::string>().find("\xEF\xBF\xBD") != std::string::npos;
        // An event is marked binary exactly when its text had to be repaired, so the well-formed
        // characters must come without the mark.
        EXPECT_EQ(e["payload"]["binary"], replaced) << e.dump();
    }
}

TEST_F(PtyProcess, AKilledDaemonsWorkerIsAdoptedAgainWithEveryTick) {
    // An earlier run in the same session shares the session's spool and must stay finished.
    json first = start("sh", {"-c", "echo first"}, true);
    const std::string session = first["session_id"];
    const std::string first_execution = first["execution_id"];
    ASSERT_TRUE(eventually([&] { return execution_state(first_execution) == "completed"; }));
    json handle = start("sh", {"-c", "i=0; while :; do i=$((i+1)); echo tick:$i; sleep 0.1; done"}, true, session);
    const std::string execution = handle["execution_id"];
    // At least one tick must have been seen before the kill, so that output exists on both sides
    // of it.
    ASSERT_TRUE(eventually([&] { return !numbers(output(session), R"(tick:(\d+)\r\n)").empty(); }));
    const auto worker_pid = identity(session)["worker_pid"].get<std::uint32_t>();

    kill_daemon();
    // At roughly ten ticks a second, about twenty are made while nobody listens; those are the
    // ones at risk.
    std::this_thread::sleep_for(2s);
    start_daemon("restart.err");

    EXPECT_EQ(session_view(session)["recovery_status"], "native_attach_available");
    // The same pid means the old worker was taken up again and not replaced by a new one.
    EXPECT_EQ(identity(session)["worker_pid"].get<std::uint32_t>(), worker_pid);
    // Guards against a reused pid, since another program would show a different name.
    EXPECT_EQ(comm_of(worker_pid), "tavrin");
    EXPECT_EQ(execution_state(execution), "running");
    EXPECT_EQ(execution_state(first_execution), "completed");

    // Ticks made while no daemon listened come from the spool, later ones live.
    int before_kill_and_down = 0;
    // Waiting for tick 30 goes past what was printed before the kill and during the two seconds of
    // downtime, so the log also holds live output.
    ASSERT_TRUE(eventually([&] {
        auto ticks = numbers(output(session), R"(tick:(\d+)\r\n)");
        before_kill_and_down = ticks.empty() ? 0 : ticks.back();
        return before_kill_and_down >= 30;
    }));
    json log = events(session);
    EXPECT_TRUE(strictly_increasing(log));
    const auto ticks = numbers(output_of(log), R"(tick:(\d+)\r\n)");
    ASSERT_FALSE(ticks.empty());
    // One comparison covers the seams between old, spooled and live output: a missing, doubled or
    // misplaced tick breaks the sequence.
    EXPECT_EQ(ticks, one_to(ticks.back()));
    // The spool also holds the first run, so reading it again must not add that output a second
    // time.
    EXPECT_EQ(count_of(output_of(log), "first\r\n"), 1u);
    for (const auto& e : log) {
        if (e["kind"] != "terminal_output") continue;
        const bool tick = e["payload"]["data"].get<std::string>().find("tick:") != std::string::npos;
        // Both runs share a session and a spool, so each piece of output must still be credited to
        // the run that produced it.
        EXPECT_EQ(e["execution_id"], tick ? execution : first_execution) << e.dump();
    }

    const auto kinds = kinds_of(journal(session));
    // Recovery is recorded per session, once, although the session has two executions.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session_recovered"), 1);
}

TEST_F(PtyProcess, AWorkerThatFinishedWhileTheDaemonWasDownIsTakenInOnce) {
    json handle = start("sh", {"-c", "sleep 2; echo done"}, true);
    const std::string session = handle["session_id"];
    const std::string execution = handle["execution_id"];
    // The kill must come after the program has started but before it ends; its sleep of 2 seconds
    // leaves room for that.
    ASSERT_TRUE(eventually([&] {
        const auto kinds = kinds_of(events(session));
        return std::find(kinds.begin(), kinds.end(), "process_started") != kinds.end();
    }));
    const auto worker_pid = identity(session)["worker_pid"].get<std::uint32_t>();

    kill_daemon();
    // Starting the daemon earlier would find a living worker and test adoption instead.
    ASSERT_TRUE(eventually([&] { return worker_ended(worker_pid); }, 60s)) << "the worker never finished";
    start_daemon("restart.err");

    json log = events(session);
    EXPECT_TRUE(strictly_increasing(log));
    const std::string out = output_of(log);
    // The word was printed while no daemon ran, so it can come from the worker's files alone, and
    // it must be taken in once.
    EXPECT_EQ(count_of(out, "done\r\n"), 1u);
    const auto kinds = kinds_of(log);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "execution_completed"), 1);
    EXPECT_EQ(execution_state(execution), "completed");
    // Nothing is left to attach to, but the history is complete.
    EXPECT_EQ(session_view(session)["recovery_status"], "event_replay_only");
}

// A terminal execution ended by terminate or interrupt keeps that outcome across a restart: the
// worker's own report of the program's end must not leave the execution's file saying it runs.
TEST_F(PtyProcess, AnEndedTerminalExecutionKeepsItsOutcomeAcrossARestart) {
    struct Case {
        std::string method;
        json extra;
        std::string state;
    };
    const std::vector<Case> cases = {{"execution/terminate", json::object(), "terminated"},
                                     {"execution/interrupt", {{"signal", "sig_term"}}, "interrupted"}};
    std::vector<std::pair<std::string, std::string>> ended;  // execution, expected state
    for (const auto& c : cases) {
        json handle = start("sh", {"-c", "sleep 30"}, true);
        const std::string session = handle["session_id"];
        const std::string execution = handle["execution_id"];
        json params = {{"client_id", client_id}, {"execution_id", execution}};
        // Adds the members that just one of the two methods needs, here the signal.
        params.update(c.extra);
        json reply = call(c.method, params);
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        // Waits for the end to be recorded before the state is checked, so that a late report of
        // the program's end would show up as an overwritten outcome.
        ASSERT_TRUE(eventually([&] {
            const auto kinds = kinds_of(events(session));
            return std::find(kinds.begin(), kinds.end(), "execution_completed") != kinds.end();
        })) << c.method;
        EXPECT_EQ(execution_state(execution), c.state) << c.method;
        ended.emplace_back(execution, c.state);
    }
    kill_daemon();
    start_daemon("restart.err");
    // The new daemon did not see these runs end, so the states must come from what was stored.
    for (const auto& [execution, state] : ended) EXPECT_EQ(execution_state(execution), state) << execution;
}

// A restart under a descriptor limit too small for its live sessions: wherever the descriptors
// run out (taking the workers up, the event loop, the socket), the daemon ends with a clear error
// instead of hanging or aborting, and gives up none of the sessions. A start with the usual limit
// then takes every worker up again.
TEST_F(PtyProcess, ADaemonOutOfDescriptorsEndsClearlyAndKeepsItsSessionsLive) {
    constexpr int kSessions = 12;
    std::vector<std::string> sessions;
    std::map<std::string, std::uint32_t> workers;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(start("sleep", {"60"}, true)["session_id"]);
    for (const auto& s : sessions) {
        // Killing the daemon before a worker has its program would leave a session that is not yet
        // live, and the final checks would fail for the wrong reason.
        ASSERT_TRUE(eventually([&] { return identity(s)["child_pid"].is_number(); })) << s;
        workers[s] = identity(s)["worker_pid"].get<std::uint32_t>();
    }
    kill_daemon();

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                    "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer checks that a vtable is readable by writing it into a pipe; out of
    // descriptors it cannot make one, and reports each virtual call it checks as a call on an
    // object with an invalid vtable, then cannot open its report file either. Those reports are of
    // this test's making: the starved daemons write theirs to their standard error instead.
    env.push_back("UBSAN_OPTIONS=log_path=stderr");
#endif
    int ended = 0;
    // Where the descriptors run out depends on the limit, so rising limits make the start fail at
    // different stages.
    for (const rlim_t limit : {rlim_t{24}, rlim_t{40}, rlim_t{56}}) {
        testing::DaemonProcess starved(data, env, dir.path() / ("starved" + std::to_string(limit) + ".err"), limit);
        if (starved.wait_ready(30s)) continue;  // enough for these sessions after all
        // wait_ready has already given up, so no further time is granted: a daemon that has not
        // exited by now is hanging.
        const auto status = starved.exit_status(0ms);
        ASSERT_TRUE(status.has_value()) << "a daemon with " << limit << " descriptors neither served nor ended";
        // A regular exit with status 1 tells a reported error apart from an abort or another
        // signal.
        EXPECT_EQ(*status, 1) << starved.stderr_text();
        std::string err = starved.stderr_text();
        // The parameter is an unsigned char because tolower is undefined for negative values,
        // which a plain char may hold.
        std::transform(err.begin(), err.end(), err.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(err.find("too many open files"), std::string::npos) << err;
        ++ended;
    }
    // If each limit were high enough, the loop would skip its checks and the test would prove
    // nothing.
    EXPECT_GT(ended, 0) << "no limit was small enough to show anything";

    // The failed starts shared this data directory, so this one shows that none of them marked a
    // session as lost or stopped its worker.
    start_daemon("restart.err");
    for (const auto& s : sessions) {
        json view = session_view(s);
        EXPECT_EQ(view["state"], "running") << s;
        EXPECT_EQ(view["recovery_status"], "native_attach_available") << s;
        EXPECT_EQ(identity(s)["worker_pid"].get<std::uint32_t>(), workers[s]) << s;
        EXPECT_EQ(comm_of(workers[s]), "tavrin") << s;
    }
}

TEST_F(PtyProcess, AWorkerKilledWithItsDaemonLeavesTheSessionUnrecoverable) {
    json handle = start("sh", {"-c", "sleep 30"}, true);
    const std::string session = handle["session_id"];
    // The session counts as live for the test once the program has its pid, and the failure
    // message below speaks of a live session.
    ASSERT_TRUE(eventually([&] { return identity(session)["child_pid"].is_number(); }));
    const auto worker_pid = identity(session)["worker_pid"].get<std::uint32_t>();

    // The daemon goes first, so it cannot see its worker die and record that. The next daemon has
    // to find it out from the files.
    kill_daemon();
    ::kill(static_cast<pid_t>(worker_pid), SIGKILL);
    // The dead worker has to be reaped here; as a zombie it would keep its pid and could pass for
    // a running process.
    ASSERT_TRUE(eventually([&] { return worker_ended(worker_pid); }, 30s));
    start_daemon("restart.err");

    json log = events(session);
    ASSERT_FALSE(log.empty());
    // Stays null when no such event exists, and the comparison below then fails.
    json failure;
    for (const auto& e : log)
        if (e["kind"] == "session_unrecoverable") failure = e["payload"];
    EXPECT_EQ(failure, (json{{"message", "session worker disappeared while the PTY session was live"},
                             {"reason", "worker_disappeared"}}));
    json view = session_view(session);
    EXPECT_EQ(view["state"], "failed");
    // Unlike a worker that finished its run, this one left the session failed, so replay is not
    // enough and the status asks for a restart.
    EXPECT_EQ(view["recovery_status"], "restart_required");
}

}  // namespace
}  // namespace tavrin::server
