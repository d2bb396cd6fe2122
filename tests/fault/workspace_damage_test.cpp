// A workspace's record after its files were damaged while no daemon ran (a crash, a full disk,
// a careless hand): numbering goes on after every number already given, whatever can be read is
// kept, and what cannot is set aside with a line on standard error naming it.
#include <cctype>
#include <fstream>
#include <functional>
#include <set>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr std::uint64_t kLastSequence = 18446744073709551615ull;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class WorkspaceDamage : public DaemonTest {
protected:
    Json call_ok(const std::string& method, const Json& params) {
        std::string why;
        auto r = result_of(client->call(method, params), &why);
        EXPECT_TRUE(r) << method << ": " << why;
        return r ? *r : Json();
    }

    std::string open(const fs::path& root) {
        return call_ok("workspace/open", {{"workspace", root.string()}}).value("workspace_id", "");
    }
    fs::path store(const std::string& id) const { return daemon->data_dir() / "durable/workspaces" / id; }

    // The lines of the workspace's log that read as events.
    std::vector<Json> events(const std::string& id) const {
        std::vector<Json> out;
        for (const std::string& line : split_lines(slurp(store(id) / "events.jsonl"))) {
            Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.contains("sequence")) out.push_back(std::move(e));
        }
        return out;
    }

    std::optional<Json> event_for(const std::string& id, const std::string& resource) const {
        for (const Json& e : events(id))
            if (e.value("resource", "") == resource) return e;
        return std::nullopt;
    }

    void restart() {
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect(false);
    }

    // Files written one at a time, each waited for until its event is in the log.
    void write_files(const std::string& id, const fs::path& root, int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            std::ofstream(root / name) << "file " << i << "\n";
            ASSERT_TRUE(wait_until([&] { return event_for(id, name).has_value(); })) << name;
        }
    }

    // What the quarantine holds for the workspace: every path below its entries named after it.
    std::vector<fs::path> set_aside(const std::string& id) const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(daemon->data_dir() / "durable/quarantine", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().string().find(id) != std::string::npos) out.push_back(it->path());
        return out;
    }
};

struct Damage {
    const char* name;
    const char* file;
    std::function<void(const fs::path& dir)> apply;
    std::uint64_t lost;  // the sequence of the event the damage took away, 0 when none
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class WorkspaceDamageTable : public WorkspaceDamage, public ::testing::WithParamInterface<Damage> {};

// Each damage is followed by a restart and a new change: the change takes the number after
// the highest one the files show, no number is given twice, the history that reads is kept
// (a diff from a checkpoint taken before still answers from it), and the damaged file is set
// aside and named on standard error.
TEST_P(WorkspaceDamageTable, GoesOnWithoutRenumbering) {
    const Damage& d = GetParam();
    const fs::path root = ws();
    const std::string id = open(root);
    write_files(id, root, 0, 10);
    const std::string checkpoint = call_ok("workspace/checkpoint", {{"workspace_id", id}}).value("checkpoint_id", "");
    write_files(id, root, 10, 20);
    const std::vector<Json> before = events(id);
    ASSERT_EQ(before.size(), 20u);
    ASSERT_EQ(before.back()["sequence"], 20u);

    daemon->kill9();
    d.apply(store(id));
    restart();
    ASSERT_EQ(open(root), id);

    std::ofstream(root / "after.txt") << "after\n";
    ASSERT_TRUE(wait_until([&] { return event_for(id, "after.txt").has_value(); }));
    const std::vector<Json> now = events(id);
    std::set<std::uint64_t> numbers;
    for (const Json& e : now) EXPECT_TRUE(numbers.insert(e["sequence"].get<std::uint64_t>()).second) << e.dump();
    EXPECT_EQ((*event_for(id, "after.txt"))["sequence"], 21u);
    // The history that read before is kept, and nothing was recorded anew.
    std::vector<Json> kept;
    for (const Json& e : before)
        if (e["sequence"] != d.lost) kept.push_back(e);
    EXPECT_EQ(now.size(), kept.size() + 1);
    for (std::size_t i = 0; i < kept.size() && i < now.size(); ++i) EXPECT_EQ(now[i], kept[i]) << i;

    const Json diff = call_ok("workspace/diff_since", {{"workspace_id", id}, {"checkpoint_id", checkpoint}});
    std::vector<std::string> created;
    for (int i = 10; i < 20; ++i) created.push_back("f" + std::to_string(i) + ".txt");
    created.insert(created.begin(), "after.txt");
    EXPECT_EQ(diff["files"]["created"], created) << diff.dump();
    const Json state = call_ok("workspace/state", {{"workspace_id", id}});
    EXPECT_EQ(state["files"].size(), 21u);
    EXPECT_EQ(state["sequence"], 21u);

    // Set aside, and said.
    bool copied = false;
    for (const fs::path& p : set_aside(id)) copied = copied || p.filename() == d.file;
    EXPECT_TRUE(copied) << "no copy of " << d.file << " in the quarantine";
    const std::string log = daemon->log();
    const std::size_t line = log.find("tavrin: workspace " + root.string());
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(d.file), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(store(id) / "meta.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, WorkspaceDamageTable,
    ::testing::Values(
        Damage{"a bad line in the middle of the log", "events.jsonl",
               [](const fs::path& dir) {
                   auto lines = split_lines(slurp(dir / "events.jsonl"));
                   lines.insert(lines.begin() + 10, R"({"garbage": tru)");
                   write_bytes(dir / "events.jsonl", joined(lines));
               },
               0},
        Damage{"binary bytes in the middle of a line", "events.jsonl",
               [](const fs::path& dir) {
                   auto lines = split_lines(slurp(dir / "events.jsonl"));
                   std::string& line = lines[9];
                   line.replace(line.size() / 2, 4, std::string("\x00\xff\xfe\x01", 4));
                   write_bytes(dir / "events.jsonl", joined(lines));
               },
               10},
        Damage{"a garbage meta.json", "meta.json",
               [](const fs::path& dir) { write_bytes(dir / "meta.json", R"({"workspace_id": garb)"); }, 0},
        Damage{"a garbage files.json", "files.json",
               [](const fs::path& dir) { write_bytes(dir / "files.json", std::string("\x01\x02 not a table", 15)); },
               0}),
    [](const ::testing::TestParamInfo<Damage>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// A log whose last number is the largest there is: the workspace refuses to number past it,
// says so on standard error and in its state's answer, and never starts again at 0.
TEST_F(WorkspaceDamage, TheLargestSequenceIsNeverPassed) {
    const fs::path root = ws() / "max";
    fs::create_directories(root);
    const std::string id = open(root);
    write_files(id, root, 0, 1);
    daemon->kill9();
    auto lines = split_lines(slurp(store(id) / "events.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    std::string last = lines[0];
    const std::string one = "\"sequence\":1,";
    ASSERT_NE(last.find(one), std::string::npos) << last;
    last.replace(last.find(one), one.size(), "\"sequence\":" + std::to_string(kLastSequence) + ",");
    lines.push_back(last);
    write_bytes(store(id) / "events.jsonl", joined(lines));

    restart();
    EXPECT_EQ(call_ok("workspace/open", {{"workspace", root.string()}})["sequence"], kLastSequence);
    std::ofstream(root / "one-more.txt") << "x\n";
    ASSERT_TRUE(wait_until([&] { return daemon->log().find(std::to_string(kLastSequence)) != std::string::npos; }))
        << daemon->log();
    EXPECT_NE(daemon->log().find("tavrin: workspace " + root.string()), std::string::npos) << daemon->log();

    for (const Json& call : {Json{"workspace/state", {{"workspace_id", id}}},
                             Json{"workspace/diff_since", {{"workspace_id", id}, {"since", 0}}}}) {
        auto reply = client->call(call[0].get<std::string>(), call[1]);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        EXPECT_NE((*reply)["error"]["message"].get<std::string>().find(std::to_string(kLastSequence)),
                  std::string::npos)
            << reply->dump();
        EXPECT_EQ((*reply)["error"]["data"]["retryable"], false) << reply->dump();
    }
    const std::vector<Json> now = events(id);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now.back()["sequence"], kLastSequence);
    EXPECT_FALSE(event_for(id, "one-more.txt"));
}

}  // namespace
}  // namespace tavrin::fault
