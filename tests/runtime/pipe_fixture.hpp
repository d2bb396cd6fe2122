// A runtime with one registered client that starts executions on pipes. Whatever still runs
// when a test ends is killed and followed to its end before the runtime goes.
#pragma once
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "protocol/execution.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {

/// Asks `done` every 10 ms until it holds or `limit` has passed; then its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class PipeRunTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        client = register_client(*rt, "runner");
    }

    void TearDown() override {
        std::vector<std::shared_ptr<PipeChild>> children;
        {
            auto executions = rt->state().executions.lock();
            for (auto& [id, e] : *executions)
                if (e.child) children.push_back(e.child);
        }
        for (auto& c : children) (void)c->signal_group(SIGKILL);
        for (auto& c : children) EXPECT_TRUE(wait_until([&] { return c->finished(); }));
    }

    /// `/bin/sh -c <script>` on pipes in the workspace, for `client`.
    protocol::ExecuteRequest shell_request(const std::string& script, const std::string& correlation_id) const {
        protocol::ExecuteRequest r;
        r.protocol_version = "tavrin.execution.v1";
        r.client_id = client;
        r.correlation_id = correlation_id;
        r.workspace = workspace;
        r.program = "/bin/sh";
        r.args = {"-c", script};
        r.terminal_mode = protocol::TerminalMode::Pipe;
        return r;
    }

    protocol::ExecutionHandle start(const protocol::ExecuteRequest& r) {
        auto h = rt->execute_with_terminal(r);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
        return h ? *h : protocol::ExecutionHandle{};
    }

    std::string client;
};

}  // namespace tavrin::runtime::testing
