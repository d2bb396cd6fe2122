// Session workers across a daemon's crash: a worker the restart gives up on (its identity file
// unreadable) is ended with its program, and the identity files of workers that are gone are
// removed at start-up.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr auto kPrompt = 15s;

// A process counts as dead once it is a zombie ('Z') or 'X', since a killed process keeps its
// /proc entry until its parent reaps it. The state letter is found from the last ')' because the
// command name before it may itself hold spaces or parentheses: in "812 (a) b) S 1" the last ')'
// is followed by a space, then 'S' at rp + 2. Empty text has no ')' and reads as dead.
bool alive(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z' && stat[rp + 2] != 'X';
}

class WorkerIdentities : public DaemonTest {
protected:
    // A detached terminal run of its own session; its handle.
    Json start_detached(const std::string& seconds) {
        const std::string session_id = client->create_session(ws());
        EXPECT_FALSE(session_id.empty());
        std::string why;
        auto handle = result_of(client->start(ws(), {{"program", "/bin/sleep"},
                                                     {"args", {seconds}},
                                                     {"terminal_mode", "pty"},
                                                     {"detach", true},
                                                     {"session_id", session_id}}),
                                &why);
        EXPECT_TRUE(handle) << why;
        return handle ? *handle : Json::object();
    }
    std::vector<fs::path> identity_files(const std::string& session_id) const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code passed, a directory that cannot be opened gives an empty list
        // instead of an exception.
        for (const auto& entry : fs::directory_iterator(daemon->data_dir() / "workers", ec)) {
            const std::string name = entry.path().filename().string();
            // The dot after the id keeps "s1" from matching the files of "s12". It may be the same
            // dot that begins the suffix, so "s1.identity.json" matches as well as
            // "s1.x.identity.json".
            if (name.starts_with(session_id + ".") && name.ends_with(".identity.json")) out.push_back(entry.path());
        }
        return out;
    }
    // The worker's pid from its own identity file (the one that names its socket).
    pid_t worker_pid(const std::string& session_id) const {
        for (const fs::path& p : identity_files(session_id)) {
            if (p.filename().string() == session_id + ".identity.json") continue;
            // Parsing without exceptions lets a poll that meets a half-written file pass over it
            // and try again.
            const Json id = Json::parse(slurp(p), nullptr, false);
            if (id.is_object() && id.contains("worker_pid")) return id["worker_pid"].get<pid_t>();
        }
        // 0 means no pid can be read yet. Tests wait for a value above 0 before using it, as
        // kill() on 0 would signal the test's own process group.
        return 0;
    }
    std::string execution_state(const std::string& execution_id) {
        auto r = result_of(
            client->call("execution/get", {{"client_id", client->client_id()}, {"execution_id", execution_id}}));
        return r ? r->value("state", "") : "";
    }
};

TEST_F(WorkerIdentities, AWorkerGivenUpForAnUnreadableIdentityEndsWithItsProgram) {
    // The sleep far outlasts the waits below, so the program's end cannot be taken for its own
    // exit.
    const Json handle = start_detached("301");
    const std::string execution_id = handle["execution_id"];
    const std::string session_id = handle["session_id"];
    const pid_t program = handle["process"]["pid"];
    ASSERT_TRUE(wait_until([&] { return worker_pid(session_id) > 0; }, kPrompt));
    const pid_t worker = worker_pid(session_id);
    ASSERT_TRUE(alive(worker));
    ASSERT_TRUE(alive(program));

    client.reset();
    daemon->kill9();
    // "{" is not complete JSON. The pids were read before this, because worker_pid() can no longer
    // find them afterwards.
    for (const fs::path& p : identity_files(session_id)) std::ofstream(p, std::ios::trunc) << "{";
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    EXPECT_EQ(execution_state(execution_id), "orphaned");
    EXPECT_TRUE(wait_until([&] { return !alive(worker) && !alive(program); }, kPrompt))
        << "worker " << alive(worker) << ", program " << alive(program);
}

TEST_F(WorkerIdentities, IdentityFilesOfWorkersThatAreGoneAreRemovedAtStartUp) {
    const Json gone = start_detached("302");
    const std::string gone_session = gone["session_id"];
    const Json live = start_detached("303");
    const std::string live_session = live["session_id"];
    ASSERT_TRUE(wait_until([&] { return worker_pid(gone_session) > 0 && worker_pid(live_session) > 0; }, kPrompt));
    const pid_t worker = worker_pid(gone_session);
    const pid_t program = gone["process"]["pid"];
    ASSERT_FALSE(identity_files(gone_session).empty());

    client.reset();
    daemon->kill9();
    // The daemon is killed first, so it cannot see these deaths and tidy up after them.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    // kill() may return before the process has ended, and the restart must find both gone.
    ASSERT_TRUE(wait_until([&] { return !alive(worker) && !alive(program); }, kPrompt));
    // The files outlived the worker, so their absence later is the work of the start-up.
    ASSERT_FALSE(identity_files(gone_session).empty());
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    EXPECT_TRUE(identity_files(gone_session).empty());
    // A worker still running keeps its files and its run.
    EXPECT_EQ(identity_files(live_session).size(), 2u);
    EXPECT_EQ(execution_state(live["execution_id"]), "running");
}

}  // namespace
}  // namespace tavrin::fault
