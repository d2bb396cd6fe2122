// A ready runtime in a scratch data directory behind a RuntimeTavrinService and a dispatcher,
// with helpers that send lines as one connection would.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "runtime/hooks.hpp"
#include "runtime/runtime.hpp"
#include "scratch.hpp"
#include "server/dispatcher.hpp"
#include "server/service.hpp"

namespace tavrin::server::testing {

// Takes the runtime through identity bootstrap and start-up recovery before marking it ready. The
// results of those two steps are dropped, so only a failure to create the runtime is reported
// here, as an exception.
inline std::shared_ptr<runtime::InProcessRuntime> ready_runtime(const std::filesystem::path& data_dir) {
    auto rt = runtime::InProcessRuntime::create(data_dir);
    if (!rt) throw std::runtime_error(rt.error().message());
    (void)(*rt)->bootstrap_identity(std::nullopt);
    (void)(*rt)->run_startup_recovery();
    (*rt)->set_ready();
    return *rt;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        workspace = dir.path() / "ws";
        // Only the workspace is created here; the data directory is passed on as a path.
        std::filesystem::create_directories(workspace);
        data = dir.path() / "data";
        rt = ready_runtime(data);
        service = std::make_shared<RuntimeTavrinService>(rt, TransportLimits::defaults());
        dispatcher = std::make_unique<JsonRpcDispatcher>(service);
    }

    /// The reply to one line, parsed; null when the line was not answered.
    nlohmann::json send(JsonRpcConnection& conn, const std::string& line) {
        LineOutcome out = dispatcher->handle_line(conn, line);
        // Stored before the reply is looked at, so it is set for unanswered lines too. Each line
        // overwrites it, so a test must read it before sending the next.
        last_shutdown = out.shutdown_requested;
        if (!out.reply) return nullptr;
        return nlohmann::json::parse(*out.reply);
    }

    // The fixed id is enough because each reply comes back before the next request is sent.
    // Without an argument, params is sent as an explicit null, not left out.
    nlohmann::json call(JsonRpcConnection& conn, const std::string& method, const nlohmann::json& params = nullptr) {
        return send(conn, nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    }

    /// Registers a client on `conn` and returns its id.
    std::string register_on(JsonRpcConnection& conn, const std::string& instance = "") {
        nlohmann::json params = {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "tester"}};
        // An empty instance leaves the key out of the request instead of sending an empty string.
        if (!instance.empty()) params["client_instance_id"] = instance;
        nlohmann::json reply = call(conn, "client/register", params);
        // An ASSERT cannot be used in a function that returns a value. Without a result, the
        // lookup below yields null and value() throws, ending the test after the reply has been
        // printed.
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"].value("client_id", "");
    }

    std::string create_session(JsonRpcConnection& conn, const std::string& client_id) {
        nlohmann::json reply = call(conn, "session/create",
                                    {{"client_id", client_id},
                                     {"correlation_id", "corr_t"},
                                     {"workspace", workspace.string()},
                                     {"persistence", "persistent"}});
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"].value("session_id", "");
    }

    // Declared first so that it is destroyed last, after the fixture has let go of the dispatcher,
    // service and runtime that work inside it.
    ScratchDir dir;
    std::filesystem::path workspace;
    std::filesystem::path data;
    std::shared_ptr<runtime::InProcessRuntime> rt;
    std::shared_ptr<RuntimeTavrinService> service;
    std::unique_ptr<JsonRpcDispatcher> dispatcher;
    bool last_shutdown = false;
};

/// The error object of a reply, or null.
inline nlohmann::json error_of(const nlohmann::json& reply) {
    // The object check is needed because send() gives null for an unanswered line, and value()
    // throws on anything but an object.
    return reply.is_object() ? reply.value("error", nlohmann::json()) : nlohmann::json();
}

}  // namespace tavrin::server::testing
