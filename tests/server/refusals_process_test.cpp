// Refusals through the real binary on each transport (the Unix socket, HTTP with curl, MCP in
// process): a request that can never succeed is not offered for a retry, and the coordination
// engine's refusals carry their own text.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "daemon_process.hpp"
#include "http/http_process.hpp"
#include "mcp/mcp_child.hpp"
#include "protocol/operations.hpp"
#include "scratch.hpp"
#include "socket_client.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One row of the table, replayed on every transport that can express it. `params` go out with
// `method`, and `arguments` go out with `tool`. The MCP form carries no `client_id`. Ids differ
// from one run to the next, so both, like `message`, may hold "$name" placeholders that are filled
// just before use.
struct Refusal {
    std::string what;
    // Over the Unix socket, and over HTTP when the method has a route.
    std::string method;
    json params;
    // Over MCP; none when MCP has no tool for the refusal.
    std::string tool;
    // Null in the rows with an empty `tool`; the MCP loop skips those rows before it fills
    // anything.
    json arguments;
    std::string code;
    std::string message;  // the whole message, or with `prefix` how it starts
    bool prefix = false;
};

// "$name" anywhere in `v` stands for `values[name]`.
json filled(const json& v, const std::map<std::string, std::string>& values) {
    // A string is a placeholder only when "$" is its first character, and then all the rest of it
    // is the name: "$client" becomes the value of `client`. `at` throws for a name not set yet, so
    // a literal "$client" is never sent.
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.starts_with("$")) return values.at(s.substr(1));
        return v;
    }
    json out = v;
    // Covers arrays and objects. Iterating an object yields its member values, so keys are never
    // replaced. Numbers and the empty `args` array come through as they are.
    if (v.is_structured())
        for (auto& member : out) member = filled(member, values);
    return out;
}

// The counterpart of `filled` for placeholders inside a longer text. With `sequence` at "3",
// "ahead of workspace $sequence" becomes "ahead of workspace 3". A name missing from `values` is
// left in the text and does not throw.
std::string filled_text(std::string s, const std::map<std::string, std::string>& values) {
    // After each replacement the search goes on behind the inserted value, so a value that itself
    // contains "$name" cannot make the loop endless. The `+ 1` in the replaced length takes in the
    // "$".
    for (const auto& [name, value] : values)
        for (auto at = s.find("$" + name); at != std::string::npos; at = s.find("$" + name, at + value.size()))
            s.replace(at, name.size() + 1, value);
    return s;
}

// Ten rows, of which the first six have an MCP tool. Adding a row with a tool or an HTTP route
// means raising the matching count at the end of that transport's block.
const std::vector<Refusal>& refusals() {
    // Built once and shared by all transports, so the placeholders stay unresolved here and each
    // loop fills its own copy.
    static const std::vector<Refusal> rows = {
        {"resume of another client's checkpoint",
         "checkpoint/resume",
         {{"client_id", "$client"}, {"checkpoint_id", "$other"}},
         "tavrin_resume",
         {{"checkpoint_id", "$other"}},
         "internal_error",
         "checkpoint integrity failed: checkpoint client binding mismatch"},
        {"resume of an unknown checkpoint",
         "checkpoint/resume",
         {{"client_id", "$client"}, {"checkpoint_id", "ckpt_nope"}},
         "tavrin_resume",
         {{"checkpoint_id", "ckpt_nope"}},
         "internal_error",
         "unknown checkpoint: ckpt_nope"},
        {"resume of a checkpoint whose file was changed",
         "checkpoint/resume",
         {{"client_id", "$client"}, {"checkpoint_id", "$tampered"}},
         "tavrin_resume",
         {{"checkpoint_id", "$tampered"}},
         "internal_error",
         "durable store: corrupt durable record at ",
         true},
        {"revoke of an unknown grant",
         "session/revoke",
         {{"client_id", "$client"},
          {"session_id", "$session"},
          {"grant_id", "grant_nope"},
          {"idempotency_key", "revoke-nope"}},
         "tavrin_session_revoke",
         {{"session_id", "$session"}, {"grant_id", "grant_nope"}},
         "internal_error",
         "unknown grant: grant_nope"},
        {"attach without a terminal",
         "session/attach",
         {{"client_id", "$client"}, {"session_id", "$session"}},
         "tavrin_attach",
         {{"session_id", "$session"}},
         "internal_error",
         "PTY unavailable for attach: ",
         true},
        {"a program that does not exist",
         "execution/start",
         {{"protocol_version", "tavrin.execution.v1"},
          {"client_id", "$client"},
          {"correlation_id", "corr_refusal"},
          {"session_id", "$session"},
          {"workspace", "$workspace"},
          {"program", "/nonexistent/prog"},
          {"args", json::array()},
          {"terminal_mode", "pipe"}},
         "tavrin_execute",
         {{"session_id", "$session"}, {"workspace", "$workspace"}, {"program", "/nonexistent/prog"}},
         "internal_error",
         "process error: ",
         true},
        {"workspace diff since an unknown checkpoint",
         "workspace/diff_since",
         {{"client_id", "$client"}, {"workspace_id", "$workspace_id"}, {"checkpoint_id", "wcp_nope"}},
         "",
         nullptr,
         "internal_error",
         "unknown checkpoint: wcp_nope"},
        {"sync ahead of the workspace",
         "agent/sync",
         {{"client_id", "$client"}, {"workspace_id", "$workspace_id"}, {"session_id", "sa"}, {"sequence", 999999}},
         "",
         nullptr,
         "invalid_request",
         "invalid request: sequence 999999 is ahead of workspace $sequence"},
        {"an unknown capsule",
         "context/get",
         {{"client_id", "$client"}, {"workspace_id", "$workspace_id"}, {"capsule_id", "cc_nope"}},
         "",
         nullptr,
         "invalid_request",
         "invalid request: cc_nope"},
        {"acknowledging an unknown warning",
         "coordination/acknowledge",
         {{"client_id", "$client"}, {"workspace_id", "$workspace_id"}, {"warning_id", "cw_nope"}},
         "",
         nullptr,
         "invalid_request",
         "invalid request: cw_nope"},
    };
    return rows;
}

// Keeps one scratch data directory that successive processes open in turn. Checkpoints made by the
// setup run are therefore found by the later runs, while `values` is rewritten as the test moves
// from one transport to the next.
class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "d";
        workspace = dir.path() / "ws";
        fs::create_directories(workspace);
        fs::create_directories(dir.path() / "home");
        values["workspace"] = workspace.string();
    }

    // HOME points into the scratch directory, so whatever the binary looks up through it stays
    // within the test.
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
    }

    // Readiness is checked with EXPECT because gtest's ASSERT macros need a function returning
    // void. The daemon is returned even when it did not become ready, and the failure then shows
    // its stderr. `log` is a file name inside the scratch directory.
    std::unique_ptr<testing::DaemonProcess> start_daemon(const std::string& log) {
        auto daemon = std::make_unique<testing::DaemonProcess>(data, env(), dir.path() / log);
        EXPECT_TRUE(daemon->wait_ready()) << daemon->stderr_text();
        return daemon;
    }

    // The reply is ignored; what counts is that the process exits within ten seconds. Callers rely
    // on that exit before they edit the data directory or start the next process on it. Id 99 lies
    // beyond the ids used earlier on the same connection, which reach 14 in the socket block.
    static void stop(testing::DaemonProcess& daemon, testing::LineClient& client) {
        (void)client.call("daemon/shutdown", json::object(), 99);
        EXPECT_TRUE(daemon.exit_status(10s).has_value());
    }

    // The envelope a transport answered a row with, after checking what every row shares.
    void expect_refused(const Refusal& row, const json& envelope) {
        SCOPED_TRACE(row.what);
        // Must come first, since `value` throws on anything but an object. A failure here leaves
        // only this helper, so the caller's loop goes on to the next row.
        ASSERT_TRUE(envelope.is_object()) << envelope.dump();
        EXPECT_EQ(envelope.value("code", ""), row.code) << envelope.dump();
        const std::string message = envelope.value("message", "");
        const std::string want = filled_text(row.message, values);
        if (row.prefix)
            EXPECT_TRUE(message.starts_with(want)) << message;
        else
            EXPECT_EQ(message, want);
        // The default is `true`, so an envelope without `retryable` fails as well: the refusal has
        // to say so explicitly.
        EXPECT_EQ(envelope.value("retryable", true), false) << envelope.dump();
    }

    // One client of another daemon run took a checkpoint for each transport to find changed,
    // and one that belongs to it alone.
    void take_checkpoints_of_another_client() {
        // A run of its own, so that the checkpoints are on disk and the daemon is gone before
        // their files are edited.
        auto daemon = start_daemon("setup.err");
        testing::LineClient owner(data / "runtime.sock");
        auto hello =
            owner.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "owner"}});
        ASSERT_TRUE(hello && hello->contains("result"));
        const std::string owner_id = (*hello)["result"]["client_id"];
        auto session = owner.call("session/create", {{"client_id", owner_id},
                                                     {"correlation_id", "corr_owner"},
                                                     {"workspace", workspace.string()},
                                                     {"terminal", {{"mode", "pipe"}, {"cols", 80}, {"rows", 24}}}});
        ASSERT_TRUE(session && session->contains("result"));
        // "other" stays untouched, so resuming it gets as far as the client binding check. The
        // other three are altered below, one for each transport.
        for (const char* name : {"other", "tampered_unix", "tampered_http", "tampered_mcp"}) {
            auto cp = owner.call("checkpoint/create",
                                 {{"client_id", owner_id}, {"session_id", (*session)["result"]["session_id"]}});
            ASSERT_TRUE(cp && cp->contains("result")) << cp->dump();
            checkpoints[name] = (*cp)["result"]["checkpoint_id"];
        }
        // The edits below have to wait for this exit, so that no running daemon has the files in
        // use.
        stop(*daemon, owner);
        for (const char* name : {"tampered_unix", "tampered_http", "tampered_mcp"}) {
            const fs::path file = data / "durable" / "checkpoints" / (checkpoints[name] + ".json");
            // `ordered_json` keeps the members in the order they were read; plain `json` would
            // write them back sorted by key.
            nlohmann::ordered_json envelope = nlohmann::ordered_json::parse(testkit::read_text(file));
            // Without this check, the assignment below would add the member to a file that lacks
            // it, and the record would not be changed in the way intended.
            ASSERT_TRUE(envelope.contains("content_hash")) << envelope.dump();
            // Only the stored hash is replaced and the rest of the record stays, so the two no
            // longer agree.
            envelope["content_hash"] = std::string(64, '0');
            testkit::write_text(file, envelope.dump(2));
        }
        // The same for all transports, so it is set once; `tampered` is set by each block.
        values["other"] = checkpoints["other"];
    }

    testkit::ScratchDir dir;
    fs::path data;
    fs::path workspace;
    // Checkpoint ids under the names used in the setup, such as "tampered_http".
    std::map<std::string, std::string> checkpoints;
    // What each "$name" stands for at the moment. Everything is held as text, which is why the
    // sequence number is converted.
    std::map<std::string, std::string> values;
};

TEST_F(Refusals, WhatCanNeverSucceedIsNotRetryableOnEveryTransport) {
    take_checkpoints_of_another_client();
    // A failed ASSERT in the setup returns only from that helper; without this line the rows would
    // run with missing checkpoint ids.
    if (HasFatalFailure()) return;

    {
        SCOPED_TRACE("unix socket");
        auto daemon = start_daemon("unix.err");
        testing::LineClient client(data / "runtime.sock");
        int id = 0;
        // Returns null when no reply comes, after recording the failure. It uses EXPECT because a
        // lambda that returns a value cannot use ASSERT.
        auto call = [&](const std::string& method, const json& params) {
            auto reply = client.call(method, params, ++id);
            EXPECT_TRUE(reply) << method;
            return reply ? *reply : json();
        };
        // A newly registered client, different from the owner in the setup, which is what makes
        // "$other" another client's checkpoint.
        values["client"] = call("client/register", {{"protocol_version", "tavrin.execution.v1"},
                                                    {"client_name", "refused"}})["result"]["client_id"];
        values["session"] = call(
            "session/create", {{"client_id", values["client"]},
                               {"correlation_id", "corr_refusal"},
                               {"workspace", workspace.string()},
                               {"terminal", {{"mode", "pipe"}, {"cols", 80}, {"rows", 24}}}})["result"]["session_id"];
        values["workspace_id"] = call("workspace/open", {{"client_id", values["client"]},
                                                         {"workspace", workspace.string()}})["result"]["workspace_id"];
        json status = call("coordination/status",
                           {{"client_id", values["client"]}, {"workspace_id", values["workspace_id"]}})["result"];
        // The sync row compares its whole message, so this number must still be current when that
        // row runs: the rows before it must not advance the workspace. It must also stay below the
        // 999999 that the row sends.
        values["sequence"] = std::to_string(status["sequence"].get<std::uint64_t>());
        values["tampered"] = checkpoints["tampered_unix"];
        for (const Refusal& row : refusals()) {
            json reply = call(row.method, filled(row.params, values));
            ASSERT_TRUE(reply.contains("error")) << row.what << ": " << reply.dump();
            // Over JSON-RPC the envelope is in the error's `data` member.
            expect_refused(row, reply["error"]["data"]);
        }
        stop(*daemon, client);
    }

    {
        SCOPED_TRACE("http");
        // Port 0 lets the system pick a free port; `url` supplies the resulting address.
        http::testing::HttpProcess server(data, {"--http-bind", "127.0.0.1:0"}, env(), dir.path() / "http.err");
        ASSERT_FALSE(server.wait_ready().empty()) << server.stderr_text();
        // Read once the server is ready. The trailing newline is stripped because the token
        // becomes part of a header line.
        std::string token = testkit::read_text(data / "http-token");
        while (!token.empty() && token.back() == '\n') token.pop_back();
        std::vector<std::string> headers = {"Authorization: Bearer " + token};
        // `headers` is captured by reference, so headers added after registration go out with
        // every later request.
        auto request = [&](const std::string& verb, const std::string& path, const json& body) {
            std::vector<std::string> args = {"-X", verb, "-o", "-", "-w", "\n%{http_code}"};
            for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
            args.push_back(server.url(path));
            const auto run = http::testing::curl(args);
            // curl's `-w` appends a newline and the status code to the body, as in `{...}`
            // followed by "\n500". Cutting at the last newline leaves the body whole even if it
            // spans several lines. The status itself is not checked.
            const auto nl = run.out.rfind('\n');
            EXPECT_NE(nl, std::string::npos) << run.err;
            return nl == std::string::npos ? json() : json::parse(run.out.substr(0, nl));
        };
        json hello = request("POST", "/v1/clients/register",
                             {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "refused-http"}});
        // Registration is sent with the bearer token alone; its answer supplies the two headers
        // the later requests carry. The client of the socket block is replaced here.
        values["client"] = hello["client_id"];
        headers.push_back("X-Tavrin-Client-Session: " + hello["http_client_session"].get<std::string>());
        headers.push_back("X-Tavrin-Client-Id: " + values["client"]);
        values["session"] = request("POST", "/v1/sessions",
                                    {{"client_id", values["client"]},
                                     {"correlation_id", "corr_refusal"},
                                     {"workspace", workspace.string()},
                                     {"terminal", {{"mode", "pipe"}, {"cols", 80}, {"rows", 24}}}})["session_id"];
        values["tampered"] = checkpoints["tampered_http"];
        std::size_t routed = 0;
        for (const Refusal& row : refusals()) {
            const protocol::Operation* op = protocol::find_operation(row.method);
            ASSERT_NE(op, nullptr) << row.method;
            // An empty verb means the operation has no HTTP route.
            if (op->http.verb.empty()) continue;
            const json params = filled(row.params, values);
            // The route's path with each `{name}` replaced by the request's member.
            std::string path(op->http.path);
            // In "/a/{session_id}/b", `open` is 3 and `close` is 14, so 12 characters are replaced
            // by `params["session_id"]`. The parameters are already filled, so the real id lands
            // in the path. `at` throws if the row lacks the member. The body still carries all
            // parameters.
            for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
                const auto close = path.find('}', open);
                path.replace(open, close - open + 1, params.at(path.substr(open + 1, close - open - 1)));
            }
            expect_refused(row, request(std::string(op->http.verb), path, params));
            ++routed;
        }
        // Guards the `continue` above: a route that disappeared would otherwise just drop its row
        // unnoticed.
        EXPECT_EQ(routed, 6u);
    }

    {
        SCOPED_TRACE("mcp");
        mcp::testing::McpChild mcp(data, env());
        int id = 0;
        auto call = [&](const std::string& method, const json& params) {
            const int sent = ++id;
            EXPECT_TRUE(
                mcp.send(json{{"jsonrpc", "2.0"}, {"id", sent}, {"method", method}, {"params", params}}.dump()));
            // Lines with another id or none, such as notifications, are skipped until the answer
            // to this request arrives. If the output ends first, the child's stderr is reported
            // and null is returned.
            for (;;) {
                auto line = mcp.read_line();
                if (!line) {
                    ADD_FAILURE() << method << ": no answer; " << mcp.err();
                    return json();
                }
                const json reply = json::parse(*line);
                if (reply.value("id", json()) == sent) return reply;
            }
        };
        (void)call("initialize", {{"protocolVersion", "2024-11-05"}});
        auto tool = [&](const std::string& name, const json& arguments) {
            // A refused tool call is expected as a normal result flagged `isError`, with the
            // envelope in `structuredContent`, and not as a JSON-RPC error.
            return call("tools/call", {{"name", name}, {"arguments", arguments}})["result"];
        };
        // A pipe session, as on the other transports: an idle terminal session's attach may
        // succeed once a run starts in it, and is retryable.
        json created = tool("tavrin_session_create", {{"workspace", workspace.string()},
                                                      {"terminal", {{"mode", "pipe"}, {"cols", 80}, {"rows", 24}}}});
        // A missing `isError` counts as a failure here, while the default in the loop below is the
        // opposite, so the flag must be present in both cases.
        ASSERT_EQ(created.value("isError", true), false) << created.dump();
        // `client` still holds the HTTP client, which does no harm because no row's `arguments`
        // refer to it.
        values["session"] = created["structuredContent"]["session_id"];
        values["tampered"] = checkpoints["tampered_mcp"];
        std::size_t tools = 0;
        for (const Refusal& row : refusals()) {
            if (row.tool.empty()) continue;
            json result = tool(row.tool, filled(row.arguments, values));
            EXPECT_EQ(result.value("isError", false), true) << row.what << ": " << result.dump();
            expect_refused(row, result["structuredContent"]);
            ++tools;
        }
        // Catches rows that lose their tool name, which the loop would skip silently.
        EXPECT_EQ(tools, 6u);
    }
}

}  // namespace
}  // namespace tavrin::server
