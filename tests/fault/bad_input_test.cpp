// Hostile and malformed input: the conformance corpus as request lines, random bytes,
// truncated requests and lines far beyond the limit. The daemon must answer what it can,
// never crash, and keep serving everyone else.
#include <atomic>
#include <random>
#include <thread>

#include "fault/fault_support.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::fault {
namespace {

struct CorpusFile {
    std::string name;
    std::string text;
};

const fs::path kCorpusDir = fs::path(TAVRIN_TEST_DATA_DIR) / "json-test-suite" / "test_parsing";

// Empty when the directory is missing: the tests then fail, naming it.
std::vector<CorpusFile> corpus() {
    std::vector<CorpusFile> files;
    if (!fs::is_directory(kCorpusDir)) return files;
    for (const auto& entry : fs::directory_iterator(kCorpusDir))
        files.push_back({entry.path().filename().string(), slurp(entry.path())});
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// What the generic value reader accepts, it must write back to a text that reads as the same
// value; and writing is a fixed point.
TEST(BadInputCorpus, AcceptedValuesRoundTripThroughTheWriter) {
    const auto files = corpus();
    ASSERT_FALSE(files.empty()) << "no corpus at " << kCorpusDir;
    int accepted = 0;
    for (const auto& f : files) {
        auto v = json::parse(f.text);
        if (!v) continue;
        ++accepted;
        const std::string once = json::to_compact(*v);
        auto again = json::parse(once);
        ASSERT_TRUE(again) << f.name << ": " << once << ": " << again.error().message;
        EXPECT_EQ(*again, *v) << f.name;
        EXPECT_EQ(json::to_compact(*again), once) << f.name;
    }
    EXPECT_GT(accepted, 90);
}

class BadInputDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = std::make_unique<Daemon>(scratch.path());
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }

    // The daemon still runs and a fresh connection is served end to end.
    void expect_serving() {
        ASSERT_TRUE(daemon->alive()) << daemon->log();
        Client c(daemon->socket());
        ASSERT_TRUE(c.connected());
        auto ready = result_of(c.call("runtime/ready", nullptr, 10s));
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["ready"], true);
        ASSERT_FALSE(c.register_client("after").empty());
        EXPECT_FALSE(c.create_session(daemon->root() / "ws").empty());
    }

    Scratch scratch;
    std::unique_ptr<Daemon> daemon;
};

// Each corpus file goes in as one request line, followed by a probe request: every line gets
// exactly one answer before the probe's (none only for a blank line), and that answer is the
// refusal of a bad line.
TEST_F(BadInputDaemon, CorpusFilesAsRequestLines) {
    const auto files = corpus();
    ASSERT_FALSE(files.empty()) << "no corpus at " << kCorpusDir;
    Client c(daemon->socket());
    ASSERT_TRUE(c.connected());
    int probe = 0;
    for (const auto& f : files) {
        std::string line = f.text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A line feed inside would split the text; a space keeps the rest of it in place.
        std::replace(line.begin(), line.end(), '\n', ' ');
        const std::string probe_id = "probe-" + std::to_string(++probe);
        const Json probe_request = {{"jsonrpc", "2.0"}, {"id", probe_id}, {"method", "runtime/ready"}};
        ASSERT_TRUE(c.send_raw(line + "\n" + probe_request.dump() + "\n")) << f.name;

        std::vector<Json> answers;
        for (;;) {
            auto reply = c.read_line(20s);
            ASSERT_TRUE(reply) << f.name << ": no answer; daemon alive: " << daemon->alive();
            Json v = Json::parse(*reply, nullptr, false);
            ASSERT_FALSE(v.is_discarded()) << f.name << ": answer is not JSON: " << *reply;
            if (v.contains("id") && v["id"] == probe_id) break;
            answers.push_back(v);
        }
        const bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
        EXPECT_LE(answers.size(), 1u) << f.name;
        if (!blank) {
            EXPECT_EQ(answers.size(), 1u) << f.name;
        }
        if (answers.empty() || blank) continue;
        const Json& a = answers.front();
        // None of the corpus is a request: a batch array is refused as such, anything else
        // does not read as a request.
        ASSERT_TRUE(a.contains("error")) << f.name << ": " << a.dump();
        const auto first = line.find_first_not_of(" \t\r");
        const int expected = line[first] == '[' ? -32600 : -32700;
        EXPECT_EQ(a["error"].value("code", 0), expected) << f.name << ": " << a.dump();
        EXPECT_FALSE(a.contains("id") && !a["id"].is_null()) << f.name;
    }
    expect_serving();
}

// Garbage from many connections at once, while one well-behaved client keeps asking: its
// answers keep coming, and the daemon survives every kind of abuse.
TEST_F(BadInputDaemon, RandomBytesTruncatedAndHugeLinesFromManyConnections) {
    std::atomic<bool> done{false};
    std::atomic<int> watcher_answers{0};
    std::atomic<int> watcher_misses{0};
    std::thread watcher([&] {
        Client c(daemon->socket());
        while (!done) {
            if (result_of(c.call("runtime/ready", nullptr, 10s)))
                ++watcher_answers;
            else
                ++watcher_misses;
            std::this_thread::sleep_for(20ms);
        }
    });

    const std::string valid =
        R"({"jsonrpc":"2.0","id":7,"method":"client/register","params":{"protocol_version":"tavrin.execution.v1","client_name":"x","client_instance_id":"y"}})";
    std::vector<std::thread> abusers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        abusers.emplace_back([&, t] {
            std::mt19937_64 rng(1234 + t);
            auto bytes = [&](std::size_t n) {
                std::string s(n, '\0');
                for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
                return s;
            };
            for (int round = 0; round < 6; ++round) {
                Client c(daemon->socket());
                if (!c.connected()) {
                    ++failures;
                    continue;
                }
                switch ((round + t) % 4) {
                    case 0:  // random bytes, line feeds included, then an abrupt close
                        if (!c.send_draining(bytes(256 * 1024))) ++failures;
                        break;
                    case 1: {  // valid requests cut at every kind of place, then close
                        std::string cut;
                        for (int i = 0; i < 50; ++i) cut += valid.substr(0, rng() % valid.size()) + "\n";
                        cut += valid.substr(0, rng() % valid.size());
                        if (!c.send_draining(cut)) ++failures;
                        break;
                    }
                    case 2: {  // 10 MiB in one line: refused as too large, the connection goes on
                        std::string huge(10 * 1024 * 1024, 'a');
                        huge.front() = '"';
                        if (!c.send_raw(huge + "\n")) {
                            ++failures;
                            break;
                        }
                        auto answer = c.read_line(30s);
                        if (!answer || answer->find("payload too large") == std::string::npos) {
                            ++failures;
                            break;
                        }
                        if (!result_of(c.call("runtime/ready", nullptr, 10s))) ++failures;
                        break;
                    }
                    case 3: {  // 10 MiB with no line feed at all, then close mid-line
                        std::string junk = bytes(10 * 1024 * 1024);
                        std::replace(junk.begin(), junk.end(), '\n', ' ');
                        if (!c.send_raw(junk)) ++failures;
                        break;
                    }
                }
            }
        });
    }
    for (auto& a : abusers) a.join();
    done = true;
    watcher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(watcher_misses.load(), 0);
    EXPECT_GT(watcher_answers.load(), 0);
    expect_serving();
}

// Lines that never end must not be held in memory: 16 connections each stuck 10 MiB into
// an unfinished line cost far less than the 160 MiB they sent.
TEST_F(BadInputDaemon, UnfinishedHugeLinesAreNotBuffered) {
    Client probe(daemon->socket());
    ASSERT_TRUE(result_of(probe.call("runtime/ready")));
    const long before = daemon->rss_kib();
    std::vector<std::unique_ptr<Client>> stuck;
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<Client>(daemon->socket());
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\""));
        for (int m = 0; m < 10; ++m) ASSERT_TRUE(c->send_raw(chunk));
        stuck.push_back(std::move(c));
    }
    // Everything sent has been read by the daemon once it answers on another connection.
    ASSERT_TRUE(result_of(probe.call("runtime/ready")));
    const long after = daemon->rss_kib();
    EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
    for (auto& c : stuck) c->send_raw("\n");
    for (auto& c : stuck) {
        auto answer = c->read_line(30s);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("payload too large"), std::string::npos);
    }
    expect_serving();
}

}  // namespace
}  // namespace tavrin::fault
