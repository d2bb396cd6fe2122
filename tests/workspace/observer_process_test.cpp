// The workspace observer through the real daemon at the sizes agents work at: what one change
// costs in a big tree, a tree that churns, a data directory inside the workspace, roots that are
// no directory, trees with more directories than the watcher takes, a crash that leaves the
// store's snapshot older than its event log, trees moved in, out and about, and files past the
// file table's bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "server/daemon_fixture.hpp"
#include "workspace/store.hpp"

namespace tavrin::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous: the machines the tests run on are often busy.
template <class Pred>
bool eventually(Pred pred) {
    return server::testing::eventually(pred, 30s);
}

void fill_tree(const fs::path& root, int files, int per_dir) {
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / per_dir));
        if (i % per_dir == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
            << "file " << i << " of a tree that is here to be large\n";
    }
}

// The paths of the regular files below `root`, as a workspace names them, in byte order.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back(entry.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> listed(const json& state) {
    std::vector<std::string> out;
    for (const json& f : state["files"]) out.push_back(f["path"]);
    return out;
}

class ObserverProcess : public server::testing::DaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override {
        return {"client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "observer-test"}}};
    }

    // Each test starts its daemon itself, on the data directory it needs.
    void SetUp() override {
        workspace = dir.path() / "ws";
        fs::create_directories(dir.path() / "home");
        fs::create_directories(workspace);
    }

    void start(const fs::path& data_dir, const std::string& log = "daemon.err") {
        data = data_dir;
        start_daemon(log);
    }

    void stop() {
        (void)reply_of("daemon/shutdown", json::object());
        ASSERT_EQ(daemon->exit_status(20s), 0);
    }

    void crash() {
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->exit_status(10s).has_value());
    }

    json reply_of(const std::string& method, json params) {
        if (params.is_object() && !params.contains("client_id")) params["client_id"] = client_id;
        auto reply = client->call(method, params, ++next_id);
        EXPECT_TRUE(reply.has_value()) << method;
        return reply ? *reply : json();
    }

    json result(const std::string& method, json params) {
        json reply = reply_of(method, std::move(params));
        EXPECT_TRUE(reply.contains("result")) << method << " " << reply.dump();
        return reply.contains("result") ? reply["result"] : json();
    }

    std::string open(const fs::path& root) {
        return result("workspace/open", {{"workspace", root.string()}})["workspace_id"];
    }

    fs::path store(const std::string& id) const { return data / "durable" / "workspaces" / id; }

    std::vector<json> events(const std::string& id) const {
        std::vector<json> out;
        for (const std::string& line : testkit::lines_of(store(id) / "events.jsonl")) out.push_back(json::parse(line));
        return out;
    }

    // What the daemon has passed to write calls so far (wchar of /proc/<pid>/io).
    std::uint64_t written() const {
        std::istringstream in(testkit::read_text("/proc/" + std::to_string(daemon->pid()) + "/io"));
        for (std::string key; in >> key;) {
            std::uint64_t value = 0;
            in >> value;
            if (key == "wchar:") return value;
        }
        return 0;
    }

    // The inotify watches the daemon holds, from the fdinfo of each of its descriptors.
    std::size_t inotify_watches() const {
        std::size_t n = 0;
        const fs::path fdinfo = "/proc/" + std::to_string(daemon->pid()) + "/fdinfo";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fdinfo, ec)) {
            std::istringstream in(testkit::read_text(entry.path()));
            for (std::string line; std::getline(in, line);) n += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    const fs::path& ws = workspace;
};

bool names_own_data(const json& e) {
    for (const char* key : {"resource", "from_path", "to_path"}) {
        if (!e.contains(key)) continue;
        const std::string p = e[key];
        if (p == "data" || p.rfind("data/", 0) == 0) return true;
    }
    return false;
}

TEST_F(ObserverProcess, ADataDirectoryInsideTheWorkspaceIsNeverObserved) {
    testkit::write_text(ws / "src/main.c", "int main(void) { return 0; }\n");
    start(ws / "data");
    const std::string id = open(ws);

    const json session =
        result("session/create", {{"correlation_id", "c"}, {"workspace", ws.string()}, {"persistence", "persistent"}});
    const json run = result("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                                {"correlation_id", "c"},
                                                {"session_id", session["session_id"]},
                                                {"workspace", ws.string()},
                                                {"program", "/bin/sh"},
                                                {"args", {"-c", "echo out > out.txt"}},
                                                {"terminal_mode", "pipe"}});
    EXPECT_EQ(run.value("state", ""), "completed") << run.dump();
    EXPECT_TRUE(eventually([&] {
        for (const json& e : events(id))
            if (e.value("resource", "") == "out.txt") return true;
        return false;
    })) << "the workspace is watched";
    std::this_thread::sleep_for(1s);

    // With nothing running, the daemon's own writes (journal, records, the workspace's files)
    // must not feed themselves.
    const std::size_t settled = events(id).size();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(events(id).size(), settled) << "workspace events with nothing running";

    // A restart reconciles the tree with the disk, the data directory left out as well.
    stop();
    start(ws / "data", "daemon2.err");
    (void)open(ws);
    std::this_thread::sleep_for(1s);
    std::vector<json> own;
    for (const json& e : events(id))
        if (names_own_data(e)) own.push_back(e);
    EXPECT_EQ(own.size(), 0u) << (own.empty() ? "" : own.front().dump());
    const json state = result("workspace/state", {{"workspace_id", id}});
    std::vector<std::string> files;
    for (const json& f : state["files"]) files.push_back(f["path"]);
    EXPECT_EQ(files, (std::vector<std::string>{"out.txt", "src/main.c"}));
}

TEST_F(ObserverProcess, TheBytesAnEditWritesDoNotGrowWithTheTree) {
    const fs::path small = ws / "small";
    const fs::path large = ws / "large";
    fill_tree(small, 500, 50);
    fill_tree(large, 20000, 100);
    start(dir.path() / "d");

    std::map<std::string, double> per_edit;
    for (const fs::path& root : {small, large}) {
        const std::string id = open(root);
        std::this_thread::sleep_for(500ms);
        // A file the workspace's table holds (it holds 8,001 of the 20,000).
        const json state = result("workspace/state", {{"workspace_id", id}});
        const fs::path edited = root / state["files"][0]["path"].get<std::string>();
        const std::size_t before = events(id).size();
        const std::uint64_t bytes = written();
        for (int i = 0; i < 12; ++i) {
            std::ofstream(edited, std::ios::binary | std::ios::trunc) << "edit " << i << "\n";
            std::this_thread::sleep_for(150ms);
        }
        // Edits that came within one quiet period are one event; the bytes are per event.
        EXPECT_TRUE(eventually([&] { return events(id).size() >= before + 6; }));
        std::this_thread::sleep_for(500ms);
        const std::size_t edits = events(id).size() - before;
        ASSERT_GT(edits, 0u);
        per_edit[root.filename()] = static_cast<double>(written() - bytes) / static_cast<double>(edits);
    }
    EXPECT_LE(per_edit["large"], 1.5 * per_edit["small"] + 2048)
        << "bytes per edit: 20,000 files " << per_edit["large"] << ", 500 files " << per_edit["small"];
    EXPECT_LE(per_edit["large"], 64 * 1024.0);
}

TEST_F(ObserverProcess, ATreeThatChurnsLeavesTheFileMapAsLargeAsTheTree) {
    fill_tree(ws, 50, 10);
    start(dir.path() / "d");
    const std::string id = open(ws);
    for (int round = 0; round < 4; ++round) {
        const std::size_t before = events(id).size();
        for (int i = 0; i < 150; ++i)
            testkit::write_text(ws / "scratch" / (std::to_string(round) + "-" + std::to_string(i) + ".out"), "o");
        ASSERT_TRUE(eventually([&] { return events(id).size() >= before + 150; })) << events(id).size();
        fs::remove_all(ws / "scratch");
        ASSERT_TRUE(eventually([&] { return events(id).size() >= before + 301; })) << events(id).size();
    }
    stop();
    const json files = json::parse(testkit::read_text(store(id) / "files.json"));
    std::size_t live = 0;
    for (const auto& [path, row] : files.items()) live += row["exists"].get<bool>() ? 1 : 0;
    EXPECT_EQ(live, 50u);
    EXPECT_EQ(files.size(), 50u) << "entries of deleted files kept";

    start(dir.path() / "d", "daemon2.err");
    (void)open(ws);
    EXPECT_EQ(result("workspace/state", {{"workspace_id", id}})["files"].size(), 50u);
}

TEST_F(ObserverProcess, SessionCreateRefusesWhatWorkspaceOpenRefuses) {
    start(dir.path() / "d");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    testkit::write_text(dir.path() / "plain", "x");
    const std::string long_path = "/tmp/" + std::string(5000, 'x');
    const fs::path roots[] = {dir.path() / "fifo",   "/dev/null",          "/dev/zero", dir.path() / "missing",
                              dir.path() / "loop-a", dir.path() / "plain", long_path};
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string().substr(0, 80));
        json opened = reply_of("workspace/open", {{"workspace", root.string()}});
        ASSERT_TRUE(opened.contains("error")) << opened.dump();
        json created = reply_of("session/create",
                                {{"correlation_id", "c"}, {"workspace", root.string()}, {"persistence", "persistent"}});
        ASSERT_TRUE(created.contains("error")) << created.dump();
        // Each request has a correlation id of its own; everything else is the same.
        for (json* e : {&created, &opened}) (*e)["error"]["data"].erase("correlation_id");
        EXPECT_EQ(created["error"], opened["error"]);
    }
    EXPECT_EQ(result("session/list", json::object()), json::array());
    EXPECT_TRUE(testkit::names_in(data / "durable" / "sessions").empty());
    EXPECT_TRUE(testkit::names_in(data / "durable" / "workspaces").empty());
}

TEST_F(ObserverProcess, ATreeWithMoreDirectoriesThanTheCapGetsNoMoreWatches) {
    for (int i = 0; i < 9000; ++i) fs::create_directories(ws / ("d" + std::to_string(i / 100)) / std::to_string(i));
    start(dir.path() / "d");
    const std::string id = open(ws);
    const std::size_t watches = inotify_watches();
    EXPECT_LE(watches, 8192u);
    EXPECT_GT(watches, 1000u);
    // What the watches cover is still observed.
    testkit::write_text(ws / "top.txt", "t");
    EXPECT_TRUE(eventually([&] {
        for (const json& e : events(id))
            if (e.value("resource", "") == "top.txt") return true;
        return false;
    }));
}

// A crash leaves the store's snapshot files as they were when last written while its event log
// holds every change since: a load must come back to the very answers given before.
TEST_F(ObserverProcess, AnswersAfterACrashWithAnOlderSnapshotEqualThoseBefore) {
    fill_tree(ws, 40, 10);
    start(dir.path() / "d");
    const std::string id = open(ws);
    const std::string checkpoint = result("workspace/checkpoint", {{"workspace_id", id}})["checkpoint_id"];
    std::map<std::string, std::string> snapshot;
    for (const char* name : {"meta.json", "files.json"}) snapshot[name] = testkit::read_text(store(id) / name);

    testkit::write_text(ws / "d0/f1.txt", "changed");
    testkit::write_text(ws / "d1/f12.txt", "changed too, and longer");
    testkit::write_text(ws / "new/one.txt", "1");
    testkit::write_text(ws / "new/two.txt", "2");
    fs::remove(ws / "d2/f20.txt");
    fs::rename(ws / "d3/f30.txt", ws / "d3/moved.txt");
    ASSERT_TRUE(eventually([&] { return events(id).size() >= 6; })) << events(id).size();
    std::this_thread::sleep_for(1s);

    auto answers = [&] {
        return std::vector<json>{result("workspace/state", {{"workspace_id", id}}),
                                 result("workspace/diff_since", {{"workspace_id", id}, {"since", 0}}),
                                 result("workspace/diff_since", {{"workspace_id", id}, {"checkpoint_id", checkpoint}})};
    };
    const std::vector<json> before = answers();
    const std::string log = testkit::read_text(store(id) / "events.jsonl");
    crash();
    for (const auto& [name, text] : snapshot) testkit::write_text(store(id) / name, text);

    start(data, "daemon2.err");
    (void)open(ws);
    EXPECT_EQ(testkit::read_text(store(id) / "events.jsonl"), log) << "the start recorded changes";
    const std::vector<json> after = answers();
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;

    // Numbering goes on after the last event, none used twice.
    testkit::write_text(ws / "after.txt", "a");
    ASSERT_TRUE(eventually([&] { return events(id).size() == before[1]["to_sequence"].get<std::size_t>() + 1; }));
    EXPECT_EQ(events(id).back()["sequence"], before[1]["to_sequence"].get<std::uint64_t>() + 1);
}

// A tree moved in, out, back in and renamed, in a workspace with room in its file table and in
// one whose table it fills: each time the state lists what is on disk, without waiting for a
// restart, and the files that left are deletions.
TEST_F(ObserverProcess, AMovedTreesFilesFollowAtOnce) {
    start(dir.path() / "d");
    for (const int others : {0, static_cast<int>(kMapFileLimit) - 100}) {
        SCOPED_TRACE(others == 0 ? "room in the table" : "a full table");
        const fs::path root = ws / (others == 0 ? "roomy" : "full");
        const fs::path away = dir.path() / "away" / root.filename();
        fs::create_directories(root);
        fill_tree(root / "others", others, 100);
        fill_tree(away / "tree", 100, 20);
        const std::string id = open(root);
        auto state = [&] { return result("workspace/state", {{"workspace_id", id}}); };
        auto follows = [&](const char* step) {
            SCOPED_TRACE(step);
            std::vector<std::string> seen;
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(server::testing::eventually(
                [&] {
                    seen = listed(state());
                    return seen == files_below(root);
                },
                30s, 50ms))
                << seen.size() << " listed, " << files_below(root).size() << " on disk";
            // Reported, not asserted: how long the state took to follow the disk.
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            std::printf("%s, %s: the state followed in %lld ms\n", others == 0 ? "room" : "full", step,
                        static_cast<long long>(took.count()));
        };

        fs::rename(away / "tree", root / "tree");
        follows("moved in");
        const std::string checkpoint = result("workspace/checkpoint", {{"workspace_id", id}})["checkpoint_id"];
        fs::rename(root / "tree", away / "tree");
        follows("moved out");
        const json deleted =
            result("workspace/diff_since", {{"workspace_id", id}, {"checkpoint_id", checkpoint}})["files"]["deleted"];
        std::vector<std::string> kept;
        for (const std::string& path : files_below(away))
            if (std::find(deleted.begin(), deleted.end(), path) == deleted.end()) kept.push_back(path);
        EXPECT_TRUE(kept.empty()) << kept.size() << " files moved out are not deleted, " << kept.front();

        testkit::write_text(root / "new.txt", "room for it");
        follows("a new file");
        fs::remove(root / "new.txt");
        follows("the new file removed");
        fs::rename(away / "tree", root / "tree");
        follows("moved back in");
        fs::rename(root / "tree", root / "renamed");
        follows("renamed");

        // Removed file by file, as rm -rf does: one deletion each, not one more for the tree.
        const std::size_t before = events(id).size();
        fs::remove_all(root / "renamed");
        follows("removed");
        const std::vector<json> after = events(id);
        std::map<std::string, int> deletions;
        for (std::size_t i = before; i < after.size(); ++i)
            if (after[i]["kind"] == "filesystem.deleted") ++deletions[after[i]["resource"]];
        std::map<std::string, int> once;
        for (int i = 0; i < 100; ++i)
            once["renamed/d" + std::to_string(i / 20) + "/f" + std::to_string(i) + ".txt"] = 1;
        std::erase_if(deletions, [](const auto& d) { return d.first.find(".txt") == std::string::npos; });
        EXPECT_EQ(deletions, once);
    }
}

// A file the full table has no row for is, by the table, one the workspace has not seen: each
// write of it is a creation, also when the content stays the same.
TEST_F(ObserverProcess, AFilePastTheTablesBoundIsCreatedAtEachWrite) {
    fill_tree(ws, static_cast<int>(kMapFileLimit) + 10, 100);
    start(dir.path() / "d");
    const std::string id = open(ws);
    const json state = result("workspace/state", {{"workspace_id", id}});
    const std::vector<std::string> rows = listed(state);
    ASSERT_EQ(rows.size(), kMapFileLimit);
    std::string outside;
    for (const std::string& path : files_below(ws))
        if (!std::binary_search(rows.begin(), rows.end(), path)) outside = path;
    ASSERT_FALSE(outside.empty());

    auto kinds = [&] {
        std::vector<std::string> out;
        for (const json& e : events(id))
            if (e.value("resource", "") == outside) out.push_back(e["kind"]);
        return out;
    };
    for (std::size_t write = 1; write <= 2; ++write) {
        testkit::write_text(ws / outside, "the same content both times");
        ASSERT_TRUE(eventually([&] { return kinds().size() == write; })) << write;
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"filesystem.created", "filesystem.created"}));
    const json files = result("workspace/diff_since", {{"workspace_id", id}, {"since", state["sequence"]}})["files"];
    EXPECT_EQ(files["created"], json::array({outside}));
    EXPECT_EQ(files["modified"], json::array());
}

}  // namespace
}  // namespace tavrin::workspace
