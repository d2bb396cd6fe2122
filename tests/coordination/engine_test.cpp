// The coordination engine over a fake store and clock: event scripts and the warnings they
// raise, command observation, cursors, and the six files on disk.
#include "coordination/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scratch.hpp"

namespace tavrin::coordination {
namespace {

namespace fs = std::filesystem;
using protocol::StoreError;
using protocol::StoreResult;
using protocol::WorkspaceEvent;
using protocol::WorkspaceEventKind;

// Each test time is an offset from this second. The sync test compares a written-out timestamp
// that stands for kT0 + 1, so changing this value means changing that text too.
constexpr std::int64_t kT0 = 1'800'000'000;
// The id also names a directory below durable/workspaces, so it must have the form that the engine
// accepts. The cursor test shows an id of another form being refused.
const std::string kWs = "ws_00000000000000a1";

// The nanoseconds must lie between 0 and 999999999, because the cast would wrap a negative value.
// at(15, 1) is one nanosecond past at(15), which the scripts use to step just over a time limit.
platform::Timestamp at(std::int64_t offset_s, std::int64_t extra_ns = 0) {
    return platform::Timestamp{kT0 + offset_s, static_cast<std::uint32_t>(extra_ns)};
}

// An in-memory store that the tests fill directly. A workspace is known once it has an entry in
// either map, and its sequence is the larger of its floor and its highest event sequence.
class FakeStore final : public CoordStore {
public:
    std::map<std::string, std::vector<WorkspaceEvent>> events;
    std::map<std::string, std::uint64_t> floor;  // a sequence reached without events

    StoreResult<std::vector<WorkspaceEvent>> events_since(const std::string& id, std::uint64_t after) override {
        // The check must come before events[id], because operator[] on a map inserts a missing
        // key. Without it, merely asking about an unknown workspace would make it known.
        if (!known(id)) return unexpected(StoreError::unknown_workspace(id));
        std::vector<WorkspaceEvent> out;
        for (const WorkspaceEvent& e : events[id])
            if (e.sequence > after) out.push_back(e);
        return out;
    }
    StoreResult<std::uint64_t> sequence(const std::string& id) override {
        if (!known(id)) return unexpected(StoreError::unknown_workspace(id));
        // The floor is only a lower bound: with a floor of 10 and events 12 and 15 the sequence is
        // 15.
        std::uint64_t s = floor[id];
        for (const WorkspaceEvent& e : events[id]) s = std::max(s, e.sequence);
        return s;
    }
    // Returns empty facts for any id and ignores the live facts, so tests of status can't rely on
    // workspace facts from here.
    StoreResult<protocol::WorkspaceFacts> state(const std::string& id, const protocol::WorkspaceLiveFacts&) override {
        return protocol::WorkspaceFacts{};
    }
    StoreResult<protocol::WorkspaceDiff> diff_since(const std::string& id, const protocol::DiffSince& since,
                                                    const protocol::WorkspaceLiveFacts&) override {
        auto seq = sequence(id);
        if (!seq) return unexpected(seq.error());
        protocol::WorkspaceDiff d;
        d.workspace_id = id;
        // Accepts only a diff that starts from a sequence number; std::get throws for any other
        // form. Handing the number back unchanged lets a test see which cursor the engine asked
        // with.
        d.from_sequence = std::get<std::uint64_t>(since);
        d.to_sequence = *seq;
        return d;
    }
    bool known(const std::string& id) { return events.count(id) || floor.count(id); }
};

// Session and harness are optional separately, so a script can build a write by nobody, by a full
// actor, or by a session whose harness isn't known.
WorkspaceEvent write(std::uint64_t seq, platform::Timestamp t, std::string path, std::optional<std::string> session,
                     std::optional<std::string> harness) {
    WorkspaceEvent e;
    e.workspace_id = kWs;
    e.sequence = seq;
    e.timestamp = t;
    e.kind = WorkspaceEventKind::FilesystemModified;
    e.resource = std::move(path);
    e.session_id = std::move(session);
    e.harness = std::move(harness);
    return e;
}

WorkspaceEvent attach(std::uint64_t seq, platform::Timestamp t, std::string session, std::string harness) {
    WorkspaceEvent e = write(seq, t, "", std::move(session), std::move(harness));
    e.kind = WorkspaceEventKind::SessionAttached;
    // write() has stored an empty path, and an optional holding an empty string still counts as
    // set. The reset makes this an event without any resource.
    e.resource.reset();
    return e;
}

// Holds one engine with its directory, store and clock. The engine is declared last, so it is
// destroyed first, while the directory and the time its clock reads still exist. Its clock keeps a
// pointer to this object, so the fixture must stay where it was built.
struct Engine {
    testkit::ScratchDir dir{"tvco"};
    platform::Timestamp now = at(1);
    FakeStore store;
    std::shared_ptr<CoordinationEngine> engine;

    Engine() {
        // Gives the workspace an entry at sequence 0, so the store knows it before the first event
        // arrives.
        store.floor[kWs] = 0;
        reopen();
    }
    // Opens a new engine on the same directory and lets go of the fixture's old one only
    // afterwards. The new engine therefore knows just what had reached the disk, which is how the
    // tests stand in for a restart.
    void reopen() {
        CoordinationEngine::Options o;
        // The clock reads the field at each call, so assigning now moves the engine's time without
        // reopening it.
        o.clock = [this] { return now; };
        auto opened = CoordinationEngine::open(dir.path(), "o200k_base", std::move(o));
        // Throws because this runs from the constructor too, where the fatal assertions of the
        // test library can't be used.
        if (!opened) throw std::runtime_error(opened.error().message());
        engine = std::move(opened).value();
    }
    fs::path file(const std::string& name) const {
        // With an empty name the result is the coordination directory itself, which several tests
        // use.
        return dir.path() / "durable" / "workspaces" / kWs / "coordination" / name;
    }
    // Reads the saved list and not the engine's memory, so each check through it also shows that
    // the change was written.
    std::vector<CoordinationWarning> warnings() const {
        auto read = read_list<CoordinationWarning>(testkit::read_text(file("warnings.json")));
        if (!read) throw std::runtime_error(read.error());
        return *read;
    }
};

// ---- Event scripts ---------------------------------------------------------------------------

struct Expected {
    WarningType type;
    WarningStatus status;
    std::vector<std::uint64_t> evidence;
};

struct Batch {
    // The engine's clock for this batch, set before its drain. It is separate from the event
    // timestamps, which lets a script deliver old events late.
    platform::Timestamp clock;
    std::vector<WorkspaceEvent> events;
};

struct Script {
    std::string name;
    std::optional<std::pair<std::string, std::uint64_t>> synced;  // session and cursor before the events
    std::vector<Batch> batches;
    std::vector<Expected> expected;  // every warning, in creation order
};

// Runs each script on a fresh engine and compares the full list of warnings it leaves, expired
// ones included. A script that expects an empty list checks that nothing was raised at all.
TEST(CoordinationEngine, EventScripts) {
    using T = WarningType;
    using S = WarningStatus;
    const auto w = [](std::uint64_t seq, platform::Timestamp t, const char* path, const char* s, const char* h) {
        return write(seq, t, path, std::string(s), std::string(h));
    };
    const auto anonymous = [](std::uint64_t seq, platform::Timestamp t, const char* path) {
        return write(seq, t, path, std::nullopt, std::nullopt);
    };
    // Two actors on one path collide when they are at most 60 s and at most 64 sequences apart;
    // past either limit they only overlap. Sequences 1 and 65 are 64 apart and collide, while 1
    // and 66 are 65 apart and overlap. A collision lists both writes as evidence, an overlap only
    // the later one. An actor is session and harness together, so one session under two harnesses
    // counts as two.
    const std::vector<Script> scripts = {
        {"unattributed write 15 s after the last actor is theirs",
         std::nullopt,
         {{at(1), {attach(1, at(0), "s1", "h1"), anonymous(2, at(15), "a"), w(3, at(16), "a", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Active, {2, 3}}}},
        {"15 s and a nanosecond later it is nobody's",
         std::nullopt,
         {{at(1), {attach(1, at(0), "s1", "h1"), anonymous(2, at(15, 1), "a"), w(3, at(16), "a", "s2", "h2")}}},
         {}},
        {"a session id without a harness goes to the last actor",
         std::nullopt,
         {{at(1),
           {attach(1, at(0), "s1", "h1"), write(2, at(1), "a", std::string("s2"), std::nullopt),
            w(3, at(2), "a", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Active, {2, 3}}}},
        {"same session and harness twice raises nothing",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(1), "a", "s1", "h1")}}},
         {}},
        {"one session through two harnesses collides",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(1), "a", "s1", "h2")}}},
         {{T::FileWriteCollision, S::Active, {1, 2}}}},
        {"60 s apart collide",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(60), "a", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Active, {1, 2}}}},
        {"60 s and a nanosecond apart only overlap",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(60, 1), "a", "s2", "h2")}}},
         {{T::RecentFileOverlap, S::Active, {2}}}},
        {"64 sequences apart collide",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(65, at(1), "a", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Active, {1, 65}}}},
        {"65 sequences apart only overlap",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(66, at(1), "a", "s2", "h2")}}},
         {{T::RecentFileOverlap, S::Active, {66}}}},
        {"a second collision of the same pair refreshes the first",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(1), "a", "s2", "h2"), w(3, at(2), "a", "s1", "h1")}}},
         {{T::FileWriteCollision, S::Active, {1, 2, 3}}}},
        {"overlap is held back by the collision, then reported once it expired",
         std::nullopt,
         {{at(1), {w(1, at(0), "a", "s1", "h1"), w(2, at(1), "a", "s2", "h2")}},
          {at(200), {}},
          {at(200), {w(3, at(200), "b", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Expired, {1, 2}}, {T::RecentFileOverlap, S::Active, {3}}}},
        {"stale file state after a foreign write the session had not seen",
         std::make_pair(std::string("s1"), std::uint64_t{10}),
         {{at(1), {w(12, at(0), "a", "s2", "h2"), w(15, at(1), "a", "s1", "h1")}}},
         {{T::FileWriteCollision, S::Active, {12, 15}}, {T::StaleFileState, S::Active, {10, 12, 15}}}},
        {"events from long ago raise warnings that expire in the same drain",
         std::nullopt,
         {{at(10'000), {w(1, at(0), "a", "s1", "h1"), w(2, at(1), "a", "s2", "h2")}}},
         {{T::FileWriteCollision, S::Expired, {1, 2}}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        Engine e;
        if (script.synced) {
            // The store must reach the cursor before the sync, since the engine refuses a cursor
            // ahead of the workspace. In the stale script the session has thus seen up to 10, and
            // the events that follow are 12 and 15.
            e.store.floor[kWs] = script.synced->second;
            ASSERT_TRUE(e.engine->agent_sync(e.store, kWs, script.synced->first, std::nullopt, script.synced->second,
                                             std::nullopt, std::nullopt));
        }
        for (const Batch& batch : script.batches) {
            e.now = batch.clock;
            // Events are added to those of earlier batches, and the drain applies only what lies
            // above its watermark. A batch without events still drains, which gives warnings a
            // chance to expire through time alone.
            for (const WorkspaceEvent& ev : batch.events) e.store.events[kWs].push_back(ev);
            ASSERT_TRUE(e.engine->drain_workspace(e.store, kWs));
        }
        const auto got = e.warnings();
        // Stops on a different count, because the loop and the checks after it index both lists.
        ASSERT_EQ(got.size(), script.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, script.expected[i].type) << i;
            EXPECT_EQ(got[i].status, script.expected[i].status) << i;
            EXPECT_EQ(got[i].evidence_sequences, script.expected[i].evidence) << i;
            EXPECT_EQ(got[i].workspace_id, kWs);
        }
        // These extra checks find their script by a word in its name. Renaming a script can switch
        // its checks off without any failure.
        if (script.name.find("refreshes") != std::string::npos) {
            // The third write, at 2 s, adds its sequence to the evidence and sets updated_at, but
            // doesn't move the expiry: it stays at 1 + 60 = 61 s, not 62.
            EXPECT_TRUE(got[0].updated_at);
            EXPECT_EQ(got[0].expires_at, at(61));  // 60 s after the first collision's event
        }
        if (script.name.find("stale") != std::string::npos) {
            // Three sequences describe stale state: 10 is the session's cursor, 12 the foreign
            // write it had not seen, and 15 its own write on top of that.
            EXPECT_EQ(got[1].known_through_sequence, 10u);
            EXPECT_EQ(got[1].modifying_sequence, 12u);
            EXPECT_EQ(got[1].acting_sequence, 15u);
            EXPECT_EQ(got[1].sessions, (std::vector<std::string>{"s1", "s2"}));
        }
        if (script.name.find("expired") != std::string::npos) {
            // The write that raised this overlap went to "b", yet the path reported is "a", the
            // one that both actors had written. The overlap is thus found from the recent files of
            // the two, not from the file just written.
            EXPECT_EQ(got[1].harnesses, (std::vector<std::string>{"h1", "h2"}));
            EXPECT_EQ(got[1].affected_paths, (std::vector<std::string>{"a"}));
        }
    }
}

// ---- Command observation ---------------------------------------------------------------------

TEST(CoordinationEngine, DuplicateTestRunsWithin128Sequences) {
    // The limit counts itself in. The first run is at sequence 1, so a second at 129 is a
    // duplicate and one at 130 is not.
    for (std::uint64_t gap : {128u, 129u}) {
        Engine e;
        e.store.floor[kWs] = 1;
        // The exit code 0 reports a run that is already over, so two test runs count as duplicates
        // without ever running at the same time.
        auto first = e.engine->observe_command(e.store, kWs, "s1", std::nullopt, "pytest", {}, "/", 10, 0);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->empty());
        e.store.floor[kWs] = 1 + gap;
        // The different path doesn't matter, because the fingerprint keeps only the last part of
        // the program: both runs become "pytest" in "/".
        auto second = e.engine->observe_command(e.store, kWs, "s2", "h2", "./venv/bin/pytest", {}, "/", 11, 0);
        ASSERT_TRUE(second);
        ASSERT_EQ(second->size(), gap == 128 ? 1u : 0u) << gap;
        if (gap == 128) {
            const CoordinationWarning& w = second->front();
            EXPECT_EQ(w.type, WarningType::DuplicateTestRun);
            // The first run was reported without a harness, and the warning names it "unknown"
            // instead of leaving it out.
            EXPECT_EQ(w.harnesses, (std::vector<std::string>{"h2", "unknown"}));
            EXPECT_EQ(w.command_fingerprint, kWs + "|/|pytest");
            EXPECT_EQ(w.evidence_sequences, (std::vector<std::uint64_t>{1, 129}));
            // The expiry is counted from the engine's clock, 120 s after the moment the second run
            // was observed.
            EXPECT_EQ(w.expires_at, (platform::Timestamp{e.now.seconds + 120, e.now.nanos}));
        }
    }
}

TEST(CoordinationEngine, DuplicateProcessLivesWhileBothRun) {
    Engine e;
    e.store.floor[kWs] = 3;
    ASSERT_TRUE(
        e.engine->observe_command(e.store, kWs, "s1", std::nullopt, "sleep", {"30"}, "/tmp", 100, std::nullopt));
    ASSERT_TRUE(
        e.engine->observe_command(e.store, kWs, "s1", std::nullopt, "sleep", {"30"}, "/tmp", 101, std::nullopt));
    // The program path, the blanks around the argument and the slash after the directory all
    // differ, but they normalize to the same fingerprint as the two earlier runs. Only a second
    // session makes it a duplicate, and of the two processes of s1 the warning names the first,
    // 100.
    auto raised =
        e.engine->observe_command(e.store, kWs, "s2", std::nullopt, "/bin/sleep", {" 30 "}, "/tmp/", 102, std::nullopt);
    ASSERT_TRUE(raised);
    ASSERT_EQ(raised->size(), 1u);  // the same session twice raised nothing
    EXPECT_EQ(raised->front().process_ids, (std::vector<std::uint32_t>{100, 102}));

    // Both processes of s1 still run: status with live pids keeps the warning.
    protocol::WorkspaceLiveFacts live;
    // The session "x" belongs to none of the commands, and still the warning stays. What keeps a
    // command alive here is its pid.
    for (std::uint32_t pid : {100u, 101u, 102u}) live.processes.push_back(protocol::ProcessFact{"x", pid, "running"});
    auto status = e.engine->status(e.store, kWs, live);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->sequence, 3u);
    ASSERT_EQ(status->warnings.size(), 1u);

    // The exit of one process of s1 ends its own command, which completes that process's
    // outcome; the other two still run, and so does the duplicate.
    ASSERT_TRUE(e.engine->observe_process_exit(kWs, "s1", 100, 0, 7));
    EXPECT_EQ(e.warnings().at(0).status, WarningStatus::Active);
    auto outcomes = read_list<CommandOutcome>(testkit::read_text(e.file("commands.json")));
    ASSERT_TRUE(outcomes);
    // Outcomes stay in the file after their exit, in the order they were observed, so the indexes
    // 0, 1 and 2 stand for pids 100, 101 and 102.
    ASSERT_EQ(outcomes->size(), 3u);
    EXPECT_EQ(outcomes->at(0).exited_sequence, 7u);
    EXPECT_EQ(outcomes->at(0).exit_code, 0);
    EXPECT_FALSE(outcomes->at(1).exited_sequence);
    // The second one's exit leaves one command of the fingerprint: the duplicate is over.
    ASSERT_TRUE(e.engine->observe_process_exit(kWs, "s1", 101, 2, 8));
    EXPECT_EQ(e.warnings().at(0).status, WarningStatus::Expired);
    outcomes = read_list<CommandOutcome>(testkit::read_text(e.file("commands.json")));
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(outcomes->at(1).exited_sequence, 8u);
    EXPECT_EQ(outcomes->at(1).exit_code, 2);
    EXPECT_EQ(outcomes->at(2).program, "/bin/sleep");
    EXPECT_FALSE(outcomes->at(2).exited_sequence);

    // Running commands come back from commands.json after a restart; status with nothing
    // live prunes them.
    e.reopen();
    // At this point only pid 102 of s2 is still running. The new run by s3 can therefore raise a
    // warning only if that command was loaded from the file.
    auto again =
        e.engine->observe_command(e.store, kWs, "s3", std::nullopt, "sleep", {"30"}, "/tmp", 200, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    auto pruned = e.engine->status(e.store, kWs, {});
    ASSERT_TRUE(pruned);
    EXPECT_TRUE(pruned->warnings.empty());
}

// An exit can reach the engine as a direct report or as a drained event, and with or without a
// pid. Both routes must end the same commands and leave the duplicate in the same state.
TEST(CoordinationEngine, AnExitEndsTheCommandOfItsProcessOrEveryCommandOfItsSession) {
    // s1 runs a server (pid 10) and a test run (pid 11); s2 the same server (pid 12).
    struct Case {
        const char* what;
        bool drained;  // the exit as a workspace event, else as the runtime reports it
        std::optional<std::uint32_t> pid;
        std::vector<std::string> still_running;  // the programs whose outcome has no exit
        WarningStatus duplicate;
    };
    // With pid 11 only the test run ends, so both servers go on and stay duplicates. Without a pid
    // both commands of s1 end, which leaves the server of s2 alone and expires the warning.
    const Case cases[] = {
        {"reported with the test run's pid", false, 11, {"serve", "serve"}, WarningStatus::Active},
        {"drained with the test run's pid", true, 11, {"serve", "serve"}, WarningStatus::Active},
        {"reported without a pid", false, std::nullopt, {"serve"}, WarningStatus::Expired},
        {"drained without a pid", true, std::nullopt, {"serve"}, WarningStatus::Expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        e.store.floor[kWs] = 2;
        ASSERT_TRUE(e.engine->observe_command(e.store, kWs, "s1", std::nullopt, "serve", {}, "/", 10, std::nullopt));
        ASSERT_TRUE(e.engine->observe_command(e.store, kWs, "s1", std::nullopt, "pytest", {}, "/", 11, std::nullopt));
        ASSERT_TRUE(e.engine->observe_command(e.store, kWs, "s2", std::nullopt, "serve", {}, "/", 12, std::nullopt));
        if (c.drained) {
            // The attach helper only supplies session, harness, time and sequence; the kind is
            // replaced on the next line. An unset pid in the case stays unset in the event.
            WorkspaceEvent exited = attach(3, at(2), "s1", "h1");
            exited.kind = WorkspaceEventKind::ProcessExited;
            exited.pid = c.pid;
            e.store.events[kWs].push_back(exited);
            ASSERT_TRUE(e.engine->drain_workspace(e.store, kWs));
        } else {
            // Reports the exit at sequence 3, the same as the event in the other branch, so one
            // check of exited_sequence serves both routes.
            ASSERT_TRUE(e.engine->observe_process_exit(kWs, "s1", c.pid, 1, 3));
        }
        auto outcomes = read_list<CommandOutcome>(testkit::read_text(e.file("commands.json")));
        ASSERT_TRUE(outcomes);
        std::vector<std::string> running;
        for (const CommandOutcome& o : *outcomes) {
            if (!o.exited_sequence) {
                running.push_back(o.program);
                continue;
            }
            EXPECT_EQ(o.exited_sequence, 3u) << o.program;
            // A workspace event carries no exit code.
            EXPECT_EQ(o.exit_code, c.drained ? std::nullopt : std::optional<std::int32_t>(1)) << o.program;
        }
        // The two servers have the same name, so their number matters: {"serve", "serve"} means
        // that both sessions still run theirs.
        EXPECT_EQ(running, c.still_running);
        // An expired warning stays in the file, so there is exactly one entry in all four cases
        // and only its status differs.
        ASSERT_EQ(e.warnings().size(), 1u);
        EXPECT_EQ(e.warnings()[0].status, c.duplicate);
    }
}

// Checks how a command is reduced to one comparable line, how it is sorted into test, build or
// command, and how the working directory enters the fingerprint.
TEST(CoordinationEngine, FingerprintsAndKinds) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string normalized;
        std::string kind;
    };
    // Normalizing keeps the part of the program after the last slash, strips quotes around it,
    // drops empty arguments and turns runs of blanks, Unicode ones included, into one space.
    // "a/.." and a path with backslashes stay whole. The kind depends on the tool and its leading
    // arguments: "npm run test" is a test, but "go vet test" and a test wrapped in "sh -c" are
    // plain commands. Case counts, so "Make" is not a build.
    const std::vector<Case> cases = {
        {"/usr/local/bin/npm", {"run", "test"}, "npm run test", "test"},
        {" \"npm\" ", {"run", "build"}, "npm run build", "build"},
        {"npm", {"install"}, "npm install", "command"},
        {"bun", {"build"}, "bun build", "command"},
        {"./node_modules/.bin/pytest", {"-x"}, "pytest -x", "test"},
        {"/usr/bin/make", {"-j", "", "8"}, "make -j 8", "build"},
        {"Make", {}, "Make", "command"},
        {"sh", {"-c", "npm  \ttest"}, "sh -c npm test", "command"},
        {"C:\\tools\\make.exe", {}, "C:\\tools\\make.exe", "command"},
        {"go", {"vet", "test"}, "go vet test", "command"},
        {"cargo", {"nextest", "run"}, "cargo nextest run", "test"},
        {"a/..", {}, "a/..", "command"},
        {"x\u3000y", {"\u00a0z\u2003"}, "x y z", "command"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_command(c.program, c.args), c.normalized) << c.program;
        EXPECT_EQ(command_kind(c.program, c.args), c.kind) << c.program;
    }
    testkit::ScratchDir dir("tvfp");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // A directory reached through a link and the real one give the same fingerprint, so links are
    // resolved first.
    EXPECT_EQ(fingerprint("ws", (dir / "link").string(), "/bin/ls", {}).text(),
              fingerprint("ws", (dir / "real").string(), "ls", {}).text());
    // A directory that doesn't exist can't be resolved; its path is used as given and the call
    // still succeeds.
    EXPECT_EQ(fingerprint("ws", "/no/such/dir", "ls", {}).text(), "ws|/no/such/dir|ls");
}

// ---- Cursors --------------------------------------------------------------------------------

TEST(CoordinationEngine, SyncRulesAndTheFilesItWrites) {
    Engine e;
    e.store.floor[kWs] = 8;
    auto ahead = e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 9, std::nullopt, std::nullopt);
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error().message(), "invalid sync sequence sequence 9 is ahead of workspace 8");
    // The refusal comes before anything is saved, so a bad first sync leaves no file behind.
    EXPECT_FALSE(fs::exists(e.file("known.json")));

    auto synced = e.engine->agent_sync(e.store, kWs, "s1", "claude", 8, "ck_1", std::nullopt);
    ASSERT_TRUE(synced);
    // A cursor only moves forward: 7 after 8 is refused, while a second sync to 8 further down is
    // accepted.
    auto rewind = e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 7, std::nullopt, std::nullopt);
    ASSERT_FALSE(rewind);
    EXPECT_EQ(rewind.error().message(), "invalid sync sequence sync 7 would rewind cursor 8");
    // This id has the right form but no entry in the store, so the error comes from the store's
    // answer.
    auto unknown =
        e.engine->agent_sync(e.store, "ws_00000000000000ff", "s1", std::nullopt, 0, std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown workspace ws_00000000000000ff");

    // All six files, exactly, with the directory private.
    EXPECT_EQ(testkit::read_text(e.file("watermark.json")),
              "{\n  \"last_event_seq\": 0,\n  \"latest_capsule\": {},\n  \"latest_handoff\": null\n}");
    for (const char* name : {"warnings.json", "handoffs.json", "commands.json", "capsules.json"})
        EXPECT_EQ(testkit::read_text(e.file(name)), "[]") << name;
    EXPECT_EQ(testkit::read_text(e.file("known.json")),
              "[\n  {\n    \"workspace_id\": \"" + kWs +
                  "\",\n    \"harness\": \"claude\",\n    \"session_id\": \"s1\",\n"
                  "    \"known_through_sequence\": 8,\n    \"last_sync_at\": \"2027-01-15T08:00:01Z\",\n"
                  "    \"source_checkpoint_id\": \"ck_1\"\n  }\n]");
    struct stat st {};
    ASSERT_EQ(::stat(e.file("").c_str(), &st), 0);
    // The mask leaves only the permission bits, without the file type that stat also puts into
    // st_mode. The directory is open to its owner alone, and so is the file below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(e.file("known.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No file with a temporary name may be left in the directory once the save is over.
    for (const auto& entry : fs::directory_iterator(e.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);

    // A sync to the same cursor keeps the harness, clears the checkpoint, and rewrites only
    // the known states.
    ASSERT_EQ(::stat(e.file("warnings.json").c_str(), &st), 0);
    // Replacing a file by renaming a new one over it gives the name a new inode. The same inode
    // after the second sync thus shows that warnings.json was not replaced.
    const ino_t warnings_inode = st.st_ino;
    e.now = at(5);
    auto same = e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 8, std::nullopt, std::nullopt);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->harness, "claude");
    EXPECT_FALSE(same->source_checkpoint_id);
    EXPECT_EQ(same->last_sync_at, at(5));
    ASSERT_EQ(::stat(e.file("warnings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, warnings_inode);

    // A fresh session's state is not stored; the pending diff starts at its cursor.
    const AgentKnownState fresh = e.engine->agent_state(kWs, "s9", "codex");
    EXPECT_EQ(fresh.known_through_sequence, 0u);
    EXPECT_EQ(fresh.harness, "codex");
    EXPECT_FALSE(fresh.last_sync_at);
    auto pending = e.engine->diff_pending(e.store, kWs, "s1", {});
    ASSERT_TRUE(pending);
    // The fake store hands back the start it was given, so 8 is the saved cursor that the engine
    // passed on.
    EXPECT_EQ(pending->from_sequence, 8u);

    // Unknown warnings and ids that are not workspace ids.
    auto ack = e.engine->acknowledge(kWs, "cw_x");
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().message(), "unknown warning cw_x");
    // The entry makes the store accept this id, so the refusal below must come from the engine's
    // own check of its form.
    e.store.floor["../escape"] = 1;
    auto bad = e.engine->agent_sync(e.store, "../escape", "s1", std::nullopt, 1, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "io: invalid workspace id ../escape");
    // Joined to the workspaces directory, "../escape" would lead to durable/escape, which must not
    // appear.
    EXPECT_FALSE(fs::exists(e.dir.path() / "durable" / "escape"));

    // The cursor survives a restart.
    e.reopen();
    EXPECT_EQ(e.engine->agent_state(kWs, "s1", std::nullopt).known_through_sequence, 8u);
}

TEST(CoordinationEngine, WatermarkAndLoadEdges) {
    Engine e;
    const fs::path dir = e.file("");
    fs::create_directories(dir);
    struct Case {
        std::string watermark;
        std::uint64_t last;
    };
    // A watermark that is an array, missing, negative, fractional or a string counts as 0 and
    // doesn't stop the load. The last case is the largest 64-bit value, which must be read without
    // losing digits; no event sequence can be above it.
    const Case cases[] = {{"[]", 0},
                          {"{}", 0},
                          {R"({"last_event_seq": -5})", 0},
                          {R"({"last_event_seq": 1.5})", 0},
                          {R"({"last_event_seq": "7"})", 0},
                          {R"({"last_event_seq": 18446744073709551615})", 18446744073709551615ull}};
    for (const Case& c : cases) {
        testkit::write_text(e.file("watermark.json"), c.watermark);
        // The watermark is read when the engine opens, so the file must be in place before this
        // call.
        e.reopen();
        // A drain applies nothing at or below the loaded watermark.
        e.store.events[kWs] = {write(5, at(0), "a", std::string("s1"), std::string("h1")),
                               write(6, at(0), "a", std::string("s2"), std::string("h2"))};
        ASSERT_TRUE(e.engine->drain_workspace(e.store, kWs));
        // From watermark 0 both writes are applied and, one sequence apart at the same moment,
        // raise one collision. From the largest value neither is applied.
        EXPECT_EQ(e.warnings().size(), c.last == 0 ? 1u : 0u) << c.watermark;
        // Clears the directory and the events, so nothing saved in one case is loaded in the next.
        // The store still knows the workspace through its floor.
        fs::remove_all(dir);
        fs::create_directories(dir);
        e.store.events.clear();
    }
}

TEST(CoordinationEngine, UnreadableFilesAreKeptUntilSetAside) {
    Engine e;
    e.store.floor[kWs] = 3;
    ASSERT_TRUE(e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 3, std::nullopt, std::nullopt));
    // This is valid JSON but an object where the engine needs a list, so the fault lies in the
    // shape of the content and not in its syntax.
    testkit::write_text(e.file("warnings.json"), "{}");
    const std::string known = testkit::read_text(e.file("known.json"));
    // A directory whose name is not a workspace id is never read.
    testkit::write_text(e.dir.path() / "durable" / "workspaces" / "other" / "coordination" / "known.json", "x");
    e.reopen();

    // The workspace starts empty, and no save overwrites the files that are still readable.
    EXPECT_EQ(e.engine->agent_state(kWs, "s1", std::nullopt).known_through_sequence, 0u);
    // The refusal is an io error rather than a complaint about the cursor, and it lasts until the
    // directory is set aside.
    auto refused = e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 1, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoordError::Kind::Io);
    EXPECT_EQ(testkit::read_text(e.file("known.json")), known);

    const auto notices = e.engine->set_aside_unreadable();
    // One notice for the one bad workspace; the directory "other" is passed over without a notice
    // although its file is no JSON either.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("warnings.json: invalid type: map, expected a sequence at line 1 column"),
              std::string::npos)
        << notices[0];
    const fs::path quarantine = e.dir.path() / "durable" / "quarantine";
    int moved = 0;
    // The quarantine holds the moved directory and, beside it, a text file with the reason under
    // the same name. Only directories are counted, and the readable known.json must have moved
    // along unchanged.
    for (const auto& entry : fs::directory_iterator(quarantine)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            ++moved;
            EXPECT_NE(name.find("_" + kWs + "_coordination"), std::string::npos);
            EXPECT_EQ(testkit::read_text(entry.path() / "known.json"), known);
            EXPECT_TRUE(fs::exists(quarantine / (name + ".reason.txt")));
        }
    }
    EXPECT_EQ(moved, 1);
    // The same call that was refused before now succeeds. Cursor 1 is below the old 3 but no
    // rewind, because the workspace starts again from nothing and gets new files.
    ASSERT_TRUE(e.engine->agent_sync(e.store, kWs, "s1", std::nullopt, 1, std::nullopt, std::nullopt));
    EXPECT_EQ(testkit::read_text(e.file("warnings.json")), "[]");
}

}  // namespace
}  // namespace tavrin::coordination
