// Live workspace watching through the real daemon: file changes in an opened workspace become
// numbered events a moment after they go quiet, renames pair, bursts fold per path, git
// follows commits, and watching resumes by itself after a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

// Changes a real workspace on disk and checks what the daemon records about it in its durable
// store. Tests open the workspace, keep the returned id, which store_dir() needs, then note the
// last sequence number, make a change and compare the events that follow. settle() is the barrier
// between steps: it writes a marker file and waits for its event, so a test can also prove that
// nothing was recorded. Events are read from the log on disk, which lets the same checks work
// across a daemon restart.
class WorkspaceWatch : public testing::DaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override {
        return {"client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "watch-test"}}};
    }

    // The helper returns a value, so it can only use EXPECT. After a failed reply, the missing
    // workspace_id is null and its conversion to a string throws, which ends the test.
    std::string open_workspace() {
        auto reply = call("workspace/open", {{"client_id", client_id}, {"workspace", workspace.string()}});
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"]["workspace_id"];
    }

    fs::path store_dir() const { return data / "durable" / "workspaces" / id; }

    // Rereads and parses the whole log on every call, so polling callers see new lines. A log that
    // does not exist yet gives an empty list.
    std::vector<json> events() const {
        std::vector<json> out;
        for (const std::string& line : testkit::lines_of(store_dir() / "events.jsonl"))
            out.push_back(json::parse(line));
        return out;
    }

    // The events after `after`, as "kind resource" lines.
    std::vector<std::string> lines_after(std::uint64_t after) const {
        std::vector<std::string> out;
        for (const json& e : events())
            if (e["sequence"].get<std::uint64_t>() > after)
                out.push_back(e["kind"].get<std::string>() + " " + e.value("resource", std::string()));
        return out;
    }

    // Gives 0 for an empty log. Sequences start at 1, so lines_after(0) then means every event.
    std::uint64_t last_sequence() const {
        auto log = events();
        return log.empty() ? 0 : log.back()["sequence"].get<std::uint64_t>();
    }

    void sh(const std::string& script) {
        // The parentheses make the redirection cover the whole script, and the && keeps it from
        // running anywhere but the workspace. The path stands in single quotes, so it must not
        // contain one.
        const std::string cmd = "cd '" + workspace.string() + "' && (" + script + ") >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
    }

    // Writes a marker file and waits for its event, then a little longer: whatever came before
    // it has been applied by then. The events after `after`, markers left out.
    std::vector<std::string> settle(std::uint64_t after) {
        // Each marker needs a new name, because writing an existing file again would not give the
        // created event waited for here.
        const std::string marker = "marker-" + std::to_string(++markers);
        testkit::write_text(workspace / marker, marker);
        const std::string wanted = "filesystem.created " + marker;
        EXPECT_TRUE(eventually(
            [&] {
                auto got = lines_after(after);
                return std::find(got.begin(), got.end(), wanted) != got.end();
            },
            10s))
            << ::testing::PrintToString(lines_after(after));
        // Leaves time for surplus events to arrive, so that an unexpected one fails the caller's
        // comparison instead of slipping into the next step.
        std::this_thread::sleep_for(300ms);
        std::vector<std::string> got;
        for (std::string& line : lines_after(after))
            if (line.rfind("filesystem.created marker-", 0) != 0) got.push_back(std::move(line));
        return got;
    }

    std::string id;
    int markers = 0;
};

TEST_F(WorkspaceWatch, FileChangesBecomeEventsOncePerPath) {
    testkit::write_text(workspace / "a", "a");
    id = open_workspace();

    testkit::write_text(workspace / "new.txt", "n");
    // The whole log is compared, so this also shows that "a", which existed before the open, gets
    // no event of its own.
    EXPECT_TRUE(
        eventually([&] { return lines_after(0) == std::vector<std::string>{"filesystem.created new.txt"}; }, 2s))
        << ::testing::PrintToString(lines_after(0));

    std::uint64_t seq = last_sequence();
    // Ten appends 15 ms apart, about 150 ms in all, must fold into a single modified event.
    for (int i = 0; i < 10; ++i) {
        std::ofstream(workspace / "new.txt", std::ios::app) << i;
        std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(settle(seq), std::vector<std::string>{"filesystem.modified new.txt"});

    seq = last_sequence();
    // A file created and removed before it goes quiet leaves no event. The editor leftovers and
    // the node_modules tree below must leave none either.
    testkit::write_text(workspace / "brief", "b");
    fs::remove(workspace / "brief");
    for (const char* name : {"x.swp", "notes~", ".#lock"}) testkit::write_text(workspace / name, "s");
    fs::create_directories(workspace / "node_modules/pkg");
    testkit::write_text(workspace / "node_modules/pkg/index.js", "m");
    EXPECT_EQ(settle(seq), std::vector<std::string>{});

    seq = last_sequence();
    sh("mv a c");
    EXPECT_EQ(settle(seq), std::vector<std::string>{"filesystem.renamed c"});
    json renamed;
    // Keeps the last match, which is the rename just made, since no earlier step renames anything.
    for (const json& e : events())
        if (e["kind"] == "filesystem.renamed") renamed = e;
    EXPECT_EQ(renamed["from_path"], "a");
    EXPECT_EQ(renamed["to_path"], "c");
    json files;
    const json state = call("workspace/state", {{"client_id", client_id}, {"workspace_id", id}});
    for (const json& f : state["result"]["files"]) files[f["path"].get<std::string>()] = f;
    EXPECT_FALSE(files.contains("a"));
    EXPECT_EQ(files["c"]["exists"], true);
    // The state reply must agree with the log: the row of "c" carries the sequence of the rename
    // event itself.
    EXPECT_EQ(files["c"]["last_sequence"], renamed["sequence"]);

    seq = last_sequence();
    // The file may be written before the new directories are watched, and must still be found. The
    // directories themselves get no created event.
    sh("mkdir -p new/deep && echo 1 > new/deep/f");
    EXPECT_EQ(settle(seq), std::vector<std::string>{"filesystem.created new/deep/f"});
    seq = last_sequence();
    // A directory moved within the workspace takes its files' rows along at once.
    sh("mv new renamed");
    EXPECT_EQ(settle(seq), (std::vector<std::string>{"filesystem.renamed renamed", "filesystem.deleted new/deep/f",
                                                     "filesystem.created renamed/deep/f"}));
    seq = last_sequence();
    // A write inside the moved directory must be reported under its new path, not under the one it
    // was first watched by.
    sh("echo 2 > renamed/deep/g");
    EXPECT_EQ(settle(seq), std::vector<std::string>{"filesystem.created renamed/deep/g"});

    // Trees moved in are listed; a tree moved out is its deletion and its files'.
    seq = last_sequence();
    sh("mkdir -p ../outside/sub && echo 1 > ../outside/one && echo 2 > ../outside/sub/two && mv ../outside in");
    auto got = settle(seq);
    // The files of a tree moved in may be listed in either order, so both sides are compared
    // sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"filesystem.created in/one", "filesystem.created in/sub/two"}));
    seq = last_sequence();
    sh("mv renamed ../away");
    EXPECT_EQ(settle(seq), (std::vector<std::string>{"filesystem.deleted renamed", "filesystem.deleted renamed/deep/f",
                                                     "filesystem.deleted renamed/deep/g"}));
    // Its watches went with it.
    seq = last_sequence();
    sh("echo 3 > ../away/deep/h");
    EXPECT_EQ(settle(seq), std::vector<std::string>{});
}

TEST_F(WorkspaceWatch, ABurstIsRecordedOncePerFileAndTheDaemonThenRests) {
    id = open_workspace();
    const std::string block(4096, 'b');
    for (int i = 0; i < 1000; ++i) testkit::write_text(workspace / ("f" + std::to_string(i)), block);
    std::vector<json> log;
    EXPECT_TRUE(eventually(
        [&] {
            log = events();
            return log.size() >= 1000;
        },
        20s))
        << log.size();
    // The wait above ends as soon as 1000 events exist. This pause gives duplicates time to show
    // up before the exact count.
    std::this_thread::sleep_for(500ms);
    log = events();
    ASSERT_EQ(log.size(), 1000u);
    // With exactly 1000 events, 1000 distinct paths mean that no file was recorded twice.
    std::set<std::string> paths;
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["sequence"], i + 1);
        EXPECT_EQ(log[i]["kind"], "filesystem.created");
        paths.insert(log[i]["resource"].get<std::string>());
    }
    EXPECT_EQ(paths.size(), 1000u);

    auto cpu_ticks = [&] {
        std::string stat = testkit::read_text("/proc/" + std::to_string(daemon->pid()) + "/stat");
        // The process name in parentheses may itself hold spaces or parentheses, so parsing starts
        // after the last one. Skipping ") " makes the first word read field 3, hence the loop's
        // start; fields 14 and 15 are user and system time in clock ticks.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return utime + stime;
    };
    const auto before = cpu_ticks();
    std::this_thread::sleep_for(3s);
    // At 100 ticks per second, 29 ticks over the pause give 0.29 and pass, while 30 give 0.3 and
    // fail.
    const double seconds = static_cast<double>(cpu_ticks() - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(seconds, 0.3) << "CPU seconds over 3 s of quiet";
}

// A file written every few milliseconds never goes quiet; the other changes of its workspace
// are still recorded while it goes on.
TEST_F(WorkspaceWatch, ABusyFileDoesNotHoldBackTheRest) {
    id = open_workspace();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream log(workspace / "busy.log");
        while (!stop) {
            // The flush makes each line a write of its own, so the file keeps changing every 5 ms
            // or so.
            log << "line\n" << std::flush;
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    testkit::write_text(workspace / "other", "o");
    // The result is kept and checked only after the join. Leaving the test with the thread still
    // joinable would end the whole program.
    const bool seen = eventually(
        [&] {
            auto got = lines_after(0);
            return std::find(got.begin(), got.end(), "filesystem.created other") != got.end();
        },
        2s);
    stop = true;
    writer.join();
    EXPECT_TRUE(seen) << ::testing::PrintToString(lines_after(0));
}

// A directory whose path is longer than the system allows cannot be watched: the daemon says
// so once and goes on watching the rest.
TEST_F(WorkspaceWatch, APartialWatchIsReportedOnceAndTheRestIsWatched) {
    // Each level adds 256 bytes with its slash, so 16 levels add 4096, which is Linux's whole path
    // limit even before the workspace prefix. The tree is therefore built relative to an open
    // descriptor, one level at a time, as its full path could not be used.
    const std::string name(255, 'a');
    int fd = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 16 && fd >= 0; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Opened twice, so that a report made per open would appear twice in the error output.
    id = open_workspace();
    (void)open_workspace();
    const std::string line =
        "tavrin: workspace " + workspace.string() + " is only partly watched: File name too long (os error 36)\n";
    std::string err;
    EXPECT_TRUE(eventually([&] { return (err = daemon->stderr_text()).find(line) != std::string::npos; }, 2s)) << err;
    // The first and the last match being the same position means the line occurs once; the check
    // above has ruled out that both are missing.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    testkit::write_text(workspace / "seen", "s");
    EXPECT_EQ(settle(0), std::vector<std::string>{"filesystem.created seen"});
}

TEST_F(WorkspaceWatch, GitStateFollowsNewFilesAndCommits) {
    // The first commit gives the repository a HEAD before it is opened. The identity is passed on
    // the command line, so the test does not depend on the user's git configuration.
    sh("git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m zero");
    id = open_workspace();
    testkit::write_text(workspace / "untracked.txt", "u");
    json git;
    EXPECT_TRUE(eventually(
        [&] {
            git = json::parse(testkit::read_text(store_dir() / "git.json"));
            return git["changed_paths"] == json::array({"untracked.txt"});
        },
        3s))
        << git.dump();
    bool announced = false;
    for (const json& e : events()) announced |= e["kind"] == "git.changed";
    EXPECT_TRUE(announced);

    sh("git add -A && git -c user.email=t@t -c user.name=t commit -q -m x");
    FILE* p = ::popen(("git -C '" + workspace.string() + "' rev-parse HEAD").c_str(), "r");
    char head[64] = {};
    ASSERT_NE(::fgets(head, sizeof head, p), nullptr);
    ::pclose(p);
    EXPECT_TRUE(eventually(
        [&] {
            git = json::parse(testkit::read_text(store_dir() / "git.json"));
            // fgets keeps the line feed, so only the 40 hexadecimal digits of the commit id are
            // compared. Both conditions must hold in the same reading of the file.
            return git["head"] == std::string(head, 40) && git["changed_paths"] == json::array();
        },
        3s))
        << git.dump();
}

TEST_F(WorkspaceWatch, WatchingResumesAfterARestartWithoutAnOpen) {
    id = open_workspace();
    testkit::write_text(workspace / "before", "b");
    EXPECT_EQ(settle(0), std::vector<std::string>{"filesystem.created before"});
    // A change still in its quiet period when the daemon stops is found at the next start.
    testkit::write_text(workspace / "pending", "p");
    (void)call("daemon/shutdown", json::object());
    // Waits for the first daemon to exit, so that the second one does not start on the same data
    // while it is still running.
    EXPECT_EQ(daemon->exit_status(10s), 0);
    start_daemon("daemon2.err");
    EXPECT_TRUE(eventually(
        [&] {
            // Sequence 1 is "before", so it is left out; the marker of settle() may still be in
            // the list, hence the search instead of an exact comparison.
            auto got = lines_after(1);
            return std::find(got.begin(), got.end(), "filesystem.created pending") != got.end();
        },
        5s))
        << ::testing::PrintToString(lines_after(1));

    const std::uint64_t seq = last_sequence();
    testkit::write_text(workspace / "after", "a");
    EXPECT_EQ(settle(seq), std::vector<std::string>{"filesystem.created after"});
    const auto log = events();
    // Numbering must carry on over the restart without a gap or a repeat.
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["sequence"], i + 1);
}

}  // namespace
}  // namespace tavrin::server
