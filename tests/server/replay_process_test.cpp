// Replay of a journal much longer than the memory keeps, and a restart over it, through the
// real daemon: what it answers and how much of the journal it reads to answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "daemon_fixture.hpp"
#include "protocol/events.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kWindow = 10000;     // events the daemon keeps in memory
constexpr std::size_t kPageBudget = 524288;  // bytes of event text per replay page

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
        return {"client/resume",
                {{"protocol_version", "tavrin.execution.v1"},
                 {"client_name", "replay-test"},
                 {"client_instance_id", "replay-owner"}}};
    }

    // Runs a program in the session to its end.
    void run(const std::string& session, const std::string& program, const json& args) {
        json p = {{"protocol_version", "tavrin.execution.v1"},
                  {"client_id", client_id},
                  {"correlation_id", "corr_replay"},
                  {"workspace", workspace.string()},
                  {"session_id", session},
                  {"program", program},
                  {"args", args},
                  {"terminal_mode", "pipe"},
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

    // The text of one page's result, as answered; none when there is no result.
    std::optional<std::string> raw_page(const std::string& session, std::uint64_t since,
                                        std::optional<std::uint64_t> limit = std::nullopt) {
        json params = {{"client_id", client_id}, {"session_id", session}, {"since", since}};
        if (limit) params["limit"] = *limit;
        client->send_line(
            json{{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", "events/replay"}, {"params", params}}.dump());
        auto line = client->read_line(60s);
        EXPECT_TRUE(line) << "no answer after " << since;
        if (!line) return std::nullopt;
        constexpr std::string_view kResult = ",\"result\":";
        const std::size_t at = line->find(kResult);
        EXPECT_NE(at, std::string::npos) << line->substr(0, 400);
        if (at == std::string::npos) return std::nullopt;
        return line->substr(at + kResult.size(), line->size() - at - kResult.size() - 1);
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
    const std::string small =
        "import os,time\nfor i in range(12000):\n os.write(1, b'%d\\n' % i)\n time.sleep(0.0002)\n";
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

// What a replay answers from a journal (in order) by decoding every line and writing each event
// again: the pages, byte for byte, that are expected of it.
class DecodedPages {
public:
    explicit DecodedPages(const fs::path& journal) {
        std::ifstream in(journal, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto event = protocol::read_event_text(line);
            if (!event) continue;  // blank, damaged or not an event
            EXPECT_TRUE(events_.empty() || events_.back().first < event->sequence) << "out of order";
            events_.emplace_back(event->sequence, protocol::event_text(*event));
        }
    }

    std::size_t size() const { return events_.size(); }

    // The result of the page after `since`, and the sequence the next one starts after.
    std::pair<std::string, std::uint64_t> page(std::uint64_t since, std::optional<std::uint64_t> limit) const {
        auto it = std::partition_point(events_.begin(), events_.end(), [&](const auto& e) { return e.first <= since; });
        std::string out = "{\"events\":[";
        std::uint64_t next = since;
        std::uint64_t taken = 0;
        std::size_t bytes = 0;
        bool truncated = false;
        for (; it != events_.end(); ++it) {
            bytes += it->second.size();
            if ((limit && taken == *limit) || (bytes > kPageBudget && taken > 0)) {
                truncated = true;
                break;
            }
            if (taken++ > 0) out += ',';
            protocol::append_event_value_text(out, it->second);
            next = it->first;
        }
        out += "],\"next_since\":" + std::to_string(next) + ",\"truncated\":" + (truncated ? "true" : "false") + "}";
        return {out, truncated ? next : 0};
    }

private:
    std::vector<std::pair<std::uint64_t, std::string>> events_;
};

// Where two texts first differ, for a message that does not print half a megabyte.
std::string first_difference(const std::string& got, const std::string& want) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                      want.begin())
            .first -
        got.begin());
    return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ": got ..." + got.substr(at > 80 ? at - 80 : 0, 200) + "... want ..." +
           want.substr(at > 80 ? at - 80 : 0, 200);
}

TEST_F(ReplayProcess, PagesOfJournalLinesPassedThroughAreThoseOfTheDecodedEvents) {
    json created = call("session/create", {{"client_id", client_id},
                                           {"correlation_id", "corr_replay"},
                                           {"workspace", workspace.string()},
                                           {"persistence", "persistent"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    const std::string session = created["result"]["session_id"];

    // Output with every kind of escape and multi-byte text, then a flood that pushes all of it
    // out of memory.
    const std::string program =
        "import os,time\nfor i in range(3000):\n"
        " os.write(1, ('%d \"q\" \\\\ / \\t \\x01 \\x1f \\x7f é漢字😀\\n' % i).encode())\n time.sleep(0.0003)\n";
    run(session, "python3", {"-c", program});
    const std::uint64_t mixed_end = cursor_of(session);
    run(session, "/bin/sh", {"-c", "yes | head -c 44000000"});
    ASSERT_GE(cursor_of(session), mixed_end + kWindow + 500);
    const fs::path journal = data / "durable" / "events" / (session + ".jsonl");

    // Every page from 0 against the decoded journal, and a run of small pages across the lines
    // edited below.
    auto expect_decoded_pages = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const DecodedPages decoded(journal);
        std::uint64_t since = 0;
        std::size_t pages = 0;
        for (; pages < 100000; ++pages) {
            const auto got = raw_page(session, since);
            ASSERT_TRUE(got);
            const auto [want, next] = decoded.page(since, std::nullopt);
            ASSERT_TRUE(*got == want) << "page after " << since << " " << first_difference(*got, want);
            if (next == 0) break;
            since = next;
        }
        EXPECT_GT(pages, 20u);
        since = 0;
        for (int k = 0; k < 40; ++k) {
            const auto got = raw_page(session, since, 7);
            ASSERT_TRUE(got);
            const auto [want, next] = decoded.page(since, 7);
            ASSERT_TRUE(*got == want) << "page of 7 after " << since << " " << first_difference(*got, want);
            since = next;
        }
    };
    // Lines the index learnt as they were appended.
    expect_decoded_pages("as written");

    // The journal edited by hand among its older lines, still in order: forms the decoder reads
    // into events whose texts are other bytes, and lines that are no event at all.
    ASSERT_TRUE(call("daemon/shutdown", json::object()).contains("result"));
    ASSERT_TRUE(daemon->exit_status(20s));
    std::vector<std::string> lines;
    {
        std::ifstream in(journal, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::size_t first = 10;  // past the session's opening events, among the program's output
    ASSERT_GT(lines.size(), first + 40);
    const std::pair<std::string, std::string> edits[] = {
        {"/", "\\/"},
        {"\\n", "\\u000a"},
        {"é", "\\u00e9"},
        {"😀", "\\ud83d\\ude00"},
        {"\\u0001", "\\u0001\\u007f"},
        {"\\u001f", "\\u001F"},
        {"\"truncated\":false", "\"truncated\":1.50"},
        {"\"encoding\":\"utf-8\",\"stream\":\"stdout\"", "\"stream\":\"stdout\",\"encoding\":\"utf-8\""},
        {"\"sequence\":", "\"sequence\": "},
        {"\"data\":", "\"bytes\":-0,\"data\":"},
    };
    for (std::size_t k = 0; k < std::size(edits); ++k) {
        std::string& line = lines[first + 2 * k];
        const auto at = line.find(edits[k].first);
        ASSERT_NE(at, std::string::npos) << edits[k].first << " in " << line;
        line.replace(at, edits[k].first.size(), edits[k].second);
    }
    lines[first + 31] += "\r";
    lines[first + 33] = lines[first + 33].substr(0, lines[first + 33].size() / 2);  // torn: the event is lost
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first + 35), "{\"hello\":\"world\"}");
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first + 36), "");
    {
        std::ofstream out(journal, std::ios::binary | std::ios::trunc);
        for (const auto& line : lines) out << line << '\n';
    }
    start_daemon("edited.err");
    expect_decoded_pages("edited, after a restart");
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
