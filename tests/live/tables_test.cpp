// The harness's pure pieces: reply decoding, error codes, the MCP shapings and the HTTP head.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include "live/live.hpp"
#include "platform/base64.hpp"

namespace tavrin::live {
namespace {

using nlohmann::json;

// Each case is one reply line with either the value it must decode to or the plain error text it
// must fail with.
TEST(DecodeJsonRpc, ResultsAndErrors) {
    struct Case {
        const char* line;
        // nullopt means the line must fail. json(nullptr) is different: the line must succeed and
        // yield JSON null.
        std::optional<json> result;
        const char* error;
    };
    // A reply without an "error" key succeeds, with null if it has no result, even when it is an
    // array. An "error" key means failure even when its value is null. A complete envelope in data
    // supplies its own message, so "no such session" wins over "m". With only a code in data, the
    // outer message is printed as JSON text, which puts quotes around "denied" and gives null when
    // it is absent. Without data the whole error object is dumped, with its keys sorted.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","result":{"a":1}})", json{{"a", 1}}, nullptr},
        {R"({"jsonrpc":"2.0","id":"1"})", json(nullptr), nullptr},
        {R"([1,2])", json(nullptr), nullptr},
        {R"({"error":{"message":"method not found: x","code":-32601}})", std::nullopt,
         R"(json-rpc error: {"code":-32601,"message":"method not found: x"})"},
        {R"({"error":{"code":-32000,"message":"m","data":{"code":"session_not_found_or_not_visible","message":"no such session","retryable":false,"correlation_id":"c"}}})",
         std::nullopt, "no such session (session_not_found_or_not_visible)"},
        {R"({"error":{"message":"denied","data":{"code":"grant_revoked"}}})", std::nullopt,
         R"("denied" (grant_revoked))"},
        {R"({"error":{"data":{"code":"grant_revoked"}}})", std::nullopt, "null (grant_revoked)"},
        {R"({"error":null})", std::nullopt, "json-rpc error: null"},
        {"not json", std::nullopt, "decode json-rpc line"},
        {"", std::nullopt, "decode json-rpc line"},
    };
    for (const auto& c : cases) {
        auto r = decode_jsonrpc(c.line);
        if (c.result) {
            ASSERT_TRUE(r) << c.line;
            EXPECT_EQ(*r, *c.result) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            EXPECT_EQ(r.error().plain(), c.error) << c.line;
        }
    }
}

TEST(ErrCode, FirstKnownCodeOfThePlainText) {
    // Codes are found as substrings, even inside a longer word as in "reidempotency_conflicted".
    // When two occur, the order of the known codes decides and not their place in the text, so
    // authorization_denied wins although grant_revoked comes first. Only the outermost message is
    // searched: once wrapped in another context, a code is no longer seen and the answer is
    // "unknown".
    const std::pair<ErrorChain, const char*> cases[] = {
        {ErrorChain("write refused (grant_revoked)"), "grant_revoked"},
        {ErrorChain("x grant_revoked y authorization_denied"), "authorization_denied"},
        {ErrorChain("no session (session_not_found_or_not_visible)"), "session_not_found_or_not_visible"},
        {ErrorChain("reidempotency_conflicted"), "idempotency_conflict"},
        {ErrorChain("Connection refused (os error 111)"), "unknown"},
        {ErrorChain("outer").context("json-rpc failed"), "unknown"},
        {ErrorChain("authorization_denied").context("wrapped"), "unknown"},
    };
    // full() prints the whole chain, so a failing case also shows the links that the search
    // ignores.
    for (const auto& [error, code] : cases) EXPECT_EQ(err_code(error), code) << error.full();
}

TEST(McpShaping, ToolsAndArguments) {
    struct Case {
        const char* method;
        json params;
        const char* tool;
        json sent;
    };
    // Valid base64 of readable text, the form in which a session/write call carries its data.
    const std::string b64 = platform::base64_encode("echo live\n");
    // For grants, the principal's value becomes client_id and replaces the caller's own, so cli_o
    // turns into cli_r. Written data is decoded when it is base64 of text; "not base64!" passes
    // unchanged, and so do the encoded bytes ff fe, which are not UTF-8 and could not stand in a
    // JSON string. A since of {"0": 7} is flattened to 7, while a bare 3 stays as it is.
    const Case cases[] = {
        {"session/grant", json{{"principal", {{"kind", "client_id"}, {"value", "cli_r"}}}, {"role", "reader"}},
         "tavrin_session_grant",
         json{{"client_id", "cli_r"}, {"principal", {{"kind", "client_id"}, {"value", "cli_r"}}}, {"role", "reader"}}},
        {"grants/create", json{{"client_id", "cli_o"}, {"principal", {{"value", "cli_r"}}}}, "tavrin_session_grant",
         json{{"client_id", "cli_r"}, {"principal", {{"value", "cli_r"}}}}},
        {"session/write", json{{"data", b64}}, "tavrin_session_write_input", json{{"data", "echo live\n"}}},
        {"session/write", json{{"data", "not base64!"}}, "tavrin_session_write_input", json{{"data", "not base64!"}}},
        {"session/write", json{{"data", platform::base64_encode("\xff\xfe")}}, "tavrin_session_write_input",
         json{{"data", platform::base64_encode("\xff\xfe")}}},
        {"events/replay", json{{"since", {{"0", 7}}}}, "tavrin_session_events", json{{"since", 7}}},
        {"events/replay", json{{"since", 3}}, "tavrin_session_events", json{{"since", 3}}},
        {"session/get", json{{"session_id", "s"}}, "tavrin_session_status", json{{"session_id", "s"}}},
        {"execution/terminate", json::object(), "tavrin_terminate", json::object()},
        {"capabilities", json::object(), "tavrin_capabilities", json::object()},
    };
    for (const auto& c : cases) {
        auto mapped = mcp_tool_call_for(c.method, c.params);
        ASSERT_TRUE(mapped) << c.method;
        EXPECT_EQ(mapped->first, c.tool) << c.method;
        EXPECT_EQ(mapped->second, c.sent) << c.method;
    }
    // A method without a tool is an error that names it, so a scenario using one fails clearly
    // instead of calling a wrong tool.
    auto unmapped = mcp_tool_call_for("session/attach", json::object());
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().plain(), "mcp live client does not map method session/attach");
}

TEST(McpShaping, ToolResults) {
    // The four fields of a complete error envelope, the same shape that decode_jsonrpc accepts in
    // an error's data.
    const json envelope{
        {"code", "grant_revoked"}, {"message", "grant revoked"}, {"retryable", false}, {"correlation_id", "c"}};
    struct Case {
        json result;
        std::optional<json> value;
        const char* error;
    };
    // Only a boolean true in isError marks a failure, so "yes" still yields the value 5. A failure
    // with an envelope reads "message (code)", and one without dumps the whole result. Structured
    // content of the form {"result": [1]} is unwrapped to the array, but {"result": {"x": 1}}
    // keeps its wrapper because the inner value is an object. With no structured content the
    // entire result is returned.
    const Case cases[] = {
        {json{{"isError", true}, {"structuredContent", envelope}}, std::nullopt, "grant revoked (grant_revoked)"},
        {json{{"isError", true}, {"content", json::array()}}, std::nullopt,
         R"(mcp tool error: {"content":[],"isError":true})"},
        {json{{"isError", false}, {"structuredContent", {{"a", 1}}}}, json{{"a", 1}}, nullptr},
        {json{{"isError", false}, {"structuredContent", {{"result", json::array({1})}}}}, json::array({1}), nullptr},
        {json{{"structuredContent", {{"result", {{"x", 1}}}}}}, json{{"result", {{"x", 1}}}}, nullptr},
        {json{{"content", "plain"}}, json{{"content", "plain"}}, nullptr},
        {json{{"isError", "yes"}, {"structuredContent", 5}}, json(5), nullptr},
    };
    for (const auto& c : cases) {
        auto r = unwrap_tool_result(c.result);
        if (c.value) {
            ASSERT_TRUE(r) << c.result.dump();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.result.dump();
            EXPECT_EQ(r.error().plain(), c.error);
        }
    }
}

TEST(HttpClient, TargetsAndHeads) {
    // A port that is absent, empty, a lone plus sign or above 65535, such as 70000, falls back to
    // 8790. A doubled slash before the path shrinks to one, and a URL without a path asks for "/".
    const std::tuple<const char*, bool, const char*, int, const char*> targets[] = {
        {"http://127.0.0.1:4000/v1/sessions", true, "127.0.0.1", 4000, "/v1/sessions"},
        {"http://127.0.0.1:4000//v1/x", true, "127.0.0.1", 4000, "/v1/x"},
        {"https://localhost:99", true, "localhost", 99, "/"},
        {"http://host:", true, "host", 8790, "/"},
        {"http://host:+", true, "host", 8790, "/"},
        {"http://host:70000/a", true, "host", 8790, "/a"},
        {"http://host/a", true, "host", 8790, "/a"},
    };
    for (const auto& [url, https, host, port, target] : targets) {
        const HttpTarget t = http_target(url, https);
        EXPECT_EQ(t.host, host) << url;
        EXPECT_EQ(t.port, port) << url;
        EXPECT_EQ(t.target, target) << url;
    }

    // All trailing slashes are dropped from the base, so that appending "/v1/sessions" does not
    // produce a doubled slash.
    LiveHttpClient c("http://127.0.0.1:4000///", "tok");
    EXPECT_EQ(c.base_url, "http://127.0.0.1:4000");
    const HttpTarget t = http_target(c.base_url + "/v1/sessions", true);
    // Before registration there are no client headers, and a length of 0 leaves out Content-Type.
    // The whole head is compared, so header order and the closing blank line are checked too.
    EXPECT_EQ(c.request_head("GET", t, 0),
              "GET /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAuthorization: Bearer tok\r\n"
              "Connection: close\r\nContent-Length: 0\r\n\r\n");
    c.client_id = "cli_1";
    c.client_session = "hs_1";
    c.client_instance = "inst";
    // Each identity field that is set adds its own header, and a length above zero adds the
    // content type.
    EXPECT_EQ(c.request_head("POST", t, 12),
              "POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAuthorization: Bearer tok\r\n"
              "Connection: close\r\nX-Tavrin-Client-Id: cli_1\r\nX-Tavrin-Client-Session: hs_1\r\n"
              "X-Tavrin-Client-Instance: inst\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n");
    // The replay head has its own order: Since comes right after the client id, and Connection
    // moves behind the identity headers.
    EXPECT_EQ(c.replay_head(t, 5),
              "GET /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAuthorization: Bearer tok\r\n"
              "X-Tavrin-Client-Id: cli_1\r\nX-Tavrin-Since: 5\r\nX-Tavrin-Client-Session: hs_1\r\n"
              "X-Tavrin-Client-Instance: inst\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");

    // These errors concern the method or its arguments. The test starts no server on port 4000, so
    // a call that went as far as connecting would end with a different text. session/revoke needs
    // both ids, and each case leaves out one of them.
    for (const auto& [method, params, error] : std::vector<std::tuple<std::string, json, std::string>>{
             {"execution/terminate", json::object(), "http live client does not map method execution/terminate"},
             {"session/get", json::object(), "session_id required"},
             {"session/revoke", json{{"session_id", "s"}}, "grant_id required"},
             {"session/revoke", json{{"grant_id", "g"}}, "session_id required"},
             {"execution/interrupt", json{{"session_id", "s"}}, "execution_id required"},
         }) {
        auto r = c.call_json(method, params);
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().plain(), error) << method;
    }
}

// A TCP peer on loopback that answers each connection with the next scripted reply and keeps
// the request heads it read.
class ScriptedHttpPeer {
public:
    explicit ScriptedHttpPeer(std::deque<std::string> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back
        // which. A fixed port could collide with another process.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        // Listening starts before the constructor returns, so a client may connect at once even if
        // the thread has not reached accept yet.
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket and the script are ready. From here on only this thread
        // touches replies_, and it ends by itself after the last one.
        thread_ = std::thread([this] {
            while (!replies_.empty()) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // Reached when the destructor shuts the socket down while replies are still
                // unused.
                if (c < 0) return;
                std::string request;
                char buf[4096];
                // A head ends at the first blank line and may arrive in several reads. Reading
                // stops there, so body bytes are kept only if they came in with the head.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                // Stored before the reply is written, so a client that has received its reply will
                // find its request here.
                heads_.push_back(request);
                const std::string reply = replies_.front();
                replies_.pop_front();
                (void)::write(c, reply.data(), reply.size());
                ::close(c);
            }
        });
    }
    ~ScriptedHttpPeer() {
        ::shutdown(fd_, SHUT_RDWR);  // a test that stopped early leaves accept waiting
        // The join sits between shutdown and close: shutdown wakes a waiting accept, and closing
        // only after the thread has ended keeps it from using a descriptor number that was already
        // given away.
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // This is a reference to the vector the thread appends to, so read it only after the client
    // has received the replies it expects.
    const std::vector<std::string>& heads() const { return heads_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::deque<std::string> replies_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

TEST(HttpClient, ReadsStatusHeadersAndBody) {
    const std::string envelope =
        R"({"code":"session_not_found_or_not_visible","message":"no such session","retryable":false,"correlation_id":"c"})";
    struct Case {
        std::string reply;
        std::optional<json> value;
        std::string error;
    };
    // The header name matches in any letter case and "+2" is a valid length, but "x" counts as no
    // length, so the body is ignored and the value is null. The 204 case takes the error path,
    // with null for its missing body. The last reply promises 7 bytes and sends 5, so it fails as
    // "early eof" before its status 500 is reported.
    const std::vector<Case> cases = {
        {"HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\n{\"a\":1}", json{{"a", 1}}, ""},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +2\r\n\r\n[]", json::array(), ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}", json(nullptr), ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope,
         std::nullopt, "no such session (session_not_found_or_not_visible)"},
        {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, "http error: HTTP/1.1 204 No Content\r\nnull"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 7\r\n\r\n{\"a\":", std::nullopt, "early eof"},
    };
    std::deque<std::string> replies;
    // The peer answers in this order and the loop below sends one request per case, so case and
    // reply stay paired.
    for (const auto& c : cases) replies.push_back(c.reply);
    ScriptedHttpPeer peer(replies);
    LiveHttpClient client(peer.url(), "tok");
    for (const auto& c : cases) {
        auto r = client.http_request("GET", "/v1/x", std::nullopt);
        if (c.value) {
            ASSERT_TRUE(r) << c.reply << r.error().full();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error().plain(), c.error);
        }
    }
}

TEST(HttpClient, RegistrationCarriesTheSessionHeadersAfterwards) {
    // A full registration reply plus http_client_session, the value that later requests must send
    // back.
    const std::string registered =
        R"({"client_id":"cli_9","negotiated_protocol_version":"tavrin.execution.v1","runtime_version":"1",)"
        R"("runtime_capabilities":{"pty":true,"pipe_mode":true,"persistent_sessions":true,"attach":true,"detach":true,"resize":true,)"
        R"("stdin_streaming":true,"stdout_streaming":true,"stderr_streaming":true,"interrupt":true,"terminate":true,)"
        R"("checkpoints":true,"native_resume":false,"reconstructed_resume":true,"process_tree_tracking":true,)"
        R"("resource_monitoring":true,"workspace_lanes":true,"multi_client":true,"approval_events":true,"structured_events":true},)"
        R"("endpoint":{"stdio":true,"mcp":true},"http_client_session":"hs_9"})";
    const std::string events = R"({"events":[],"truncated":false,"next_since":0})";
    // Both lengths are computed from the bodies, because a wrong count would cut the JSON short or
    // end in an early end of file.
    ScriptedHttpPeer peer(
        {"HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(registered.size()) + "\r\n\r\n" + registered,
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(events.size()) + "\r\n\r\n" + events});
    LiveHttpClient client(peer.url() + "/", "tok");
    protocol::RegisterClientRequest request;
    request.protocol_version = "tavrin.execution.v1";
    request.client_name = "owner";
    request.client_instance_id = "inst_1";
    auto reg = client.register_client(request);
    ASSERT_TRUE(reg) << reg.error().full();
    EXPECT_EQ(reg->client_id, "cli_9");
    // The first argument is not what gets sent: the head checked below carries cli_9 from the
    // registration. An absent since is sent as 0.
    auto replayed = client.replay_events("ignored", "sess_1", std::nullopt);
    ASSERT_TRUE(replayed) << replayed.error().full();
    // ASSERT stops the test here if a request is missing, before the indexing below would run past
    // the end.
    ASSERT_EQ(peer.heads().size(), 2u);
    EXPECT_THAT(peer.heads()[0], ::testing::StartsWith("POST /v1/clients/register HTTP/1.1\r\n"));
    EXPECT_THAT(peer.heads()[1], ::testing::HasSubstr("GET /v1/sessions/sess_1/events HTTP/1.1\r\n"));
    // The three identity headers have two sources: the client id and session come from the reply,
    // the instance from the request that registered.
    EXPECT_THAT(peer.heads()[1],
                ::testing::HasSubstr("X-Tavrin-Client-Id: cli_9\r\nX-Tavrin-Since: 0\r\n"
                                     "X-Tavrin-Client-Session: hs_9\r\nX-Tavrin-Client-Instance: inst_1\r\n"
                                     "Connection: close\r\n"));
}

// A client whose every answer comes from a script keyed by method.
class ScriptedClient final : public LiveTransportClient {
public:
    using Script = std::function<LiveResult<json>(const std::string& method, const json& params)>;
    ScriptedClient(std::string id, Script script) : id_(std::move(id)), script_(std::move(script)) {}
    LiveTransportKind kind() const override { return LiveTransportKind::Stdio; }
    LiveResult<protocol::InitializeResponse> initialize() override { return protocol::InitializeResponse{}; }
    LiveResult<protocol::RegisterClientResponse> register_client(protocol::RegisterClientRequest) override {
        protocol::RegisterClientResponse r;
        r.client_id = id_;
        return r;
    }
    LiveResult<protocol::RegisterClientResponse> resume(protocol::RegisterClientRequest r) override {
        return register_client(r);
    }
    LiveResult<json> call_json(const std::string& method, json params) override {
        // Logged before the script runs, so refused calls are counted as well.
        calls.emplace_back(method, params);
        return script_(method, params);
    }
    LiveResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string&, const std::string&,
                                                                 std::optional<std::uint64_t>) override {
        // Replay does not pass through call_json, so it leaves its own mark in the log, with null
        // for parameters.
        calls.emplace_back("replay", json(nullptr));
        if (!replay_allowed) return unexpected(ErrorChain("denied (authorization_denied)"));
        protocol::TavrinEvent a, b;
        a.kind = protocol::EventKind::TerminalOutput;
        b.kind = protocol::EventKind::SessionCreated;
        // One kind appears twice and the order is not alphabetical, which lets a test see that the
        // scenario sorts the kinds and drops duplicates.
        return std::vector<protocol::TavrinEvent>{a, b, a};
    }
    std::vector<std::pair<std::string, json>> calls;
    bool replay_allowed = true;

private:
    std::string id_;
    Script script_;
};

TEST(ParityScenario, RecordsWhatItObserves) {
    // Counts the reader's writes, so its script can answer each attempt differently. The lambda
    // holds it by reference, so it must outlive the reader.
    int writes = 0;
    ScriptedClient owner("cli_o", [](const std::string& method, const json& params) -> LiveResult<json> {
        if (method == "session/create") {
            // Only the create with this correlation id is refused, which plays the part of a
            // reused idempotency key while the first create succeeds.
            if (params["correlation_id"] == "corr_idem_b") return unexpected(ErrorChain("dup (idempotency_conflict)"));
            return json{{"session_id", "sess_1"}};
        }
        if (method == "execution/start") return json{{"execution_id", "exec_1"}};
        // Different ids for the reader and writer grants, so each can be revoked separately.
        if (method == "session/grant") return json{{"grant_id", params["role"] == "reader" ? "g_r" : "g_w"}};
        if (method == "session/recovery_status") return json{{"status", "native_attach_available"}};
        if (method == "execution/interrupt") return json{{"delivered", false}};
        // A refused checkpoint must end up as a false flag in the snapshot, not as the end of the
        // scenario.
        if (method == "checkpoint/create") return unexpected(ErrorChain("no checkpoint"));
        return json{{"ok", true}};
    });
    ScriptedClient reader("cli_r", [&writes](const std::string& method, const json&) -> LiveResult<json> {
        // A failing list still counts as the session being hidden, as private_hidden below shows.
        if (method == "session/list") return unexpected(ErrorChain("boom"));
        if (method == "session/write") {
            // The scenario writes three times: before the grant, which is denied; with it, which
            // succeeds; and after its revocation, which is refused with another code.
            ++writes;
            if (writes == 2) return json{{"ok", true}};
            return unexpected(ErrorChain(writes == 1 ? "denied (authorization_denied)" : "revoked (grant_revoked)"));
        }
        return json(nullptr);
    });
    SessionLog sessions;
    auto snap = run_parity_scenario(owner, reader, "/tmp/ws", &sessions);
    ASSERT_TRUE(snap) << snap.error().full();
    EXPECT_TRUE(snap->private_hidden);
    EXPECT_TRUE(snap->reader_replay_allowed);
    EXPECT_TRUE(snap->reader_write_denied);
    EXPECT_TRUE(snap->granted_write_allowed);
    EXPECT_TRUE(snap->revoked_write_denied);
    EXPECT_FALSE(snap->checkpoint_created);
    EXPECT_FALSE(snap->interrupt_delivered);
    EXPECT_TRUE(snap->cleanup_completed);
    // The status is kept as dumped JSON, hence the quotes inside the string.
    EXPECT_EQ(snap->recovery_status_text, "\"native_attach_available\"");
    // Replay returned TerminalOutput, SessionCreated, TerminalOutput; sorted and without the
    // duplicate, two kinds remain.
    EXPECT_EQ(snap->replayed_event_kinds, (std::vector<std::string>{"SessionCreated", "TerminalOutput"}));
    // Sorted known codes only. "boom" and "no checkpoint" contain none and do not appear as
    // "unknown" either.
    EXPECT_EQ(snap->error_codes,
              (std::vector<std::string>{"authorization_denied", "grant_revoked", "idempotency_conflict"}));
    // The core leaves out the interrupt result, the recovery text and the event kinds, although
    // the snapshot records them.
    EXPECT_EQ(
        snap->semantic_core().dump(),
        R"({"checkpoint_created":false,"cleanup_completed":true,"error_codes":["authorization_denied","grant_revoked","idempotency_conflict"],)"
        R"("granted_write_allowed":true,"idempotency_results":[{"operation":"session/create","outcome":"idempotency_conflict"}],)"
        R"("owner_registered":true,"private_hidden":true,"reader_replay_allowed":true,"reader_write_denied":true,"revoked_write_denied":true})");
    int revokes = 0;
    for (const auto& [method, params] : owner.calls)
        if (method == "session/revoke") ++revokes;
    // Two grants were handed out, g_r and g_w, and both must be taken back by the end.
    EXPECT_EQ(revokes, 2);
    EXPECT_EQ(sessions.front(), "sess_1");
}

TEST(ParityScenario, WithoutGrantIdsNothingIsRevokedAndEarlyFailuresEndIt) {
    // Success everywhere but with the ids missing: the grants answer without a grant_id, and the
    // start answers with a plain string that has no execution_id.
    ScriptedClient owner("cli_o", [](const std::string& method, const json& params) -> LiveResult<json> {
        if (method == "session/create") return json{{"session_id", "sess_1"}};
        if (method == "execution/start") return json("started");
        return json{{"ok", true}};
    });
    ScriptedClient reader("cli_r", [](const std::string& method, const json&) -> LiveResult<json> {
        // Any listed session makes private_hidden false, even though this id is "x" and not
        // sess_1.
        if (method == "session/list") return json::array({json{{"session_id", "x"}}});
        return json{{"ok", true}};
    });
    auto snap = run_parity_scenario(owner, reader, "/tmp/ws");
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->private_hidden);
    EXPECT_FALSE(snap->interrupt_delivered);  // no execution id
    // The recovery answer has no status field, so the fallback word is stored, without the quotes
    // a dumped string would have.
    EXPECT_EQ(snap->recovery_status_text, "unknown");
    // The repeated create succeeds here where a conflict was due; the scenario records that as an
    // outcome and goes on.
    EXPECT_EQ(snap->idempotency_results.front().outcome, "unexpected_success");
    for (const auto& [method, params] : owner.calls) {
        EXPECT_NE(method, "session/revoke");
        EXPECT_NE(method, "execution/interrupt");
    }

    // A bare number has no session_id. Without a session nothing later can run, so this one ends
    // the scenario with an error instead of a false flag.
    ScriptedClient no_session("cli_o", [](const std::string&, const json&) -> LiveResult<json> { return json(1); });
    auto missing = run_parity_scenario(no_session, reader, "/tmp/ws");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().plain(), "missing session_id");
}

TEST(LiveWireSmoke, AcpStartsNothing) {
    // ACP is turned down before the directory is touched. The path has no existing parent, so an
    // attempt to use it would fail with another message.
    auto r = run_live_wire_smoke(LiveTransportKind::Acp, "/nonexistent/never-created");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "acp smoke uses tavrin serve --acp handshake; skip live parity smoke");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/never-created"));
}

}  // namespace
}  // namespace tavrin::live
