// A disk whose syncs stall: fsync and fdatasync of chosen files wait, under an interposed shim,
// for as long as the control file names them. The daemon must go on answering for a session
// whose journal sync hangs, and show nothing of it that the sync has not covered.
#include <regex>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr const char* kStallingSyncs = R"C(
#include <time.h>
static void stall_while_named(int fd) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    while (should_fail(fd)) nanosleep(&ts, NULL);
}

int fsync(int fd) {
    static int (*real)(int);
    stall_while_named(fd);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    stall_while_named(fd);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}
)C";

std::uint64_t last_sequence(const std::vector<Json>& events) {
    return events.empty() ? 0 : events.back().value("sequence", std::uint64_t{0});
}

std::string terminal_text(const std::vector<Json>& events) {
    std::string text;
    for (const auto& e : events)
        if (e.value("kind", "") == "terminal_output") text += e["payload"].value("data", "");
    return text;
}

// While the journal sync of a printing PTY session hangs, the session still answers replays
// at once, and shows nothing beyond what was synced before; once the disk comes back every
// line is there, once and in order.
TEST(StalledSyncs, ASessionAnswersWhileItsJournalSyncsAndShowsOnlyWhatIsSynced) {
    Scratch scratch;
    FaultShim shim;
    auto err = shim.build(scratch.path(), "fsync_stall", kStallingSyncs);
    ASSERT_FALSE(err) << *err;
    Daemon daemon(scratch.path(), shim.env());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    Client client(daemon.socket());
    ASSERT_FALSE(client.register_client().empty());

    constexpr int kLines = 400;
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do i=$((i+1)); echo line:$i; sleep 0.005; done";
    auto handle = result_of(
        client.start(daemon.root() / "ws",
                     {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"terminal_mode", "pty"}, {"detach", true}}));
    ASSERT_TRUE(handle);
    const std::string session_id = (*handle)["session_id"];
    const std::string execution_id = (*handle)["execution_id"];

    // Some output is shown, then the journal's syncs hang.
    std::optional<std::vector<Json>> events;
    for (int i = 0; i < 200; ++i) {
        events = client.replay_all(session_id);
        ASSERT_TRUE(events);
        if (terminal_text(*events).find("line:20\r\n") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    shim.set_faults("/durable/events/" + session_id);
    std::this_thread::sleep_for(500ms);  // the program prints on; a sync is under way and hangs

    const auto asked = std::chrono::steady_clock::now();
    auto during = client.replay_all(session_id);
    ASSERT_TRUE(during) << "no answer while the journal sync hangs";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the replay waited for the disk";
    auto view =
        result_of(client.call("session/get", {{"client_id", client.client_id()}, {"session_id", session_id}}, 3s));
    EXPECT_TRUE(view) << "session/get waited for the disk";
    std::this_thread::sleep_for(300ms);
    auto later = client.replay_all(session_id);
    ASSERT_TRUE(later);
    EXPECT_EQ(last_sequence(*later), last_sequence(*during)) << "an event was shown before its sync returned";
    EXPECT_NE(terminal_text(*during).find("line:20\r\n"), std::string::npos);

    shim.set_faults("");
    std::optional<std::string> state;
    for (int i = 0; i < 300; ++i) {
        auto r = result_of(
            client.call("execution/get", {{"client_id", client.client_id()}, {"execution_id", execution_id}}));
        if (r && r->contains("state")) state = (*r)["state"].get<std::string>();
        if (state && *state != "running" && *state != "detached" && *state != "starting") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state.value_or("?"), "completed");
    auto after = client.replay_all(session_id);
    ASSERT_TRUE(after);
    EXPECT_GT(last_sequence(*after), last_sequence(*later));
    for (std::size_t k = 1; k < after->size(); ++k)
        ASSERT_LT((*after)[k - 1].value("sequence", std::uint64_t{0}), (*after)[k].value("sequence", std::uint64_t{0}));
    // What was shown during the stall is shown unchanged now, and the output is whole.
    for (std::size_t k = 0; k < during->size(); ++k) ASSERT_EQ((*after)[k], (*during)[k]) << k;
    const std::string text = terminal_text(*after);
    static const std::regex line_re("line:([0-9]+)\r\n");
    int expected = 1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
        ASSERT_EQ(std::stoi((*it)[1]), expected++);
    EXPECT_EQ(expected, kLines + 1);
}

}  // namespace
}  // namespace tavrin::fault
