/*
 * Sends verbs, paths, headers and bodies through the /v1 router and checks which service operation
 * they reach and with which values. The service is a mock whose answers spell out the operation
 * and often its arguments, so one string comparison covers both. The client session store is a
 * real one on a scratch file. Within a test, the store and the shared connection auth persist from
 * call to call, which lets a token issued by one request be resolved or revoked by the next. Two
 * lookups are also tested without the service: the operation a target names, and whether a request
 * is answered inline.
 */
#include "http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client_sessions.hpp"
#include "http/handler.hpp"
#include "protocol/operations.hpp"
#include "server/mock_service.hpp"
#include "support/scratch.hpp"

namespace tavrin::http {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Json = nlohmann::json;

// The fixture is built anew for each test, so no bound client or issued session carries over.
class Router : public ::testing::Test {
protected:
    Router() {
        // The store is tied to the fingerprint of the scratch directory that holds its file.
        // value() takes the store out of the result, so a failed open can't go unnoticed.
        store = HttpClientSessionStore::open(scratch / kClientSessionsFileName, fingerprint_data_dir(scratch.path()))
                    .value();
        // Every operation answers its own name, so a table can tell which one a route reached.
        ON_CALL(service, runtime_capabilities(_)).WillByDefault(Return(Json("capabilities")));
        ON_CALL(service, runtime_identity(_)).WillByDefault(Return(Json("identity")));
        // "-" marks a call without a client, which keeps it apart from a call with an empty client
        // id.
        ON_CALL(service, list_sessions(_, _, _)).WillByDefault([](auto&, auto&, const std::optional<std::string>& c) {
            return Json("list_sessions:" + c.value_or("-"));
        });
        ON_CALL(service, get_session(_, _, _, _))
            .WillByDefault([](auto&, auto&, const std::string& c, const std::string& s) {
                return Json("get_session:" + c + ":" + s);
            });
        // A missing limit would show as 0. The tests expect 256 without asking for it, so that
        // number has to come from the router.
        ON_CALL(service, replay_events(_, _, _, _, _, _))
            .WillByDefault([](auto&, auto&, const std::string& c, const std::string& s, std::uint64_t since,
                              std::optional<std::uint64_t> limit) {
                return Json("replay:" + c + ":" + s + ":" + std::to_string(since) + ":" +
                            std::to_string(limit.value_or(0)));
            });
        // Where an answer is a fixed word, the tests check the route and not the arguments.
        ON_CALL(service, list_grants(_, _, _, _)).WillByDefault(Return(Json("list_grants")));
        ON_CALL(service, permissions(_, _, _, _)).WillByDefault(Return(Json("permissions")));
        ON_CALL(service, recovery_status(_, _, _)).WillByDefault([](auto&, auto&, const std::string& s) {
            return Json("recovery_status:" + s);
        });
        ON_CALL(service, get_execution(_, _, _)).WillByDefault([](auto&, auto&, const std::string& e) {
            return Json("get_execution:" + e);
        });
        ON_CALL(service, create_session(_, _, _)).WillByDefault(Return(Json("create_session")));
        ON_CALL(service, attach_session(_, _, _))
            .WillByDefault(
                [](auto&, auto&, const protocol::AttachSessionRequest& q) { return Json("attach:" + q.session_id); });
        ON_CALL(service, detach_session(_, _, _)).WillByDefault(Return(Json("detach")));
        ON_CALL(service, resize_session(_, _, _)).WillByDefault(Return(Json("resize")));
        // The bytes are printed as the service receives them, so the test sees whether the body's
        // data was decoded on the way.
        ON_CALL(service, write_input(_, _, _)).WillByDefault([](auto&, auto&, const protocol::WriteInputRequest& q) {
            return Json("input:" + q.session_id + ":" + q.data.bytes);
        });
        ON_CALL(service, can(_, _, _)).WillByDefault(Return(Json("can")));
        ON_CALL(service, grant_access(_, _, _)).WillByDefault(Return(Json("grant")));
        ON_CALL(service, revoke_access(_, _, _)).WillByDefault(Return(Json("revoke_grant")));
        ON_CALL(service, close_session(_, _, _, _))
            .WillByDefault(
                [](auto&, auto&, const std::string& c, const std::string& s) { return Json("close:" + c + ":" + s); });
        ON_CALL(service, start_execution(_, _, _)).WillByDefault(Return(Json("start")));
        ON_CALL(service, interrupt_execution(_, _, _))
            .WillByDefault([](auto&, auto&, const protocol::InterruptExecutionRequest& q) {
                return Json("interrupt:" + q.execution_id);
            });
        ON_CALL(service, terminate_execution(_, _, _)).WillByDefault(Return(Json("terminate")));
        ON_CALL(service, create_checkpoint(_, _, _)).WillByDefault(Return(Json("checkpoint")));
        // The whole body is printed, because the router may add the checkpoint id from the path to
        // it.
        ON_CALL(service, resume_checkpoint(_, _, _)).WillByDefault([](auto&, auto&, const Json& p) {
            return Json("resume_checkpoint:" + p.dump());
        });
        // Binding the auth is a side effect the router has to let through to the connection. The
        // answer is an object, since the router adds the session fields to it, and "endpoint" is
        // there to show that the service's own fields survive.
        ON_CALL(service, register_client(_, _, _)).WillByDefault([](auto&, server::ConnectionAuth& a, auto&) {
            a.bind("cli_new", std::nullopt);
            return Json{{"client_id", "cli_new"}, {"endpoint", "x"}};
        });
        ON_CALL(service, resume_client(_, _, _)).WillByDefault([](auto&, server::ConnectionAuth& a, auto&) {
            a.bind("cli_old", std::nullopt);
            return Json{{"client_id", "cli_old"}};
        });
    }

    // The defaults describe a bare request: null body, no headers, and a connection with no client
    // bound.
    server::ServiceResult<Json> call(const std::string& method, const std::string& path, Json body = nullptr,
                                     HeaderMap headers = {}, server::AuthSnapshot snapshot = {}) {
        const auto ctx = server::RequestContext::make(server::TransportKind::Http, "conn_t");
        // The request carries two views of the connection's auth. The snapshot is what the test
        // passes in, while shared_auth is the live object that registration binds. Binding a
        // client in one call therefore does not change the default snapshot of the next.
        RouteRequest request{method, path, headers, std::move(body), ctx, snapshot, shared_auth};
        return route_v1_request(std::move(request), service, *store);
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the store
    // that keeps its file there.
    testkit::ScratchDir scratch;
    // NiceMock keeps calls without an expectation quiet. Operations with no answer set above fall
    // back to the mock's default.
    NiceMock<server::testing::MockService> service;
    std::shared_ptr<HttpClientSessionStore> store;
    server::ConnectionAuth shared_auth;
};

// The session id is empty so that the path has to supply it. The table below expects the data to
// reach the service as "hi".
const std::string kWrite = R"({"client_id":"c1","session_id":"","data":"aGk="})";

// Every operation the table gives a route is served on it, whatever its path's values.
TEST_F(Router, EveryRouteOfTheOperationTableIsServed) {
    for (const protocol::Operation& op : protocol::operations()) {
        // An operation with an empty verb has no HTTP route.
        if (op.http.verb.empty()) continue;
        std::string path;  // each `{name}` as "x"
        bool in_name = false;
        // A '{' writes a single x and the name is skipped up to '}', so "/v1/sessions/{id}/events"
        // becomes "/v1/sessions/x/events". Text outside braces is copied as it is.
        for (char c : op.http.path) {
            if (c == '{') {
                path += 'x';
                in_name = true;
            } else if (c == '}') {
                in_name = false;
            } else if (!in_name) {
                path += c;
            }
        }
        SCOPED_TRACE(std::string(op.http.verb) + " " + path);
        auto answer = call(std::string(op.http.verb), path, Json{{"client_id", "c1"}});
        // The body holds nothing but a client id, so many operations will refuse it for missing
        // fields. Such a refusal still proves that the route exists; a message starting with
        // "unsupported" means that no route took the request.
        if (!answer) {
            EXPECT_FALSE(answer.error().message.starts_with("unsupported")) << answer.error().message;
        }
    }
}

// Which operation a verb and target reach, and which requests the connection answers itself.
TEST(RouteOperation, NamesTheOperationAndWhatIsAnsweredInline) {
    struct Case {
        std::string method;
        std::string target;
        std::string operation;  // empty: none
        bool inline_answer;
    };
    // The two results are independent. "/health" names no operation yet is answered inline, while
    // listing sessions names one and is not. Revoking a client session names no operation either,
    // although the router serves it, as a later test shows.
    const Case cases[] = {
        {"GET", "/v1/capabilities", "runtime/capabilities", true},
        {"GET", "/v1/runtime/identity", "runtime/identity", true},
        {"GET", "/v1/sessions", "session/list", false},
        {"GET", "/v1/sessions/sess_1", "session/get", false},
        {"POST", "/v1/capabilities", "", false},
        {"POST", "/v1/clients/session/revoke", "", false},
        {"GET", "/v2/capabilities", "", false},
        {"GET", "/health", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const protocol::Operation* op = route_operation(c.method, c.target);
        // A null pointer means that no operation matched and is compared as an empty string.
        EXPECT_EQ(op ? std::string(op->method) : std::string(), c.operation);
        HttpRequest request;
        request.method = c.method;
        request.target = c.target;
        EXPECT_EQ(answers_inline(request), c.inline_answer);
    }
    // A client session is resolved from its file: never on the connection's own thread; nor is
    // a body parsed there.
    HttpRequest with_session;
    // The table shows this target answered inline when it comes bare. Each request here adds one
    // thing to it, so that addition alone explains the different result.
    with_session.method = "GET";
    with_session.target = "/v1/capabilities";
    with_session.headers["x-tavrin-client-session"] = "tvcs_x";
    EXPECT_FALSE(answers_inline(with_session));
    HttpRequest with_body;
    with_body.method = "GET";
    with_body.target = "/v1/capabilities";
    with_body.body = "{}";
    EXPECT_FALSE(answers_inline(with_body));
}

TEST_F(Router, MethodAndPathToRouteOrError) {
    struct Case {
        // Verbs are matched exactly: "get" is unsupported where "GET" works.
        std::string method;
        // A doubled leading slash is accepted, and a trailing slash after "sessions" reaches
        // get_session with an empty id. A query string is not split off, so it stays part of the
        // path and matches no route.
        std::string path;
        // Null stands for a request without a body. Routes that need no fields accept it, but a
        // typed body such as the one for revoking a grant reports an invalid type.
        Json body;
        std::string want;  // the operation's answer, or "error: <message>"
    };
    const Json c1 = {{"client_id", "c1"}};
    // An id can stand in both path and body. For attach, an empty session_id is filled from the
    // path, "s2" in the body wins over "s1" in the path, and leaving the field out is an error.
    // Resuming a checkpoint is more lenient: a missing checkpoint_id is filled in from the path, a
    // given one is kept, and a null body is passed on unchanged. Paths outside /v1 are reported as
    // unknown; those inside it that match no route are unsupported.
    const std::vector<Case> cases = {
        {"GET", "/v1/capabilities", nullptr, "capabilities"},
        {"GET", "//v1/capabilities", nullptr, "capabilities"},
        {"GET", "/v1/runtime/identity", nullptr, "identity"},
        {"GET", "/v1/runtime/recovery-summary", nullptr, "null"},
        {"GET", "/v1/sessions", nullptr, "list_sessions:-"},
        {"GET", "/v1/sessions", c1, "list_sessions:c1"},
        {"GET", "/v1/sessions/s1", c1, "get_session:c1:s1"},
        {"GET", "/v1/sessions/", c1, "get_session:c1:"},
        {"GET", "/v1/sessions/s1", nullptr, "error: client_id required (header X-Tavrin-Client-Id or body)"},
        {"GET", "/v1/sessions/s1/events", c1, "replay:c1:s1:0:256"},
        {"GET", "/v1/sessions/s1/grants", c1, "list_grants"},
        {"GET", "/v1/sessions/s1/permissions", c1, "permissions"},
        {"GET", "/v1/sessions/s1/recovery-status", nullptr, "recovery_status:s1"},
        {"GET", "/v1/executions/e1", nullptr, "get_execution:e1"},
        {"POST", "/v1/sessions", Json::parse(R"({"client_id":"c1","correlation_id":"k","workspace":"/w"})"),
         "create_session"},
        {"POST", "/v1/sessions", Json::object(), "error: missing field `client_id`"},
        {"POST", "/v1/sessions/s1/attach", Json::parse(R"({"client_id":"c1","session_id":""})"), "attach:s1"},
        {"POST", "/v1/sessions/s1/attach", Json::parse(R"({"client_id":"c1","session_id":"s2"})"), "attach:s2"},
        {"POST", "/v1/sessions/s1/attach", c1, "error: missing field `session_id`"},
        {"POST", "/v1/sessions/s1/detach", Json::parse(R"({"client_id":"c1","session_id":""})"), "detach"},
        {"POST", "/v1/sessions/s1/resize", Json::parse(R"({"client_id":"c1","session_id":"","cols":80,"rows":24})"),
         "resize"},
        {"POST", "/v1/sessions/s1/input", Json::parse(kWrite), "input:s1:hi"},
        {"POST", "/v1/sessions/s1/can", Json::parse(R"({"client_id":"c1","session_id":"s1","action":"read_events"})"),
         "can"},
        {"POST", "/v1/executions/e1/interrupt", Json::parse(R"({"client_id":"c1","execution_id":"e2"})"),
         "interrupt:e2"},
        {"POST", "/v1/executions/e1/terminate", Json::parse(R"({"client_id":"c1","execution_id":"e2"})"), "terminate"},
        {"POST", "/v1/checkpoints", c1, "checkpoint"},
        {"POST", "/v1/checkpoints/c1/resume", Json::object(), R"(resume_checkpoint:{"checkpoint_id":"c1"})"},
        {"POST", "/v1/checkpoints/c1/resume", Json{{"checkpoint_id", "c2"}},
         R"(resume_checkpoint:{"checkpoint_id":"c2"})"},
        {"POST", "/v1/checkpoints/c1/resume", nullptr, "resume_checkpoint:null"},
        {"POST", "/v1/sessions/s1/grants",
         Json::parse(R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},)"
                     R"("role":"reader","idempotency_key":"k"})"),
         "grant"},
        {"DELETE", "/v1/sessions/s1/grants/g1",
         Json::parse(R"({"client_id":"c1","session_id":"s1","grant_id":"g1","idempotency_key":"k"})"), "revoke_grant"},
        {"DELETE", "/v1/sessions/s1/grants/g1", nullptr,
         "error: invalid type: null, expected struct RevokeSessionAccessRequest"},
        {"DELETE", "/v1/sessions/s1", c1, "close:c1:s1"},
        {"GET", "/v2/sessions", nullptr, "error: unknown path /v2/sessions"},
        {"GET", "/", nullptr, "error: unknown path /"},
        {"PUT", "/v1/sessions", nullptr, "error: unsupported PUT /v1/sessions"},
        {"GET", "/v1", nullptr, "error: unsupported GET /v1"},
        {"GET", "/v1/sessions?client_id=c1", nullptr, "error: unsupported GET /v1/sessions?client_id=c1"},
        {"get", "/v1/capabilities", nullptr, "error: unsupported get /v1/capabilities"},
        {"POST", "/v1/sessions/s1/unknown", c1, "error: unsupported POST /v1/sessions/s1/unknown"},
    };
    for (const Case& c : cases) {
        auto result = call(c.method, c.path, c.body);
        // String answers are taken without their JSON quotes and other values are dumped, so a
        // null answer reads "null". The "error: " prefix keeps a failure from matching an answer.
        const std::string got = result ? (result->is_string() ? result->get<std::string>() : result->dump())
                                       : "error: " + result.error().message;
        EXPECT_EQ(got, c.want) << c.method << " " << c.path;
        if (!result) {
            // Sending the same request again would not help, so none of these errors may be marked
            // as retryable.
            EXPECT_FALSE(result.error().retryable);
        }
    }
}

TEST_F(Router, HeadersNameTheClientAndTheSinceValue) {
    // The client header wins over the body's client_id, and a leading plus is accepted in the
    // since value, so "+5" is read as 5.
    HeaderMap headers{{"x-tavrin-client-id", "hdr"}, {"x-tavrin-since", "+5"}};
    EXPECT_EQ(call("GET", "/v1/sessions/s1/events", Json{{"client_id", "body"}}, headers).value(),
              "replay:hdr:s1:5:256");
    headers["x-tavrin-since"] = "abc";
    // A since value that is not a number counts as 0 and is not refused. With no body, the client
    // comes from the header.
    EXPECT_EQ(call("GET", "/v1/sessions/s1/events", nullptr, headers).value(), "replay:hdr:s1:0:256");
    // The connection's bound client wins for the session list.
    server::AuthSnapshot bound{std::string("bound"), std::nullopt, false};
    EXPECT_EQ(call("GET", "/v1/sessions", nullptr, headers, bound).value(), "list_sessions:bound");
}

TEST_F(Router, RegistrationIssuesAClientSessionAndRevocationRaisesItsRevision) {
    const Json request = {
        {"protocol_version", "tavrin.execution.v1"}, {"client_name", "t"}, {"client_instance_id", "i1"}};
    // The service supplies the client id, and the router then issues a session for it and adds the
    // token, id and expiry to the answer.
    auto registered = call("POST", "/v1/clients/register", request);
    ASSERT_TRUE(registered);
    const std::string token = (*registered)["http_client_session"];
    EXPECT_TRUE(token.starts_with("tvcs_"));
    EXPECT_TRUE((*registered)["http_session_id"].get<std::string>().starts_with("httpsess_"));
    EXPECT_TRUE((*registered)["http_session_expires_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ((*registered)["endpoint"], "x");
    // The token must resolve in the store itself. The record joins the client id from the
    // service's answer with the instance id from the request.
    auto record = store->resolve(token);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->client_id, "cli_new");
    EXPECT_EQ(record->client_instance_id, "i1");
    // The mock bound the auth it was given, so this shows that the router handed over the
    // connection's own object and not a copy.
    EXPECT_EQ(shared_auth.snapshot().client_id, "cli_new");

    auto resumed = call("POST", "/v1/clients/resume", request);
    ASSERT_TRUE(resumed);
    // Resuming issues a new token even for the same client instance.
    EXPECT_NE((*resumed)["http_client_session"], token);

    // An incomplete body is refused with the name of the missing field, before any session could
    // be issued for it.
    EXPECT_EQ(call("POST", "/v1/clients/register", Json::object()).error().message, "missing field `protocol_version`");

    auto missing = call("POST", "/v1/clients/session/revoke", nullptr);
    // Revoking works on the session named in the header, so there is nothing to revoke without
    // one.
    EXPECT_EQ(missing.error().code, "client_not_registered");
    EXPECT_EQ(missing.error().message, "X-Tavrin-Client-Session required to revoke");
    const HeaderMap named{{"x-tavrin-client-session", token}};
    auto first = call("POST", "/v1/clients/session/revoke", nullptr, named);
    ASSERT_TRUE(first);
    // The record was read before the revocation and still supplies the id to compare. The first
    // revocation reports revision 2.
    EXPECT_EQ(*first, (Json{{"http_session_id", record->http_session_id}, {"ok", true}, {"revision", 2}}));
    // Revoking the same session again is not an error; it raises the revision once more, from 2 to
    // 3.
    EXPECT_EQ(call("POST", "/v1/clients/session/revoke", nullptr, named).value()["revision"], 3);
    // A token the store does not know is an error, unlike a repeated revocation.
    EXPECT_EQ(call("POST", "/v1/clients/session/revoke", nullptr, HeaderMap{{"x-tavrin-client-session", "tvcs_no"}})
                  .error()
                  .message,
              "unknown HTTP client session");
}

TEST_F(Router, ServiceErrorsPassUnchanged) {
    auto envelope =
        protocol::make_error_envelope(protocol::ErrorCode::SessionNotFoundOrNotVisible, "gone", false, "corr_1");
    // This expectation takes the place of the fixture's default answer and also requires exactly
    // one call.
    EXPECT_CALL(service, get_session(_, _, _, _)).WillOnce(Return(unexpected(envelope)));
    auto result = call("GET", "/v1/sessions/s9", Json{{"client_id", "c1"}});
    ASSERT_FALSE(result);
    // Comparing the full envelope text would reveal a router that wrapped the error or gave it a
    // correlation id of its own.
    EXPECT_EQ(protocol::error_envelope_text(result.error()), protocol::error_envelope_text(envelope));
}

}  // namespace
}  // namespace tavrin::http
