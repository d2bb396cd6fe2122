// A session's model and token meter across a restart of the real daemon: the model a session
// was created with, and terminal input counted again from the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "platform/base64.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Requests go through the fixture's connection to a real daemon process. The helpers wrap the
// calls these tests repeat, so a test can stop the daemon and go on with the same data directory.
class MeterRestart : public testing::WorkerDaemonFixture {
protected:
    // The instance id is fixed, so the client that resumes after a restart presents itself as the
    // same one that created the session.
    std::pair<std::string, json> client_hello() const override {
        return {"client/resume",
                {{"protocol_version", "tavrin.execution.v1"},
                 {"client_name", "meter-test"},
                 {"client_instance_id", "meter-restart-test"}}};
    }

    void restart() {
        (void)call("daemon/shutdown", json::object());
        // The old process must be gone before a new one opens the same data directory. A failed
        // ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(daemon->exit_status(10s).has_value());
        // Counting up gives the error file of each restart its own name, so an earlier daemon's
        // messages are not overwritten.
        start_daemon("daemon" + std::to_string(++restarts) + ".err");
    }

    std::string create_session(json metadata) {
        json reply = call("session/create", {{"client_id", client_id},
                                             {"correlation_id", "corr_meter"},
                                             {"workspace", workspace.string()},
                                             {"terminal", {{"mode", "pty"}, {"cols", 80}, {"rows", 24}}},
                                             {"metadata", std::move(metadata)}});
        // ASSERT needs a function returning void, so the helpers that return a value use EXPECT
        // and print the whole reply when it fails.
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"].value("session_id", "");
    }

    // With detach false the reply describes the finished run; with detach true it comes back while
    // the program may still be waiting for input.
    json run(const std::string& session_id, const std::string& script, bool detach) {
        json reply = call("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                              {"client_id", client_id},
                                              {"correlation_id", "corr_meter"},
                                              {"session_id", session_id},
                                              {"workspace", workspace.string()},
                                              {"program", "/bin/sh"},
                                              {"args", {"-c", script}},
                                              {"terminal_mode", "pty"},
                                              {"detach", detach}});
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"];
    }

    json session_view(const std::string& session_id) {
        return call("session/get", {{"client_id", client_id}, {"session_id", session_id}})["result"];
    }

    int restarts = 0;
};

TEST_F(MeterRestart, ASessionKeepsItsModelAndItsFactorAfterARestart) {
    const std::string session = create_session({{"model", "gemini-pro"}});
    ASSERT_EQ(session_view(session)["model_id"], "gemini-pro");
    // Nothing else happens to the session before the daemon starts again.
    restart();
    // Read once and kept, so that the failure message shows the same view that was checked.
    const json view = session_view(session);
    EXPECT_EQ(view.value("model_id", ""), "gemini-pro") << view.dump();

    // The first output after the restart is estimated with the model's factor (4000 bytes a
    // thousand tokens), not the default one.
    const json handle = run(session, "head -c 4000 /dev/zero | tr '\\0' x", false);
    EXPECT_EQ(handle["state"], "completed") << handle.dump();
    // Output may be metered after the run is reported as completed, hence the polling. The bound
    // is "at least" because the terminal may deliver more than the 4000 bytes.
    ASSERT_TRUE(eventually([&] { return session_view(session)["token_meter"]["estimated_output_bytes"] >= 4000; }));
    // Bytes and tokens are taken from one snapshot; two separate requests could straddle an update
    // and disagree.
    const json meter = session_view(session)["token_meter"];
    const std::uint64_t bytes = meter["estimated_output_bytes"];
    EXPECT_EQ(meter.value("model_id", ""), "gemini-pro") << meter.dump();
    // Integer division rounded up: 4000 bytes give 1000 tokens, and 4001 bytes give 4004999 / 4000
    // = 1001.
    EXPECT_EQ(meter["estimated"]["output_tokens"], (bytes * 1000 + 3999) / 4000) << meter.dump();
}

TEST_F(MeterRestart, TerminalInputIsCountedWhenTheMeterIsRebuiltFromTheJournal) {
    // Empty metadata names no model, so the token estimate below rests on the default factor.
    const std::string session = create_session(json::object());
    // The program ends by itself after six bytes, exactly the length of "hello\n". It must be
    // detached, because it cannot finish before the write that follows.
    const json handle = run(session, "head -c 6 >/dev/null", true);
    const std::string execution = handle["execution_id"];
    const json written =
        call("session/write",
             {{"client_id", client_id}, {"session_id", session}, {"data", platform::base64_encode("hello\n")}});
    ASSERT_TRUE(written.contains("result")) << written.dump();
    ASSERT_TRUE(eventually(
        [&] {
            const json e = call("execution/get", {{"client_id", client_id}, {"execution_id", execution}});
            return e.contains("result") && e["result"].value("state", "") == "completed";
        },
        20s));
    // This is the count made live; the same number must come out again below when it is rebuilt.
    EXPECT_EQ(session_view(session)["token_meter"]["estimated_input_bytes"], 6);

    // A record without its meter (one written before the session's terminal saw any byte) is
    // estimated from the journal at the next start.
    (void)call("daemon/shutdown", json::object());
    // The record is edited by hand next, so the daemon must have exited: a running one could write
    // the file again. That is why restart(), which stops and starts in one go, does not fit here.
    ASSERT_TRUE(daemon->exit_status(10s).has_value());
    const fs::path record = data / "durable" / "sessions" / (session + ".json");
    // An ordered_json keeps the members in their stored order, so the rewritten record differs in
    // the removed member and not in its layout.
    nlohmann::ordered_json stored = nlohmann::ordered_json::parse(testing::slurp(record));
    // Without this check the erase could remove nothing, and the test would pass on a meter that
    // was simply loaded.
    ASSERT_TRUE(stored.contains("token_meter")) << stored.dump();
    stored.erase("token_meter");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon starts.
    std::ofstream(record, std::ios::trunc) << stored.dump(2);
    start_daemon("daemon-again.err");

    const json meter = session_view(session)["token_meter"];
    EXPECT_EQ(meter["estimated_input_bytes"], 6) << meter.dump();
    // Six bytes count as two tokens at the default factor; a change of that factor changes this
    // number.
    EXPECT_EQ(meter["estimated"]["input_tokens"], 2) << meter.dump();
}

}  // namespace
}  // namespace tavrin::server
