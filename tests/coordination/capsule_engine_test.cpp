// Context capsules and handoff packets through the engine, over a scripted store: selection of
// what goes in, reuse and acknowledgement, sync preparation, and keeping at most 64 of each.
#include <gtest/gtest.h>

#include "coordination/capsule.hpp"
#include "coordination/engine.hpp"
#include "support/scratch.hpp"

namespace tavrin::coordination {
namespace {

namespace fs = std::filesystem;
using protocol::StoreError;
using protocol::StoreResult;

const std::string kWs = "ws_00000000000000b2";

// A store whose window is a fixed set of changed paths; checkpoints "cp1" sit at sequence 2.
class ScriptedStore final : public CoordStore {
public:
    // The current sequence of the workspace. Tests raise it to simulate new activity after a
    // cursor.
    std::uint64_t seq = 5;
    std::vector<std::string> changed;
    std::vector<std::string> attached;
    GitState git;

    // Returns no events for the known workspace, so what the tests see selected comes from
    // diff_since and state.
    StoreResult<std::vector<protocol::WorkspaceEvent>> events_since(const std::string& id, std::uint64_t) override {
        if (id != kWs) return unexpected(StoreError::unknown_workspace(id));
        return std::vector<protocol::WorkspaceEvent>{};
    }
    StoreResult<std::uint64_t> sequence(const std::string& id) override {
        if (id != kWs) return unexpected(StoreError::unknown_workspace(id));
        return seq;
    }
    StoreResult<protocol::WorkspaceFacts> state(const std::string& id, const protocol::WorkspaceLiveFacts&) override {
        if (id != kWs) return unexpected(StoreError::unknown_workspace(id));
        protocol::WorkspaceFacts f;
        f.git = git;
        return f;
    }
    // Accepts either a checkpoint id or a sequence as the start. Changes are reported just when
    // the start lies below seq, so a start at or above it gives an empty diff.
    StoreResult<protocol::WorkspaceDiff> diff_since(const std::string& id, const protocol::DiffSince& since,
                                                    const protocol::WorkspaceLiveFacts&) override {
        if (id != kWs) return unexpected(StoreError::unknown_workspace(id));
        protocol::WorkspaceDiff d;
        d.workspace_id = id;
        if (const auto* cp = std::get_if<std::string>(&since)) {
            if (*cp != "cp1") return unexpected(StoreError::unknown_checkpoint(*cp));
            d.from_sequence = 2;
        } else {
            d.from_sequence = std::get<std::uint64_t>(since);
        }
        // Not clamped: a start of 9 with seq at 5 gives a diff from 9 to 5, which the selection
        // test uses.
        d.to_sequence = seq;
        if (d.from_sequence < seq) {
            d.files.modified = changed;
            d.sessions.attached = attached;
        }
        return d;
    }
};

// Holds the engine together with its directory and store. The clock captures this, so a Fixture
// must not be copied or moved. The store is passed to the engine on each call.
struct Fixture {
    testkit::ScratchDir dir{"tvcc"};
    ScriptedStore store;
    std::int64_t tick = 0;
    std::shared_ptr<CoordinationEngine> engine;

    Fixture() {
        CoordinationEngine::Options o;
        // Each reading is one second later than the last, so records made one after another get
        // distinct, rising times without waiting.
        o.clock = [this] { return platform::Timestamp{1'800'000'000 + tick++, 0}; };
        // o200k_base is the tokenizer the engine uses when a request names none.
        engine = *CoordinationEngine::open(dir.path(), "o200k_base", std::move(o));
    }
    CapsuleRequest request(std::string session = "A") {
        CapsuleRequest r;
        r.target_session_id = std::move(session);
        return r;
    }
    // The path under which the engine keeps a workspace's lists, used by the tests to read the
    // stored text directly.
    fs::path file(const std::string& name) const {
        return dir.path() / "durable" / "workspaces" / kWs / "coordination" / name;
    }
};

ProcessFact process(std::string session, std::optional<std::uint32_t> pid, std::optional<std::string> cwd) {
    ProcessFact p;
    p.session_id = std::move(session);
    p.pid = pid;
    p.status = "running";
    p.cwd = std::move(cwd);
    return p;
}

TEST(CapsuleSelection, PathsProcessesSessionsAndWindow) {
    Fixture f;
    // The names are chosen for the prefix case: src2 shares its first bytes with src, and lib/src
    // contains src further in.
    f.store.changed = {"lib/src/a.rs", "src/a.rs", "src2/b.rs"};
    f.store.attached = {"C"};
    f.store.git.changed_paths = {"src/a.rs", "lib/x"};
    protocol::WorkspaceLiveFacts facts;
    facts.sessions = {SessionFact{"A", "codex", "pipe", "running", {}}, SessionFact{"B", {}, "pipe", "running", {}},
                      SessionFact{"C", {}, "pty", "running", {}}};
    // Process 10 works in the directory of a changed file and 11 does not. The one without a pid
    // and directory belongs to the target session A, and 12 sits in lib/src.
    facts.processes = {process("B", 10, "/w/src2"), process("B", 11, "/elsewhere"), process("A", std::nullopt, {}),
                       process("D", 12, "/w/lib/src")};

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::uint32_t> pids;
        std::vector<std::string> files;
        std::vector<std::optional<std::uint32_t>> processes;
    };
    // The prefix src matches src2/b.rs byte by byte but not lib/src/a.rs. Process 12 is still
    // expected there, as /w/lib/src ends in src, the directory of src/a.rs. Chosen pids replace
    // the automatic selection: 11 is taken despite its directory, the target's own process is left
    // out, and the unmatched 99 is no error.
    const std::vector<Case> cases = {
        {"whole workspace", {}, {}, {"lib/src/a.rs", "src/a.rs", "src2/b.rs"}, {10, std::nullopt, 12}},
        {"byte prefix", {"src"}, {}, {"src/a.rs", "src2/b.rs"}, {10, std::nullopt, 12}},
        {"chosen pids", {}, {11, 99}, {"lib/src/a.rs", "src/a.rs", "src2/b.rs"}, {11}},
    };
    for (const Case& c : cases) {
        CapsuleRequest r = f.request();
        r.paths = c.paths;
        r.process_ids = c.pids;
        // Large enough that the budget cuts nothing, so the lists show the selection alone.
        r.max_tokens = 100000;
        r.request_id = c.name;
        auto capsule = f.engine->create_capsule(f.store, kWs, facts, r);
        ASSERT_TRUE(capsule) << c.name << ": " << capsule.error().message();
        EXPECT_EQ(capsule->relevant_files, c.files) << c.name;
        std::vector<std::optional<std::uint32_t>> pids;
        for (const ProcessFact& p : capsule->relevant_processes) pids.push_back(p.pid);
        EXPECT_EQ(pids, c.processes) << c.name;
        // The request names no harness, so it is taken from the session fact of A.
        EXPECT_EQ(capsule->target_harness, std::optional<std::string>("codex")) << c.name;
        // B is left out although one of its processes may be selected.
        ASSERT_EQ(capsule->relevant_sessions.size(), 2u) << c.name;  // the target and the attached one
        EXPECT_EQ(capsule->from_sequence, 0u);
        // Giving one limit leaves the other unset; the defaults for both apply when a request
        // gives neither.
        EXPECT_FALSE(capsule->budget.max_bytes);
        if (!c.paths.empty()) {
            // The path filter applies to the git state too: lib/x is dropped.
            EXPECT_EQ(capsule->relevant_git_state.changed_paths, std::vector<std::string>{"src/a.rs"});
        }
    }

    // A top-level changed path makes every process with a working directory relevant.
    f.store.changed = {"README.md"};
    CapsuleRequest top = f.request();
    top.request_id = "top";
    auto all = f.engine->create_capsule(f.store, kWs, facts, top);
    ASSERT_TRUE(all);
    // 10, 11 and 12 have a working directory, and the fourth belongs to the target session.
    EXPECT_EQ(all->relevant_processes.size(), 4u);

    // A checkpoint wins over from_sequence; a from_sequence above the current sequence empties.
    CapsuleRequest r = f.request();
    r.checkpoint_id = "cp1";
    r.from_sequence = 4;
    // Checkpoint cp1 sits at 2, so the 4 in the request has no effect.
    EXPECT_EQ(f.engine->create_capsule(f.store, kWs, facts, r)->from_sequence, 2u);
    r = f.request();
    r.from_sequence = 9;
    auto ahead = f.engine->create_capsule(f.store, kWs, facts, r);
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->from_sequence, 9u);
    EXPECT_TRUE(ahead->relevant_files.empty());
    // from_sequence is still 9 here. An unknown checkpoint must be an error and not fall back to
    // it.
    r.checkpoint_id = "nope";
    EXPECT_EQ(f.engine->create_capsule(f.store, kWs, facts, r).error().message(), "unknown checkpoint nope");
}

TEST(CapsuleLifecycle, ReuseAcknowledgeAndSyncPrepare) {
    Fixture f;
    f.store.changed = {"a.txt"};
    protocol::WorkspaceLiveFacts facts;
    auto first = f.engine->create_capsule(f.store, kWs, facts, f.request());
    ASSERT_TRUE(first) << first.error().message();
    // The request sets no limits, so these are the engine's defaults.
    EXPECT_EQ(first->budget.max_bytes, std::optional<std::uint64_t>(4096));
    EXPECT_EQ(first->budget.max_tokens, std::optional<std::uint64_t>(1024));
    ASSERT_TRUE(first->reuse_key);
    EXPECT_EQ(first->reuse_key->size(), 64u);

    const std::string before = testkit::read_text(f.file("capsules.json"));
    CapsuleRequest alias = f.request();
    // The name is trimmed and its case ignored, and it resolves to the same tokenizer as the
    // default. A different target harness does not prevent reuse either.
    alias.tokenizer = " GPT-4O-MINI ";
    alias.target_harness = "other";
    auto again = f.engine->create_capsule(f.store, kWs, facts, alias);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->capsule_id, first->capsule_id);
    // Reuse must leave the stored file as it was, byte for byte.
    EXPECT_EQ(testkit::read_text(f.file("capsules.json")), before);

    CapsuleRequest density = f.request();
    // Selects counting by density instead of a real tokenizer, so the count equals the estimate,
    // and the capsule is not shared with the first.
    density.tokenizer = "estimated";
    auto estimated = f.engine->create_capsule(f.store, kWs, facts, density);
    ASSERT_TRUE(estimated);
    EXPECT_NE(estimated->capsule_id, first->capsule_id);
    EXPECT_EQ(estimated->tokenizer, "density-4.0");
    EXPECT_EQ(estimated->token_count, estimated->estimated_tokens);

    CapsuleRequest bad = f.request();
    bad.tokenizer = "gpt-4";
    EXPECT_EQ(f.engine->create_capsule(f.store, kWs, facts, bad).error().message(), "unsupported tokenizer gpt-4");
    // Back to the default tokenizer, so that the zero byte limit is the one thing left to fail.
    bad.tokenizer.reset();
    bad.max_bytes = 0;
    const auto small = f.engine->create_capsule(f.store, kWs, facts, bad);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, CoordError::Kind::BudgetTooSmall);
    // The message shows the limits as requested: max_tokens stays None because max_bytes was
    // given.
    EXPECT_NE(small.error().message().find("max_bytes=Some(0) max_tokens=None tokenizer=o200k_base)"),
              std::string::npos);

    // Acknowledging: the wrong session is refused; the right one moves the cursor.
    EXPECT_EQ(f.engine->acknowledge_capsule(f.store, kWs, first->capsule_id, "B").error().message(),
              "capsule ownership: capsule session A does not match B");
    auto acked = f.engine->acknowledge_capsule(f.store, kWs, first->capsule_id, "A");
    ASSERT_TRUE(acked) << acked.error().message();
    EXPECT_TRUE(acked->capsule.acknowledged);
    // The cursor moves to the store's sequence of 5, which the capsule covered.
    EXPECT_EQ(acked->known_state.known_through_sequence, 5u);
    auto fresh = f.engine->create_capsule(f.store, kWs, facts, f.request());
    ASSERT_TRUE(fresh);
    // The request equals the first one, but an acknowledged capsule is not handed out again.
    EXPECT_NE(fresh->capsule_id, first->capsule_id);

    auto quiet = f.engine->sync_prepare(f.store, kWs, facts, f.request());
    ASSERT_TRUE(quiet);
    // The cursor and the store are both at 5, so there is nothing to sync and no capsule is
    // returned.
    EXPECT_FALSE(quiet->pending);
    EXPECT_FALSE(quiet->capsule);
    EXPECT_EQ(quiet->known_through_sequence, 5u);
    // One step past the cursor of 5 is enough to make a sync pending.
    f.store.seq = 6;
    auto busy = f.engine->sync_prepare(f.store, kWs, facts, f.request());
    ASSERT_TRUE(busy);
    ASSERT_TRUE(busy->pending && busy->capsule);
    EXPECT_EQ(f.engine->latest_capsule(kWs, std::string("A"))->capsule_id, busy->capsule->capsule_id);
    // Without a session the lookup covers the whole workspace; here both forms find the same
    // newest capsule.
    EXPECT_EQ(f.engine->latest_capsule(kWs, std::nullopt)->capsule_id, busy->capsule->capsule_id);
    EXPECT_FALSE(f.engine->latest_capsule(kWs, std::string("nobody")));
    EXPECT_EQ(f.engine->get_capsule(kWs, "cc_none").error().message(), "unknown capsule cc_none");
}

TEST(CapsuleLifecycle, NewestOfSeventyIsKept) {
    Fixture f;
    protocol::WorkspaceLiveFacts facts;
    std::vector<std::string> handoffs, capsules;
    for (int i = 0; i < 71; ++i) {
        // The arguments are the same in every round and still give a new packet each time, unlike
        // capsules, which are reused.
        auto h = f.engine->create_handoff(f.store, kWs, protocol::DiffSince{std::uint64_t{0}}, facts, std::nullopt,
                                          std::string("B"));
        ASSERT_TRUE(h);
        handoffs.push_back(h->handoff_id);
        // Matters from the 65th round on: storing the new packet pushes an old one out, and it
        // must not be the one just made.
        EXPECT_TRUE(f.engine->get_handoff(kWs, h->handoff_id));
        EXPECT_EQ(f.engine->latest_handoff(kWs)->handoff_id, h->handoff_id);
    }
    for (int i = 0; i < 70; ++i) {
        CapsuleRequest r = f.request();
        // Makes the requests differ. Without it the later rounds would get the first capsule back
        // through reuse.
        r.request_id = std::to_string(i);
        auto c = f.engine->create_capsule(f.store, kWs, facts, r);
        ASSERT_TRUE(c);
        capsules.push_back(c->capsule_id);
        EXPECT_EQ(f.engine->latest_capsule(kWs, std::string("A"))->capsule_id, c->capsule_id);
    }
    const auto stored = read_list<HandoffPacket>(testkit::read_text(f.file("handoffs.json")));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 64u);
    // The file is ordered by id, while the checks below go by order of creation, so survival must
    // not be read from the position in the file.
    EXPECT_TRUE(std::is_sorted(stored->begin(), stored->end(),
                               [](const auto& a, const auto& b) { return a.handoff_id < b.handoff_id; }));
    // 71 made and 64 kept means the first 7 are gone, indexes 0 to 6.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(f.engine->get_handoff(kWs, handoffs[i]).error().message(), "unknown handoff " + handoffs[i]);
    for (int i = 7; i < 71; ++i) EXPECT_TRUE(f.engine->get_handoff(kWs, handoffs[i]));
    // 70 made and 64 kept means the first 6 are gone. Handoffs and capsules are limited
    // separately, so the 64 stored handoffs take no room from the capsules.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(f.engine->get_capsule(kWs, capsules[i]));
    for (int i = 6; i < 70; ++i) EXPECT_TRUE(f.engine->get_capsule(kWs, capsules[i]));
    EXPECT_EQ(read_list<ContextCapsule>(testkit::read_text(f.file("capsules.json")))->size(), 64u);
}

}  // namespace
}  // namespace tavrin::coordination
