// A runtime over a scratch data directory, with helpers that register clients and make sessions.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/client.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "protocol/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/store_access.hpp"
#include "support/scratch.hpp"

namespace tavrin::runtime::testing {

using tavrin::testkit::lines_of;
using tavrin::testkit::mode_of;
using tavrin::testkit::read_text;
using tavrin::testkit::ScratchDir;
using tavrin::testkit::write_text;

// Builds a ready runtime in a scratch directory and gives tests short ways to register a client,
// create a session and read its events. RuntimeTest ties these together: its set-up makes the
// workspace and starts the runtime, and a client's id is then passed on to make a session. Helpers
// report failures as non-fatal test failures or as empty results, so callers go on running.
// Counting files follows the same line, giving 0 for a directory that cannot be opened.
inline std::size_t files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

/// A ready runtime with an identity, built as the daemon hosts build theirs.
inline std::shared_ptr<InProcessRuntime> daemon_runtime(const std::filesystem::path& dir) {
    auto rt = InProcessRuntime::create(dir);
    EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().message());
    // The identity is set up before the runtime is marked ready, so callers receive it with both
    // steps done.
    auto id = (*rt)->bootstrap_identity(std::nullopt);
    EXPECT_TRUE(id.has_value());
    (*rt)->set_ready();
    return *rt;
}

inline std::string register_client(InProcessRuntime& rt, const std::string& name = "tester",
                                   std::optional<std::string> instance = std::nullopt) {
    protocol::RegisterClientRequest r;
    r.protocol_version = "tavrin.execution.v1";
    r.client_name = name;
    r.client_instance_id = std::move(instance);
    return rt.register_client(r).client_id;
}

inline protocol::CreateSessionRequestV1 session_request(const std::string& client_id, const std::filesystem::path& ws,
                                                        protocol::Persistence persistence) {
    protocol::CreateSessionRequestV1 r;
    r.client_id = client_id;
    r.correlation_id = "corr_test";
    r.workspace = ws;
    r.persistence = persistence;
    return r;
}

inline std::string make_session(InProcessRuntime& rt, const std::string& client_id, const std::filesystem::path& ws,
                                protocol::Persistence persistence = protocol::Persistence::Persistent) {
    auto s = rt.create_session(session_request(client_id, ws, persistence));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    // A failed creation is recorded above and yields an empty id, so later checks in the same test
    // may fail as a consequence.
    return s ? s->session_id : std::string();
}

/// The kinds of a session's events, oldest first (through the owner's replay).
inline std::vector<protocol::EventKind> kinds_of(InProcessRuntime& rt, const std::string& session_id) {
    std::vector<protocol::EventKind> out;
    auto events = rt.replay_events(session_id, 0);
    // A failed replay looks the same to the caller as a session without events.
    if (!events) return out;
    for (const auto& e : *events) out.push_back(e.kind);
    return out;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspace = dir.path() / "ws";
        std::filesystem::create_directories(workspace);
        data = dir.path() / "data";
        rt = daemon_runtime(data);
    }

    /// A new runtime over the same data directory, as after a daemon restart.
    std::shared_ptr<InProcessRuntime> restart() {
        // Drops the fixture's reference before a second runtime opens the same directory. A test
        // that keeps its own copy of the pointer keeps the old runtime alive.
        rt.reset();
        rt = daemon_runtime(data);
        // Recovery is a separate step here because daemon_runtime does not run it.
        auto recovered = rt->run_startup_recovery();
        EXPECT_TRUE(recovered.has_value()) << (recovered ? "" : recovered.error().message());
        return rt;
    }

    // Declared before `rt`, so it is destroyed after it: the runtime's last fixture reference goes
    // while the directory object still exists.
    ScratchDir dir;
    std::filesystem::path workspace;
    std::filesystem::path data;
    std::shared_ptr<InProcessRuntime> rt;
};

}  // namespace tavrin::runtime::testing
