// A full disk: the data directory on a small tmpfs that is filled for a few seconds while a
// PTY program prints and usage reports come in, then freed, then the daemon SIGKILLed. Every
// event a client was shown still names the same event afterwards, the program's output is
// whole and its worker carried it through. Needs the right to mount; skipped without it.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

// A tmpfs of `bytes` at `dir` for as long as the object lives.
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes a filler file until the disk has no room left.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, '\0');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    }
    void free() { fs::remove(dir_ / "filler"); }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_;
};

std::optional<std::string> execution_state(Client& c, const std::string& execution_id) {
    auto r = result_of(c.call("execution/get", {{"client_id", c.client_id()}, {"execution_id", execution_id}}));
    if (!r || !r->contains("state")) return std::nullopt;
    return (*r)["state"].get<std::string>();
}

TEST(FullDisk, NothingShownIsLostOrRenumberedAndOutputWaits) {
    Scratch scratch;
    // Declared before the daemon: unmounted after the daemon and its workers are gone.
    SmallDisk disk(scratch.path() / "d", 24 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why() << "); full-disk test skipped";
    Daemon daemon(scratch.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->register_client().empty());
    const std::string instance = client->instance_id();
    const fs::path ws = daemon.root() / "ws";

    constexpr int kLines = 600;
    auto reply =
        client->start(ws, {{"program", "/bin/sh"},
                           {"args", {"-c", "i=0; while [ $i -lt 600 ]; do i=$((i+1)); echo n:$i; sleep 0.008; done"}},
                           {"terminal_mode", "pty"},
                           {"detach", true}});
    auto handle = result_of(reply);
    ASSERT_TRUE(handle) << (reply ? reply->dump() : "no answer");
    const std::string session_id = (*handle)["session_id"];
    const std::string execution_id = (*handle)["execution_id"];
    const auto workers = daemon.worker_pids();
    ASSERT_EQ(workers.size(), 1u);

    std::map<std::uint64_t, std::string> shown;
    std::uint64_t since = 0;
    const auto watch = [&] {
        auto page = result_of(client->call(
            "events/replay", {{"client_id", client->client_id()}, {"session_id", session_id}, {"since", since}}));
        if (!page) return;
        for (const auto& e : (*page)["events"]) {
            const std::uint64_t seq = e["sequence"];
            shown[seq] = e.dump();
            since = std::max(since, seq);
        }
    };
    const auto watch_for = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            watch();
            std::this_thread::sleep_for(20ms);
        }
    };

    watch_for(500ms);
    disk.fill();
    // A report may still fit into the room the journal's last page has left; most will not.
    int refused = 0;
    int acknowledged = 0;
    for (int i = 0; i < 20; ++i) {
        auto r =
            client->call("session/report_facts",
                         {{"client_id", client->client_id()}, {"session_id", session_id}, {"output_tokens", 10 + i}});
        ASSERT_TRUE(r) << "no answer while the disk is full";
        if (r->contains("error")) {
            ++refused;
            EXPECT_EQ((*r)["error"]["data"].value("code", ""), "internal_error") << r->dump();
            EXPECT_EQ((*r)["error"]["data"].value("retryable", false), true) << r->dump();
        } else {
            ++acknowledged;
        }
    }
    EXPECT_GT(refused, 0) << "every report was acknowledged on a full disk";
    watch_for(2000ms);
    disk.free();

    std::optional<std::string> state;
    for (int i = 0; i < 300; ++i) {
        watch();
        state = execution_state(*client, execution_id);
        if (state && *state != "running" && *state != "detached" && *state != "starting") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state.value_or("?"), "completed");
    watch();

    daemon.kill9();
    ASSERT_TRUE(daemon.start()) << daemon.log();
    client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->resume_client(instance).empty());
    auto events = client->replay_all(session_id);
    ASSERT_TRUE(events);
    std::map<std::uint64_t, std::string> now;
    for (const auto& e : *events) now[e["sequence"].get<std::uint64_t>()] = e.dump();
    for (const auto& [seq, text] : shown) {
        auto it = now.find(seq);
        ASSERT_TRUE(it != now.end()) << "sequence " << seq << " was shown and is gone";
        EXPECT_EQ(it->second, text) << "sequence " << seq << " names another event";
    }

    std::string text;
    bool worker_lost = false;
    for (const auto& e : *events) {
        if (e.value("kind", "") == "terminal_output" && e["payload"].contains("data"))
            text += e["payload"]["data"].get<std::string>();
        if (e.value("kind", "") == "session_unrecoverable") worker_lost = true;
    }
    EXPECT_FALSE(worker_lost) << "the worker was given up while the disk was full";
    const auto reports = std::count_if(events->begin(), events->end(), [](const Json& e) {
        // The worker's resource samples are of the same kind.
        return e.value("kind", "") == "resource_update" && !e["payload"].contains("worker_sequence");
    });
    EXPECT_EQ(reports, acknowledged) << "the journal holds other reports than the ones acknowledged";
    int expected = 1;
    for (std::size_t at = text.find("n:"); at != std::string::npos; at = text.find("n:", at + 2)) {
        ASSERT_EQ(std::atoi(text.c_str() + at + 2), expected) << "output out of order";
        ++expected;
    }
    EXPECT_EQ(expected, kLines + 1) << "output lost";
    EXPECT_EQ(execution_state(*client, execution_id).value_or("?"), "completed");
    auto session =
        result_of(client->call("session/get", {{"client_id", client->client_id()}, {"session_id", session_id}}));
    ASSERT_TRUE(session);
    EXPECT_NE((*session)["state"], "failed") << session->dump();
    EXPECT_NE((*session)["state"], "orphaned") << session->dump();
}

// Live processes whose command line holds `tag`.
std::size_t tagged_processes(const std::string& tag) {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (slurp(entry.path() / "cmdline").find(tag) == std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const auto rp = stat.rfind(')');
        if (rp != std::string::npos && rp + 2 < stat.size() && (stat[rp + 2] == 'Z' || stat[rp + 2] == 'X')) continue;
        ++found;
    }
    return found;
}

// Pipe runs under a full disk, one of them ending while little or nothing can be written, then
// the daemon killed: after the restart each run has one end, the same in its journal and its
// record ("orphaned" for those left running), and no program of them is left.
TEST(FullDisk, PipeRunsEndInJournalAndRecordAfterIt) {
    Scratch scratch;
    SmallDisk disk(scratch.path() / "d", 24 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why() << "); full-disk test skipped";
    Daemon daemon(scratch.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->register_client().empty());
    const std::string instance = client->instance_id();
    const fs::path ws = daemon.root() / "ws";
    const std::string session_id = client->create_session(ws);
    ASSERT_FALSE(session_id.empty());

    const std::string tag = "tavrin-full-disk-" + std::to_string(::getpid());
    std::vector<std::string> runs;
    for (const char* seconds : {"77", "77", "77", "1"}) {
        auto handle = result_of(client->start(ws, {{"program", "/bin/sh"},
                                                   {"args", {"-c", ": " + tag + "; sleep " + seconds + "; :"}},
                                                   {"detach", true},
                                                   {"session_id", session_id}}));
        ASSERT_TRUE(handle);
        runs.push_back((*handle)["execution_id"]);
    }
    disk.fill();
    // The short run ends while nothing can be written.
    ASSERT_TRUE(wait_until([&] { return tagged_processes(tag) == 3; }, 15s));
    client.reset();
    daemon.kill9();
    disk.free();

    ASSERT_TRUE(daemon.start()) << daemon.log();
    client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->resume_client(instance).empty());
    const auto journal = read_journal(journal_path(daemon.data_dir(), session_id));
    for (const std::string& id : runs) {
        SCOPED_TRACE(id);
        std::vector<const Json*> ends;
        for (const auto& e : journal)
            if (e.value("execution_id", Json()) == id && e.value("kind", "") == "execution_completed")
                ends.push_back(&e);
        ASSERT_EQ(ends.size(), 1u);
        const std::string status = (*ends[0])["payload"].value("status", "");
        // The short run's end is journaled when the journal's last page had room for it.
        if (id == runs.back())
            EXPECT_TRUE(status == "completed" || status == "orphaned") << status;
        else
            EXPECT_EQ(status, "orphaned");
        const Json stored =
            Json::parse(slurp(daemon.data_dir() / "durable" / "executions" / (id + ".json")), nullptr, false);
        EXPECT_EQ(stored.value("state", ""), status);
        EXPECT_EQ(stored.value("last_event_cursor", 0u), (*ends[0])["sequence"].get<std::uint64_t>());
        EXPECT_EQ(execution_state(*client, id).value_or("?"), status);
    }
    auto session =
        result_of(client->call("session/get", {{"client_id", client->client_id()}, {"session_id", session_id}}));
    ASSERT_TRUE(session);
    EXPECT_NE((*session)["state"], "running");
    EXPECT_TRUE(wait_until([&] { return tagged_processes(tag) == 0; }, 15s));
}

}  // namespace
}  // namespace tavrin::fault
