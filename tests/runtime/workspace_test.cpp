// The runtime's workspace layer: live rows, the access rule, the session notices and the
// conversion of store errors.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "runtime/hooks.hpp"
#include "runtime/workspace_errors.hpp"
#include "workspace/hub.hpp"
#include "workspace/records.hpp"
#include "workspace/store.hpp"

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using workspace::StoreError;

// Each test gets a fresh runtime whose data directory and workspace root are siblings in one
// scratch directory. rt is declared after dir, so the fixture's hold on the runtime is released
// before dir is destroyed.
struct WorkspaceLayer : ::testing::Test {
    ScratchDir dir;
    fs::path data = dir / "d";
    fs::path root = dir / "w";
    std::shared_ptr<InProcessRuntime> rt;

    void SetUp() override {
        // Creating sub creates root as well, so both exist before a session or an open names them.
        fs::create_directories(root / "sub");
        rt = daemon_runtime(data);
    }

    // Creates an ephemeral session at ws and returns its id. The optional name goes into the
    // display_name metadata, which is what makes a harness row appear. A failure is recorded and
    // gives an empty id, but does not stop the calling test.
    std::string session_named(const std::string& client, const fs::path& ws, std::optional<std::string> name) {
        auto request = session_request(client, ws, protocol::Persistence::Ephemeral);
        if (name) request.metadata["display_name"] = *name;
        auto s = rt->create_session(request);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? s->session_id : "";
    }
};

// Three sessions are created: one through a link to the root, one in a subdirectory and one at the
// root itself. The link resolves to the same workspace and the subdirectory does not count, so two
// rows remain.
TEST_F(WorkspaceLayer, LiveRowsCountOnlySessionsExactlyAtTheRoot) {
    const std::string client = register_client(*rt);
    fs::create_directory_symlink(root, dir / "link");
    const std::string named = session_named(client, dir / "link", "claude");
    (void)session_named(client, root / "sub", std::nullopt);
    const std::string plain = session_named(client, root, std::nullopt);

    const std::string id = rt->workspace_open(client, root).value();
    const auto facts = rt->workspace_live_facts(id);
    // Stops the test on a wrong count, since the next line indexes both rows.
    ASSERT_EQ(facts.sessions.size(), 2u);
    // Compared as a set, so the order of the rows does not matter.
    std::set<std::string> ids{facts.sessions[0].session_id, facts.sessions[1].session_id};
    EXPECT_EQ(ids, (std::set<std::string>{named, plain}));
    EXPECT_TRUE(facts.processes.empty());
    // Only the session with a display name yields a harness; the unnamed one at the root adds
    // none.
    ASSERT_EQ(facts.harnesses.size(), 1u);
    EXPECT_EQ(facts.harnesses[0].harness, "claude");
    EXPECT_TRUE(facts.harnesses[0].connected);  // a ready session
    for (const auto& s : facts.sessions) {
        EXPECT_EQ(s.status, "ready");
        EXPECT_EQ(s.mode, "auto");
    }

    // session.attached then harness.attached for the named session, each numbered.
    auto events = rt->workspace().store().events_since(id, 0).value();
    // Both sessions were created before workspace_open, yet reading from 0 must find their
    // notices. The named session gives two kinds and the plain one only session.attached, hence
    // the counts 1 and 2.
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.emplace_back(workspace::workspace_event_name(e.kind));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "harness.attached"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session.attached"), 2);

    // Closing must append its notice last, and the notice must carry the id of the session that
    // was closed.
    ASSERT_TRUE(rt->close_session(client, plain));
    events = rt->workspace().store().events_since(id, 0).value();
    EXPECT_EQ(workspace::workspace_event_name(events.back().kind), "session.completed");
    EXPECT_EQ(events.back().session_id, plain);
}

// Follows one client from refused to admitted while a second holds access through its open. Steps
// that must not grant anything come first, each followed by another check that access is still
// refused.
TEST_F(WorkspaceLayer, AccessNeedsAnOpenOrASessionAtTheRoot) {
    const std::string opener = register_client(*rt, "opener");
    const std::string other = register_client(*rt, "other");
    const std::string id = rt->workspace_open(opener, root).value();

    EXPECT_TRUE(rt->require_workspace_access(opener, id));
    auto denied = rt->require_workspace_access(other, id);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "authorization denied: workspace isolation action=workspace.read session=");
    // The workspace exists here, so an unregistered client gets its own error kind instead of the
    // isolation denial.
    EXPECT_EQ(rt->require_workspace_access("cli_nobody", id).error().kind, RuntimeError::Kind::UnknownClient);
    EXPECT_EQ(rt->require_workspace_access(other, "ws_0000000000000000").error().message(),
              "invalid request: unknown workspace ws_0000000000000000");
    // An id shaped like a path gets the same answer as a well-formed id that is not known.
    EXPECT_EQ(rt->require_workspace_access(other, "../../etc").error().message(),
              "invalid request: unknown workspace ../../etc");

    // Naming the workspace by path creates nothing new and binds nobody.
    EXPECT_EQ(rt->resolve_workspace_id(std::nullopt, root / "sub" / "..").value(), id);
    EXPECT_FALSE(rt->require_workspace_access(other, id));
    (void)session_named(other, root / "sub", std::nullopt);
    // The session just created in the subdirectory belongs to another root and gives no access to
    // this one. The next session, at the root itself, does.
    EXPECT_FALSE(rt->require_workspace_access(other, id));
    (void)session_named(other, root, std::nullopt);
    EXPECT_TRUE(rt->require_workspace_access(other, id));
    EXPECT_EQ(rt->resolve_workspace_id(std::nullopt, std::nullopt).error().message(),
              "invalid request: workspace or workspace_id required");
}

// Bad input becomes InvalidRequest, a missing checkpoint and an isolation refusal keep kinds of
// their own, and io and json failures both become Durable. The full message is compared because it
// is built from the store error's own text.
TEST(WorkspaceErrors, StoreErrorsBecomeRuntimeErrors) {
    struct Case {
        StoreError error;
        RuntimeError::Kind kind;
        std::string message;
    } cases[] = {
        {StoreError::of(workspace::IdentityError{workspace::IdentityError::Kind::Missing, "/x", {}}),
         RuntimeError::Kind::InvalidRequest, "invalid request: workspace root does not exist: /x"},
        {StoreError::of(workspace::PathError{workspace::PathError::Kind::Traversal, "../x"}),
         RuntimeError::Kind::InvalidRequest, "invalid request: path traversal refused: ../x"},
        {StoreError::unknown_workspace("ws_1"), RuntimeError::Kind::InvalidRequest,
         "invalid request: unknown workspace ws_1"},
        {StoreError::unknown_checkpoint("wscp_1"), RuntimeError::Kind::UnknownCheckpoint, "unknown checkpoint: wscp_1"},
        {StoreError::isolation(), RuntimeError::Kind::AuthorizationDenied,
         "authorization denied: workspace isolation action=workspace.read session="},
        {StoreError::io("disk full"), RuntimeError::Kind::Durable, "durable store: io: disk full"},
        {StoreError::json("bad"), RuntimeError::Kind::Durable, "durable store: json: bad"},
    };
    for (const Case& c : cases) {
        const RuntimeError e = from_store_error(c.error);
        EXPECT_EQ(e.kind, c.kind) << c.message;
        EXPECT_EQ(e.message(), c.message);
    }
    // The table does not compare code, so the one for isolation is checked here.
    EXPECT_EQ(from_store_error(StoreError::isolation()).code, "workspace_isolation");
}

// A plain file sits where the store needs its directory, so opening the store fails, and create
// must return that error instead of a runtime.
TEST(WorkspaceErrors, AStoreThatCannotOpenFailsTheRuntime) {
    ScratchDir dir;
    write_text(dir / "durable" / "workspaces", "not a directory");
    auto rt = InProcessRuntime::create(dir.path());
    ASSERT_FALSE(rt);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the io message open.
    EXPECT_EQ(rt.error().message().rfind("open workspace store: io: ", 0), 0u) << rt.error().message();
}

}  // namespace
}  // namespace tavrin::runtime
