// Workspace state through the real daemon: its socket, its files, a restart in between.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "daemon_fixture.hpp"
#include "platform/digest.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds to the daemon fixture checked calls on any connection, a restart, and direct reading of the
// store, so that a test can compare what the daemon answers with what it has put on disk.
class WorkspaceProcess : public testing::DaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override {
        return {"client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "workspace-test"}}};
    }

    // `on` picks the connection and `as` the client id. They belong together, because an id other
    // than the connection's own is refused. A failed call is recorded and returns null, so the
    // test goes on to its next check.
    json result(const std::string& method, json params, testing::LineClient* on = nullptr, const std::string& as = "") {
        params["client_id"] = as.empty() ? client_id : as;
        auto reply = (on ? on : client.get())->call(method, params, ++next_id);
        EXPECT_TRUE(reply && reply->contains("result")) << method << " " << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("result") ? (*reply)["result"] : json();
    }

    // Returns the error's data member, which holds the code, message and details that the tests
    // compare. A client_id already in params is kept, so that a foreign one can be sent on
    // purpose.
    json error(const std::string& method, json params, testing::LineClient* on = nullptr, const std::string& as = "") {
        if (!params.contains("client_id")) params["client_id"] = as.empty() ? client_id : as;
        auto reply = (on ? on : client.get())->call(method, params, ++next_id);
        EXPECT_TRUE(reply && reply->contains("error")) << method << " " << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("error") ? (*reply)["error"]["data"] : json();
    }

    void restart() {
        (void)call("daemon/shutdown", json::object());
        // Waits for the old process to be gone before starting another, so that two daemons do not
        // work on the same store at once.
        ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
        start_daemon("daemon2.err");
    }

    fs::path store() const { return data / "durable" / "workspaces"; }
    // Reads the log from disk, not through the daemon, in the order of its lines. An unreadable
    // line makes json::parse throw and fails the test.
    std::vector<json> events(const std::string& id) const {
        std::vector<json> out;
        for (const std::string& line : testkit::lines_of(store() / id / "events.jsonl"))
            out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(WorkspaceProcess, OpenGivesOneIdPerDirectoryAndFiveFiles) {
    fs::create_directory_symlink(workspace, dir.path() / "link");
    const json opened = result("workspace/open", {{"workspace", workspace.string()}});
    // Opening through the link must give the same reply as opening the directory, since the id is
    // derived from the resolved path and not from the one in the request.
    const json again = result("workspace/open", {{"workspace", (dir.path() / "link").string()}});
    const std::string id = opened["workspace_id"];
    EXPECT_EQ(opened, again);
    // The id is "ws_" and the first 16 hex digits of the SHA-256 of the path, 19 characters in
    // all. The same directory therefore gets the same id after a restart too.
    EXPECT_EQ(id, "ws_" + platform::sha256_hex(workspace.string()).substr(0, 16));
    EXPECT_EQ(opened["sequence"], 0);
    EXPECT_EQ(opened["canonical_root"], workspace.string());

    // The mask drops the file-type bits and leaves the permissions: 0700 for the directory, 0600
    // for the files in it.
    EXPECT_EQ(testkit::mode_of(store() / id) & 0777, 0700u);
    for (const char* name : {"meta.json", "files.json", "git.json", "checkpoints.json", "events.jsonl"})
        EXPECT_EQ(testkit::mode_of(store() / id / name) & 0777, 0600u) << name;
    EXPECT_EQ(testkit::read_text(store() / id / "events.jsonl"), "");
    EXPECT_EQ(testkit::read_text(store() / id / "checkpoints.json"), "[]");
    EXPECT_EQ(json::parse(testkit::read_text(store() / id / "git.json")),
              (json{{"dirty", false}, {"changed_paths", json::array()}, {"last_sequence", 0}}));
    // Nothing has made the workspace a git repository in this test, so there is no identity to
    // record.
    EXPECT_TRUE(json::parse(testkit::read_text(store() / id / "meta.json"))["repository_identity"].is_null());

    // Refusals name what was wrong, and create nothing.
    testkit::write_text(dir.path() / "plain", "x");
    // Each row is one refused call with its exact message. The id "../x" must be answered as an
    // unknown workspace like any other, and `since` is refused both as a negative number and as a
    // string.
    struct Case {
        std::string method;
        json params;
        std::string message;
    } cases[] = {
        {"workspace/open",
         {{"workspace", (dir.path() / "missing").string()}},
         "invalid request: workspace root does not exist: " + (dir.path() / "missing").string()},
        {"workspace/open",
         {{"workspace", (dir.path() / "plain").string()}},
         "invalid request: workspace root is not a directory: " + (dir.path() / "plain").string()},
        {"workspace/open", json::object(), "workspace required"},
        {"workspace/state",
         {{"workspace_id", "ws_0000000000000000"}},
         "invalid request: unknown workspace ws_0000000000000000"},
        {"workspace/state", {{"workspace_id", "../x"}}, "invalid request: unknown workspace ../x"},
        {"workspace/checkpoint", json::object(), "invalid request: workspace or workspace_id required"},
        {"workspace/diff_since", {{"workspace_id", id}, {"since", -1}}, "since must be a non-negative integer"},
        {"workspace/diff_since", {{"workspace_id", id}, {"since", "3"}}, "since must be a non-negative integer"},
    };
    for (const Case& c : cases) {
        const json e = error(c.method, c.params);
        EXPECT_EQ(e["message"], c.message) << c.method << " " << c.params.dump();
        EXPECT_EQ(e["code"], "invalid_request") << c.method;
    }
    // The one successful open accounts for a single directory; the refused calls must not have
    // added another.
    std::size_t dirs = 0;
    for (const auto& entry : fs::directory_iterator(store())) dirs += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(dirs, 1u);
    EXPECT_FALSE(fs::exists(data / "x"));
    // error() leaves this client_id in place, so the request names a client other than the one
    // registered on the connection.
    EXPECT_EQ(error("workspace/state", {{"workspace_id", id}, {"client_id", "cli_other"}})["code"],
              "client_identity_mismatch");
}

TEST_F(WorkspaceProcess, ChangesWhileStoppedBecomeEventsAtStart) {
    // keep.txt is never touched again: it must not appear in the log, which is why three events
    // are expected for four files.
    testkit::write_text(workspace / "keep.txt", "k");
    testkit::write_text(workspace / "grow.txt", "g");
    testkit::write_text(workspace / "gone.txt", "x");
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    // Taken at sequence 0, before any event, so a later diff from this checkpoint covers
    // everything that happens afterwards.
    const json cp = result("workspace/checkpoint", {{"workspace_id", id}});
    EXPECT_EQ(cp["sequence"], 0);
    EXPECT_EQ(cp["checkpoint_id"].get<std::string>().rfind("wscp_", 0), 0u);

    (void)call("daemon/shutdown", json::object());
    ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
    // No daemon is running now, so nothing can observe these changes as they happen; they can only
    // be found by comparing the directory with the stored state at the next start.
    testkit::write_text(workspace / "new.txt", "n");
    // The file grows from one byte to four, so the change shows in its size even if the
    // modification time were too coarse to tell.
    testkit::write_text(workspace / "grow.txt", "gggg");
    fs::remove(workspace / "gone.txt");
    start_daemon("daemon2.err");

    // Read before any further workspace request, so the events must come from the start itself and
    // not from a later open.
    const auto log = events(id);
    ASSERT_EQ(log.size(), 3u);
    const char* kinds[] = {"filesystem.deleted", "filesystem.modified", "filesystem.created"};
    const char* paths[] = {"gone.txt", "grow.txt", "new.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i]["kind"], kinds[i]);
        EXPECT_EQ(log[i]["sequence"], i + 1);
        EXPECT_EQ(log[i]["resource"], paths[i]);
    }
    const json files = json::parse(testkit::read_text(store() / id / "files.json"));
    // A deleted file keeps its entry, marked as not existing and carrying the number of the event
    // that recorded the deletion.
    EXPECT_EQ(files["gone.txt"]["exists"], false);
    EXPECT_EQ(files["gone.txt"]["last_sequence"], 1);

    // The client's binding does not survive the restart; a fresh open binds it again.
    (void)result("workspace/open", {{"workspace", workspace.string()}});
    const json diff = result("workspace/diff_since", {{"workspace_id", id}, {"checkpoint_id", cp["checkpoint_id"]}});
    EXPECT_EQ(diff["files"]["created"], json::array({"new.txt"}));
    EXPECT_EQ(diff["files"]["modified"], json::array({"grow.txt"}));
    EXPECT_EQ(diff["files"]["deleted"], json::array({"gone.txt"}));
    EXPECT_EQ(diff["from_sequence"], 0);
    EXPECT_EQ(diff["to_sequence"], 3);
    // `since` is exclusive: of the events 1, 2 and 3, asking since 2 leaves just event 3, the
    // creation of new.txt.
    EXPECT_EQ(result("workspace/diff_since", {{"workspace_id", id}, {"since", 2}})["files"]["created"],
              json::array({"new.txt"}));

    std::string upper = cp["checkpoint_id"];
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold. The resulting id differs from the real one in case alone and must
    // count as unknown.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json e = error("workspace/diff_since", {{"workspace_id", id}, {"checkpoint_id", upper}});
    EXPECT_EQ(e["message"], "unknown checkpoint: " + upper);
    EXPECT_EQ(e["code"], "internal_error");
}

TEST_F(WorkspaceProcess, AnotherClientNeedsAnOpenOrASessionInTheRoot) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    // A second connection with its own registration. Knowing the workspace id gives it no access,
    // since it has neither opened the workspace nor started a session there.
    testing::LineClient other(data / "runtime.sock");
    auto hello =
        other.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "other"}}, 1);
    ASSERT_TRUE(hello);
    const std::string other_id = (*hello)["result"]["client_id"];

    // Both ways of naming the workspace, by id and by path, must be denied alike. The message ends
    // in "session=" with nothing after it because this client has no session.
    for (const json& target : {json{{"workspace_id", id}}, json{{"workspace", workspace.string()}}}) {
        const json e = error("workspace/state", target, &other, other_id);
        EXPECT_EQ(e["message"], "authorization denied: workspace isolation action=workspace.read session=");
        EXPECT_EQ(e["code"], "authorization_denied");
        EXPECT_EQ(e["details"]["code"], "workspace_isolation");
    }

    // A session in a subdirectory does not count: the call after it is still denied, and access
    // comes only with the session in the root itself.
    fs::create_directories(workspace / "dir");
    auto sub =
        other.call("session/create",
                   {{"client_id", other_id}, {"correlation_id", "c"}, {"workspace", (workspace / "dir").string()}}, 2);
    ASSERT_TRUE(sub && sub->contains("result")) << sub->dump();
    EXPECT_EQ(error("workspace/state", {{"workspace_id", id}}, &other, other_id)["code"], "authorization_denied");

    auto session = other.call("session/create",
                              {{"client_id", other_id}, {"correlation_id", "c"}, {"workspace", workspace.string()}}, 3);
    ASSERT_TRUE(session && session->contains("result")) << session->dump();
    const std::string session_id = (*session)["result"]["session_id"];
    const json facts = result("workspace/state", {{"workspace_id", id}}, &other, other_id);
    ASSERT_EQ(facts["sessions"].size(), 1u) << facts.dump();
    EXPECT_EQ(facts["sessions"][0]["session_id"], session_id);
    EXPECT_EQ(facts["sessions"][0]["status"], "ready");

    const auto log = events(id);
    // One event in all: neither the denied calls nor the session in the subdirectory may leave
    // anything in this workspace's log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "session.attached");
    EXPECT_EQ(log[0]["resource"], session_id);
    EXPECT_EQ(log[0]["session_id"], session_id);
    EXPECT_FALSE(log[0].contains("harness"));
}

// Scripts a repository could ask git to run; each leaves a mark when it does.
TEST_F(WorkspaceProcess, GitStateWithoutRunningRepositoryCode) {
    // Runs a command in the workspace with its output thrown away. The paths are put in single
    // quotes, so they must not contain any themselves. A failing ASSERT leaves this lambda, not
    // the test.
    auto sh = [&](const std::string& cmd) {
        ASSERT_EQ(std::system(("cd '" + workspace.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    // A tracked file changed since the commit makes status hash it (the clean filter) and
    // refresh the index (the hook); the monitor is asked on every index read.
    testkit::write_text(workspace / ".gitattributes", "*.txt filter=evil\n");
    testkit::write_text(workspace / "t.txt", "t");
    // The commit is made before the traps below are set, so they cannot fire here. Name and e-mail
    // are given on the command line, so the commit does not depend on the user's git
    // configuration.
    sh("git init -q -b main && git add . && git -c user.email=t@t -c user.name=t commit -q -m one");
    const fs::path marks = dir.path() / "marks";
    fs::create_directories(marks);
    const fs::path script = dir.path() / "mark.sh";
    // The script leaves a file named after its first argument and then copies its input to its
    // output, so that it also works as a clean filter and git does not fail because of it.
    testkit::write_text(script, "#!/bin/sh\ntouch '" + marks.string() + "/'\"$1\"\ncat\n");
    ::chmod(script.c_str(), 0755);
    sh("git config core.fsmonitor '" + script.string() + " fsmonitor'");
    sh("git config filter.evil.clean '" + script.string() + " clean'");
    // With a required filter, git treats a failing filter command as an error and does not fall
    // back to the unfiltered content.
    sh("git config filter.evil.required true");
    sh("mkdir -p .git/hooks && printf '#!/bin/sh\\ntouch " + marks.string() +
       "/hook\\n' > .git/hooks/post-index-change && chmod +x .git/hooks/post-index-change");
    // Changed after the commit, so reading the status has a reason to hash this file, which is the
    // moment the clean filter would run.
    testkit::write_text(workspace / "t.txt", "changed");
    testkit::write_text(workspace / "b.txt", "b");
    testkit::write_text(workspace / "a.txt", "a");

    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    const json git = result("workspace/state", {{"workspace_id", id}})["git"];
    // The monitor is switched off for this command, as otherwise the test's own call could leave a
    // mark and be taken for the daemon's.
    FILE* p = ::popen(("git -C '" + workspace.string() + "' -c core.fsmonitor=false rev-parse HEAD").c_str(), "r");
    char head[64] = {};
    ASSERT_NE(::fgets(head, sizeof head, p), nullptr);
    ::pclose(p);
    // fgets keeps the line feed, so just the 40 hex digits of the commit id are compared.
    EXPECT_EQ(git["head"], std::string(head, 40));
    EXPECT_EQ(git["branch"], "main");
    // The two untracked files and the changed one, sorted by name although b.txt was written
    // before a.txt. .gitattributes went into the commit and is not listed.
    EXPECT_EQ(git["changed_paths"], json::array({"a.txt", "b.txt", "t.txt"}));
    EXPECT_EQ(git["dirty"], true);

    // The marks are checked after the restart, so the reading of the repository at shutdown and
    // start is covered along with the two requests.
    restart();
    EXPECT_TRUE(fs::is_empty(marks)) << "a repository program ran";
    EXPECT_FALSE(fs::exists(workspace / ".git" / "index.lock"));
    // The counter-check: without it, a trap that was set up wrongly would leave no marks either,
    // and the test would pass without proving anything.
    sh("git status --porcelain");
    EXPECT_FALSE(fs::is_empty(marks)) << "plain git status runs them: the trap is armed";
}

// A damaged line (an unfinished last one is only the tail of an append cut short, and dropped).
// A line of the log that no longer reads is set aside with the log it was in; the lines that
// read stay the workspace's history, and numbering goes on after the number the damaged line
// still shows.
TEST_F(WorkspaceProcess, ADamagedEventLogIsSetAsideAndTheRestGoesOn) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    (void)result("session/create", {{"correlation_id", "c"}, {"workspace", workspace.string()}});
    (void)call("daemon/shutdown", json::object());
    ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
    // Creating the session has put at least one event in the log, which gives the test a line to
    // damage. The daemon is stopped, so it cannot write to the file while it is changed.
    const std::vector<std::string> lines = testkit::lines_of(store() / id / "events.jsonl");
    ASSERT_FALSE(lines.empty());
    std::string damaged;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) damaged += lines[i] + "\n";
    const std::string readable = damaged;
    // Losing five characters takes the closing brace with it, so the line no longer parses. The
    // line feed is put back on purpose: without it the line would count as an unfinished tail and
    // be dropped, not set aside.
    damaged += lines.back().substr(0, lines.back().size() - 5) + "\n";
    testkit::write_text(store() / id / "events.jsonl", damaged);
    start_daemon("daemon2.err");

    std::vector<fs::path> set_aside;
    for (const auto& e : fs::directory_iterator(data / "durable" / "quarantine"))
        if (e.path().filename().string().find(id) != std::string::npos) set_aside.push_back(e.path());
    // Directory iteration has no fixed order. Once sorted, the directory with the old log comes
    // first and the file with the notice second.
    std::sort(set_aside.begin(), set_aside.end());
    ASSERT_EQ(set_aside.size(), 2u);
    EXPECT_EQ(testkit::read_text(set_aside[0] / "events.jsonl"), damaged);
    // The damaged line is the last one, so its number in the notice equals the number of lines.
    EXPECT_NE(testkit::read_text(set_aside[1]).find("events.jsonl: line " + std::to_string(lines.size()) + ": json: "),
              std::string::npos)
        << testkit::read_text(set_aside[1]);

    const json opened = result("workspace/open", {{"workspace", workspace.string()}});
    EXPECT_EQ(opened["workspace_id"], id);
    // The damaged line's number stays used. With a single event, the log left behind is empty and
    // yet the sequence is 1, so the next event would get 2 and no number is given out twice.
    EXPECT_EQ(opened["sequence"], lines.size());
    EXPECT_EQ(testkit::read_text(store() / id / "events.jsonl"), readable);
}

// Every file under `root` with its content, links listed by their target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Asked first, because is_regular_file follows links: a link to a file would otherwise be
        // listed with the content of its target. The iterator itself does not descend into linked
        // directories by default.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = testkit::read_text(it->path());
        else
            out[rel + "/"] = "";
    }
    return out;
}

TEST_F(WorkspaceProcess, LinksPlantedInTheWorkspaceStoreAreRefusedAndNothingIsWrittenThroughThem) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    const json run = {{"protocol_version", "tavrin.execution.v1"},
                      {"correlation_id", "c"},
                      {"workspace", workspace.string()},
                      {"program", "/bin/true"},
                      {"args", json::array()},
                      {"terminal_mode", "pipe"}};
    (void)result("execution/start", run);
    (void)call("daemon/shutdown", json::object());
    ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
    // The third round below replaces the coordination directory, so the execution must already
    // have created it.
    ASSERT_TRUE(fs::exists(store() / id / "coordination" / "commands.json"));

    // Each directory of the store in turn is swapped for a link to a copy of it outside the data
    // directory; the copy must stay as it was whatever the daemon then does.
    for (const fs::path& linked : {store(), store() / id, store() / id / "coordination"}) {
        SCOPED_TRACE(linked.string());
        const fs::path outside = dir.path() / "outside";
        const fs::path moved = dir.path() / "moved";
        // The real directory is kept under another name and the link leads to a copy, so the path
        // still looks complete to the daemon while the original cannot be damaged.
        fs::rename(linked, moved);
        fs::copy(moved, outside, fs::copy_options::recursive);
        fs::create_directory_symlink(outside, linked);
        const auto before = tree_of(outside);

        // Started directly and not through start_daemon(), because in the first round the daemon
        // is expected to refuse. Each round has its own error file, so a message from an earlier
        // round cannot satisfy a check.
        daemon = std::make_unique<testing::DaemonProcess>(
            data,
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                     "TAVRIN_ALLOW_SECONDARY_DAEMON=1"},
            dir.path() / (linked.filename().string() + ".err"));
        const bool ready = daemon->wait_ready();
        // With the whole store behind a link there is nothing the daemon could serve, so it must
        // not become ready. In the other two rounds it starts, and the damage is confined to one
        // workspace.
        if (linked == store()) {
            EXPECT_FALSE(ready);
            EXPECT_NE(daemon->stderr_text().find("refusing symbolic link: " + store().string()), std::string::npos)
                << daemon->stderr_text();
        } else {
            EXPECT_TRUE(ready) << daemon->stderr_text();
        }
        if (ready) {
            // This is a new process, so it needs a new connection and registration; the client id
            // from the daemon before it is replaced.
            client = std::make_unique<testing::LineClient>(data / "runtime.sock");
            auto registered = client->call("client/register", client_hello().second, ++next_id);
            ASSERT_TRUE(registered && registered->contains("result"));
            client_id = (*registered)["result"]["client_id"];
            // Starting an execution is what created the coordination files earlier, so it tempts
            // the daemon to write through the link. Its outcome is left open; what counts is that
            // the copy stays unchanged.
            json p = run;
            p["client_id"] = client_id;
            (void)call("execution/start", p);
            auto opened = client->call("workspace/open", {{"client_id", client_id}, {"workspace", workspace.string()}},
                                       ++next_id);
            // A linked workspace directory is refused; a linked coordination directory is set
            // aside at start, with a notice, and made afresh.
            const std::string refused = "refusing symbolic link: " + linked.string();
            if (linked == store() / id) {
                EXPECT_TRUE(opened && opened->contains("error") &&
                            (*opened)["error"]["message"].get<std::string>().find(refused) != std::string::npos)
                    << (opened ? opened->dump() : "no reply");
            } else {
                EXPECT_NE(daemon->stderr_text().find(refused), std::string::npos) << daemon->stderr_text();
            }
            (void)call("daemon/shutdown", json::object());
            // Waits for the exit before the copy is compared, so that writes made during shutdown
            // are caught as well.
            ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
        }
        EXPECT_EQ(tree_of(outside), before);

        fs::remove_all(linked);  // the link itself, or a directory made in place of one set aside
        // The name had to be cleared first, since a directory cannot be renamed over a link or
        // over a directory that is not empty.
        fs::rename(moved, linked);
        fs::remove_all(outside);
    }
}

}  // namespace
}  // namespace tavrin::server
