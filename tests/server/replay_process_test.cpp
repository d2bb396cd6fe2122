// Replay of a journal much longer than the memory keeps, and a restart over it, through the
// real daemon: what it answers and how much of the journal it reads to answer.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "daemon_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kWindow = 10000;        // events the daemon keeps in memory
constexpr std::size_t kPageBudget = 524288;     // bytes of event text per replay page

std::uint64_t rchar_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

class ReplayProcess : public testing::DaemonFixture {
protected:
    std::pair<std::string, json> client_hello() const override {
        return {"client/resume", {{"protocol_version", "tavrin.execution.v1"},
                                  {"client_name", "replay-test"},
                                  {"client_instance_id", "replay-owner"}}};
    }

    // Runs a program in the session to its end.
    void run(const std::string& session, const std::string& program, const json& args) {
        json p = {{"protocol_version", "tavrin.execution.v1"}, {"client_id", client_id},
                  {"correlation_id", "corr_replay"},           {"workspace", workspace.string()},
                  {"session_id", session},                     {"program", program},
                  {"args", args},                              {"terminal_mode", "pipe"},
                  {"detach", true}};
        json started = call("execution/start", p);
        ASSERT_TRUE(started.contains("result")) << started.dump();
        const json get = {{"execution_id", started["result"]["execution_id"]}};
        ASSERT_TRUE(testing::eventually(
            [&] { return call("execution/get", get)["result"].value("state", "") == "completed"; }, 120s, 50ms));
    }

    std::uint64_t cursor_of(const std::string& session) {
        return call("session/get", {{"client_id", client_id}, {"session_id", session}})["result"]["event_cursor"];
    }

    // Every page of a replay from 0, as answered.
    std::vector<json> replay_all(const std::string& session) {
        std::vector<json> pages;
        std::uint64_t since = 0;
        for (;;) {
            client->send_line(json{{"jsonrpc", "2.0"},
                                   {"id", ++next_id},
                                   {"method", "events/replay"},
                                   {"params", {{"client_id", client_id}, {"session_id", session}, {"since", since}}}}
                                  .dump());
            auto line = client->read_line(60s);
            EXPECT_TRUE(line) << "no answer after " << since;
            if (!line) return pages;
            json reply = json::parse(*line);
            EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 400);
            if (!reply.contains("result")) return pages;
            pages.push_back(reply["result"]);
            if (!reply["result"]["truncated"].get<bool>()) return pages;
            since = reply["result"]["next_since"];
        }
    }
};

TEST_F(ReplayProcess, ALongJournalIsReplayedReadingItAboutOnceAndAlikeAfterARestart) {
    json created = call("session/create", {{"client_id", client_id},
                                           {"correlation_id", "corr_replay"},
                                           {"workspace", workspace.string()},
                                           {"persistence", "persistent"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string session = created["result"]["session_id"];

    // A flood of big output events, then enough small ones to push all of it out of memory.
    run(session, "/bin/sh", {"-c", "yes | head -c 24000000"});
    const std::uint64_t flood_end = cursor_of(session);
    const std::string small = "import os,time\nfor i in range(12000):\n os.write(1, b'%d\\n' % i)\n time.sleep(0.0002)\n";
    for (int round = 0; round < 20 && cursor_of(session) < flood_end + kWindow + 500; ++round)
        run(session, "python3", {"-c", small});
    ASSERT_GE(cursor_of(session), flood_end + kWindow + 500);

    const fs::path journal = data / "durable" / "events" / (session + ".jsonl");
    std::map<std::uint64_t, std::pair<json, std::size_t>> lines;  // sequence -> event, text length
    {
        std::ifstream in(journal);
        std::string line;
        while (std::getline(in, line)) {
            json e = json::parse(line);
            lines.emplace(e["sequence"].get<std::uint64_t>(), std::make_pair(e, line.size()));
        }
    }
    const std::uint64_t journal_size = fs::file_size(journal);

    const std::uint64_t read_before = rchar_of(daemon->pid());
    const std::vector<json> pages = replay_all(session);
    const std::uint64_t read = rchar_of(daemon->pid()) - read_before;
    EXPECT_LE(read, 2 * journal_size) << "read " << read << " bytes for a journal of " << journal_size;

    // Every journaled event once, in order, each page filled up to its budget.
    auto line_at = lines.begin();
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const json& events = pages[p]["events"];
        ASSERT_FALSE(events.empty()) << p;
        std::size_t bytes = 0;
        for (const json& e : events) {
            ASSERT_NE(line_at, lines.end());
            ASSERT_EQ(e, line_at->second.first) << "page " << p;
            bytes += line_at->second.second;
            ++line_at;
        }
        EXPECT_EQ(pages[p]["next_since"], events.back()["sequence"]);
        if (events.size() > 1) {
            EXPECT_LE(bytes, kPageBudget) << p;
        }
        if (pages[p]["truncated"].get<bool>()) {
            ASSERT_NE(line_at, lines.end());
            EXPECT_GT(bytes + line_at->second.second, kPageBudget) << p;
        }
    }
    EXPECT_EQ(line_at, lines.end());

    // A restart reads the journal's end, not all of it, and answers the same pages.
    ASSERT_TRUE(call("daemon/shutdown", json::object()).contains("result"));
    ASSERT_TRUE(daemon->exit_status(20s));
    start_daemon("restart.err");
    const std::uint64_t start_read = rchar_of(daemon->pid());
    EXPECT_LT(start_read, journal_size / 2) << "start-up read " << start_read << " of " << journal_size;
    const std::vector<json> again = replay_all(session);
    ASSERT_EQ(again.size(), pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) ASSERT_EQ(again[p], pages[p]) << p;
}

TEST_F(ReplayProcess, ARestartEstimatesAMissingMeterFromTheWholeJournalLeavingADamagedLineOut) {
    json created = call("session/create", {{"client_id", client_id},
                                           {"correlation_id", "corr_replay"},
                                           {"workspace", workspace.string()},
                                           {"persistence", "persistent"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string session = created["result"]["session_id"];

    // Output events with escapes and multi-byte text, many more than the memory keeps. A pipe
    // session's meter is never filled while it runs: a restart estimates it from the journal.
    const std::string program =
        "import os,time\nfor i in range(12000):\n"
        " os.write(1, ('%d \"q\" \\\\ \\t \\x01 é漢字😀\\n' % i).encode())\n time.sleep(0.0002)\n";
    // (Counted in the journal: a session/get would fill the meter from the memory's events.
    // How many lines a run makes depends on how the pipe's reads gather them, so on a busy
    // machine it takes more runs.)
    const fs::path journal = data / "durable" / "events" / (session + ".jsonl");
    auto journal_lines = [&] {
        std::vector<std::string> lines;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    for (int round = 0; round < 40 && journal_lines().size() < 30000; ++round) run(session, "python3", {"-c", program});
    ASSERT_TRUE(call("daemon/shutdown", json::object()).contains("result"));
    ASSERT_TRUE(daemon->exit_status(20s));
    std::vector<std::string> lines = journal_lines();
    ASSERT_GE(lines.size(), 30000u);

    // A torn line among the older events.
    const std::size_t torn_at = lines.size() / 3;
    const std::string torn = lines[torn_at].substr(0, lines[torn_at].size() / 2);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(torn_at), torn);
    {
        std::ofstream out(journal, std::ios::trunc);
        for (const auto& line : lines) out << line << '\n';
    }
    // The meter's estimate as anyone reading the journal would make it.
    std::uint64_t output_bytes = 0;
    std::uint64_t last = 0;
    bool escaped = false, multi_byte = false;
    for (const auto& line : lines) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) continue;
        last = std::max(last, e["sequence"].get<std::uint64_t>());
        const std::string kind = e["kind"];
        if (kind != "stdout" && kind != "stderr" && kind != "terminal_output") continue;
        const json& p = e["payload"];
        if (p.contains("bytes") && p["bytes"].is_number_unsigned())
            output_bytes += p["bytes"].get<std::uint64_t>();
        else if (p.contains("data") && p["data"].is_string())
            output_bytes += p["data"].get_ref<const std::string&>().size();
        escaped = escaped || line.find("\\u0001") != std::string::npos;
        multi_byte = multi_byte || line.find("漢字😀") != std::string::npos;
    }
    ASSERT_TRUE(escaped && multi_byte);
    ASSERT_GT(output_bytes, 0u);

    start_daemon("restart.err");
    const json got = call("session/get", {{"client_id", client_id}, {"session_id", session}});
    ASSERT_TRUE(got.contains("result")) << got.dump();
    EXPECT_EQ(got["result"]["token_meter"]["estimated_output_bytes"], output_bytes);
    EXPECT_EQ(got["result"]["token_meter"]["source"], "estimated");
    EXPECT_EQ(got["result"]["event_cursor"], last);

    // The torn line is set aside under its number, with its reason.
    const std::string number = std::to_string(torn_at + 1);
    std::vector<std::string> set_aside;
    for (const auto& entry : fs::directory_iterator(data / "durable" / "quarantine")) {
        const std::string name = entry.path().filename().string();
        if (name.find("_line_" + number + ".") == std::string::npos) continue;
        std::ifstream in(entry.path());
        set_aside.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(set_aside.begin(), set_aside.end());
    ASSERT_EQ(set_aside.size(), 2u);
    EXPECT_EQ(set_aside[1], torn + "\n");
    EXPECT_EQ(set_aside[0].rfind("event line " + number + ": ", 0), 0u) << set_aside[0];
}

}  // namespace
}  // namespace tavrin::server
