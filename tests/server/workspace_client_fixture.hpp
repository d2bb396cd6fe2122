// A registered client of a real daemon with one scratch workspace: calls that expect a result or
// an error, pipe executions in the workspace, and where the workspace's coordination files live.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.hpp"

namespace tavrin::server::testing {

class WorkspaceClientFixture : public DaemonFixture {
protected:
    using json = nlohmann::json;

    // Supplied by the derived fixture; client_hello() puts it into the registration.
    virtual const char* client_name() const = 0;
    std::pair<std::string, json> client_hello() const override {
        return {"client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", client_name()}}};
    }
    // Sets the fixture's client id, replacing any the caller gave, and numbers requests through
    // next_id. A missing or failed reply is recorded as a test failure and gives null, so the
    // caller goes on.
    json result(const std::string& method, json params) {
        params["client_id"] = client_id;
        auto reply = client->call(method, params, ++next_id);
        EXPECT_TRUE(reply && reply->contains("result")) << method << " " << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("result") ? (*reply)["result"] : json();
    }
    std::string error_message(const std::string& method, json params) {
        // A client_id given by the caller is kept, unlike in result(), so a test can send one that
        // does not belong to this connection.
        if (!params.contains("client_id")) params["client_id"] = client_id;
        auto reply = client->call(method, params, ++next_id);
        EXPECT_TRUE(reply && reply->contains("error")) << method << " " << (reply ? reply->dump() : "no reply");
        return reply && reply->contains("error") ? (*reply)["error"]["message"].get<std::string>() : "";
    }
    // Runs with pipes, not a terminal, in the fixture's workspace. The one correlation id serves
    // every start.
    json start(const std::string& program, const std::vector<std::string>& args, bool detach) {
        return result("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                          {"correlation_id", "corr_t"},
                                          {"workspace", workspace.string()},
                                          {"program", program},
                                          {"args", args},
                                          {"terminal_mode", "pipe"},
                                          {"detach", detach}});
    }
    // Builds the path from the workspace id, as in durable/workspaces/<id>/coordination, without
    // checking that it exists.
    std::filesystem::path coordination(const std::string& id) const {
        return data / "durable" / "workspaces" / id / "coordination";
    }
};

}  // namespace tavrin::server::testing
