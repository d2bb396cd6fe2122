// The placement methods on a real daemon's socket: the registration rule, the answers and the
// one core that every connection shares.
#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "scratch.hpp"
#include "socket_client.hpp"

namespace tavrin::server {
namespace {

using nlohmann::json;
using testing::DaemonProcess;
using testing::LineClient;
using testing::ScratchDir;

// Both a missing reply and an error reply fail the test here, with the reply printed. The null
// returned then lets the caller go on without reading an empty optional.
json result_of(const std::optional<json>& reply) {
    EXPECT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    return reply && reply->contains("result") ? (*reply)["result"] : json();
}

// The counterpart for calls that must be refused: a reply carrying a result fails the test.
json error_of(const std::optional<json>& reply) {
    EXPECT_TRUE(reply && reply->contains("error")) << (reply ? reply->dump() : "no reply");
    return reply && reply->contains("error") ? (*reply)["error"] : json();
}

// The result is dropped on purpose; result_of is called for its check that the registration
// succeeded.
void resume(LineClient& client, const std::string& instance) {
    result_of(client.call(
        "client/resume",
        {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "t"}, {"client_instance_id", instance}}));
}

TEST(PlacementMethods, OverTheSocket) {
    ScratchDir dir;
    // The daemon gets a short environment of its own, with HOME inside the scratch directory, so
    // it does not pick up the settings of whoever runs the tests.
    DaemonProcess daemon(dir.path() / "d",
                         {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"},
                         dir.path() / "daemon.err");
    ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
    const auto socket = dir.path() / "d" / "runtime.sock";

    LineClient a(socket);
    // Comparing the dumped text also shows that no further member exists. The library's json type
    // sorts object keys, so the order is stable. This call works before registration, the next one
    // does not.
    EXPECT_EQ(result_of(a.call("placement/health")).dump(),
              R"({"core":"tavrin_core","ok":true,"protocol":"tavrin.placement.v1","service":"tavrin.placement.v1",)"
              R"("tracked_sessions":0})");
    const json refused = error_of(a.call("placement/place"));
    EXPECT_EQ(refused["data"]["code"], "client_not_registered");
    EXPECT_EQ(refused["message"], "client registration required for placement/place");

    resume(a, "placement-a");
    // Sent as a raw line because the point is a request with no params member at all.
    ASSERT_TRUE(a.send_line(R"({"jsonrpc":"2.0","id":2,"method":"placement/place"})"));
    const json bare = json::parse(*a.read_line())["result"];
    // The exact number of members is part of the check: adding one to the answer has to be
    // reflected here.
    EXPECT_EQ(bare.size(), 27u);
    EXPECT_EQ(bare["selection_reason_codes"],
              json({"tavrin_core_placement", "local_only", "no_required_capabilities"}));
    EXPECT_EQ(bare["selected_worker_class"], "deterministic_local_executor");
    EXPECT_EQ(bare["context_mode"], "fresh_session");
    // Affinity is null, not 0, when no warm session takes part in the choice.
    EXPECT_TRUE(bare["context_affinity"].is_null());
    EXPECT_EQ(bare["executable"], false);
    EXPECT_EQ(bare["requirements_id"], "req_unknown");
    EXPECT_EQ(bare["organisation_id"], "vorpin");

    // The client is registered by now, so this refusal comes from the missing parameter alone.
    const json missing = error_of(a.call("placement/register_session", {{"warm", true}}));
    EXPECT_EQ(missing["data"]["code"], "invalid_request");
    EXPECT_EQ(missing["message"], "missing session_id");
    EXPECT_EQ(result_of(a.call("placement/register_session", {{"session_id", "warm-1"},
                                                              {"organisation_id", "vorpin"},
                                                              {"warm", true},
                                                              {"agent_id", "agent-a"},
                                                              {"checkpoint_id", "cp-1"}})),
              json({{"ok", true}, {"session_id", "warm-1"}}));

    // Another connection, another client, the same core.
    LineClient b(socket);
    resume(b, "placement-b");
    // The session registered through the first connection is counted here, so the state belongs to
    // the daemon and not to a connection or client.
    EXPECT_EQ(result_of(b.call("placement/health"))["tracked_sessions"], 1);
    // The two candidates with capacity 9 are unfit, one not eligible and one offline. If either
    // check were skipped, it would win over the one with capacity 5.
    const json candidates = {{"runtime_facts",
                              {{"candidates",
                                {{{"agent_id", "two"}, {"available_capacity", 2}},
                                 {{"agent_id", "five"}, {"available_capacity", 5}},
                                 {{"agent_id", "no"}, {"eligible", false}, {"available_capacity", 9}},
                                 {{"agent_id", "off"}, {"health", "OFFLINE"}, {"available_capacity", 9}}}}}}};
    const json placed = result_of(b.call("placement/place", candidates));
    // Of the usable capacities 2 and 5 the larger wins.
    EXPECT_EQ(placed["selected_worker_id"], "five");
    // The worker comes from the candidates, but the agent and the session come from the warm
    // session registered earlier. Its checkpoint_id makes the mode checkpoint_resume.
    EXPECT_EQ(placed["selected_agent"], "agent-a");
    EXPECT_EQ(placed["context_mode"], "checkpoint_resume");
    EXPECT_EQ(placed["context_affinity"], 0.85);
    EXPECT_EQ(placed["resume_used"], true);
    EXPECT_EQ(placed["selected_session"], "warm-1");
    EXPECT_EQ(placed["selection_reason_codes"], json({"tavrin_core_placement", "local_only", "candidate_selected",
                                                      "warm_context_reuse", "checkpoint_resume"}));

    // The placement was made over the other connection, and looking it up must give back the
    // identical object.
    EXPECT_EQ(result_of(a.call("placement/get", {{"placement_id", placed["placement_id"]}})), placed);
    const json unknown = error_of(a.call("placement/get", {{"placement_id", "place_nope"}}));
    EXPECT_EQ(unknown["data"]["code"], "invalid_request");
    EXPECT_EQ(unknown["message"], "unknown_placement:place_nope");
    // Without params the id is treated as empty, so the message ends at the colon.
    EXPECT_EQ(error_of(a.call("placement/get"))["message"], "unknown_placement:");
}

}  // namespace
}  // namespace tavrin::server
