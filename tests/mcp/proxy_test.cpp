// The proxy against a scripted daemon socket: which request each tool sends, how replies
// become results, and what happens when the daemon goes away.
#include "mcp/proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "support/scratch.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;

// What the scripted daemon does with one request.
struct Action {
    // Reply sends one answer and reads on. Close ends the connection with the request unanswered,
    // so the client sees end of file. Ignore sends nothing but keeps the connection open, so the
    // client can only time out.
    enum class Kind { Reply, Close, Ignore } kind = Kind::Reply;
    Json reply;  // sent as one line when replying
    // Slept on the serving thread after the request is recorded, so seen() already holds the
    // request while its reply is pending. Later requests wait as well.
    std::chrono::milliseconds delay{0};

    static Action answer(Json r, std::chrono::milliseconds d = 0ms) { return {Kind::Reply, std::move(r), d}; }
    static Action close() { return {Kind::Close, nullptr, 0ms}; }
    static Action ignore() { return {Kind::Ignore, nullptr, 0ms}; }
};

// One received request. Connections count from 1 and the count goes on across restart(), so a
// reconnect shows as a higher number.
struct Seen {
    int connection = 0;
    Json request;
};

// A Unix socket that serves one connection at a time, answering each request line as the
// script says. By default client/resume binds "cli_A" and anything else answers {"ok":true}.
class FakeDaemon {
public:
    using Script = std::function<Action(const Json& request, int connection)>;

    // The socket is bound and listening when the constructor returns, so a client may connect at
    // once; the kernel queues it until the thread accepts.
    explicit FakeDaemon(std::filesystem::path path) : path_(std::move(path)) { listen(); }
    ~FakeDaemon() { stop(); }

    // Takes effect from the next request. The script runs on the serving thread with mu_ held, so
    // it must not call set_script(), seen() or methods(), which would lock the same mutex again.
    void set_script(Script script) {
        std::lock_guard lock(mu_);
        script_ = std::move(script);
    }

    // Returns a copy, so a test can index it while the serving thread goes on adding requests.
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Holds no lock itself, because seen() takes the mutex and it is not recursive.
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const Seen& s : seen()) out.push_back(s.request.value("method", ""));
        return out;
    }

    /// Closes the listener and any open connection, removing the socket file.
    void stop() {
        // The order matters: the flag ends both polling loops within about 20 ms, or after a reply
        // still being delayed. The thread is joined before the listener is closed, so it never
        // polls a descriptor that is closed or reused.
        stop_ = true;
        // A second stop(), such as the destructor's after a test has stopped the daemon, finds no
        // thread to join, a descriptor of -1 and no file to remove, and does nothing.
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    /// Starts again on the same path.
    void restart() {
        // The flag must be cleared before listen() starts the new thread, or run() would return at
        // once. The script, the recorded requests and the connection count are kept, so a test can
        // read one history across both daemons.
        stop();
        stop_ = false;
        listen();
    }

private:
    void listen() {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is left alone, so the copied path ends in a
        // null.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        // Started last, because run() reads listen_fd_ without a lock and needs it to be listening
        // already.
        thread_ = std::thread([this] { run(); });
    }

    // Records the request before choosing the action, so a request that is ignored or dropped
    // still shows in seen(). The script is called under the lock, which keeps it from being
    // replaced halfway.
    Action decide(const Json& request, int connection) {
        std::lock_guard lock(mu_);
        seen_.push_back({connection, request});
        if (script_) return script_(request, connection);
        if (request.value("method", "") == "client/resume")
            return Action::answer({{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", {{"client_id", "cli_A"}}}});
        return Action::answer({{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}});
    }

    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The short timeout is there to look at stop_ again: a blocking accept would keep
            // stop() waiting in join() until some client came.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int connection = ++connections_;
            // Runs until the peer leaves, the script closes or stop() is called. A second client
            // meanwhile sits in the listen queue, so requests of two connections never interleave.
            serve(fd, connection);
            ::close(fd);
        }
    }

    void serve(int fd, int connection) {
        std::string buffer;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means that the client closed its end and a negative value is an error. Both end
            // this connection, and run() closes the descriptor.
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One read may bring several requests or only part of one. Each complete line is taken
            // off the front, and an unfinished tail waits in the buffer for the next read.
            for (auto lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n')) {
                const Json request = Json::parse(buffer.substr(0, lf));
                buffer.erase(0, lf + 1);
                Action action = decide(request, connection);
                // Requests still in the buffer are dropped with the connection, undecided and
                // unrecorded.
                if (action.kind == Action::Kind::Close) return;
                if (action.kind == Action::Kind::Ignore) continue;
                std::this_thread::sleep_for(action.delay);
                // A string reply goes out as its raw text, without JSON quotes, so a script can
                // send malformed lines or several lines at once; other values are serialized.
                // MSG_NOSIGNAL below keeps a client that has already gone from raising SIGPIPE in
                // the test program.
                const std::string line =
                    action.reply.is_string() ? action.reply.get<std::string>() : action.reply.dump();
                (void)::send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL);
            }
        }
    }

    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::thread thread_;
    // Atomic because the test thread sets it while the serving thread reads it in its loops.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Guards script_ and seen_, which the test thread and the serving thread share.
    std::mutex mu_;
    Script script_;
    std::vector<Seen> seen_;
};

// Copies the request's id into the reply, since the proxy pairs replies with calls by id.
Json reply_to(const Json& request, Json result) {
    return {{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// Matches `expected` against `got`, where the expected text "<corr>" stands for any
// "corr_" + UUID, "<grant>" for any "mcp-grant-" + UUID and "<revoke>" for "mcp-revoke-" + UUID.
::testing::AssertionResult params_match(const Json& expected, const Json& got) {
    // A lambda cannot name itself, so it is handed itself as `self` in order to recurse into
    // members.
    auto matches = [](auto& self, const Json& e, const Json& g) -> bool {
        if (e.is_string() && (e == "<corr>" || e == "<grant>" || e == "<revoke>")) {
            // Only the prefix and the length are checked, a UUID being 36 characters: "<corr>"
            // needs 5 + 36 = 41 characters, "<grant>" 10 + 36 = 46 and "<revoke>" 11 + 36 = 47.
            const std::string prefix = e == "<corr>" ? "corr_" : e == "<grant>" ? "mcp-grant-" : "mcp-revoke-";
            return g.is_string() && g.get<std::string>().rfind(prefix, 0) == 0 &&
                   g.get<std::string>().size() == prefix.size() + 36;
        }
        if (e.is_object()) {
            // With equal sizes, finding each expected key proves that the key sets are the same,
            // so a member the proxy adds without being expected to fails the match.
            if (!g.is_object() || g.size() != e.size()) return false;
            for (auto it = e.begin(); it != e.end(); ++it)
                if (!g.contains(it.key()) || !self(self, it.value(), g.at(it.key()))) return false;
            return true;
        }
        // Arrays are compared whole, so a placeholder inside an array would be taken literally.
        return e == g;
    };
    if (matches(matches, expected, got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected.dump() << "\n     got " << got.dump();
}

// Gives each test a scratch directory, a scripted daemon listening in it and a pipe that collects
// the proxy's log.
class ProxyTest : public ::testing::Test {
protected:
    // The pipe does not block: log() returns when nothing has been written, and a full pipe cannot
    // stall the proxy.
    ProxyTest() : daemon(dir / "runtime.sock") { EXPECT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0); }
    ~ProxyTest() override {
        ::close(log_pipe[0]);
        ::close(log_pipe[1]);
    }

    // The proxy sends its client/resume during start(), so a test that needs another answer to it
    // must call set_script() first.
    std::unique_ptr<McpProxy> start(ProxyTimings timings = {}) {
        auto proxy = std::make_unique<McpProxy>(dir / "runtime.sock", log_pipe[1], timings);
        EXPECT_TRUE(proxy->start());
        return proxy;
    }

    // Reads at most 4096 bytes a call and adds them to what earlier calls read, so text once seen
    // stays searchable. On an empty pipe the read fails and the text so far is returned.
    std::string log() {
        char chunk[4096];
        const ssize_t n = ::read(log_pipe[0], chunk, sizeof chunk);
        if (n > 0) log_text.append(chunk, static_cast<std::size_t>(n));
        return log_text;
    }

    // Declared before the daemon, whose socket lies in it. Members are destroyed in reverse order,
    // so the daemon stops before its directory goes.
    testkit::ScratchDir dir{"tvmcp"};
    FakeDaemon daemon;
    int log_pipe[2] = {-1, -1};
    std::string log_text;
};

TEST_F(ProxyTest, IdentifiesFirstThenMapsEachTool) {
    auto proxy = start();
    // start() leaves the instance id in a file beside the socket, and the identifying request must
    // carry that same id.
    const std::string instance = testkit::read_text(dir / "mcp_instance_id");
    ASSERT_EQ(instance.rfind("mcp_inst_", 0), 0u);
    ASSERT_EQ(proxy->bound_client(), std::optional<std::string>("cli_A"));
    const auto first = daemon.seen().at(0).request;
    EXPECT_EQ(first["id"], 1);
    EXPECT_TRUE(params_match(Json{{"client_instance_id", instance},
                                  {"client_name", "mcp-client"},
                                  {"metadata", Json::object()},
                                  {"protocol_version", "tavrin.execution.v1"},
                                  {"requested_capabilities", Json::array()}},
                             first["params"]));

    // Without a workspace a call runs where the proxy runs.
    const std::string here = std::filesystem::current_path().string();
    // One tool call and the single request it must become. The cases run in order through one
    // proxy and one connection, so the client bound by start() carries over from each to the next.
    struct Case {
        const char* tool;
        // What the caller passes. A client_id given here, even null, is mostly forwarded as it is;
        // session/list puts the bound client in its place, and a grant turns it into the
        // principal.
        Json arguments;
        const char* method;
        // Must match in full, apart from the placeholders params_match() knows. This also pins
        // what is left out, such as the grant's "permissions" and the stray "x" of the status
        // calls.
        Json params;
    };
    // Some rows turn on small differences. "detach" as the string "true" is not the boolean, so
    // the terminal mode stays "pipe". A caller's tavrin_approval_required of false is sent as
    // true, while the rest of the approval context is kept. Plain "hi", bytes 68 69 in hex, is
    // encoded as "aGk="; data already marked as base64, in any letter case, is not encoded again.
    // The register row's reply has no client_id, so the rows after it still act as "cli_A".
    const std::vector<Case> cases = {
        {"tavrin_runtime_status", {{"x", 1}}, "runtime/identity", Json::object()},
        {"tavrin_capabilities", {{"x", 1}}, "runtime/capabilities", Json::object()},
        {"tavrin_recovery_summary", Json::array(), "runtime/recovery_summary", Json::object()},
        {"tavrin_session_activity", {{"x", 1}}, "session/activity", Json::object()},
        {"tavrin_session_list", {{"client_id", "B"}, {"x", 1}}, "session/list", {{"client_id", "cli_A"}}},
        {"tavrin_close", {{"session_id", "s1"}}, "session/close", {{"client_id", "cli_A"}, {"session_id", "s1"}}},
        {"tavrin_session_close",
         {{"session_id", "s1"}, {"client_id", "B"}},
         "session/close",
         {{"client_id", "B"}, {"session_id", "s1"}}},
        {"tavrin_close",
         {{"session_id", "s1"}, {"client_id", nullptr}},
         "session/close",
         {{"client_id", nullptr}, {"session_id", "s1"}}},
        {"tavrin_events", {{"session_id", "s"}}, "events/replay", {{"client_id", "cli_A"}, {"session_id", "s"}}},
        {"tavrin_session_events",
         {{"session_id", "s"}, {"since", 3}},
         "events/replay",
         {{"client_id", "cli_A"}, {"session_id", "s"}, {"since", 3}}},
        {"tavrin_execution_status",
         {{"execution_id", "e"}},
         "execution/get",
         {{"client_id", "cli_A"}, {"execution_id", "e"}}},
        {"tavrin_execution_get",
         {{"execution_id", "e"}},
         "execution/get",
         {{"client_id", "cli_A"}, {"execution_id", "e"}}},
        {"tavrin_session_attach",
         {{"session_id", "s"}},
         "session/attach",
         {{"client_id", "cli_A"}, {"session_id", "s"}}},
        {"tavrin_session_resize",
         {{"session_id", "s"}, {"cols", 80}},
         "session/resize",
         {{"client_id", "cli_A"}, {"cols", 80}, {"session_id", "s"}}},
        {"tavrin_session_recover",
         {{"session_id", "s"}},
         "session/recover",
         {{"client_id", "cli_A"}, {"session_id", "s"}}},
        {"tavrin_session_report_usage",
         {{"session_id", "s"}, {"input_tokens", 4}},
         "session/report_usage",
         {{"client_id", "cli_A"}, {"input_tokens", 4}, {"session_id", "s"}}},
        {"tavrin_execute",
         {{"program", "ls"}},
         "execution/start",
         {{"approval_context", {{"harness_approved", true}, {"tavrin_approval_required", true}}},
          {"client_id", "cli_A"},
          {"correlation_id", "<corr>"},
          {"program", "ls"},
          {"protocol_version", "tavrin.execution.v1"},
          {"terminal_mode", "pipe"},
          {"workspace", here}}},
        // A terminal only for a detached run, as without a daemon.
        {"tavrin_execute",
         {{"program", "ls"}, {"detach", true}},
         "execution/start",
         {{"approval_context", {{"harness_approved", true}, {"tavrin_approval_required", true}}},
          {"client_id", "cli_A"},
          {"correlation_id", "<corr>"},
          {"detach", true},
          {"program", "ls"},
          {"protocol_version", "tavrin.execution.v1"},
          {"terminal_mode", "pty"},
          {"workspace", here}}},
        {"tavrin_execute",
         {{"program", "ls"}, {"detach", "true"}, {"workspace", "/w"}},
         "execution/start",
         {{"approval_context", {{"harness_approved", true}, {"tavrin_approval_required", true}}},
          {"client_id", "cli_A"},
          {"correlation_id", "<corr>"},
          {"detach", "true"},
          {"program", "ls"},
          {"protocol_version", "tavrin.execution.v1"},
          {"terminal_mode", "pipe"},
          {"workspace", "/w"}}},
        {"tavrin_execute",
         {{"program", "ls"},
          {"approval_context", {{"harness_approved", false}, {"tavrin_approval_required", false}, {"notes", "n"}}},
          {"terminal_mode", "pipe"},
          {"correlation_id", "mine"},
          {"bogus", 1}},
         "execution/start",
         {{"approval_context", {{"harness_approved", false}, {"tavrin_approval_required", true}, {"notes", "n"}}},
          {"bogus", 1},
          {"client_id", "cli_A"},
          {"correlation_id", "mine"},
          {"program", "ls"},
          {"protocol_version", "tavrin.execution.v1"},
          {"terminal_mode", "pipe"},
          {"workspace", here}}},
        {"tavrin_write_input",
         {{"session_id", "s"}, {"data", "hi"}},
         "session/write",
         {{"client_id", "cli_A"}, {"data", "aGk="}, {"session_id", "s"}}},
        {"tavrin_session_write_input",
         {{"session_id", "s"}, {"data", "aGk="}, {"encoding", "BASE64"}},
         "session/write",
         {{"client_id", "cli_A"}, {"data", "aGk="}, {"encoding", "BASE64"}, {"session_id", "s"}}},
        {"tavrin_write_input",
         {{"session_id", "s"}, {"data", "x"}, {"data_base64", "aGk="}},
         "session/write",
         {{"client_id", "cli_A"}, {"data", "aGk="}, {"encoding", "base64"}, {"session_id", "s"}}},
        {"tavrin_session_grant",
         {{"session_id", "s"}, {"client_id", "B"}, {"permissions", Json::array()}},
         "session/grant",
         {{"client_id", "cli_A"},
          {"idempotency_key", "<grant>"},
          {"principal", {{"kind", "client_id"}, {"value", "B"}}},
          {"role", "reader"},
          {"session_id", "s"}}},
        {"tavrin_session_grant",
         {{"principal", {{"kind", "client_id"}, {"value", "C"}}}, {"role", "controller"}},
         "session/grant",
         {{"client_id", "cli_A"},
          {"idempotency_key", "<grant>"},
          {"principal", {{"kind", "client_id"}, {"value", "C"}}},
          {"role", "controller"},
          {"session_id", nullptr}}},
        {"tavrin_session_create",
         {{"workspace", "/w"}},
         "session/create",
         {{"client_id", "cli_A"}, {"correlation_id", "<corr>"}, {"workspace", "/w"}}},
        {"tavrin_session_create",
         Json::object(),
         "session/create",
         {{"client_id", "cli_A"}, {"correlation_id", "<corr>"}, {"workspace", here}}},
        {"tavrin_client_resume",
         {{"client_instance_id", ""}},
         "client/resume",
         {{"client_instance_id", instance},
          {"client_name", "mcp-client"},
          {"protocol_version", "tavrin.execution.v1"}}},
        {"tavrin_client_register",
         {{"client_name", "me"}, {"protocol_version", "v9"}},
         "client/register",
         {{"client_instance_id", instance}, {"client_name", "me"}, {"protocol_version", "v9"}}},
        {"tavrin_session_revoke",
         {{"session_id", "s"}, {"grant_id", "g"}},
         "session/revoke",
         {{"client_id", "cli_A"}, {"grant_id", "g"}, {"idempotency_key", "<revoke>"}, {"session_id", "s"}}},
        {"tavrin_session_revoke",
         {{"session_id", "s"}, {"grant_id", "g"}, {"idempotency_key", "k"}},
         "session/revoke",
         {{"client_id", "cli_A"}, {"grant_id", "g"}, {"idempotency_key", "k"}, {"session_id", "s"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + std::string(" ") + c.arguments.dump());
        const std::size_t before = daemon.seen().size();
        auto outcome = proxy->call_tool(c.tool, c.arguments);
        ASSERT_TRUE(outcome) << outcome.error().message;
        // The default script answers client/resume with a client id and everything else with
        // {"ok":true}; the tool's value is the reply's result alone, without the JSON-RPC
        // wrapping.
        EXPECT_EQ(*outcome,
                  std::string(c.method) == "client/resume" ? Json({{"client_id", "cli_A"}}) : Json({{"ok", true}}));
        const auto seen = daemon.seen();
        // Exactly one request per call, with no extra resume or retry. It is fatal because the
        // checks below take the last request to be this call's.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().request["method"], c.method);
        EXPECT_TRUE(params_match(c.params, seen.back().request["params"]));
    }

    // Not a tool: answered here, nothing sent.
    const std::size_t before = daemon.seen().size();
    auto unknown = proxy->call_tool("tavrin_nope", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "invalid_request");
    EXPECT_EQ(unknown.error().message, "unknown tool: tavrin_nope");
    EXPECT_EQ(daemon.seen().size(), before);
    // Ids only grow, one per request.
    const auto seen = daemon.seen();
    // Ids start at 1 with the identifying request, so the request at index i has id i + 1.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].request["id"], i + 1);
}

TEST_F(ProxyTest, RepliesBecomeValuesOrEnvelopes) {
    // The script captures this by reference, so assigning to it changes the next reply. It is
    // still empty during start(), which is why client/resume is answered without it.
    std::function<Json(const Json&)> answer;
    daemon.set_script([&](const Json& request, int) {
        // A null result names no client: start() succeeds, but nothing is bound.
        if (request["method"] == "client/resume") return Action::answer(reply_to(request, nullptr));
        return Action::answer(answer(request));
    });
    auto proxy = start();
    EXPECT_FALSE(proxy->bound_client());

    // Without a bound client the params go as given, and the list names nobody.
    answer = [](const Json& r) { return reply_to(r, Json::array()); };
    ASSERT_TRUE(proxy->call_tool("tavrin_close", {{"session_id", "s"}}));
    EXPECT_EQ(daemon.seen().back().request["params"], Json({{"session_id", "s"}}));
    ASSERT_TRUE(proxy->call_tool("tavrin_session_list", Json::object()));
    EXPECT_EQ(daemon.seen().back().request["params"], Json({{"client_id", ""}}));

    // The code inside "data" becomes the error's code in place of -32000. The daemon's retryable
    // flag of true survives only in the details, while the error's own flag is false.
    answer = [](const Json& r) {
        return Json{{"id", r["id"]},
                    {"jsonrpc", "2.0"},
                    {"error",
                     {{"code", -32000},
                      {"message", "session not found"},
                      {"data", {{"code", "session_not_found_or_not_visible"}, {"retryable", true}}}}}};
    };
    auto refused = proxy->call_tool("tavrin_session_status", {{"session_id", "s"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session_not_found_or_not_visible");
    EXPECT_EQ(refused.error().message, "session not found");
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_EQ(refused.error().details["retryable"], true);
    EXPECT_EQ(refused.error().correlation_id.rfind("corr_", 0), 0u);

    // An error that is not an object has no code, message or data to take, so the fixed fallbacks
    // are expected.
    answer = [](const Json& r) { return Json{{"id", r["id"]}, {"error", "odd"}}; };
    auto odd = proxy->call_tool("tavrin_session_status", {{"session_id", "s"}});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code, "internal_error");
    EXPECT_EQ(odd.error().message, "unix rpc error");
    EXPECT_TRUE(odd.error().details.is_null());

    // A string id is the same id; other lines before the reply are passed over.
    answer = [](const Json& r) {
        // Sends the numeric id back as text, for example "7" for 7.
        const std::string id = std::to_string(r["id"].get<std::uint64_t>());
        // A string, so it goes out raw as five lines: text that is not JSON, an empty line, a
        // reply to another id, an array, and the real reply. That last one has neither result nor
        // error and counts as success with a null value.
        return Json("not json\n\n{\"id\":999,\"result\":1}\n[1]\n{\"id\":\"" + id + "\",\"jsonrpc\":\"2.0\"}");
    };
    auto bare = proxy->call_tool("tavrin_capabilities", Json::object());
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->is_null());

    // A successful register binds its client, and later calls act as it.
    answer = [](const Json& r) { return reply_to(r, {{"client_id", "cli_C"}}); };
    ASSERT_TRUE(proxy->call_tool("tavrin_client_register", {{"client_instance_id", "inst-x"}}));
    EXPECT_EQ(daemon.seen().back().request["params"], Json({{"client_instance_id", "inst-x"},
                                                            {"client_name", "mcp-client"},
                                                            {"protocol_version", "tavrin.execution.v1"}}));
    // Nothing was bound before, so this id can only have come from the register reply.
    EXPECT_EQ(proxy->bound_client(), std::optional<std::string>("cli_C"));
    answer = [](const Json& r) { return reply_to(r, true); };
    ASSERT_TRUE(proxy->call_tool("tavrin_close", {{"session_id", "s"}}));
    EXPECT_EQ(daemon.seen().back().request["params"]["client_id"], "cli_C");
}

TEST_F(ProxyTest, ACallWhoseReplyNeverComesIsNotSentAgain) {
    // Read and cleared by exchange() on the daemon's thread, so just the first execution/start is
    // cut off and a repeated one would be answered and recorded.
    std::atomic<bool> close_on_execute{true};
    daemon.set_script([&](const Json& request, int) {
        if (request["method"] == "execution/start" && close_on_execute.exchange(false)) return Action::close();
        if (request["method"] == "client/resume") return Action::answer(reply_to(request, {{"client_id", "cli_A"}}));
        return Action::answer(reply_to(request, {{"ok", true}}));
    });
    auto proxy = start();
    // Resumes under an id unlike the one in the instance file, so that the reconnect below shows
    // which of the two it uses.
    ASSERT_TRUE(proxy->call_tool("tavrin_client_resume", {{"client_instance_id", "inst-7"}}));

    auto lost = proxy->call_tool("tavrin_execute", {{"program", "ls"}});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, "internal_error");
    EXPECT_EQ(lost.error().message, "unix daemon closed");
    // The daemon may have started the program before the connection broke, so sending again could
    // run it twice. The error is marked retryable and the choice is left to the caller.
    EXPECT_TRUE(lost.error().retryable);
    EXPECT_EQ(daemon.methods(), (std::vector<std::string>{"client/resume", "client/resume", "execution/start"}));

    // The next call first replaces the connection and identifies as the current binding.
    ASSERT_TRUE(proxy->call_tool("tavrin_session_list", Json::object()));
    const auto seen = daemon.seen();
    // The three requests so far, then the new connection's client/resume and the session/list
    // itself.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].connection, 2);
    EXPECT_EQ(seen[3].request["method"], "client/resume");
    EXPECT_EQ(seen[3].request["params"]["client_instance_id"], "inst-7");
    EXPECT_EQ(seen[4].request["method"], "session/list");
    EXPECT_NE(log().find("tavrin mcp unix dropped (unix daemon closed); reconnecting to " +
                         (dir / "runtime.sock").string() + "\n"),
              std::string::npos);
}

TEST_F(ProxyTest, ADaemonThatWentAwayWhileIdleIsReplacedBeforeTheNextCall) {
    auto proxy = start(ProxyTimings{1000ms, 1000ms, 5000ms});
    ASSERT_TRUE(proxy->call_tool("tavrin_session_list", Json::object()));
    // Waits for the old thread and closes its connection before listening again, so the proxy's
    // socket is already dead when the next call begins.
    daemon.restart();  // the old connection is gone, a new daemon listens
    auto listed = proxy->call_tool("tavrin_session_list", Json::object());
    ASSERT_TRUE(listed) << listed.error().message;
    // The history spans both daemons. Each received one session/list, and the new one was sent
    // client/resume first.
    EXPECT_EQ(daemon.methods(),
              (std::vector<std::string>{"client/resume", "session/list", "client/resume", "session/list"}));
    EXPECT_NE(log().find("tavrin mcp unix dropped (unix daemon closed)"), std::string::npos);

    // This time nothing listens and the socket file is removed, so replacing the connection fails
    // and that failure becomes the call's error.
    daemon.stop();
    auto failed = proxy->call_tool("tavrin_session_list", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("unix daemon reconnect failed: ", 0), 0u) << failed.error().message;
    EXPECT_TRUE(failed.error().retryable);
}

TEST_F(ProxyTest, RepliesAreAwaitedAsLongAsTheCallMayRun) {
    // Ignores session/get and detached runs while leaving the connection open, so those calls end
    // by timeout and not by a closed socket. Foreground runs are answered after 700 ms and
    // client/resume at once.
    daemon.set_script([&](const Json& request, int) {
        const bool detached = request["params"].value("detach", false);
        if (request["method"] == "session/get" || detached) return Action::ignore();
        return Action::answer(reply_to(request, {{"client_id", "cli_A"}}),
                              request["method"] == "execution/start" ? 700ms : 0ms);
    });
    // The 700 ms delay exceeds the usual 300 ms reply time. The first run below may wait 600 + 300
    // = 900 ms and so gets its answer; the second has no timeout and waits without that limit.
    auto proxy = start(ProxyTimings{1000ms, 2000ms, 300ms});
    // A foreground execution is waited for beyond the usual reply time: by its own timeout
    // plus that time, or without a timeout for as long as it runs.
    EXPECT_TRUE(proxy->call_tool("tavrin_execute", {{"program", "sleep"}, {"timeout_ms", 600}}));
    EXPECT_TRUE(proxy->call_tool("tavrin_execute", {{"program", "sleep"}}));
    auto detached = proxy->call_tool("tavrin_execute", {{"program", "sleep"}, {"detach", true}});
    ASSERT_FALSE(detached);
    // Id 1 went to client/resume and ids 2 and 3 to the foreground runs. A detached run should be
    // answered as soon as it starts, so it gets only the usual reply time.
    EXPECT_EQ(detached.error().message, "timed out waiting for unix rpc id=4");

    // The late reply is not taken for the next call's: the connection is replaced first.
    auto status = proxy->call_tool("tavrin_session_status", {{"session_id", "s"}});
    ASSERT_FALSE(status);
    // Replacing the connection used id 5 for its client/resume, which makes this call id 6.
    EXPECT_EQ(status.error().message, "timed out waiting for unix rpc id=6");
    EXPECT_NE(log().find("tavrin mcp unix dropped (timed out waiting for unix rpc id=4)"), std::string::npos);
    const auto methods = daemon.methods();
    // Two foreground runs and one detached: the run that timed out was not sent again on the new
    // connection.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "execution/start"), 3);
}

TEST_F(ProxyTest, PingIsAnsweredWithoutTheDaemon) {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\",\"params\":{}}\n";
    // Both requests are written before the proxy runs. They fit in the pipe's buffer, and closing
    // the write end afterwards gives the proxy its end of input, so serving returns and no second
    // thread is needed.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    ASSERT_TRUE(serve_mcp_proxy(dir / "runtime.sock", in[0], out[1], log_pipe[1]));
    ::close(in[0]);
    ::close(out[1]);
    std::string answered;
    char chunk[4096];
    // Reads to end of file, which comes only because the write end was closed above; left open,
    // the loop would block after the last answer.
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) answered.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    // A numeric id comes back as a number and a string id as a string, in the order of the
    // requests.
    EXPECT_EQ(answered,
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":\"p\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // The one request is the identification made at startup; neither ping reached the daemon.
    EXPECT_EQ(daemon.methods(), std::vector<std::string>{"client/resume"});
}

TEST(ProxyMapping, NoWorkspaceIsMadeUpWhenTheWorkingDirectoryIsGone) {
    testkit::ScratchDir dir("tvmcp");
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    const auto before = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "gone");
    std::filesystem::current_path(dir / "gone");
    // An empty directory can be removed while the process is in it, which leaves a working
    // directory without a path.
    std::filesystem::remove(dir / "gone");
    // Maps the call without a connection and, through nullopt, without a bound client.
    auto execute = map_tool_call("tavrin_execute", {{"program", "ls"}}, std::nullopt, dir.path());
    auto create = map_tool_call("tavrin_session_create", Json::object(), std::nullopt, dir.path());
    // Restored before the fatal assertion, which returns from the test on failure and would
    // otherwise leave the process in the removed directory.
    std::filesystem::current_path(before);
    ASSERT_TRUE(execute && create);
    // "." would be read in the daemon's own directory.
    EXPECT_FALSE(execute->params.contains("workspace")) << execute->params.dump();
    EXPECT_FALSE(create->params.contains("workspace")) << create->params.dump();
}

TEST(ProxyStart, FailsWithTheConnectErrorWhenNoDaemonAnswers) {
    testkit::ScratchDir dir("tvmcp");
    // No daemon was started in this directory, so the socket file does not exist and connecting
    // fails with the system's text for a missing file. The short timings keep the test brief.
    McpProxy proxy(dir / "runtime.sock", -1, ProxyTimings{200ms, 200ms, 200ms});
    auto started = proxy.start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("No such file or directory"), std::string::npos) << started.error().message;
}

}  // namespace
}  // namespace tavrin::mcp
