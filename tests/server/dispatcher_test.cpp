/*
 * Feeds JSON-RPC lines to the dispatcher in process, without a socket, and checks the replies and
 * their effects. A line is prepared and then finished, or handled in one call, and the outcome
 * holds reply text unless the line was a notification. Identity lives in the connection object:
 * registering or resuming binds a client to it, and later requests are checked against that
 * client, so the tests register before they create sessions. Most tests run on the fixture's real
 * service and runtime; the last puts a mock service behind the dispatcher to make an operation
 * throw.
 */
#include "server/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "mock_service.hpp"
#include "protocol/events.hpp"
#include "protocol/jsonrpc.hpp"
#include "protocol/operations.hpp"
#include "service_fixture.hpp"

namespace tavrin::server {
namespace {

using nlohmann::json;
using testing::error_of;
using DispatcherTest = testing::ServiceTest;

TEST_F(DispatcherTest, BadLinesAreAnsweredWithoutAnId) {
    // Columns count from 1 and point at the last character read. In the duplicate case the second
    // `id` ends at column 28; in the trailing case the stray x is character 32. An empty line
    // reports column 0. The last batch case shows that leading blanks do not hide the bracket.
    struct Case {
        const char* line;
        int number;
        const char* message;
    } cases[] = {
        {"5", -32700, "parse error: invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})", -32700,
         "parse error: duplicate field `id` at line 1 column 28"},
        {"", -32700, "parse error: EOF while parsing a value at line 1 column 0"},
        {R"({"jsonrpc":"2.0","method":"x"} x)", -32700, "parse error: trailing characters at line 1 column 32"},
        {"[1]", -32600, "JSON-RPC batch arrays are not supported"},
        {" \t[\"2.0\", 3, \"session/list\"]", -32600, "JSON-RPC batch arrays are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh connection for each case, so nothing carries over from one bad line to the next.
        JsonRpcConnection conn;
        const LineOutcome out = dispatcher->handle_line(conn, c.line);
        ASSERT_TRUE(out.reply.has_value());
        // The envelope travels as a value: its members in byte order.
        EXPECT_EQ(out.reply->rfind(R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(c.number), 0), 0u)
            << *out.reply;
        const json reply = json::parse(*out.reply);
        EXPECT_FALSE(reply.contains("id"));
        EXPECT_EQ(reply["error"]["message"], c.message);
        // Both numbers share this string code, so only `number` tells text that did not parse from
        // a batch that was refused.
        EXPECT_EQ(reply["error"]["data"]["code"], "invalid_request");
        EXPECT_EQ(reply["error"]["data"]["message"], c.message);
        EXPECT_EQ(reply["error"]["data"]["retryable"], false);
    }
}

TEST_F(DispatcherTest, OversizedLineAnswerIsPayloadTooLarge) {
    JsonRpcConnection conn;
    // The call gets the connection but not the line, so there is no id that the answer could
    // repeat.
    const json reply = json::parse(dispatcher->oversized_line_reply(conn));
    EXPECT_FALSE(reply.contains("id"));
    EXPECT_EQ(reply["error"]["code"], -32600);
    EXPECT_EQ(reply["error"]["message"], "payload too large");
    EXPECT_EQ(reply["error"]["data"]["code"], "payload_too_large");
}

TEST_F(DispatcherTest, NotificationsAreCarriedOutButNotAnswered) {
    JsonRpcConnection conn;
    const json register_params = {{"protocol_version", "1"}, {"client_name", "n"}};
    // A null value from send() stands for no reply. The registration has no id, so its new client
    // id is not reported and has to be read from the connection afterwards.
    EXPECT_TRUE(send(conn, json{{"jsonrpc", "2.0"}, {"method", "client/register"}, {"params", register_params}}.dump())
                    .is_null());
    EXPECT_TRUE(send(conn, R"({"jsonrpc":"2.0","id":null,"method":"runtime/ready"})").is_null());
    // Even an error is kept back when the request has no id.
    EXPECT_TRUE(send(conn, R"({"jsonrpc":"2.0","method":"nope/x"})").is_null());

    // The registration above took effect.
    const auto bound = conn.auth->snapshot().client_id;
    ASSERT_TRUE(bound.has_value());
    // session/list needs a registered client, so an empty list, and not a refusal, shows that the
    // binding works.
    const json listed = call(conn, "session/list", {{"client_id", *bound}});
    EXPECT_EQ(listed["result"], json::array());
}

TEST_F(DispatcherTest, EchoesTheIdAsRead) {
    JsonRpcConnection conn;
    // The id is an object holding an array, which must come back whole and not be reduced to a
    // number or a string. The unknown member `extra` is ignored.
    const json reply = send(conn, R"({"jsonrpc":"2.0","id":{"b":[1,"x"]},"method":"runtime/ready","extra":[1,2]})");
    EXPECT_EQ(reply["id"], (json{{"b", {1, "x"}}}));
    EXPECT_EQ(reply["result"]["ready"], true);
}

TEST_F(DispatcherTest, UnknownMethodIsNotFoundWhetherRegisteredOrNot) {
    JsonRpcConnection anonymous;
    JsonRpcConnection registered;
    register_on(registered);
    // The anonymous connection matters here: if registration were checked first, it would get
    // client_not_registered and not learn that the method does not exist.
    for (JsonRpcConnection* conn : {&anonymous, &registered}) {
        const json error = error_of(call(*conn, "nope/x"));
        // The number is -32602, not the -32601 that JSON-RPC itself reserves for unknown methods.
        EXPECT_EQ(error["code"], -32602);
        EXPECT_EQ(error["message"], "method not found: nope/x");
        EXPECT_EQ(error["data"]["code"], "invalid_request");
        EXPECT_EQ(error["data"]["retryable"], false);
        EXPECT_TRUE(error["data"]["details"].is_null());
    }
}

TEST_F(DispatcherTest, EveryOperationOfTheTableHasAHandler) {
    // Ties the operation table to the dispatcher's handlers: an entry added to the table alone
    // fails here with its method name. The made-up method below keeps a lookup that accepts
    // everything from passing.
    for (const protocol::Operation& op : protocol::operations()) EXPECT_TRUE(is_known_method(op.method)) << op.method;
    EXPECT_FALSE(is_known_method("session/nope"));
}

TEST_F(DispatcherTest, EveryMethodButTheOpenOnesNeedsARegisteredClient) {
    // The methods that answer before registration. A new open method has to be added here, or the
    // loop below fails for it.
    const std::set<std::string_view> open = {"initialize",
                                             "runtime/ready",
                                             "runtime/capabilities",
                                             "client/register",
                                             "client/resume",
                                             "security/protect_list_sessions",
                                             "security/protect_close_session",
                                             "placement/health"};
    for (std::string_view method : known_methods()) {
        SCOPED_TRACE(std::string(method));
        JsonRpcConnection conn;
        // The params are empty on purpose. A closed method must complain about registration and
        // not about a missing field, so the check has to come before the params are read.
        const json error = error_of(call(conn, std::string(method), json::object()));
        // An open method may still fail on its empty params. Only this exact code and message
        // count as a refusal for want of a client.
        const bool refused = error.is_object() && error["data"]["code"] == "client_not_registered" &&
                             error["message"] == "client registration required for " + std::string(method);
        // The comparison works both ways: it fails for a closed method that lets the call through
        // and for an open one that refuses it.
        EXPECT_EQ(refused, !open.contains(method)) << error.dump();
        // The separate predicate has to agree with what the dispatcher really does.
        EXPECT_EQ(method_needs_registration(method), !open.contains(method));
    }
}

TEST_F(DispatcherTest, RegistrationAcceptsOnlyKnownProtocolVersions) {
    // An empty version, the short form and the full name are all accepted, and the reply gives the
    // full name whichever was sent.
    for (const char* version : {"", "1", "tavrin.execution.v1"}) {
        JsonRpcConnection conn;
        const json reply = call(conn, "client/register", {{"protocol_version", version}, {"client_name", "c"}});
        EXPECT_EQ(reply["result"]["negotiated_protocol_version"], "tavrin.execution.v1") << version;
        // The id in the reply and the one bound to the connection must be the same, since later
        // requests are compared with the bound one.
        EXPECT_EQ(conn.auth->snapshot().client_id, reply["result"]["client_id"].get<std::string>());
    }

    JsonRpcConnection conn;
    const json error = error_of(call(conn, "client/register", {{"protocol_version", "2"}, {"client_name", "c"}}));
    EXPECT_EQ(error["code"], -32001);
    EXPECT_EQ(error["data"]["code"], "unsupported_protocol_version");
    EXPECT_EQ(error["message"], "unsupported protocol version: 2");
    // A refused version leaves the connection unbound, so it can still register or resume, as the
    // next call does.
    EXPECT_FALSE(conn.auth->snapshot().client_id.has_value());

    // Resumption does not look at the version.
    const json resumed = call(conn, "client/resume", {{"protocol_version", "2"}, {"client_name", "c"}});
    EXPECT_TRUE(resumed.contains("result")) << resumed.dump();
}

TEST_F(DispatcherTest, ResumeBindsTheSameClientForTheSameInstance) {
    JsonRpcConnection first;
    const std::string id = register_on(first, "inst-1");
    JsonRpcConnection second;
    // The first connection is still there, so two connections act for one client at the same time.
    // The instance id alone links them.
    const json resumed = call(second, "client/resume",
                              {{"protocol_version", "1"}, {"client_name", "c"}, {"client_instance_id", "inst-1"}});
    EXPECT_EQ(resumed["result"]["client_id"], id);
    EXPECT_EQ(second.auth->snapshot(), (AuthSnapshot{id, "inst-1", false}));
    // The registration is not counted, only the resumption.
    EXPECT_EQ(rt->metrics().client_resumptions(), 1u);
}

TEST_F(DispatcherTest, RequestsNamingAnotherClientAreRefused) {
    JsonRpcConnection a;
    JsonRpcConnection b;
    const std::string id_a = register_on(a);
    const std::string id_b = register_on(b);
    const std::string session = create_session(a, id_a);

    // The calls run while the array is built, all on b's connection with a's client id. They cover
    // reading, creating, replay and recovery.
    const json cases[] = {
        call(b, "session/get", {{"client_id", id_a}, {"session_id", session}}),
        call(b, "session/create", {{"client_id", id_a}, {"correlation_id", "c"}, {"workspace", workspace.string()}}),
        call(b, "events/replay", {{"client_id", id_a}, {"session_id", session}}),
        call(b, "session/recovery_status", {{"client_id", id_a}, {"session_id", session}}),
    };
    for (const json& reply : cases) {
        const json error = error_of(reply);
        EXPECT_EQ(error["data"]["code"], "client_identity_mismatch") << reply.dump();
        EXPECT_EQ(error["message"], "request client_id does not match connection identity");
        // The details name both sides: first the client bound to the connection, then the one the
        // request asked for.
        EXPECT_EQ(error["data"]["details"], (json{{"authenticated_client_id", id_b}, {"requested_client_id", id_a}}));
    }
    // A missing client id counts as an empty one.
    EXPECT_EQ(error_of(call(b, "session/get", {{"session_id", session}}))["data"]["details"]["requested_client_id"],
              "");
}

// Every operation that takes a client id refuses one that is not the connection's, whatever
// else the request holds; the rest act for the bound client or for none. A new operation has
// to be put in one of the two lists, so that a missing check cannot go unnoticed.
TEST_F(DispatcherTest, EveryOperationThatNamesAClientChecksIt) {
    JsonRpcConnection a;
    JsonRpcConnection b;
    const std::string id_a = register_on(a);
    const std::string id_b = register_on(b);
    const std::string session = create_session(a, id_a);
    const std::string ws = workspace.string();
    // Two param shapes that many of the operations below share; client_id is left out because the
    // loop adds it.
    const json in_session = {{"session_id", session}};
    const json in_workspace = {{"workspace", ws}, {"session_id", session}};

    // Operations that take a client id, each with params for it. Several ids, such as `exec_x`,
    // `cap_x` and `h`, name nothing that was created here. The mismatch must still be the answer,
    // so the identity check has to come before the lookup.
    const std::map<std::string_view, json> named = {
        {"session/create", {{"correlation_id", "c"}, {"workspace", ws}}},
        {"session/get", in_session},
        {"session/list", json::object()},
        {"session/close", in_session},
        {"session/write", {{"session_id", session}, {"data", "eA=="}}},
        {"session/attach", {{"session_id", session}, {"client_instance_id", "i"}, {"mode", "read_only"}}},
        {"session/detach", in_session},
        {"session/resize", {{"session_id", session}, {"cols", 80}, {"rows", 24}}},
        {"session/report_usage", {{"session_id", session}, {"input_tokens", 1}, {"output_tokens", 1}}},
        {"session/report_facts", in_session},
        {"session/grant",
         {{"session_id", session},
          {"principal", {{"kind", "client_id"}, {"value", id_b}}},
          {"role", "reader"},
          {"idempotency_key", "g"}}},
        {"session/revoke", {{"session_id", session}, {"grant_id", "g"}, {"idempotency_key", "r"}}},
        {"session/grants", in_session},
        {"session/permissions", in_session},
        {"session/can", {{"session_id", session}, {"action", "read_events"}}},
        {"session/recover", in_session},
        {"session/recovery_status", in_session},
        {"execution/start",
         {{"protocol_version", "1"},
          {"session_id", session},
          {"correlation_id", "c"},
          {"workspace", ws},
          {"program", "/bin/true"}}},
        {"execution/get", {{"execution_id", "exec_x"}}},
        {"execution/interrupt", {{"execution_id", "exec_x"}}},
        {"execution/terminate", {{"execution_id", "exec_x"}}},
        {"checkpoint/create", in_session},
        {"events/replay", in_session},
        {"workspace/open", in_workspace},
        {"workspace/state", in_workspace},
        {"workspace/checkpoint", in_workspace},
        {"workspace/diff_since", in_workspace},
        {"agent/sync", {{"workspace", ws}, {"session_id", session}, {"sequence", 0}}},
        {"agent/state", in_workspace},
        {"agent/diff_pending", in_workspace},
        {"agent/sync_prepare", in_workspace},
        {"agent/sync_ack", {{"workspace", ws}, {"session_id", session}, {"capsule_id", "cap_x"}}},
        {"coordination/status", in_workspace},
        {"coordination/acknowledge", {{"workspace", ws}, {"warning_id", "w"}}},
        {"context/create", in_workspace},
        {"context/get", {{"workspace", ws}, {"capsule_id", "cap_x"}}},
        {"context/latest", in_workspace},
        {"context/acknowledge", {{"workspace", ws}, {"session_id", session}, {"capsule_id", "cap_x"}}},
        {"handoff/create", in_workspace},
        {"handoff/get", {{"workspace", ws}, {"handoff_id", "h"}}},
        {"handoff/latest", in_workspace},
    };
    // Operations without a client_id check of this kind. Putting one here exempts it from the loop
    // below, so it should be a deliberate choice.
    const std::set<std::string_view> names_none = {
        "initialize",
        "runtime/ready",
        "runtime/identity",
        "runtime/capabilities",
        "runtime/recovery_summary",
        "client/register",
        "client/resume",
        "session/activity",
        "checkpoint/resume",
        "security/protect_list_sessions",
        "security/protect_close_session",
        "metrics",
        "runtime/metrics",
        "runtime/health",
        "runtime/monitor",
        "runtime/security-report",
        "runtime/benchmark-snapshot",
        "placement/register_session",
        "placement/place",
        "placement/get",
        "placement/health",
        "daemon/shutdown",
        "shutdown",
    };
    for (const protocol::Operation& op : protocol::operations()) {
        // On two booleans, "not equal" means exactly one is true. An operation found in both lists
        // fails just as one found in neither.
        EXPECT_NE(named.contains(op.method), names_none.contains(op.method)) << op.method;
    }
    for (const auto& [method, params] : named) {
        SCOPED_TRACE(std::string(method));
        // Works on a copy, because the table is const and the foreign client id has to be added.
        json request = params;
        request["client_id"] = id_a;
        const json reply = call(b, std::string(method), request);
        const json error = error_of(reply);
        // A result in place of an error means the operation acted for the wrong client. The
        // failure is recorded and the loop goes on, so one run reports all such methods.
        if (!error.is_object()) {
            ADD_FAILURE() << "answered: " << reply.dump();
            continue;
        }
        EXPECT_EQ(error["data"]["code"], "client_identity_mismatch") << error.dump();
        EXPECT_EQ(error["data"]["details"], (json{{"authenticated_client_id", id_b}, {"requested_client_id", id_a}}));
    }
    // The session and the client it belongs to are as they were.
    const json got = call(a, "session/get", {{"client_id", id_a}, {"session_id", session}});
    EXPECT_EQ(got["result"]["session_id"], session) << got.dump();
}

TEST_F(DispatcherTest, ParamsThatDoNotReadAreInvalidRequests) {
    JsonRpcConnection conn;
    const std::string id = register_on(conn);
    // The client id is the connection's own, so the identity check passes and the missing
    // workspace is what gets reported.
    const json error = error_of(call(conn, "session/create", {{"client_id", id}, {"correlation_id", "c"}}));
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["data"]["code"], "invalid_request");
    EXPECT_EQ(error["message"], "missing field `workspace`");

    // These methods word the problem differently from session/create. The second row sends the
    // number 5 as session_id: a value of the wrong type is reported just like a missing one.
    const struct {
        const char* method;
        json params;
        const char* message;
    } required[] = {
        {"checkpoint/create", {{"session_id", "s"}}, "client_id required"},
        {"checkpoint/create", {{"client_id", id}, {"session_id", 5}}, "session_id required"},
        {"checkpoint/resume", json::object(), "checkpoint_id required"},
    };
    for (const auto& c : required) {
        const json e = error_of(call(conn, c.method, c.params));
        EXPECT_EQ(e["data"]["code"], "invalid_request") << c.method;
        EXPECT_EQ(e["message"], c.message);
    }
}

TEST_F(DispatcherTest, SessionsAndTheirEventsThroughTheDispatcher) {
    JsonRpcConnection owner;
    JsonRpcConnection other;
    const std::string id = register_on(owner);
    const std::string other_id = register_on(other);
    // This one session serves the whole test; each later step relies on it and on the events
    // recorded for it so far.
    const std::string session = create_session(owner, id);

    const json listed = call(owner, "session/list", {{"client_id", id}});
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0]["session_id"], session);
    EXPECT_EQ(call(other, "session/list", {{"client_id", other_id}})["result"], json::array());
    // Without a client id the list is empty.
    EXPECT_EQ(call(owner, "session/list", json::object())["result"], json::array());
    // The other client uses its own id here, so this is not a mismatch. The code does not say
    // whether the session is missing or just hidden, so nobody learns that it exists.
    EXPECT_EQ(error_of(call(other, "session/get", {{"client_id", other_id}, {"session_id", session}}))["data"]["code"],
              "session_not_found_or_not_visible");

    // `since` is not a number, yet the request is answered instead of refused.
    const json all = call(owner, "events/replay", {{"client_id", id}, {"session_id", session}, {"since", "x"}});
    ASSERT_TRUE(all.contains("result")) << all.dump();
    const json events = all["result"]["events"];
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(all["result"]["truncated"], false);
    // The cursor is the sequence of the last event handed out, not the one after it.
    EXPECT_EQ(all["result"]["next_since"], events.back()["sequence"]);

    // Makes sure there is more than one event, so that a limit of 1 leaves some behind and the
    // page counts as truncated.
    ASSERT_TRUE(call(owner, "checkpoint/create", {{"client_id", id}, {"session_id", session}}).contains("result"));
    const json paged =
        call(owner, "events/replay", {{"client_id", id}, {"session_id", session}, {"since", 0}, {"limit", 1}});
    ASSERT_EQ(paged["result"]["events"].size(), 1u);
    EXPECT_EQ(paged["result"]["truncated"], true);
    EXPECT_EQ(paged["result"]["next_since"], paged["result"]["events"][0]["sequence"]);

    const json after = call(owner, "events/replay",
                            {{"client_id", id}, {"session_id", session}, {"since", paged["result"]["next_since"]}});
    EXPECT_FALSE(after["result"]["events"].empty());
    // The cursor is exclusive: an event with exactly that sequence is not sent again. Passing
    // next_since back therefore pages through without repeats.
    EXPECT_GT(after["result"]["events"][0]["sequence"].get<std::uint64_t>(),
              paged["result"]["next_since"].get<std::uint64_t>());

    EXPECT_EQ(
        error_of(call(other, "events/replay", {{"client_id", other_id}, {"session_id", session}}))["data"]["code"],
        "session_not_found_or_not_visible");
    EXPECT_EQ(call(owner, "session/close", {{"client_id", id}, {"session_id", session}})["result"],
              (json{{"ok", true}}));
}

TEST_F(DispatcherTest, ReplayPagesStopAtTheResultByteBudget) {
    JsonRpcConnection conn;
    const std::string id = register_on(conn);
    const std::string session = create_session(conn, id);
    // Gives the session several events, so that a page of one is really cut short.
    for (int i = 0; i < 3; ++i) call(conn, "checkpoint/create", {{"client_id", id}, {"session_id", session}});

    TransportLimits tight = TransportLimits::defaults();
    tight.max_mcp_result_bytes = 1;  // smaller than any event: only the first goes in
    // A second dispatcher on the same runtime, with only the limits changed. The connection can be
    // used with it because the bound client is kept in the connection, not in the dispatcher.
    JsonRpcDispatcher small(std::make_shared<RuntimeTavrinService>(rt, tight));
    LineOutcome out = small.handle_line(conn, json{{"jsonrpc", "2.0"},
                                                   {"id", 1},
                                                   {"method", "events/replay"},
                                                   {"params", {{"client_id", id}, {"session_id", session}}}}
                                                  .dump());
    const json page = json::parse(*out.reply)["result"];
    // The budget of one byte still lets one event through. An empty page would leave the cursor
    // where it was, and a client paging with it would never get on.
    EXPECT_EQ(page["events"].size(), 1u);
    EXPECT_EQ(page["truncated"], true);
}

// The replay answer is written from the events' kept texts; it must be byte for byte the answer
// written from the page's value, whatever the id, the cursor and the limit.
TEST_F(DispatcherTest, ReplayAnswerIsTheTextOfThePageValue) {
    JsonRpcConnection conn;
    const std::string id = register_on(conn);
    const std::string session = create_session(conn, id);
    for (int i = 0; i < 4; ++i) call(conn, "checkpoint/create", {{"client_id", id}, {"session_id", session}});
    // Text that the two writers could escape differently: a two-byte UTF-8 letter, quotes, a
    // backslash, a control byte and a newline.
    rt->emit_stream(session, "exec_x", protocol::EventKind::Stdout, "caf\xc3\xa9 \"q\" \\ \x01\n");

    // The last id makes the answer's head longer than the room the page text keeps for it.
    const json ids[] = {1, "abc", json::number_unsigned_t{18446744073709551615u}, -5, std::string(600, 'i')};
    for (const json& request_id : ids) {
        // With the five ids and three limits this makes 60 requests. The cursors go from the start
        // to far along, and a limit of 0 is tried apart from no limit at all.
        for (std::uint64_t since : {0, 2, 5, 100}) {
            for (std::optional<std::uint64_t> limit :
                 {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}, std::optional<std::uint64_t>{2}}) {
                json params = {{"client_id", id}, {"session_id", session}, {"since", since}};
                // Leaves the member out when there is no limit, so that the absent case is really
                // sent as absent.
                if (limit) params["limit"] = *limit;
                const std::string line = json{
                    {"jsonrpc", "2.0"},
                    {"id", request_id},
                    {"method", "events/replay"},
                    {"params", params}}.dump();
                LineOutcome out = dispatcher->handle_line(conn, line);
                ASSERT_TRUE(out.reply.has_value());
                // Asks the service directly for the same page, with the same client and cursor, so
                // only the way the answer is written can differ.
                auto value = service->replay_events(RequestContext::make(TransportKind::Unix, "c"),
                                                    conn.auth->snapshot(), id, session, since, limit);
                ASSERT_TRUE(value.has_value());
                // Builds the expected text through the general response writer, which starts from
                // a JSON value and knows nothing of kept event texts.
                protocol::JsonRpcResponse response;
                response.id = request_id;
                response.result = *value;
                EXPECT_EQ(*out.reply, protocol::write_response(response)) << line;
            }
        }
    }
}

TEST_F(DispatcherTest, ProtectMethodsNeedTheDataDirectoryToken) {
    JsonRpcConnection conn;  // no client: the token is the authority
    const std::filesystem::path token_file = data / "protect_token";
    // Each call goes out on the unregistered connection, so the token is the only thing that can
    // let it through.
    auto list_with = [&](const std::string& token) {
        return call(conn, "security/protect_list_sessions", {{"protect_token", token}});
    };

    EXPECT_EQ(error_of(list_with("abc"))["data"]["code"], "authorization_denied");  // no token file

    // A file holding only blanks is not the same as an empty token that anyone could send: neither
    // an empty string nor spaces may match it.
    std::ofstream(token_file) << "  \n";
    EXPECT_FALSE(error_of(list_with("")).is_null());  // blank on both sides never matches
    EXPECT_FALSE(error_of(list_with("  ")).is_null());

    // The file is replaced while the dispatcher is in use, and the new token has to work below.
    // Its content therefore cannot be read just once at the start.
    std::ofstream(token_file, std::ios::trunc) << "0f4b6c2e-token\n";
    // Near misses: the same length with another last character, then the right token with more
    // text after it, then no token at all. Only the whole token may match.
    EXPECT_FALSE(error_of(list_with("0f4b6c2e-tokeX")).is_null());
    EXPECT_FALSE(error_of(list_with("0f4b6c2e-token-and-more")).is_null());
    EXPECT_FALSE(error_of(call(conn, "security/protect_list_sessions", json::object())).is_null());

    JsonRpcConnection owner;
    const std::string id = register_on(owner);
    const std::string session = create_session(owner, id);
    // The spaces around the sent token and the newline in the file do not count. The session
    // listed belongs to another client, which the token holder may see.
    const json listed = list_with(" 0f4b6c2e-token ");
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 1u);

    // The token also allows closing a session of another client, though this connection never
    // registered.
    const json closed =
        call(conn, "security/protect_close_session", {{"protect_token", "0f4b6c2e-token"}, {"session_id", session}});
    EXPECT_EQ(closed["result"], (json{{"ok", true}, {"session_id", session}}));
    // A wrong token is refused on this method too, not just on the listing.
    EXPECT_FALSE(
        error_of(call(conn, "security/protect_close_session", {{"protect_token", "x"}, {"session_id", session}}))
            .is_null());
}

TEST_F(DispatcherTest, InitializeDescribesTheConnection) {
    JsonRpcConnection conn;
    // Works before registration, when the state is a plain string.
    json result = call(conn, "initialize")["result"];
    EXPECT_EQ(result["connection_id"], conn.connection_id);
    EXPECT_EQ(result["authentication_state"], "anonymous");
    EXPECT_EQ(result["ready"], true);
    EXPECT_EQ(result["protocol_versions"], (json{"tavrin.execution.v1"}));
    // 1024 * 1024 bytes; clients learn the longest permitted line from this value.
    EXPECT_EQ(result["transport_limits"]["max_jsonrpc_line_bytes"], 1048576);
    EXPECT_EQ(result["capabilities"]["native_resume"], false);

    const std::string id = register_on(conn);
    result = call(conn, "initialize")["result"];
    // Once a client is bound, the state changes its shape from a string to an object with the
    // client id, so a reader has to handle both.
    EXPECT_EQ(result["authentication_state"], (json{{"registered", {{"client_id", id}}}}));
}

TEST_F(DispatcherTest, ShutdownIsRequestedOnlyByARegisteredClient) {
    JsonRpcConnection conn;
    EXPECT_EQ(error_of(call(conn, "daemon/shutdown", json::object()))["data"]["code"], "client_not_registered");
    // The refused call must not get as far as requesting the shutdown.
    EXPECT_FALSE(last_shutdown);
    register_on(conn);
    // Both method names ask for the same thing and give the same answer.
    for (const char* method : {"daemon/shutdown", "shutdown"}) {
        EXPECT_EQ(call(conn, method, json::object())["result"], (json{{"ok", true}}));
        EXPECT_TRUE(last_shutdown) << method;
    }
}

TEST_F(DispatcherTest, RuntimeViewsNeedARegisteredClientExceptReadyAndCapabilities) {
    JsonRpcConnection conn;
    // Called before register_on, since capabilities are open to a connection without a client; the
    // two views after it are not.
    EXPECT_EQ(call(conn, "runtime/capabilities")["result"]["pty"], true);
    register_on(conn);
    const json identity = call(conn, "runtime/identity")["result"];
    // The expected id comes from the runtime itself, so both views must report the identity the
    // daemon really runs under.
    EXPECT_EQ(identity["daemon_id"], rt->identity()->daemon_id);
    const json summary = call(conn, "runtime/recovery_summary")["result"];
    EXPECT_EQ(summary["daemon_id"], rt->identity()->daemon_id);
}

// Only answers made from memory may run on a thread that serves sockets; everything that may
// touch the disk must be handed to the blocking pool.
TEST_F(DispatcherTest, OnlyInMemoryRequestsRunWithoutBlocking) {
    // `non_blocking` is the expected verdict for a line after it has been prepared but before it
    // is carried out.
    struct Case {
        const char* line;
        bool non_blocking;
    };
    // An unknown method, a batch and a cut-off line count as non-blocking, because their error
    // needs only the text. The blocking ones mostly have empty params, so the verdict follows from
    // the method and not from whether the request would succeed. A new method that may touch the
    // disk belongs with the false rows.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"runtime/identity"})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"runtime/capabilities"})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"no/such"})", true},
        {R"([{"jsonrpc":"2.0","id":1,"method":"runtime/ready"}])", true},
        {R"({"jsonrpc":"2.0","id":1,"method":)", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"client/register","params":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"session/create","params":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"execution/start","params":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"events/replay","params":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"security/protect_list_sessions","params":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"method":"daemon/shutdown"})", false},
    };
    for (const Case& c : cases) {
        JsonRpcConnection conn;
        // Only the first step runs here; the verdict has to be known before the request is
        // finished, as it decides on which thread that happens.
        const PreparedLine prepared = dispatcher->prepare_line(conn, c.line);
        EXPECT_EQ(JsonRpcDispatcher::runs_without_blocking(prepared), c.non_blocking) << c.line;
    }

    // Two steps answer exactly as one.
    JsonRpcConnection conn;
    const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"runtime/ready"})";
    // The prepared line is passed on with the same connection it was prepared for.
    const json split = json::parse(*dispatcher->finish_line(conn, dispatcher->prepare_line(conn, line)).reply);
    const json whole = json::parse(*dispatcher->handle_line(conn, line).reply);
    EXPECT_EQ(split, whole);
    // Equality alone would also hold for two equal errors without an id; the 7 shows that the
    // request itself was answered.
    EXPECT_EQ(split["id"], 7);
}

}  // namespace
}  // namespace tavrin::server

namespace tavrin::server {
namespace {

TEST(DispatcherFaults, AnOperationThatThrowsFailsOnlyItsRequest) {
    // NiceMock keeps gmock from warning about calls without an expectation; the test sets only
    // default actions.
    auto service = std::make_shared<::testing::NiceMock<testing::MockService>>();
    // Throws out of the service in place of returning an error result, which the dispatcher has to
    // catch by itself. Both mocked methods are open, so no client needs to be registered.
    ON_CALL(*service, runtime_ready(::testing::_)).WillByDefault([](const RequestContext&) -> ServiceResult<Json> {
        throw std::runtime_error("broken");
    });
    ON_CALL(*service, runtime_capabilities(::testing::_))
        .WillByDefault([](const RequestContext&) -> ServiceResult<Json> {
            return Json{{"pty", true}};
        });
    JsonRpcDispatcher dispatcher(service);
    JsonRpcConnection conn;
    const nlohmann::json failed = nlohmann::json::parse(
        *dispatcher.handle_line(conn, R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})").reply);
    EXPECT_EQ(failed["error"]["data"]["code"], "internal_error");
    // The exception's own text becomes the message, so what a service throws can be read by the
    // client.
    EXPECT_EQ(failed["error"]["message"], "broken");
    // Unlike the invalid requests above, an internal error is marked as worth trying again.
    EXPECT_EQ(failed["error"]["data"]["retryable"], true);
    // The same dispatcher and connection are used again, so this fails if the exception left
    // either of them unusable.
    const nlohmann::json next = nlohmann::json::parse(
        *dispatcher.handle_line(conn, R"({"jsonrpc":"2.0","id":2,"method":"runtime/capabilities"})").reply);
    EXPECT_EQ(next["result"]["pty"], true);
}

}  // namespace
}  // namespace tavrin::server
