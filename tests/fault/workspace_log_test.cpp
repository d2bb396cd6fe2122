// A workspace's events.jsonl holds exactly the workspace's events, one line each, in order,
// however it got there: many executions in a row, writes that fail half-way on a full disk,
// a file changed behind the daemon's back, a crash that left a line unfinished, a restart.
#include <algorithm>
#include <fstream>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

// Chosen writes go half-way and then fail with ENOSPC, the way a disk that fills up mid-write
// behaves: each call writes half of what it was given, and a call for one byte fails.
constexpr const char* kWrites = R"C(
ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (should_fail(fd)) {
        if (count < 2) { errno = ENOSPC; return -1; }
        count /= 2;
    }
    return real(fd, buf, count);
}

static ssize_t torn_pwrite(const char* name, int fd, const void* buf, size_t count, off_t at) {
    ssize_t (*real)(int, const void*, size_t, off_t) = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, name);
    if (should_fail(fd)) {
        if (count < 2) { errno = ENOSPC; return -1; }
        count /= 2;
    }
    return real(fd, buf, count, at);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t at) { return torn_pwrite("pwrite", fd, buf, count, at); }
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t at) { return torn_pwrite("pwrite64", fd, buf, count, at); }
)C";

// Parsed keeping the order of the keys, to compare with the line it came from.
using Line = nlohmann::ordered_json;

class WorkspaceLog : public DaemonTest {
protected:
    void SetUp() override {
        auto err = shim.build(scratch.path(), "write_enospc", kWrites);
        ASSERT_FALSE(err) << *err;
        daemon = std::make_unique<Daemon>(scratch.path(), shim.env());
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect(true);
        session = client->create_session(ws());
        ASSERT_FALSE(session.empty());
        auto opened = result_of(client->call("workspace/open", {{"workspace", ws().string()}}));
        ASSERT_TRUE(opened);
        workspace_id = (*opened)["workspace_id"];
        log = daemon->data_dir() / "durable/workspaces" / workspace_id / "events.jsonl";
    }

    void run_true(int times) {
        for (int i = 0; i < times; ++i) {
            auto r = result_of(client->start(ws(), {{"program", "/bin/true"}, {"session_id", session}}));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->value("state", ""), "completed") << r->dump();
        }
    }

    std::uint64_t sequence() {
        auto opened = result_of(client->call("workspace/open", {{"workspace", ws().string()}}));
        return opened ? opened->value("sequence", std::uint64_t{0}) : 0;
    }

    // The lines of the log, each checked to be one whole event in compact form, numbered from
    // 1 on without a gap.
    std::vector<Line> log_lines() {
        const std::string text = slurp(log);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "an unfinished last line";
        std::vector<Line> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t nl = text.find('\n', at);
            const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            auto parsed = Line::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) {
                ADD_FAILURE() << "not an event line: " << line;
                continue;
            }
            EXPECT_EQ(parsed.dump(), line) << "not the compact form";
            EXPECT_EQ(parsed.value("sequence", std::uint64_t{0}), lines.size() + 1) << line;
            EXPECT_EQ(parsed.value("workspace_id", ""), workspace_id);
            lines.push_back(std::move(parsed));
        }
        return lines;
    }

    // The log holds every event of the workspace, up to its sequence.
    std::vector<Line> expect_exact_log(const std::string& when) {
        SCOPED_TRACE(when);
        auto lines = log_lines();
        EXPECT_EQ(lines.size(), sequence());
        return lines;
    }

    static std::size_t count_kind(const std::vector<Line>& lines, const std::string& kind) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.value("kind", "") == kind; }));
    }

    FaultShim shim;
    std::string session;
    std::string workspace_id;
    fs::path log;
};

TEST_F(WorkspaceLog, HoldsExactlyTheEventsAfterRunsFailedWritesChangesAndRestarts) {
    run_true(30);
    auto lines = expect_exact_log("after a run of executions");
    EXPECT_EQ(count_kind(lines, "process.started"), 30u);
    EXPECT_EQ(count_kind(lines, "process.exited"), 30u);

    // Appends fail half-way (a whole write through the temporary file still works): whatever
    // is on disk meanwhile is whole lines of the record, never ending in half a line.
    shim.set_faults("events.jsonl");
    run_true(3);
    {
        SCOPED_TRACE("while appends fail");
        const auto now = log_lines();
        EXPECT_GE(now.size(), lines.size());
        EXPECT_LE(now.size(), sequence());
    }
    // Once the disk takes writes again, the next change brings the whole log back.
    shim.set_faults("");
    run_true(1);
    lines = expect_exact_log("after failed appends");
    EXPECT_EQ(count_kind(lines, "process.started"), 34u);

    // Both the append and the whole write fail: the log stays as it was.
    shim.set_faults("events.");
    run_true(2);
    {
        SCOPED_TRACE("while every write of the log fails");
        EXPECT_EQ(log_lines().size(), lines.size());
    }
    shim.set_faults("");
    run_true(1);
    lines = expect_exact_log("after failed whole writes");
    EXPECT_EQ(count_kind(lines, "process.exited"), 37u);

    // Changed behind the daemon's back: a line cut short, or one too many.
    const std::string good = slurp(log);
    std::ofstream(log, std::ios::trunc | std::ios::binary) << good.substr(0, good.size() - 7);
    run_true(1);
    expect_exact_log("after the log was cut");
    std::ofstream(log, std::ios::app | std::ios::binary) << lines.front().dump() << "\n";
    run_true(1);
    lines = expect_exact_log("after a line was added");
    EXPECT_EQ(count_kind(lines, "process.started"), 39u);

    // A crash in the middle of an append leaves an unfinished line: the workspace still loads
    // (nothing is set aside) and the line is not taken as an event.
    daemon->kill9();
    std::ofstream(log, std::ios::app | std::ios::binary) << lines.back().dump().substr(0, 40);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect(false);
    EXPECT_EQ(sequence(), lines.size());
    EXPECT_TRUE(fs::exists(log.parent_path() / "meta.json")) << "the workspace was set aside";
    run_true(1);
    lines = expect_exact_log("after a crash mid-append");
    EXPECT_EQ(count_kind(lines, "process.started"), 40u);

    // A clean restart reads the log back as it is and goes on appending to it.
    daemon->stop();
    const std::string before = slurp(log);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect(false);
    EXPECT_EQ(slurp(log), before);
    run_true(2);
    lines = expect_exact_log("after a restart");
    EXPECT_EQ(slurp(log).substr(0, before.size()), before);
    EXPECT_EQ(count_kind(lines, "process.exited"), 42u);
}

}  // namespace
}  // namespace tavrin::fault
