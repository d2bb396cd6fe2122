// `tavrin serve --mcp` as a program: in-process and in front of a live daemon, driven by raw
// messages and by independent MCP clients (two client libraries, the MCP Inspector's command
// line and the LangChain adapters).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "cli/run_tavrin.hpp"
#include "mcp/mcp_child.hpp"
#include "platform/fs.hpp"
#include "server/daemon_process.hpp"
#include "server/startup.hpp"
#include "support/line_client.hpp"
#include "support/scratch.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using cli::test_support::RunResult;
using testing::McpChild;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kInitializeReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tavrin","version":"0.1.0"}}})";

std::string tool_call(const Json& id, const std::string& name, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}}
        .dump();
}

// A scratch layout: data directory, workspace and home.
struct Layout {
    testkit::ScratchDir dir{"tvmcp"};
    std::filesystem::path data = dir / "d";
    std::filesystem::path workspace = dir / "ws";
    Layout() {
        std::filesystem::create_directories(workspace);
        std::filesystem::create_directories(dir / "home");
    }
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
    }
    RunResult run_mcp(const std::string& input) const {
        return cli::test_support::run_tavrin({"--data-dir", data.string(), "serve", "--mcp"}, env(), input);
    }
    std::unique_ptr<server::testing::DaemonProcess> start_daemon(const std::string& log) const {
        auto daemon = std::make_unique<server::testing::DaemonProcess>(data, env(), dir / log);
        EXPECT_TRUE(daemon->wait_ready()) << daemon->stderr_text();
        return daemon;
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// The tool result inside a reply line.
Json result_of(const std::string& line) { return Json::parse(line).at("result"); }

// A failed tool's envelope, after checking that its text is the compact envelope.
Json envelope_of(const std::string& line) {
    const Json result = result_of(line);
    EXPECT_EQ(result.at("isError"), true) << line;
    const Json envelope = result.at("structuredContent");
    const std::string text = result.at("content").at(0).at("text");
    EXPECT_EQ(text, "{\"code\":" + envelope.at("code").dump() + ",\"message\":" + envelope.at("message").dump() +
                        ",\"retryable\":" + envelope.at("retryable").dump() + ",\"correlation_id\":" +
                        envelope.at("correlation_id").dump() + ",\"details\":" + envelope.at("details").dump() + "}");
    return envelope;
}

TEST(McpBinary, InProcessConversationInLines) {
    Layout layout;
    const std::vector<std::string> input = {
        kInitialize,
        R"({"id": 7, "method": "tools/list")",
        R"({"method": "tools/list")",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
        R"({"jsonrpc":"2.0","id":"a","method":"nope"})",
        R"([{"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
        tool_call(4, "tavrin_session_recovery_status", {{"session_id", "sess_x"}}),
        tool_call(5, "tavrin_nope", Json::object()),
        tool_call(6, "tavrin_close", Json::object()),
        tool_call(7, "tavrin_session_close", {{"session_id", 5}}),
        tool_call(8, "tavrin_write_input", {{"session_id", "sess_x"}, {"data_base64", "AAA-"}}),
        tool_call(9, "tavrin_session_grant",
                  {{"session_id", "sess_x"}, {"client_id", "cli_x"}, {"role", "Controller"}}),
        tool_call(10, "tavrin_runtime_status", Json::object()),
        tool_call(11, "tavrin_resize", {{"session_id", "sess_x"}, {"cols", 70000}}),
        R"({"jsonrpc":"2.0","id":"k","method":"ping"})",
        R"({"jsonrpc":"2.0","id":null,"method":"exit"})",
        R"({"jsonrpc":"2.0","id":12,"method":"tools/list"})",
    };
    std::string text;
    for (const std::string& line : input) text += line + "\n";
    const RunResult run = layout.run_mcp(text);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 15u) << run.out;

    EXPECT_EQ(out[0], kInitializeReply);
    EXPECT_EQ(out[1], R"({"error":{"code":-32700,"message":"parse error"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(out[2], R"({"error":{"code":-32601,"message":"method not found: nope"},"id":"a","jsonrpc":"2.0"})");
    EXPECT_EQ(out[3], R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})");
    const Json tools = result_of(out[4]).at("tools");
    ASSERT_EQ(tools.size(), 35u);
    const std::string first_tool =
        R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"description":"Tavrin execution tool: tavrin_runtime_status","inputSchema":{"additionalProperties":true,"type":"object"},"name":"tavrin_runtime_status"},)";
    EXPECT_EQ(out[4].rfind(first_tool, 0), 0u) << out[4];
    EXPECT_EQ(tools.back().at("name"), "tavrin_session_activity");

    // The first call binds the server's client, then looks the session up.
    Json e = envelope_of(out[5]);
    EXPECT_EQ(e.at("code"), "session_not_found_or_not_visible");
    EXPECT_EQ(envelope_of(out[6]).at("message"), "unknown tool: tavrin_nope");
    e = envelope_of(out[7]);
    EXPECT_EQ(e.at("code"), "invalid_request");
    EXPECT_EQ(e.at("message"), "session_id required");
    EXPECT_EQ(e.at("retryable"), false);
    EXPECT_EQ(envelope_of(out[8]).at("message"), "session_id required");
    EXPECT_EQ(envelope_of(out[9]).at("message"), "Invalid symbol 45, offset 3.");
    EXPECT_EQ(envelope_of(out[10]).at("message"), "unknown role: Controller");
    for (int i = 6; i <= 10; ++i) EXPECT_TRUE(envelope_of(out[i]).at("details").is_null()) << out[i];

    const Json status = result_of(out[11]);
    EXPECT_EQ(status.at("isError"), false);
    EXPECT_EQ(status.at("structuredContent").at("ready"), true);
    EXPECT_EQ(status.at("structuredContent").at("runtime_version"), "0.1.0");
    EXPECT_TRUE(status.at("structuredContent").at("identity").is_object());
    // 70000 columns are read as 4464.
    e = envelope_of(out[12]);
    EXPECT_EQ(e.at("code"), "invalid_request");
    EXPECT_NE(e.at("message").get<std::string>().find("PTY dimensions"), std::string::npos) << e;

    EXPECT_EQ(out[13], R"({"id":"k","jsonrpc":"2.0","result":{}})");
    // exit with a null id is answered; nothing after it is read.
    EXPECT_EQ(out[14], R"({"id":null,"jsonrpc":"2.0","result":null})");
    EXPECT_EQ(testkit::mode_of(layout.data / "mcp_instance_id"), 0600u);
    EXPECT_EQ(testkit::read_text(layout.data / "mcp_instance_id").rfind("mcp_inst_", 0), 0u);
}

// A token on a command line is replayed to an MCP client filtered, as the other fronts show it.
TEST(McpBinary, ATokenOnTheCommandLineIsReplayedFiltered) {
    Layout layout;
    const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    McpChild child(layout.data, layout.env(), layout.workspace);
    const auto answer = [&](int id, const std::string& tool, const Json& arguments) {
        EXPECT_TRUE(child.send(tool_call(id, tool, arguments)));
        return child.read_line(60s).value_or("");
    };
    const std::string started =
        answer(1, "tavrin_execute", {{"program", "/bin/sh"}, {"args", {"-c", "true " + token}}});
    const Json handle = result_of(started).at("structuredContent");
    ASSERT_TRUE(handle.contains("session_id")) << started << child.err();
    const std::string replayed = answer(2, "tavrin_session_events", {{"session_id", handle["session_id"]}});
    EXPECT_NE(replayed.find(R"(\"args\":[\"-c\",\"true [REDACTED]\"])"), std::string::npos) << replayed;
    for (const std::string& out : {started, replayed}) EXPECT_EQ(out.find(token), std::string::npos) << out;
}

TEST(McpBinary, ContentLengthChosenWhenTheFirstWriteIsCut) {
    Layout layout;
    McpChild child(layout.data, layout.env());
    ASSERT_TRUE(child.write("Content-"));
    // Wait until the server has read those bytes, then send the rest a little later.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child.pending_input() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(child.pending_input(), 0);
    std::this_thread::sleep_for(500ms);
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
    ASSERT_EQ(body.size(), 88u);
    ASSERT_TRUE(child.write("LENGTH: 88\r\n\r\n" + body));
    const std::string header = "Content-Length: 143\r\n\r\n";
    EXPECT_EQ(child.read_exact(header.size() + 143), header + kInitializeReply);

    ASSERT_TRUE(child.write("Content-Length: 14\r\n\r\n{\"id\": 7, oops"));
    const std::string parse_error = R"({"error":{"code":-32700,"message":"parse error"},"id":7,"jsonrpc":"2.0"})";
    EXPECT_EQ(child.read_exact(parse_error.size() + 22),
              "Content-Length: " + std::to_string(parse_error.size()) + "\r\n\r\n" + parse_error);
    child.close_input();
    EXPECT_EQ(child.read_rest(), "");
    EXPECT_EQ(child.wait(), 0);
}

TEST(McpBinary, InputErrorsEndTheServer) {
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 5x\r\n\r\n", "invalid Content-Length"},
        {"Content-Length: 1048577\r\n\r\n{}", "mcp message exceeds max bytes"},
        {"Content-Length: 10\r\n\r\n{}", "failed to fill whole buffer"},
        {std::string(1048577, 'x'), "mcp message exceeds max_jsonrpc_line_bytes"},
    };
    std::vector<std::unique_ptr<Layout>> layouts;
    std::vector<std::future<RunResult>> runs;
    for (const Case& c : cases) {
        layouts.push_back(std::make_unique<Layout>());
        runs.push_back(
            std::async(std::launch::async, [&layout = *layouts.back(), &c] { return layout.run_mcp(c.input); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].error);
        const RunResult run = runs[i].get();
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Error: " + cases[i].error + "\n");
    }
}

TEST(McpBinary, InProcessToolsKeepTheServiceChecks) {
    Layout layout;
    std::string other_session;
    {
        // Another client's persistent session with some output, made through the daemon.
        auto daemon = layout.start_daemon("daemon.err");
        testkit::LineClient other(layout.data / "runtime.sock");
        auto reg = other.call("client/register", {{"protocol_version", "tavrin.execution.v1"},
                                                  {"client_name", "other"},
                                                  {"client_instance_id", "other-inst"}});
        ASSERT_TRUE(reg && reg->contains("result")) << (reg ? reg->dump() : "");
        const std::string other_client = (*reg)["result"]["client_id"];
        auto created = other.call("session/create",
                                  {{"client_id", other_client},
                                   {"correlation_id", "c1"},
                                   {"workspace", layout.workspace.string()},
                                   {"persistence", "persistent"}},
                                  2);
        ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
        other_session = (*created)["result"]["session_id"];
        auto ran = other.call("execution/start",
                              {{"protocol_version", "tavrin.execution.v1"},
                               {"client_id", other_client},
                               {"correlation_id", "c2"},
                               {"session_id", other_session},
                               {"workspace", layout.workspace.string()},
                               {"program", "/bin/echo"},
                               {"args", {"secret-output"}}},
                              3);
        ASSERT_TRUE(ran && ran->contains("result")) << (ran ? ran->dump() : "");
        ASSERT_TRUE(other.call("daemon/shutdown", Json::object(), 4));
        ASSERT_TRUE(daemon->exit_status(20s));

        std::string input;
        int id = 0;
        input += tool_call(++id, "tavrin_session_recover", {{"session_id", other_session}}) + "\n";
        input += tool_call(++id, "tavrin_session_events", {{"session_id", other_session}}) + "\n";
        input += tool_call(++id, "tavrin_session_report_usage",
                           {{"session_id", other_session}, {"client_id", other_client}, {"input_tokens", 3}}) +
                 "\n";
        input += tool_call(++id, "tavrin_session_recover", {{"session_id", "sess_missing"}}) + "\n";
        input += tool_call(++id, "tavrin_session_create", {{"workspace", layout.workspace.string()}}) + "\n";
        const RunResult run = layout.run_mcp(input);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out.find("secret-output"), std::string::npos) << run.out;
        const auto out = lines(run.out);
        ASSERT_EQ(out.size(), 5u) << run.out;
        EXPECT_EQ(envelope_of(out[0]).at("code"), "session_not_found_or_not_visible");
        EXPECT_EQ(envelope_of(out[1]).at("code"), "session_not_found_or_not_visible");
        EXPECT_EQ(envelope_of(out[2]).at("code"), "client_identity_mismatch");
        EXPECT_EQ(envelope_of(out[3]).at("code"), "session_not_found_or_not_visible");
        const std::string mine = result_of(out[4]).at("structuredContent").at("session_id");

        // A second server on the directory acts as the same client.
        const RunResult second = layout.run_mcp(tool_call(1, "tavrin_session_list", Json::object()) + "\n");
        ASSERT_EQ(second.exit_code, 0) << second.err;
        const Json listed = result_of(second.out).at("structuredContent").at("result");
        ASSERT_EQ(listed.size(), 1u) << second.out;
        EXPECT_EQ(listed[0].at("session_id"), mine);
    }
}

// An instance file that holds nothing but blanks names no client: the server writes a fresh id
// into it, so that the next server on the directory is the same client, and makes it private
// whatever mode it was left with.
TEST(McpBinary, ABlankInstanceFileIsReplacedByAFreshId) {
    for (const char* blank : {"", " \n\t \n"}) {
        SCOPED_TRACE(Json(blank).dump());
        Layout layout;
        std::filesystem::create_directories(layout.data);
        ASSERT_TRUE(platform::write_file_atomic(layout.data / "mcp_instance_id", blank, 0644));
        ASSERT_EQ(testkit::mode_of(layout.data / "mcp_instance_id"), 0644u);
        const RunResult first =
            layout.run_mcp(tool_call(1, "tavrin_session_create", {{"workspace", layout.workspace.string()}}) + "\n");
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const Json created = result_of(first.out).at("structuredContent");
        ASSERT_TRUE(created.contains("session_id")) << first.out;
        const std::string id = testkit::read_text(layout.data / "mcp_instance_id");
        EXPECT_EQ(id.rfind("mcp_inst_", 0), 0u) << id;
        EXPECT_EQ(testkit::mode_of(layout.data / "mcp_instance_id"), 0600u);

        const RunResult second = layout.run_mcp(tool_call(1, "tavrin_session_list", Json::object()) + "\n");
        ASSERT_EQ(second.exit_code, 0) << second.err;
        const Json listed = result_of(second.out).at("structuredContent").at("result");
        ASSERT_EQ(listed.size(), 1u) << second.out;
        EXPECT_EQ(listed[0].at("session_id"), created.at("session_id"));
        EXPECT_EQ(testkit::read_text(layout.data / "mcp_instance_id"), id);
    }
}

TEST(McpBinary, ProxyInFrontOfALiveDaemon) {
    Layout layout;
    // The in-process catalogue, to compare with the proxy's byte for byte.
    Layout other;
    auto in_process_list = std::async(
        std::launch::async, [&] { return other.run_mcp(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"); });

    auto daemon = layout.start_daemon("daemon.err");
    McpChild child(layout.data, layout.env());
    ASSERT_TRUE(child.send(kInitialize));
    auto line = child.read_line();
    ASSERT_TRUE(line) << child.err();
    EXPECT_EQ(Json::parse(*line)["result"]["serverInfo"], Json({{"name", "tavrin"}, {"version", "mcp-unix-proxy"}}));
    EXPECT_NE(child.err().find("tavrin mcp proxying to live unix daemon at " + (layout.data / "runtime.sock").string() +
                               "\n"),
              std::string::npos);

    ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
    line = child.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line + "\n", in_process_list.get().out);
    ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    EXPECT_EQ(child.read_line(), std::optional<std::string>(R"({"id":2,"jsonrpc":"2.0","result":{}})"));

    ASSERT_TRUE(child.send(tool_call(4, "tavrin_session_create", {{"workspace", layout.workspace.string()}})));
    line = child.read_line();
    ASSERT_TRUE(line);
    const std::string session = result_of(*line).at("structuredContent").at("session_id");

    // A foreground command that outlasts any per-line limit runs once and returns its handle.
    const auto marker = layout.dir / "ran";
    ASSERT_TRUE(child.send(tool_call(5, "tavrin_execute",
                                     {{"program", "/bin/sh"},
                                      {"args", {"-c", "echo run >> " + marker.string() + "; sleep 7"}},
                                      {"session_id", session},
                                      {"workspace", layout.workspace.string()},
                                      {"terminal_mode", "pipe"}})));
    line = child.read_line(60s);
    ASSERT_TRUE(line);
    EXPECT_EQ(result_of(*line).at("structuredContent").at("state"), "completed") << *line;
    EXPECT_EQ(testkit::read_text(marker), "run\n");

    // The daemon dies and comes back: the proxy reconnects, identifies, and goes on.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->exit_status(10s));
    daemon = layout.start_daemon("daemon2.err");
    ASSERT_TRUE(child.send(tool_call(6, "tavrin_session_list", Json::object())));
    line = child.read_line();
    ASSERT_TRUE(line);
    const Json listed = result_of(*line).at("structuredContent").at("result");
    ASSERT_EQ(listed.size(), 1u) << *line;
    EXPECT_EQ(listed[0].at("session_id"), session);
    EXPECT_NE(child.err().find("tavrin mcp unix dropped ("), std::string::npos) << child.err();
    EXPECT_NE(child.err().find("); reconnecting to " + (layout.data / "runtime.sock").string() + "\n"),
              std::string::npos);

    ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":9,"method":"shutdown"})"));
    EXPECT_EQ(child.read_line(), std::optional<std::string>(R"({"id":9,"jsonrpc":"2.0","result":null})"));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(server::daemon_socket_is_live(layout.data / "runtime.sock"));

    // A body cut short reads as the proxy's own end-of-input failure.
    const RunResult cut = layout.run_mcp("Content-Length: 10\r\n\r\n{}");
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "tavrin mcp proxying to live unix daemon at " + (layout.data / "runtime.sock").string() +
                           "\nError: early eof\n");
}

TEST(McpBinary, ADirectoryHeldByAStartingDaemonIsNeverServedInProcess) {
    Layout layout;
    std::filesystem::create_directories(layout.data);
    // runtime.lock held as a daemon holds it before its socket accepts.
    auto lock = platform::FileLock::try_lock_exclusive(layout.data / "runtime.lock");
    ASSERT_TRUE(lock && lock->has_value());
    const RunResult run = layout.run_mcp(kInitialize + "\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tavrin mcp proxying to live unix daemon at " + (layout.data / "runtime.sock").string() +
                           "\nError: No such file or directory (os error 2)\n");
    EXPECT_FALSE(std::filesystem::exists(layout.data / "mcp_instance_id"));
}

// ---- Real clients ------------------------------------------------------------------------

const std::filesystem::path kClientDir = std::filesystem::path(__FILE__).parent_path();

// Runs `script` of the client directory `dir` on the binary, a scratch data directory and a
// workspace, in-process or in front of a live daemon; `mode_arg` also tells the script which.
void run_client(const std::string& dir, const std::string& script, bool with_daemon, bool mode_arg = false) {
    ASSERT_TRUE(std::filesystem::exists(kClientDir / dir / "node_modules" / ".package-lock.json"))
        << "the MCP test clients are not installed: run `make test-clients`";
    Layout layout;
    std::unique_ptr<server::testing::DaemonProcess> daemon;
    if (with_daemon) daemon = layout.start_daemon("daemon.err");
    std::vector<std::string> args = {(kClientDir / dir / script).string(), TAVRIN_BIN_PATH, layout.data.string(),
                                     layout.workspace.string()};
    if (mode_arg) args.push_back(with_daemon ? "daemon" : "in-process");
    const RunResult run = cli::test_support::run_program("/usr/bin/node", args, layout.env());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("ok ", 0), 0u) << run.out << run.err;
    // A script told its mode checks for itself which server answered.
    if (with_daemon && !mode_arg) {
        EXPECT_NE(run.err.find("tavrin mcp proxying to live unix daemon"), std::string::npos) << run.err;
    }
}

TEST(McpRealClients, OfficialSdkInProcess) { run_client("clients", "sdk_client.mjs", false); }
TEST(McpRealClients, OfficialSdkThroughDaemon) { run_client("clients", "sdk_client.mjs", true); }
TEST(McpRealClients, AiSdkInProcess) { run_client("clients", "ai_sdk_client.mjs", false); }
TEST(McpRealClients, AiSdkThroughDaemon) { run_client("clients", "ai_sdk_client.mjs", true); }
TEST(McpRealClients, InspectorCliInProcess) { run_client("inspector", "inspector_client.mjs", false, true); }
TEST(McpRealClients, InspectorCliThroughDaemon) { run_client("inspector", "inspector_client.mjs", true, true); }
TEST(McpRealClients, LangChainInProcess) { run_client("langchain", "langchain_client.mjs", false); }
TEST(McpRealClients, LangChainThroughDaemon) { run_client("langchain", "langchain_client.mjs", true); }

}  // namespace
}  // namespace tavrin::mcp
