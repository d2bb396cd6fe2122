// Terminal runs that overlap in one persistent session, alone and with the daemon or a session
// worker SIGKILLed at random moments of their starts and their output. Each run prints numbered
// lines tagged with its own name, so that what the journal holds for it can be checked exactly
// against its own program: a run that says completed holds all of its program's output and
// nothing else; every run holds only its own worker's records, each once, nothing after its
// terminal event, and ends in a final state.
//
// The randomness is seeded; the seed is printed, and TAVRIN_FAULT_SEED replays a run.
// TAVRIN_FAULT_ROUNDS changes the number of rounds; TAVRIN_FAULT_KEEP keeps a copy of the data
// directory for a look at the spools and journals.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fault/fault_support.hpp"
#include "protocol/events.hpp"
#include "support/slowdown.hpp"

namespace tavrin::fault {
namespace {

using Clock = std::chrono::steady_clock;

// With TAVRIN_FAULT_KEEP naming a directory, the data directory is copied there for a look.
void keep_data_dir(const Daemon& daemon) {
    const char* to = std::getenv("TAVRIN_FAULT_KEEP");
    if (to == nullptr || *to == '\0') return;
    std::error_code ec;
    fs::remove_all(to, ec);
    for (auto it = fs::recursive_directory_iterator(daemon.data_dir(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const fs::path target = fs::path(to) / fs::relative(it->path(), daemon.data_dir());
        std::error_code copy_ec;
        fs::create_directories(target.parent_path(), copy_ec);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, copy_ec);
    }
    std::printf("data directory kept in %s\n", to);
}

// A run's program: lines "<tag>:<n>" for n from 1, in bursts with short pauses between them so
// that a kill can fall inside the output. The tag is the script's $0, so the execution's
// accepted event names it.
struct Program {
    std::string tag;
    int lines = 0;
    int burst = 0;

    Json args() const {
        std::string script;
        for (int from = 1; from <= lines; from += burst) {
            if (!script.empty()) script += "; sleep 0.03; ";
            script +=
                "seq -f \"$0:%.0f\" " + std::to_string(from) + " " + std::to_string(std::min(lines, from + burst - 1));
        }
        return Json::array({"-c", script, tag});
    }

    // All of it as the terminal shows it.
    std::string output() const {
        std::string out;
        for (int n = 1; n <= lines; ++n) out += tag + ":" + std::to_string(n) + "\r\n";
        return out;
    }
};

bool is_final_state(const std::string& state) {
    return state == "completed" || state == "failed" || state == "canceled" || state == "timed_out" ||
           state == "interrupted" || state == "terminated" || state == "orphaned";
}

// Faults by kind, each counted once per execution.
class Faults {
public:
    void add(const std::string& kind, const std::string& where, const std::string& detail) {
        if (!seen_.insert(kind + " " + where).second) return;
        ++by_kind_[kind];
        ++total_;
        if (notes_.size() < 60) notes_.push_back(kind + " " + where + ": " + detail);
        std::printf("  fault %s %s: %s\n", kind.c_str(), where.c_str(), detail.c_str());
        std::fflush(stdout);
    }
    int total() const { return total_; }
    std::string by_kind() const {
        std::string s;
        for (const auto& [kind, n] : by_kind_) s += (s.empty() ? "" : ", ") + kind + "=" + std::to_string(n);
        return s.empty() ? "none" : s;
    }
    std::string notes() const {
        std::string s;
        for (const auto& n : notes_) s += n + "\n";
        return s;
    }

private:
    std::set<std::string> seen_;
    std::map<std::string, int> by_kind_;
    std::vector<std::string> notes_;
    int total_ = 0;
};

std::string excerpt(const std::string& text, std::size_t at, std::size_t len = 40) {
    std::string s = text.substr(at, len);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = '|';
    return "'" + s + "'";
}

// The tags of the lines in `text` that are another run's.
std::set<std::string> foreign_tags(const std::string& text, const std::string& own) {
    std::set<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string tag(line.substr(0, colon));
        const bool tag_like = std::all_of(tag.begin(), tag.end(),
                                          [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
        if (tag_like && tag.size() >= 4 && tag != own) out.insert(tag);
    }
    return out;
}

struct Run {
    std::string execution_id;
    std::string session_id;
    std::string tag;
};

// Everything a test keeps about its runs and the sessions they ran in.
class Ledger {
public:
    std::map<std::string, Program> programs;  // by tag
    std::vector<std::string> sessions;
    std::map<std::string, Run> runs;  // by execution id, as the sessions' events name them
    std::map<std::string, std::map<std::uint64_t, std::string>> shown;  // session -> sequence -> event
    // Runs whose start answered an error: the client knows they did not run, and may find no
    // execution.
    std::set<std::string> refused;

    // Reads every session's events; finds the runs among them; checks each run, and that the
    // replay is the journal and still holds what a client was shown. `final` also asks each run
    // for a final state. False when the daemon did not answer.
    bool check(Client& c, const fs::path& data_dir, bool final, Faults& faults, bool expect_completed = false) {
        // Each state is read before the events it is checked against: a run found completed has
        // all of its events in a replay that follows.
        if (!read_sessions(c)) return false;
        std::map<std::string, std::optional<std::string>> states;
        for (const auto& [id, run] : runs) states[id] = state_of(c, id);
        auto all = read_sessions(c);
        if (!all) return false;
        for (const auto& [sid, events] : *all) {
            check_journal(sid, events, data_dir, faults);
            for (const auto& [id, run] : runs)
                if (run.session_id == sid && states.count(id) != 0)
                    check_run(run, events, states[id], final, expect_completed, faults);
        }
        return true;
    }

    // Every session's events, by session; the runs they name are noted on the way. None when
    // the daemon did not answer.
    std::optional<std::map<std::string, std::vector<Json>>> read_sessions(Client& c) {
        std::map<std::string, std::vector<Json>> out;
        for (const auto& sid : sessions) {
            auto events = c.replay_all(sid);
            if (!events) return std::nullopt;
            for (const auto& e : *events) {
                if (e.value("kind", "") != "execution_accepted" || !e["execution_id"].is_string()) continue;
                const Json& args = e["payload"]["args"];
                if (!args.is_array() || args.size() != 3 || !args[2].is_string()) continue;
                Run run{e["execution_id"], sid, args[2]};
                runs.emplace(run.execution_id, run);
            }
            out[sid] = std::move(*events);
        }
        return out;
    }

    static std::optional<std::string> state_of(Client& c, const std::string& execution_id) {
        auto got = result_of(c.call("execution/get", {{"client_id", c.client_id()}, {"execution_id", execution_id}}));
        if (!got || !got->contains("state")) return std::nullopt;
        return (*got)["state"].get<std::string>();
    }

    // Remembers what a client sees now, to be found unchanged after the next restart. Reads
    // only what came since the last look, so that it costs the kill no time.
    void note_shown(Client& c) {
        for (const auto& sid : sessions) {
            auto& seen = shown[sid];
            auto events = c.replay_all(sid, seen.empty() ? 0 : seen.rbegin()->first);
            if (!events) return;
            for (const auto& e : *events) seen[e["sequence"].get<std::uint64_t>()] = e.dump();
        }
    }

    int completed = 0;

private:
    // A kill in the middle of a long append can cut its line short: the store sets such a line
    // aside in its quarantine at the next start and leaves it alone in the journal, which every
    // reader passes over. Any other line that does not read is a fault.
    static std::vector<std::string> unreadable_lines_kept(const std::string& sid, const fs::path& data_dir) {
        std::set<std::string> set_aside;
        std::error_code ec;
        const std::string prefix = "_events_" + sid + "_line_";
        for (const auto& entry : fs::directory_iterator(data_dir / "durable" / "quarantine", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find(prefix) == std::string::npos || entry.path().extension() != ".jsonl") continue;
            std::string text = slurp(entry.path());
            if (!text.empty() && text.back() == '\n') text.pop_back();
            set_aside.insert(std::move(text));
        }
        std::vector<std::string> bad;
        std::istringstream in(slurp(journal_path(data_dir, sid)));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || set_aside.count(line) != 0) continue;
            if (auto event = protocol::read_event_text(line); !event)
                bad.push_back(line.substr(0, 200) + ": " + event.error().message);
        }
        return bad;
    }

    void check_journal(const std::string& sid, const std::vector<Json>& events, const fs::path& data_dir,
                       Faults& faults) {
        const auto journal = read_journal(journal_path(data_dir, sid));
        if (auto bad = unreadable_lines_kept(sid, data_dir); !bad.empty())
            faults.add("unreadable_journal", sid, bad.front());
        std::map<std::uint64_t, std::string> replayed;
        std::uint64_t last = 0;
        for (const auto& e : events) {
            const std::uint64_t seq = e["sequence"];
            if (seq <= last) faults.add("replay_out_of_order", sid, "sequence " + std::to_string(seq));
            last = seq;
            replayed[seq] = e.dump();
        }
        // The journal is read after the replay: what came since is not compared.
        std::map<std::uint64_t, std::string> journaled;
        for (const auto& e : journal)
            if (e["sequence"].get<std::uint64_t>() <= last) journaled[e["sequence"].get<std::uint64_t>()] = e.dump();
        if (journaled != replayed) {
            std::string what =
                std::to_string(replayed.size()) + " replayed, " + std::to_string(journaled.size()) + " journaled";
            for (const auto& [seq, text] : journaled) {
                auto it = replayed.find(seq);
                if (it == replayed.end() || it->second != text) {
                    what += "; first difference at sequence " + std::to_string(seq);
                    break;
                }
            }
            faults.add("replay_differs_from_journal", sid, what);
        }
        for (const auto& [seq, text] : shown[sid]) {
            auto it = replayed.find(seq);
            if (it == replayed.end()) {
                faults.add("shown_event_lost", sid, "sequence " + std::to_string(seq));
                break;
            }
            if (it->second != text) {
                faults.add("shown_event_changed", sid, "sequence " + std::to_string(seq));
                break;
            }
        }
    }

    void check_run(const Run& run, const std::vector<Json>& events, const std::optional<std::string>& state, bool final,
                   bool expect_completed, Faults& faults) {
        const std::string where = run.tag + " " + run.execution_id;
        auto program = programs.find(run.tag);
        if (program == programs.end()) return;
        const std::string expected = program->second.output();

        std::string text;
        int started = 0, exited = 0, ends = 0;
        std::optional<int> exit_code;
        std::set<std::uint64_t> worker_sequences;
        std::vector<std::string> after_end;
        for (const auto& e : events) {
            if (e.value("execution_id", Json()) != run.execution_id) continue;
            const std::string kind = e.value("kind", "");
            const Json& payload = e["payload"];
            if (ends > 0) after_end.push_back(kind + "@" + std::to_string(e["sequence"].get<std::uint64_t>()));
            if (payload.is_object() && payload.contains("worker_sequence") &&
                !worker_sequences.insert(payload["worker_sequence"].get<std::uint64_t>()).second)
                faults.add("repeated_worker_sequence", where,
                           "worker_sequence " + payload["worker_sequence"].dump() + " again at sequence " +
                               e["sequence"].dump());
            if (kind == "process_started") ++started;
            if (kind == "process_exited") {
                ++exited;
                if (payload.contains("exit_code") && payload["exit_code"].is_number_integer())
                    exit_code = payload["exit_code"].get<int>();
            }
            if (kind == "execution_completed") ++ends;
            if (kind == "terminal_output" && payload.contains("data")) text += payload["data"].get<std::string>();
        }
        if (started > 1) faults.add("second_process_started", where, std::to_string(started) + " process_started");
        if (exited > 1) faults.add("second_process_exited", where, std::to_string(exited) + " process_exited");
        if (ends > 1) faults.add("second_terminal_event", where, std::to_string(ends) + " execution_completed");
        if (!after_end.empty())
            faults.add(
                "event_after_terminal", where,
                std::to_string(after_end.size()) + " events after execution_completed, first " + after_end.front());
        if (auto foreign = foreign_tags(text, run.tag); !foreign.empty()) {
            std::string tags;
            for (const auto& t : foreign) tags += " " + t;
            faults.add("foreign_output", where, "lines of" + tags);
        }

        const std::string s = state.value_or("");
        if (s == "completed") {
            if (text != expected) {
                std::size_t d = 0;
                while (d < text.size() && d < expected.size() && text[d] == expected[d]) ++d;
                faults.add("completed_with_wrong_output", where,
                           std::to_string(text.size()) + " characters for " + std::to_string(expected.size()) +
                               ", first difference at " + std::to_string(d) + ": " + excerpt(text, d) +
                               " where the program printed " + excerpt(expected, d) + "; ends " +
                               excerpt(text, text.size() > 20 ? text.size() - 20 : 0));
            }
            if (started != 1 || exited != 1 || exit_code.value_or(-1) != 0 || ends != 1)
                faults.add("completed_without_its_lifecycle", where,
                           std::to_string(started) + " process_started, " + std::to_string(exited) +
                               " process_exited (exit code " + (exit_code ? std::to_string(*exit_code) : "none") +
                               "), " + std::to_string(ends) + " execution_completed");
        } else if (expected.compare(0, text.size(), text) != 0) {
            std::size_t d = 0;
            while (d < text.size() && text[d] == expected[d]) ++d;
            faults.add("output_not_its_programs", where,
                       s + " with " + std::to_string(text.size()) + " characters that leave its program at " +
                           std::to_string(d) + ": " + excerpt(text, d));
        }
        if (!final) return;
        if (s == "completed") ++completed;
        if (refused.count(run.tag) != 0) {
            if (state && !is_final_state(s)) faults.add("no_final_state", where, "refused start, still " + s);
        } else if (!state) {
            faults.add("no_final_state", where, "execution/get knows no such execution");
        } else if (!is_final_state(s)) {
            faults.add("no_final_state", where, "still " + s);
        } else if (s == "orphaned") {
            faults.add("left_orphaned", where, "orphaned after the daemon took up its session again");
        } else if (expect_completed && s != "completed") {
            faults.add("not_completed", where, s + " though nothing was killed");
        }
    }
};

// One connection that starts runs on its own thread, as a second agent would.
struct Starter {
    std::unique_ptr<Client> client;
    std::thread thread;
    std::optional<Json> reply;
    Clock::time_point answered_at{};
};

bool connect_as(std::unique_ptr<Client>& c, const Daemon& daemon, const std::string& instance) {
    c = std::make_unique<Client>(daemon.socket());
    return !c->resume_client(instance).empty();
}

Json pty_start(const std::string& session_id, const Program& p) {
    return {{"program", "/bin/sh"},
            {"args", p.args()},
            {"terminal_mode", "pty"},
            {"detach", true},
            {"session_id", session_id}};
}

std::string start_error(const std::optional<Json>& reply) {
    if (!reply) return "no answer";
    if (reply->contains("result")) return "";
    return reply->contains("error") ? (*reply)["error"].dump() : reply->dump();
}

std::string session_state(Client& c, const std::string& sid) {
    auto s = result_of(c.call("session/get", {{"client_id", c.client_id()}, {"session_id", sid}}));
    return s && s->contains("state") ? (*s)["state"].get<std::string>() : "";
}

// Waits until every run of the ledger's sessions is in a final state, or the time is up.
void wait_for_final_states(Client& c, Ledger& ledger, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!ledger.read_sessions(c)) return;
        const bool all_final = std::all_of(ledger.runs.begin(), ledger.runs.end(), [&](const auto& entry) {
            if (ledger.refused.count(entry.second.tag) != 0) return true;
            auto state = Ledger::state_of(c, entry.first);
            return state && is_final_state(*state);
        });
        if (all_final) return;
        std::this_thread::sleep_for(200ms);
    }
}

// A daemon in a scratch directory, one client on several connections, and what a test keeps
// about its runs.
class OverlapRuns : public ::testing::Test {
protected:
    // Prints the seed before anything is drawn from it.
    void begin(const char* what, int default_rounds) {
        rounds = test_rounds(default_rounds);
        std::printf("%s: seed %u (TAVRIN_FAULT_SEED=%u replays it), %d rounds\n", what, seed, seed, rounds);
        ASSERT_TRUE(daemon.start()) << daemon.log();
        main = std::make_unique<Client>(daemon.socket());
        ASSERT_FALSE(main->register_client().empty());
        instance = main->instance_id();
        for (auto& s : starters) ASSERT_TRUE(connect_as(s.client, daemon, instance));
    }

    // After a bounded wait, every run's final check, the summary line and the verdict.
    void finish(const char* what, const std::string& figures, bool expect_completed) {
        wait_for_final_states(*main, ledger, testkit::allowing(60s));
        ASSERT_TRUE(ledger.check(*main, daemon.data_dir(), true, faults, expect_completed)) << daemon.log();
        std::printf("%s: seed %u, %s, starts %d, executions %zu, completed %d, faults %d (%s)\n", what, seed,
                    figures.c_str(), starts, ledger.runs.size(), ledger.completed, faults.total(),
                    faults.by_kind().c_str());
        keep_data_dir(daemon);
        EXPECT_EQ(faults.total(), 0) << "seed " << seed << "\n" << faults.notes();
    }

    fs::path ws() const { return daemon.root() / "ws"; }

    const std::uint32_t seed = test_seed();
    int rounds = 0;
    std::mt19937 rng{seed};
    Scratch scratch;
    Daemon daemon{scratch.path()};
    std::unique_ptr<Client> main;
    std::string instance;
    Ledger ledger;
    Faults faults;
    Starter starters[3];
    int starts = 0;
};

class PtyOverlap : public OverlapRuns {};
class PtyOverlapSlow : public OverlapRuns {};

// Two or three terminal starts at once in one session, with nothing killed: each starts its own
// program, and each run completes with exactly its program's output.
TEST_F(PtyOverlap, StartsAtOnceEachRunTheirOwnProgram) {
    ASSERT_NO_FATAL_FAILURE(begin("overlap without kills", 12));
    const std::string sid = main->create_session(ws());
    ASSERT_FALSE(sid.empty());
    ledger.sessions.push_back(sid);
    for (int round = 0; round < rounds; ++round) {
        const int width = 2 + static_cast<int>(rng() % 2);
        std::vector<Program> programs;
        for (int k = 0; k < width; ++k) {
            Program p{"N" + std::to_string(100 + round) + std::string(1, static_cast<char>('A' + k)),
                      1000 + static_cast<int>(rng() % 6000), 0};
            p.burst = 500 + static_cast<int>(rng() % 2000);
            ledger.programs[p.tag] = p;
            programs.push_back(p);
        }
        std::latch together(width);
        for (int k = 0; k < width; ++k) {
            Starter& s = starters[k];
            s.thread = std::thread([&, k] {
                together.arrive_and_wait();
                s.reply = s.client->start(ws(), pty_start(sid, programs[k]), 60s);
            });
        }
        for (int k = 0; k < width; ++k) {
            starters[k].thread.join();
            ++starts;
            if (auto why = start_error(starters[k].reply); !why.empty()) {
                faults.add("start_failed", programs[k].tag, why);
                ledger.refused.insert(programs[k].tag);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    }

    finish("overlap without kills", "rounds " + std::to_string(rounds), true);
}

// The worker of one of two runs in a session is killed: that run fails, saying why, and only
// that run; the other completes with its own output, and the session goes on.
TEST_F(PtyOverlap, AWorkerKilledBesideAnotherFailsOnlyItsOwnRun) {
    ASSERT_NO_FATAL_FAILURE(begin("worker killed beside another", 1));
    const std::string sid = main->create_session(ws());
    ASSERT_FALSE(sid.empty());
    ledger.sessions.push_back(sid);
    const Program victim{"W1A", 400, 1};
    const Program survivor{"W1B", 60, 1};
    for (const Program& p : {victim, survivor}) {
        ledger.programs[p.tag] = p;
        auto started = result_of(main->start(ws(), pty_start(sid, p), 60s));
        ASSERT_TRUE(started) << daemon.log();
        ++starts;
    }
    // The victim's worker, as its run's start names it, once it has printed something.
    std::optional<pid_t> worker;
    std::string victim_execution;
    for (const auto until = Clock::now() + testkit::allowing(20s); !worker && Clock::now() < until;) {
        auto events = main->replay_all(sid);
        ASSERT_TRUE(events);
        ASSERT_TRUE(ledger.read_sessions(*main));
        for (const auto& [id, run] : ledger.runs)
            if (run.tag == victim.tag) victim_execution = id;
        bool printed = false;
        std::optional<pid_t> pid;
        for (const auto& e : *events) {
            if (e.value("execution_id", Json()) != victim_execution) continue;
            if (e["kind"] == "process_started") pid = e["payload"]["worker_pid"].get<pid_t>();
            if (e["kind"] == "terminal_output") printed = true;
        }
        if (pid && printed) worker = pid;
        if (!worker) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(worker) << daemon.log();
    ASSERT_EQ(::kill(*worker, SIGKILL), 0);

    wait_for_final_states(*main, ledger, testkit::allowing(30s));
    ASSERT_TRUE(ledger.check(*main, daemon.data_dir(), true, faults)) << daemon.log();
    EXPECT_EQ(Ledger::state_of(*main, victim_execution), "failed");
    EXPECT_EQ(ledger.completed, 1) << "the survivor completes";
    auto events = main->replay_all(sid);
    ASSERT_TRUE(events);
    bool reason = false;
    for (const auto& e : *events) {
        EXPECT_NE(e["kind"], "session_unrecoverable") << e.dump();
        if (e.value("execution_id", Json()) == victim_execution && e["kind"] == "execution_completed")
            reason = e["payload"].value("reason", "") == "worker_disappeared";
    }
    EXPECT_TRUE(reason) << "the victim's end names its worker's disappearance";
    EXPECT_NE(session_state(*main, sid), "failed");
    EXPECT_EQ(faults.total(), 0) << faults.notes();
}

// The daemon is killed while two runs of one session print: the restarted daemon takes both
// workers up, and each run completes with exactly its own output.
TEST_F(PtyOverlap, ARestartTakesUpEveryWorkerOfASession) {
    ASSERT_NO_FATAL_FAILURE(begin("restart under two workers", 1));
    const std::string sid = main->create_session(ws());
    ASSERT_FALSE(sid.empty());
    ledger.sessions.push_back(sid);
    for (const Program& p : {Program{"R1A", 3000, 50}, Program{"R1B", 2000, 40}}) {
        ledger.programs[p.tag] = p;
        ASSERT_TRUE(result_of(main->start(ws(), pty_start(sid, p), 60s))) << daemon.log();
        ++starts;
    }
    std::this_thread::sleep_for(200ms);
    ledger.note_shown(*main);
    daemon.kill9();
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(connect_as(main, daemon, instance));

    finish("restart under two workers", "rounds 1", true);
}

// Starts that fail at once in one session each answer their own program's error.
TEST_F(PtyOverlap, StartsThatFailAtOnceAnswerTheirOwnErrors) {
    ASSERT_NO_FATAL_FAILURE(begin("failing starts at once", 4));
    const std::string sid = main->create_session(ws());
    ASSERT_FALSE(sid.empty());
    for (int round = 0; round < rounds; ++round) {
        std::latch together(3);
        std::string programs[3];
        for (int k = 0; k < 3; ++k) {
            programs[k] = "/nonexistent/F" + std::to_string(10 + round) + std::string(1, static_cast<char>('A' + k));
            Starter& s = starters[k];
            s.thread = std::thread([&, k] {
                together.arrive_and_wait();
                s.reply = s.client->start(ws(),
                                          {{"program", programs[k]},
                                           {"args", Json::array()},
                                           {"terminal_mode", "pty"},
                                           {"detach", true},
                                           {"session_id", sid}},
                                          60s);
            });
        }
        for (int k = 0; k < 3; ++k) {
            starters[k].thread.join();
            const std::string why = start_error(starters[k].reply);
            SCOPED_TRACE(programs[k]);
            EXPECT_NE(why.find("failed to start " + programs[k] + " in PTY"), std::string::npos) << why;
            for (int other = 0; other < 3; ++other) {
                if (other != k) {
                    EXPECT_EQ(why.find(programs[other]), std::string::npos) << why;
                }
            }
        }
    }
}

// Rounds of overlapping terminal runs in one persistent session (a new one once a round has left
// it failed). In each round a long run starts, a second one from another connection a moment
// later, sometimes a third, and at a random moment of their starts and output either the daemon
// is SIGKILLed and started again (after which one more run starts beside whatever still runs) or
// one of the round's session workers is. After every round each run is checked; at the end,
// after a bounded wait, each must be in a final state.
TEST_F(PtyOverlapSlow, KillsUnderOverlappingRunsKeepEachRunsOwnRecords) {
    ASSERT_NO_FATAL_FAILURE(begin("overlap with kills", 24));
    std::string sid;
    int daemon_kills = 0, worker_kills = 0;

    for (int round = 0; round < rounds; ++round) {
        if (sid.empty() || is_final_state(session_state(*main, sid)) || session_state(*main, sid) == "closed") {
            sid = main->create_session(ws());
            ASSERT_FALSE(sid.empty()) << daemon.log();
            ledger.sessions.push_back(sid);
        }
        const bool kill_daemon = round % 2 == 0;
        const std::string r = std::to_string(10 + round);
        const int width = 2 + static_cast<int>(rng() % 2);
        std::vector<Program> programs;
        for (int k = 0; k < width; ++k) {
            Program p{"K" + r + std::string(1, static_cast<char>('A' + k)), 0, 0};
            // The first run is long and prints in bursts; the others are short.
            p.lines = k == 0 ? 20000 + static_cast<int>(rng() % 40000) : 1000 + static_cast<int>(rng() % 3000);
            p.burst = k == 0 ? p.lines / (10 + static_cast<int>(rng() % 30)) : p.lines;
            ledger.programs[p.tag] = p;
            programs.push_back(p);
        }
        const auto old_workers = daemon.all_worker_pids();
        const auto t0 = Clock::now();
        std::vector<int> offsets = {0};
        for (int k = 1; k < width; ++k) offsets.push_back(static_cast<int>(rng() % 40));
        for (int k = 0; k < width; ++k) {
            Starter& s = starters[k];
            s.reply.reset();
            s.thread = std::thread([&, k] {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(offsets[k]));
                s.reply = s.client->start(ws(), pty_start(sid, programs[k]), 60s);
                s.answered_at = Clock::now();
            });
        }
        const auto kill_at = t0 + std::chrono::milliseconds(rng() % 500);
        std::this_thread::sleep_until(kill_at);
        ledger.note_shown(*main);
        const auto killed_at = Clock::now();
        std::string kill_note;
        if (kill_daemon) {
            daemon.kill9();
            ++daemon_kills;
            kill_note = "daemon";
        } else {
            // One of this round's workers, as soon as there is one.
            std::vector<pid_t> now, fresh;
            for (const auto until = Clock::now() + 2s; fresh.empty() && Clock::now() < until;) {
                now = daemon.all_worker_pids();
                for (pid_t p : now)
                    if (std::find(old_workers.begin(), old_workers.end(), p) == old_workers.end()) fresh.push_back(p);
                if (fresh.empty()) std::this_thread::sleep_for(2ms);
            }
            const auto& pool = fresh.empty() ? now : fresh;
            if (!pool.empty()) {
                const pid_t victim = pool[rng() % pool.size()];
                ::kill(victim, SIGKILL);
                ++worker_kills;
                kill_note = "worker " + std::to_string(victim);
            } else {
                kill_note = "no worker to kill";
            }
        }
        for (int k = 0; k < width; ++k) {
            Starter& s = starters[k];
            s.thread.join();
            ++starts;
            const std::string why = start_error(s.reply);
            if (why.empty() || why == "no answer") continue;
            ledger.refused.insert(programs[k].tag);
            // A start answered before the kill had nothing to fail for; one the kill overtook
            // may fail, with its own reason.
            if (s.answered_at < killed_at) faults.add("start_failed", programs[k].tag, why);
        }
        std::printf(
            "round %d: %d runs, kill %s at %lld ms\n", round, width, kill_note.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(killed_at - t0).count()));
        std::fflush(stdout);

        if (kill_daemon) {
            ASSERT_TRUE(daemon.start()) << "round " << round << ": " << daemon.log();
            ASSERT_TRUE(connect_as(main, daemon, instance));
            for (auto& s : starters) ASSERT_TRUE(connect_as(s.client, daemon, instance));
            // One more run beside whatever the restarted daemon took up.
            const std::string state = session_state(*main, sid);
            if (!state.empty() && !is_final_state(state) && state != "closed") {
                Program p{"K" + r + "R", 1000 + static_cast<int>(rng() % 3000), 0};
                p.burst = p.lines;
                ledger.programs[p.tag] = p;
                ++starts;
                const std::string why = start_error(main->start(ws(), pty_start(sid, p), 60s));
                if (!why.empty()) {
                    faults.add("start_failed", p.tag, why);
                    ledger.refused.insert(p.tag);
                }
            }
        } else {
            ASSERT_TRUE(daemon.alive()) << "round " << round << ": the daemon died of a worker kill\n" << daemon.log();
        }
        ASSERT_TRUE(ledger.check(*main, daemon.data_dir(), false, faults)) << "round " << round << "\n" << daemon.log();
    }

    finish("overlap with kills",
           "rounds " + std::to_string(rounds) + " (daemon kills " + std::to_string(daemon_kills) + ", worker kills " +
               std::to_string(worker_kills) + ")",
           false);
}

}  // namespace
}  // namespace tavrin::fault
