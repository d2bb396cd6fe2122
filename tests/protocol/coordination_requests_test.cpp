/*
 * Checks how request parameters in JSON become typed structs. Each reader takes a whole parsed
 * value and returns its struct directly, with no error result, so a member that is missing or of
 * the wrong type shows only as an empty optional or an empty list. The tests feed values that must
 * leave the checked fields empty, then one object that fills several readers' fields, and last a
 * member whose presence is reported apart from its value.
 */
#include "protocol/coordination_requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrin::protocol {
namespace {

using Json = nlohmann::json;

// Nothing is converted to fit: -1 is not wrapped to an unsigned number, 1.5 is not cut to 1, and
// "9" is not parsed as 9.
TEST(CoordinationRequests, MembersOfAnotherTypeCountAsAbsent) {
    const Json wrong = Json::parse(R"({"client_id":1,"workspace_id":[],"workspace":null,"session_id":2,
        "sequence":-1,"checkpoint_id":false,"warning_id":{},"capsule_id":3,"target_session":4,"handoff_id":5,
        "from_sequence":1.5,"max_bytes":"9","max_tokens":-2,"paths":"a","warning_ids":{"a":1}})");
    // The array, null and string replace the whole object, so a reader has to cope with an outer
    // value that has no members to look up.
    for (const Json& params : {wrong, Json::array(), Json(nullptr), Json("x")}) {
        SCOPED_TRACE(params.dump());
        const WorkspaceRequest w = read_workspace_request(params);
        // One set optional is enough to fail the line; the traced JSON then tells which input did
        // it.
        EXPECT_FALSE(w.target.client_id || w.target.workspace_id || w.target.workspace);
        const AgentSessionRequest a = read_agent_session_request(params);
        EXPECT_FALSE(a.session_id || a.sequence || a.checkpoint_id);
        EXPECT_FALSE(read_warning_acknowledge_request(params).warning_id);
        const CapsuleRequest c = read_capsule_request(params);
        EXPECT_FALSE(c.capsule_id || c.session_id || c.target_session);
        const HandoffRequest h = read_handoff_request(params);
        EXPECT_FALSE(h.handoff_id || h.checkpoint_id || h.from_sequence || h.sequence);
        const CapsuleCreateRequest k = read_capsule_create_request(params);
        EXPECT_FALSE(k.from_sequence || k.max_bytes || k.max_tokens);
        EXPECT_TRUE(k.paths.empty() && k.warning_ids.empty() && k.process_ids.empty());
    }
}

TEST(CoordinationRequests, ValuesAreRead) {
    // One object serves all the readers called here, so each must pass over members meant for the
    // others.
    const Json params = Json::parse(R"({"client_id":"c","workspace_id":"ws_1","workspace":"/w","session_id":"s",
        "sequence":7,"checkpoint_id":"ck","target_session":"t","paths":["a",1,"b"],"warning_ids":["w",null],
        "process_ids":[1,-1,4294967295,4294967296,"2",3],"max_bytes":10,"tokenizer":"tk","request_id":"r",
        "target_harness":"h","from_sequence":0,"source_session_id":"src","destination_session_id":"dst",
        "handoff_id":"ho","capsule_id":"cap","warning_id":"wid"})");
    const AgentSessionRequest a = read_agent_session_request(params);
    EXPECT_EQ(a.target.client_id, "c");
    EXPECT_EQ(a.target.workspace_id, "ws_1");
    EXPECT_EQ(a.target.workspace, "/w");
    EXPECT_EQ(a.session_id, "s");
    EXPECT_EQ(a.sequence, 7u);
    EXPECT_EQ(a.checkpoint_id, "ck");
    EXPECT_EQ(read_warning_acknowledge_request(params).warning_id, "wid");

    const CapsuleCreateRequest k = read_capsule_create_request(params);
    EXPECT_EQ(k.paths, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(k.warning_ids, (std::vector<std::string>{"w"}));
    // A bad element is dropped alone and the rest keep their order. The bound is 32 bits:
    // 4294967295 stays, while -1, 4294967296 and "2" go.
    EXPECT_EQ(k.process_ids, (std::vector<std::uint32_t>{1, 4294967295u, 3}));
    EXPECT_EQ(k.max_bytes, 10u);
    // Zero is a value here: an empty optional would not compare equal to 0u.
    EXPECT_EQ(k.from_sequence, 0u);
    EXPECT_EQ(k.target_session, "t");
    EXPECT_EQ(k.tokenizer, "tk");
    EXPECT_EQ(k.request_id, "r");
    EXPECT_EQ(k.target_harness, "h");

    const HandoffRequest h = read_handoff_request(params);
    EXPECT_EQ(h.handoff_id, "ho");
    EXPECT_EQ(h.from_sequence, 0u);
    EXPECT_EQ(h.source_session_id, "src");
    EXPECT_EQ(h.destination_session_id, "dst");
    EXPECT_EQ(read_capsule_request(params).capsule_id, "cap");
}

// has_since follows the key and since follows the value. Both -1 and null give true with an empty
// optional, which lets a caller tell a bad value from a missing one.
TEST(CoordinationRequests, SinceIsPresentEvenWhenItIsNoCount) {
    struct Case {
        const char* params;
        bool has_since;
        std::optional<std::uint64_t> since;
    } cases[] = {
        {R"({})", false, std::nullopt},
        {R"({"since":3})", true, 3},
        {R"({"since":0})", true, 0},
        {R"({"since":-1})", true, std::nullopt},
        {R"({"since":"3"})", true, std::nullopt},
        {R"({"since":null})", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const WorkspaceDiffRequest r = read_workspace_diff_request(Json::parse(c.params));
        EXPECT_EQ(r.has_since, c.has_since) << c.params;
        EXPECT_EQ(r.since, c.since) << c.params;
    }
}

}  // namespace
}  // namespace tavrin::protocol
