// The HTTP front through the real binary: curl, raw sockets, and an EventSource client.
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "http_process.hpp"
#include "platform/digest.hpp"
#include "support/slowdown.hpp"

namespace tavrin::http {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using cli::test_support::run_tavrin;
using testing::body_of;
using testing::curl;
using testing::HttpProcess;
using testing::send_raw;
using testkit::read_text;

// Runs the real tavrin binary against a scratch data directory and checks what comes back over
// HTTP and what is left on disk. start() launches a server and waits for it, token() and bearer()
// read the credential from the data directory, and request() sends one curl request with it and
// splits the answer. Tests that need exact bytes or held-open connections use raw sockets on the
// server's port instead. State passes between a server, the command-line runs and a later server
// through the files under data, so a restart needs the earlier server stopped first.
class HttpBinary : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory is named here but not created, so a test sees what the binary itself
        // makes there; the token test compares the full listing. A test that needs a file in place
        // before the server starts has to put it there itself.
        data = dir.path() / "d";
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "ws");
    }

    // Shared by the servers and the command-line runs, so both sides work with the same HOME
    // inside the scratch directory instead of the home of whoever runs the tests.
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(), "TAVRIN_ALLOW_SECONDARY_DAEMON=1"};
    }

    // Starts a server on `where`, or on data when `where` is empty, and returns it once
    // wait_ready() has answered. A server that did not come up is reported with its stderr, but
    // the object is still returned: gtest's fatal assertions cannot be used in a function that
    // returns a value.
    std::unique_ptr<HttpProcess> start(std::vector<std::string> extra = {}, const fs::path& where = {}) {
        // Port 0 lets the kernel choose a free port, so servers do not collide with each other or
        // with anything else on the machine. Tests must take the real port from the server object.
        extra.insert(extra.begin(), {"--http-bind", "127.0.0.1:0"});
        // The counter gives each server of a test its own stderr file, http1.err, then http2.err,
        // so output of a server started after a restart is not mixed with that of the one before
        // it.
        auto server = std::make_unique<HttpProcess>(where.empty() ? data : where, extra, env(),
                                                    dir.path() / ("http" + std::to_string(++started) + ".err"));
        EXPECT_FALSE(server->wait_ready().empty()) << server->stderr_text();
        return server;
    }

    // Reads the file at each call instead of keeping the value, so after a rotation the next
    // bearer() carries the new token. A test that wants the old one must save it before it
    // rotates.
    std::string token() const {
        std::string t = read_text(data / "http-token");
        // The file ends in a newline, which would otherwise end the Authorization header line too
        // early when the token is pasted into a raw request.
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }

    // One curl request; the status code and the body.
    std::pair<int, std::string> request(const HttpProcess& server, const std::string& method, const std::string& path,
                                        std::vector<std::string> headers, const std::string& body = "") {
        // curl writes the body to stdout and then, through -w, a newline and the status code. A
        // body `{"a":1}` answered with 200 comes out as `{"a":1}`, a newline and `200`.
        std::vector<std::string> args = {"-X", method, "-o", "-", "-w", "\n%{http_code}"};
        for (const std::string& h : headers) {
            args.push_back("-H");
            args.push_back(h);
        }
        // A request with a body is sent as JSON. --data-binary keeps the bytes as they are, where
        // -d would strip newlines from data read out of a file.
        if (!body.empty()) {
            args.push_back("-H");
            args.push_back("Content-Type: application/json");
            args.push_back("--data-binary");
            args.push_back(body);
        } else if (method == "POST") {
            // With -X POST and no data curl sends no Content-Length, and the server answers a POST
            // without one with 400 "Content-Length required", so the zero is spelled out.
            args.push_back("-H");
            args.push_back("Content-Length: 0");
        }
        args.push_back(server.url(path));
        auto run = curl(args);
        // The split is at the last newline, the one -w added, so newlines inside the body stay in
        // the body.
        const auto nl = run.out.rfind('\n');
        // No newline means that curl did not get as far as its -w output. Status 0 matches no
        // expected code, and curl's own error text takes the body's place so that a failed check
        // prints it. A connection that failed gives 000 from -w, which also reads as 0.
        if (nl == std::string::npos) return {0, run.err};
        return {std::stoi(run.out.substr(nl + 1)), run.out.substr(0, nl)};
    }

    std::string bearer() const { return "Authorization: Bearer " + token(); }

    testkit::ScratchDir dir;
    fs::path data;
    // Number of servers start() has launched in this test; it is used for naming their stderr
    // files.
    int started = 0;
};

// rotate creates the token on a data directory that does not exist yet, and both commands print
// the path of the file, not the token, so their output can be logged or piped without giving the
// token away.
TEST_F(HttpBinary, TokenCommandsPrintThePathOnly) {
    auto rotated = run_tavrin({"--data-dir", data.string(), "http", "token", "rotate"}, env());
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
    EXPECT_EQ(rotated.out, (data / "http-token").string() + "\n");
    const std::string text = read_text(data / "http-token");
    // 42 is the 5 characters of "tvht_", the 36 of a UUID and the newline. In the pattern below,
    // the 4 that opens the third group and the [89ab] that opens the fourth are the version and
    // variant digits of a random UUID.
    EXPECT_EQ(text.size(), 42u);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("^tvht_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n$")));
    EXPECT_EQ(testkit::mode_of(data / "http-token"), 0600u);
    // The whole listing is compared, so a temporary file left behind by the rotation, or anything
    // a started runtime would create, fails the test.
    EXPECT_EQ(testkit::names_in(data), (std::set<std::string>{"http-token", "http-token.lock"}));
    auto path = run_tavrin({"--data-dir", data.string(), "http", "token", "path"}, env());
    EXPECT_EQ(path.exit_code, 0);
    EXPECT_EQ(path.out, rotated.out);
}

// Options are checked before the server takes the lock or makes a token, so a refused start leaves
// neither file in the data directory and cannot stand in the way of the corrected command that
// follows.
TEST_F(HttpBinary, StartRefusalsWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--http-bind", "0.0.0.0:0"}, "Error: refusing non-loopback HTTP bind 0.0.0.0:0 without --allow-non-loopback"},
        {{"--http-bind", "127.0.0.1:0", "--auth-token", ""}, "Error: HTTP token required"},
        {{"--http-bind", "localhost:1"}, "Error: invalid --http-bind localhost:1"},
        {{"--http-bind", "[::ffff:127.0.0.1]:0"},
         "Error: refusing non-loopback HTTP bind [::ffff:127.0.0.1]:0 without --allow-non-loopback"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--data-dir", data.string(), "serve", "--http"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = run_tavrin(args, env());
        EXPECT_EQ(run.exit_code, 1) << c.error;
        // The error must be the first line of stderr; whatever follows it is left unchecked.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
        EXPECT_FALSE(fs::exists(data / "runtime.lock")) << c.error;
        EXPECT_FALSE(fs::exists(data / "http-token")) << c.error;
    }
}

// The startup lock decides who owns a data directory. The first server holds it for as long as
// `first` lives, so the second run must end by itself with exit code 1, and its own port 0 shows
// that the clash is over the directory and not over a port.
TEST_F(HttpBinary, SecondServerOnOneDataDirectoryIsRefused) {
    auto first = start();
    // The file names the address that was really bound. The server was given port 0, so this also
    // shows that the kernel's choice was written and not the option's text.
    EXPECT_EQ(read_text(data / "http-listen"), first->address() + "\n");
    EXPECT_TRUE(std::regex_match(first->address(), std::regex("^127\\.0\\.0\\.1:[0-9]+$")));
    auto second = run_tavrin({"--data-dir", data.string(), "serve", "--http", "--http-bind", "127.0.0.1:0"}, env());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err,
              "Error: live daemon already holds startup lock at " + (data / "runtime.lock").string() + "\n");
}

// While `serve --http` hosts a data directory's runtime no daemon can start there: a command
// that needs one says so at once, naming the server and what to do, and starts nothing that
// could touch the server's files.
TEST_F(HttpBinary, CommandsThatNeedADaemonTurnAwayFromADirectoryServedOverHttp) {
    auto server = start();
    // The server may or may not keep this file, and the test takes no side: it records the state
    // now and requires the same state after the refused commands.
    const bool had_descriptor = fs::exists(data / "integration.json");
    // Built from the running server's pid and address and later compared with the whole of stderr,
    // so an extra line, such as a retry notice, fails the test as well.
    const std::string refusal = "Error: " + data.string() + " is served by `tavrin serve --http` (pid " +
                                std::to_string(server->pid()) + ", http://" + server->address() +
                                "): use its HTTP API, stop it, or choose another --data-dir\n";
    // `serve --mcp` speaks on stdin and stdout, so it gets a real first request. Its refusal must
    // still come on stderr with stdout empty; the other commands read no input.
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
        "\n";
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"exec", "--", "echo", "hi"}, ""},
        {{"daemon", "start"}, ""},
        {{"session", "list"}, ""},
        {{"serve", "--mcp"}, initialize},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--data-dir", data.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The time limit tells a refusal made at once from one that comes after waiting for a
        // daemon to appear.
        const auto began = std::chrono::steady_clock::now();
        const auto run = run_tavrin(args, env(), c.input);
        EXPECT_LT(std::chrono::steady_clock::now() - began, testkit::allowing(std::chrono::seconds(2)));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, refusal);
    }
    // No daemon log and no socket turned up beside the server's files, and the request below shows
    // that the server still serves after the four refused commands.
    EXPECT_FALSE(fs::exists(data / "daemon.stderr.log"));
    EXPECT_FALSE(fs::exists(data / "runtime.sock"));
    EXPECT_EQ(fs::exists(data / "integration.json"), had_descriptor);
    auto [status, caps] = request(*server, "GET", "/v1/capabilities", {bearer()});
    EXPECT_EQ(status, 200) << caps;
    EXPECT_FALSE(server->exited()) << server->stderr_text();
}

// The HTTP server hosts the runtime as the daemon does, and says as it does that a policy file
// was refused, before its ready line.
TEST_F(HttpBinary, AServerStartingOnARefusedPolicySaysSo) {
    // SetUp only names the data directory, so it is made here. The policy has to be on disk before
    // start(), since the notice is expected during startup; a lone brace is not valid JSON and
    // fails to parse.
    fs::create_directories(data);
    std::ofstream(data / "security-policy.json") << "{";
    auto server = start();
    // start() returns after the server is ready, so both the notice and the ready line are in this
    // text by now and their positions can be compared.
    const std::string err = server->stderr_text();
    const std::size_t notice = err.find("tavrin: security policy " + (data / "security-policy.json").string() +
                                        " rejected: config_parse_failed (");
    ASSERT_NE(notice, std::string::npos) << err;
    EXPECT_LT(notice, err.find("tavrin HTTP ready on "));
    EXPECT_NE(err.find("; the fail-closed policy applies until it is fixed", notice), std::string::npos) << err;
}

// A server stopped by a signal takes its address away: a reader of the file never finds the
// address of a server that is gone. The signal still ends it as before, by its default action.
TEST_F(HttpBinary, TheAddressFileGoesWithTheServer) {
    // Both rounds use the same data directory, so the second start also shows that the first
    // server's end released the lock.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto server = start();
        ASSERT_EQ(read_text(data / "http-listen"), server->address() + "\n");
        // 128 plus the signal number stands for a process ended by that signal: 143 for SIGTERM
        // (15) and 130 for SIGINT (2). A handler that cleaned up and then exited with 0 would fail
        // here.
        EXPECT_EQ(server->signal_and_wait(sig), 128 + sig) << server->stderr_text();
        EXPECT_FALSE(fs::exists(data / "http-listen"));
    }
}

TEST_F(HttpBinary, HealthBearerAndCapabilities) {
    auto server = start();
    // /health answers without a token, so a probe can use it before it has any credential.
    auto [health_status, health] = request(*server, "GET", "/health", {});
    EXPECT_EQ(health_status, 200);
    EXPECT_EQ(json::parse(health)["ready"], true);

    auto [missing_status, missing] = request(*server, "GET", "/v1/capabilities", {});
    EXPECT_EQ(missing_status, 401);
    // The whole body is matched, key order included. The correlation id is the one part that
    // changes from request to request, so the pattern leaves its digits open.
    EXPECT_TRUE(
        std::regex_match(missing, std::regex("^\\{\"code\":\"http_unauthorized\",\"correlation_id\":\"corr_[0-9]+\","
                                             "\"details\":\\{\\},\"message\":\"missing or invalid HTTP token\","
                                             "\"retryable\":false\\}$")))
        << missing;

    auto [ok_status, caps] = request(*server, "GET", "/v1/capabilities", {bearer()});
    EXPECT_EQ(ok_status, 200);
    const json flags = json::parse(caps);
    // The number of flags is part of the check: a capability added to the server or taken from it
    // has to be matched here.
    EXPECT_EQ(flags.size(), 20u);
    EXPECT_EQ(flags["native_resume"], false);
    EXPECT_EQ(flags["pty"], true);

    // The scheme is compared with its case, so BEARER is refused even with the right token. The
    // exemption for /health holds for that exact target: with a query string it needs the token
    // like other routes.
    EXPECT_EQ(request(*server, "GET", "/v1/capabilities", {"Authorization: BEARER " + token()}).first, 401);
    EXPECT_EQ(request(*server, "GET", "/health?x=1", {}).first, 401);
}

TEST_F(HttpBinary, RawRequests) {
    auto server = start();
    const int port = server->port();
    // A preflight is answered for a path that is no route and without a token, because browsers
    // send preflights without credentials. The origin comes back in the letter case it was sent
    // in, since a browser compares it as text.
    const std::string preflight =
        send_raw(port, "OPTIONS /v1/anything HTTP/1.1\r\nOrigin: HTTP://LOCALHOST:3000\r\n\r\n");
    EXPECT_EQ(
        preflight,
        "HTTP/1.1 204 No Content\r\nConnection: close\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Authorization, Content-Type, X-Tavrin-Client-Id, X-Tavrin-Client-Session, "
        "X-Tavrin-Client-Instance, X-Tavrin-Since, Last-Event-ID\r\nAccess-Control-Max-Age: 600\r\n"
        "Access-Control-Allow-Origin: HTTP://LOCALHOST:3000\r\n"
        "Vary: Origin\r\n\r\n");

    // 101 headers are one more than the limit of 100. The total size stays far below 65536 bytes,
    // so it is the count that triggers the 431, though the details name both limits.
    std::string many = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    const std::string too_many = send_raw(port, many + "\r\n", false);
    EXPECT_TRUE(too_many.starts_with("HTTP/1.1 431 Error\r\n")) << too_many;
    EXPECT_EQ(json::parse(body_of(too_many))["details"],
              (json{{"max_http_header_bytes", 65536}, {"max_http_header_count", 100}}));

    // 1048577 is 1 MiB plus one byte. No body is sent, so the refusal comes from the declared
    // length alone.
    const std::string big = send_raw(port, "POST /v1/sessions HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false);
    EXPECT_TRUE(big.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << big;

    const std::string no_length = send_raw(port, "POST /v1/sessions HTTP/1.1\r\n\r\n", false);
    EXPECT_TRUE(no_length.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(json::parse(body_of(no_length))["message"], "Content-Length required");

    // Two requests in one write must give two answers on the same connection. A server that
    // dropped the bytes read past the first head would answer once.
    const std::string two = send_raw(port, "GET /health HTTP/1.1\r\n\r\nGET /v1/health HTTP/1.1\r\n\r\n");
    std::size_t answers = 0;
    // Counts status lines; moving on by one character after each match keeps the search from
    // finding the same one again.
    for (auto at = two.find("HTTP/1.1 200 OK"); at != std::string::npos; at = two.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    EXPECT_EQ(answers, 2u) << two;

    // The Host carries the right port and is still refused for its name, which is what stops a
    // page that points its own domain at the loopback address. localhost with the same port passes
    // further down.
    const std::string p = std::to_string(port);
    const std::string host = send_raw(port, "GET /health HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n");
    EXPECT_TRUE(host.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(json::parse(body_of(host))["message"], "HTTP Host not allowed");
    const std::string origin = send_raw(port, "GET /health HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n");
    EXPECT_EQ(json::parse(body_of(origin))["details"], (json{{"origin", "https://evil.example"}}));
    EXPECT_TRUE(
        send_raw(port, "GET /health HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

    // 64 open connections from one address, each served once so that it holds its permit; the
    // 65th is refused once its request head is complete.
    std::vector<int> idle;
    // /health is enough to take a permit, so the limit is shown to count connections and not
    // authorized clients.
    const std::string health = "GET /health HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 64; ++i) {
        idle.push_back(testing::connect_to(port));
        ASSERT_TRUE(::write(idle.back(), health.data(), health.size()) > 0);
        char first[16] = {};
        // "HTTP/1.1 200 OK" is 15 characters. MSG_WAITALL waits for all of them, and the zeroed
        // sixteenth byte ends the string. The rest of each answer is left unread; what matters is
        // that the server has answered and the connection stays open.
        ASSERT_EQ(::recv(idle.back(), first, 15, MSG_WAITALL), 15);
        ASSERT_EQ(std::string(first), "HTTP/1.1 200 OK") << i;
    }
    const int extra = testing::connect_to(port);
    ASSERT_TRUE(::write(extra, health.data(), health.size()) > 0);
    const std::string refused = testing::read_until_close(extra);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused;
    // Without a client session the connections are counted by peer address, as client_key shows.
    EXPECT_EQ(json::parse(body_of(refused))["details"],
              (json{{"client_key", "peer:127.0.0.1"}, {"max_connections_per_client", 64}}));
    ::close(extra);
    // The 64 are closed after the refusal has been read; closing one earlier could free its permit
    // and let the extra connection in.
    for (int fd : idle) ::close(fd);
}

// A page on a loopback origin can read every answer, errors and stream refusals included; the
// same requests without the Origin get the same heads without the CORS lines.
TEST_F(HttpBinary, EveryAnswerToALoopbackOriginNamesIt) {
    auto server = start();
    const int port = server->port();
    const std::string auth = "Authorization: Bearer " + token() + "\r\n";
    // The two header lines expected at the very end of the head, in this order: the comparison
    // below appends them to the head of the same request sent without an Origin.
    const std::string lines = "Access-Control-Allow-Origin: http://localhost:5173\r\nVary: Origin\r\n";
    struct Case {
        const char* name;
        std::string request;  // up to the Origin line
        std::string status;
        // False where the answer must not name the origin. A foreign Host is refused without CORS
        // lines even for a loopback origin, so a page cannot read that answer.
        bool named = true;
    };
    // Some status texts run on into the Content-Type. That tells the two stream refusals apart:
    // without the token the answer is plain JSON, while with the token but no client it is already
    // an event stream.
    const std::vector<Case> cases = {
        {"health", "GET /health HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json"},
        {"capabilities", "GET /v1/capabilities HTTP/1.1\r\n" + auth, "HTTP/1.1 200 OK\r\n"},
        {"no token", "GET /v1/capabilities HTTP/1.1\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
        {"unknown route", "GET /v1/nothing HTTP/1.1\r\n" + auth, "HTTP/1.1 400 Bad Request\r\n"},
        {"unknown client session", "GET /v1/sessions HTTP/1.1\r\n" + auth + "X-Tavrin-Client-Session: tvcs_x\r\n",
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"stream without token", "GET /events/stream/sess_x HTTP/1.1\r\n",
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json"},
        {"stream without client", "GET /events/stream/sess_x HTTP/1.1\r\n" + auth,
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/event-stream"},
        {"body too large", "POST /v1/sessions HTTP/1.1\r\nContent-Length: 1048577\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"foreign host", "GET /health HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 403 Forbidden\r\n", false},
    };
    // Cuts the answer after the line end of the last header: the 2 keeps that CRLF and drops the
    // blank line, so `bare + lines` lines up with the other head byte for byte. Bodies are left
    // out because correlation ids differ between the two requests.
    auto head_of = [](const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); };
    for (const Case& c : cases) {
        const std::string named = head_of(send_raw(port, c.request + "Origin: http://localhost:5173\r\n\r\n"));
        const std::string bare = head_of(send_raw(port, c.request + "\r\n"));
        EXPECT_TRUE(named.starts_with(c.status)) << c.name << ": " << named;
        EXPECT_EQ(bare.find("Access-Control"), std::string::npos) << c.name << ": " << bare;
        EXPECT_EQ(named, c.named ? bare + lines : bare) << c.name;
    }
}

// A connection must send its head within 10 s of its accept or of its last answer, and a body
// must keep coming; until a head is complete the connection costs its peer nothing against
// the per-peer limit, so slow connections from 127.0.0.1 lock no other local client out.
TEST_F(HttpBinary, UnfinishedRequestsTimeOutWithoutLockingOthersOut) {
    using namespace std::chrono_literals;
    // Five kinds of connection run side by side: 70 that trickle a head, one whose body stalls,
    // one that stays silent, one served once and then left idle, and an ordinary request that must
    // get through in the meantime.
    auto server = start();
    const int port = server->port();
    // Taken before the first connect, so the time measured from here to a timeout cannot be
    // shorter than what the server itself waited after its accept.
    const auto opened = std::chrono::steady_clock::now();
    std::vector<int> slow;
    // 70 is more than the 64 connections one peer may hold. If unfinished heads counted, the
    // request made two seconds later would get a 429.
    for (int i = 0; i < 70; ++i) {
        slow.push_back(testing::connect_to(port));
        ASSERT_GE(slow.back(), 0) << i;
    }
    // Sends a complete head and then 1 of the 100 bytes it declared, so the timeout that ends it
    // is the one for the body.
    const int stalled_body = testing::connect_to(port);
    // From a page on a loopback origin: its 408 names the origin like every other answer.
    const std::string post = "POST /v1/sessions HTTP/1.1\r\n" + bearer() +
                             "\r\nOrigin: http://localhost:5173\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_TRUE(::write(stalled_body, post.data(), post.size()) > 0);
    const int silent = testing::connect_to(port);
    const int kept_alive = testing::connect_to(port);
    const std::string health = "GET /health HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(::write(kept_alive, health.data(), health.size()) > 0);

    // One byte a second on each slow connection, a head that never ends.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        // The head is 70 bytes long, 30 before the filler and 40 of it, and has no closing blank
        // line. At one byte a second it lasts 70 s, well past the 25 s the test waits, so the slow
        // connections do not fall silent before they time out.
        const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(40, 'a');
        for (std::size_t at = 0; trickling.load() && at < head.size(); ++at) {
            // The server closes these sockets while the thread is still writing. MSG_NOSIGNAL
            // turns that into an error to ignore instead of a SIGPIPE that would end the test
            // program.
            for (int fd : slow) (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
            // The second is slept in ten pieces, so the join at the end waits about a tenth of a
            // second and not a whole one.
            for (int i = 0; i < 10 && trickling.load(); ++i) std::this_thread::sleep_for(100ms);
        }
    });

    std::this_thread::sleep_for(2s);
    auto [status, caps] = request(*server, "GET", "/v1/capabilities", {bearer()});
    const auto served = std::chrono::steady_clock::now();
    EXPECT_EQ(status, 200) << caps;
    // Under 8 s, no 10 s limit has run out yet, so the request was served while the slow
    // connections were still open and not because they had been dropped.
    EXPECT_LT(served - opened, 8s);

    const json timed_out = {{"code", "invalid_request"},
                            {"details", json::object()},
                            {"message", "request timed out"},
                            {"retryable", true}};
    // Every answer is due well before this; waiting on each connection stops there.
    const auto give_up = opened + 25s;
    // What is left until give_up, but at least 1 ms, so a wait that begins after the deadline
    // still gets a positive timeout and fails quickly.
    auto left = [&] {
        return std::max(
            1ms, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()));
    };
    // Reads one connection to its end and requires a 408 with the full error body. The correlation
    // id is checked for its prefix and then removed, since it differs for each answer. The raw
    // text is returned for further checks on the head.
    auto expect_timeout = [&](int fd, const std::string& what) {
        const std::string out = testing::read_until_close(fd, left());
        EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << what << ": " << out;
        // Parsed without exceptions: a broken body becomes a discarded value, which fails the
        // checks with its text printed instead of ending the test with a throw.
        json body = json::parse(body_of(out), nullptr, false);
        EXPECT_TRUE(body.is_object() && std::string(body.value("correlation_id", "")).starts_with("corr_")) << out;
        if (body.is_object()) body.erase("correlation_id");
        EXPECT_EQ(body, timed_out) << what;
        return out;
    };
    expect_timeout(slow.front(), "first slow connection");
    const auto first_closed = std::chrono::steady_clock::now();
    // The limit is 10 s, and half a second of slack allows for timer granularity. A byte each
    // second must not have extended it, and the connection must not have been cut early either.
    EXPECT_GE(first_closed - opened, 9500ms);
    for (std::size_t i = 1; i < slow.size(); ++i) expect_timeout(slow[i], "slow connection " + std::to_string(i));
    const std::string stalled = expect_timeout(stalled_body, "stalled body");
    EXPECT_NE(stalled.find("\r\nAccess-Control-Allow-Origin: http://localhost:5173\r\nVary: Origin\r\n"),
              std::string::npos)
        << stalled;
    // Nothing sent since the accept or since the last answer: closed without a word.
    auto closed = [](int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_EQ(testing::read_until_close(silent, left()), "");
    EXPECT_TRUE(closed(silent));
    const std::string kept = testing::read_until_close(kept_alive, left());
    EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 OK\r\n")) << kept;
    // Only the one answer: no 408 after it (the health body's own figures may contain "408").
    EXPECT_EQ(kept.find("HTTP/1.1 408"), std::string::npos) << kept;
    EXPECT_TRUE(closed(kept_alive));
    // The thread is stopped and joined before the sockets are closed; otherwise it could write to
    // a descriptor number that has been given to something else.
    trickling.store(false);
    trickle.join();
    for (int fd : slow) ::close(fd);
    for (int fd : {stalled_body, silent, kept_alive}) ::close(fd);
}

// 64 connections without a token, from another user where the test can be one, each sending
// the whole head of a POST with a large body and then a byte of it every 4 s: each is refused
// with a 401 at its head and closed, and none of them costs the owner's client on the same
// address one of its 64 connections.
TEST_F(HttpBinary, RequestsWithoutTheTokenAreRefusedAtTheirHeadAndHoldNoAllowance) {
    using namespace std::chrono_literals;
    constexpr int kStrangers = 64;
    auto server = start();
    const int port = server->port();
    // Switching users needs root. Run by anyone else, the strangers keep the test's own user id
    // and the other checks stay the same.
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;

    // The child first writes one byte to say that its requests are sent, and later its whole
    // report; the end of the pipe tells the parent that the report is complete.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t strangers = ::fork();
    // The child leaves through _exit on each path, so neither gtest nor the destructors of the
    // server and scratch directory it shares with the parent run a second time.
    if (strangers == 0) {
        ::close(report[0]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 3 means the switch failed and 4 that a connection or send failed; the
        // parent prints the wait status.
        if (nobody != nullptr && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(3);
        // The head is complete and announces 100000 bytes, of which one follows. A server that
        // waited for the body before looking at the token would hold the connection open.
        const std::string head = "POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
        std::vector<int> fds;
        for (int i = 0; i < kStrangers; ++i) {
            fds.push_back(testing::connect_to(port));
            if (fds.back() < 0 || ::send(fds.back(), head.data(), head.size(), MSG_NOSIGNAL) <= 0) ::_exit(4);
        }
        (void)!::write(report[1], "h", 1);
        // Each answer, and in which 4 s period of the trickle it came (0: before the next byte).
        std::vector<std::string> answers(kStrangers);
        // -1 stands for a connection that got no answer, which the parent's check for period 0
        // then rejects.
        std::vector<int> period(kStrangers, -1);
        std::vector<bool> closed(kStrangers, false);
        // Three periods of up to 4 s. The loop inside leaves a period early when all connections
        // are closed, so with prompt refusals the child finishes long before 12 s.
        for (int round = 0; round < 3; ++round) {
            const auto until = std::chrono::steady_clock::now() + 4s;
            while (std::chrono::steady_clock::now() < until) {
                std::vector<pollfd> open;
                for (int i = 0; i < kStrangers; ++i)
                    if (!closed[i]) open.push_back({fds[i], POLLIN, 0});
                if (open.empty()) break;
                if (::poll(open.data(), open.size(), 100) <= 0) continue;
                for (const pollfd& p : open) {
                    if (p.revents == 0) continue;
                    // poll reports descriptors, while the results are kept by connection number,
                    // so the position is looked up in fds.
                    const int i = static_cast<int>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
                    char buf[4096];
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
                    // An end of stream and a reset both count as closed: a server that closes with
                    // unread body bytes may cause a reset.
                    if (n <= 0) {
                        closed[i] = true;
                        continue;
                    }
                    // Only the first piece of an answer sets the period; later pieces add to the
                    // text without moving it.
                    if (answers[i].empty()) period[i] = round;
                    answers[i].append(buf, static_cast<std::size_t>(n));
                }
            }
            for (int i = 0; i < kStrangers; ++i)
                if (!closed[i]) (void)::send(fds[i], " ", 1, MSG_NOSIGNAL);
        }
        // One line per stranger: status line, period, closed or open, body. The wanted form is
        // `HTTP/1.1 401 Unauthorized|0|closed|{...}`. The body is JSON on one line, so the parent
        // can split the report by lines and take the body after the last bar.
        std::string out;
        for (int i = 0; i < kStrangers; ++i) {
            const std::string first = answers[i].substr(0, answers[i].find("\r\n"));
            const std::string body = body_of(answers[i]);
            out += first + "|" + std::to_string(period[i]) + "|" + (closed[i] ? "closed" : "open") + "|" + body + "\n";
        }
        (void)!::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // Blocks until the 64 heads are sent, so the owner's connections really come after them. If
    // the child has died, the read returns 0 at the end of the pipe and the test stops here.
    ASSERT_EQ(::read(report[0], &ready, 1), 1) << "the strangers did not start";

    // The owner's client: all of its connections at once, each served, while the strangers
    // trickle their bodies.
    const std::string capabilities = "GET /v1/capabilities HTTP/1.1\r\n" + bearer() + "\r\n\r\n";
    std::vector<int> own;
    // Takes the owner's whole allowance of 64. One permit still charged to a stranger on the same
    // address would turn one of these answers into a 429.
    for (int i = 0; i < 64; ++i) {
        own.push_back(testing::connect_to(port));
        ASSERT_GE(own.back(), 0);
        ASSERT_EQ(::send(own.back(), capabilities.data(), capabilities.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(capabilities.size()));
        char status[16] = {};
        ASSERT_EQ(::recv(own.back(), status, 15, MSG_WAITALL), 15) << i;
        EXPECT_EQ(std::string(status), "HTTP/1.1 200 OK") << "owner's connection " << i;
    }
    // The limit itself still holds for requests that pass.
    const int extra = testing::connect_to(port);
    ASSERT_EQ(::send(extra, capabilities.data(), capabilities.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(capabilities.size()));
    // With the 64 still open, one more valid request is refused, so the strangers' connections
    // were let off without the limit being switched off.
    const std::string refused = testing::read_until_close(extra);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused;
    ::close(extra);

    std::string reported;
    char buf[8192];
    // Reads to the end of the pipe before waiting for the child: the other way round, a report
    // larger than the pipe's buffer would leave both sides waiting for each other.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(strangers, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(reported);
    int answered = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
        // Period 0 means the answer came before the first trickled byte, so the refusal rested on
        // the head alone.
        EXPECT_TRUE(line.starts_with("HTTP/1.1 401 Unauthorized|0|closed|")) << answered << ": " << line;
        const json body = json::parse(line.substr(line.rfind('|') + 1), nullptr, false);
        EXPECT_EQ(body.value("code", ""), "http_unauthorized") << line;
        EXPECT_EQ(body.value("message", ""), "missing or invalid HTTP token") << line;
    }
    // A report cut short would pass the checks line by line, so the number of lines is checked
    // too.
    EXPECT_EQ(answered, kStrangers);
    for (int fd : own) ::close(fd);
}

// Adds a running server and one registered client to the fixture. SetUp registers with the bearer
// token and keeps the session secret and client id; as_client() turns them into headers, and
// create_session() and run_shell() use them to give a test a session with events in it.
class HttpClientFlow : public HttpBinary {
protected:
    void SetUp() override {
        // The base part comes first: it sets data and creates the directories that start() and the
        // later requests use.
        HttpBinary::SetUp();
        server = start();
        auto [status, body] = request(*server, "POST", "/v1/clients/register", {bearer()},
                                      R"({"protocol_version":"tavrin.execution.v1","client_name":"http-test"})");
        ASSERT_EQ(status, 200) << body;
        const json reply = json::parse(body);
        client_session = reply["http_client_session"];
        client_id = reply["client_id"];
    }

    // Built at each call, because bearer() reads the token file again. The token admits the
    // request to the API, and the session header says which client is asking.
    std::vector<std::string> as_client() const {
        return {bearer(), "X-Tavrin-Client-Session: " + client_session, "X-Tavrin-Client-Id: " + client_id};
    }

    std::string create_session() {
        const json body = {{"client_id", client_id},
                           {"correlation_id", "corr_http_test"},
                           {"workspace", (dir.path() / "ws").string()}};
        auto [status, reply] = request(*server, "POST", "/v1/sessions", as_client(), body.dump());
        EXPECT_EQ(status, 200) << reply;
        // A reply without an id gives an empty string, so the caller's next check or request fails
        // and not this parse.
        return json::parse(reply).value("session_id", "");
    }

    // Runs a script under /bin/sh through a pipe and returns the reply. With detach false the
    // tests read the run's events straight after the call; a detached script may still be running,
    // and its test has to wait for what it needs.
    json run_shell(const std::string& session_id, const std::string& script, bool detach = false) {
        const json body = {{"protocol_version", "tavrin.execution.v1"},
                           {"client_id", client_id},
                           {"correlation_id", "corr_http_exec"},
                           {"session_id", session_id},
                           {"workspace", (dir.path() / "ws").string()},
                           {"program", "/bin/sh"},
                           {"args", {"-c", script}},
                           {"terminal_mode", "pipe"},
                           {"detach", detach}};
        auto [status, reply] = request(*server, "POST", "/v1/executions", as_client(), body.dump());
        EXPECT_EQ(status, 200) << reply;
        return json::parse(reply);
    }

    // Declared in the derived class, so it is destroyed before the base's scratch directory and
    // the server's files outlive the server object.
    std::unique_ptr<HttpProcess> server;
    std::string client_session;
    std::string client_id;
};

// Follows one client from registration to reading its events, and checks what is kept about it on
// disk: a record that can recognise the session secret but does not contain it.
TEST_F(HttpClientFlow, SessionFileSessionExecutionAndEvents) {
    EXPECT_TRUE(client_session.starts_with("tvcs_"));
    const fs::path file = data / "http-client-sessions.json";
    EXPECT_EQ(testkit::mode_of(file), 0600u);
    const std::string text = read_text(file);
    // The secret itself must not be anywhere in the file; the hash below is what the server can
    // compare a presented secret with.
    EXPECT_EQ(text.find(client_session), std::string::npos);
    const json records = json::parse(text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["token_hash"], platform::sha256_hex(client_session));
    EXPECT_EQ(records[0]["data_dir_fingerprint"], platform::sha256_hex(data.string()));
    // The plain json type sorts its keys, so the text is parsed again in a type that keeps file
    // order. The order of the fields is part of what is checked.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered[0].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"http_session_id", "token_hash", "client_id", "client_instance_id", "issued_at",
                                        "expires_at", "revision", "revoked", "data_dir_fingerprint"}));

    const std::string session_id = create_session();
    ASSERT_TRUE(session_id.starts_with("sess_"));
    run_shell(session_id, "echo http-ok");
    auto [status, events] = request(*server, "GET", "/v1/sessions/" + session_id + "/events", as_client());
    EXPECT_EQ(status, 200);
    const bool seen = events.find("http-ok") != std::string::npos || events.find("aHR0cC1vaw") != std::string::npos;
    EXPECT_TRUE(seen) << events;

    // A second connection with the client-session header acts as the client without registering.
    auto [list_status, list] =
        request(*server, "GET", "/v1/sessions", {bearer(), "X-Tavrin-Client-Session: " + client_session});
    EXPECT_EQ(list_status, 200);
    EXPECT_NE(list.find(session_id), std::string::npos);
}

// A token on a command line reaches an event-stream reader and an execution's reader filtered.
TEST_F(HttpClientFlow, ATokenOnTheCommandLineIsFilteredInTheStream) {
    const std::string token = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string session_id = create_session();
    const json handle = run_shell(session_id, "true " + token);
    ASSERT_TRUE(handle.contains("execution_id")) << handle.dump();
    // Last-Event-ID 0 asks for the session from its first event, so the finished run is replayed.
    // The stream stays open after that, and --max-time is what ends curl, which is why its exit
    // code is not looked at.
    auto stream = curl({"-N", "--max-time", "5", "-H", bearer(), "-H", "X-Tavrin-Client-Session: " + client_session,
                        "-H", "Last-Event-ID: 0", server->url("/events/stream/" + session_id)});
    // The first check requires the command line to be present with the token replaced, so a stream
    // that simply left the arguments out would not pass on the absence check alone.
    EXPECT_NE(stream.out.find(R"("args":["-c","true [REDACTED]"])"), std::string::npos) << stream.out;
    EXPECT_EQ(stream.out.find(token), std::string::npos) << stream.out;
    auto [status, execution] =
        request(*server, "GET", "/v1/executions/" + handle["execution_id"].get<std::string>(), as_client());
    EXPECT_EQ(status, 200) << execution;
    EXPECT_EQ(execution.find(token), std::string::npos) << execution;
}

TEST_F(HttpClientFlow, EventStreamResumesAndRefuses) {
    const std::string session_id = create_session();
    run_shell(session_id, "echo one; echo two; echo three");
    // Last-Event-ID 2 means events 1 and 2 were seen, so the first frame must be event 3. The two
    // seconds must also be long enough for a heartbeat, which is checked further down.
    auto stream =
        curl({"-i", "-N", "--max-time", "2", "-H", bearer(), "-H", "X-Tavrin-Client-Session: " + client_session, "-H",
              "Last-Event-ID: 2", server->url("/events/stream/" + session_id)});
    const std::string& out = stream.out;
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << out;
    const std::string frames = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_TRUE(frames.starts_with("id: 3\nevent: tavrin\ndata: {\"protocol_version\":")) << frames.substr(0, 200);
    std::uint64_t last = 2;
    // The first frame starts the text, while later ones are found by a newline before "id: ", so
    // the same letters inside a data line are not taken for a frame. The number starts 4
    // characters into the first match and 5 into the others, which include the newline.
    for (auto at = frames.find("id: "); at != std::string::npos; at = frames.find("\nid: ", at + 1)) {
        const std::size_t start = frames[at] == '\n' ? at + 5 : at + 4;
        const std::uint64_t id = std::stoull(frames.substr(start));
        // Strictly rising ids rule out both repeats and events sent out of order.
        EXPECT_GT(id, last);
        last = id;
    }
    EXPECT_GT(last, 3u);
    EXPECT_NE(frames.find(": heartbeat\n\n"), std::string::npos);

    // The bearer token alone does not open a stream. The refusal is a 401 whose body is an
    // event-stream error frame, so a client that parses streams can read the reason.
    auto unbound = curl({"-i", "-N", "--max-time", "5", "-H", bearer(), server->url("/events/stream/" + session_id)});
    EXPECT_TRUE(unbound.out.starts_with("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/event-stream\r\n"))
        << unbound.out;
    EXPECT_NE(unbound.out.find("event: error\ndata: {\"code\":\"client_not_registered\""), std::string::npos);

    // Eight open streams of one client, then a ninth. The server learns that the first stream's
    // client has gone only at its next heartbeats, so a refused opening is tried again.
    const std::string open_request = "GET /events/stream/" + session_id + " HTTP/1.1\r\n" + bearer() +
                                     "\r\nX-Tavrin-Client-Session: " + client_session + "\r\n\r\n";
    std::vector<int> open;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        const int fd = testing::connect_to(server->port());
        ASSERT_GE(fd, 0);
        (void)!::write(fd, open_request.data(), open_request.size());
        // Reads a fixed 101 bytes, so an answer shorter than that, whether a stream or a refusal,
        // fails here. The status line at the front then decides whether this connection counts as
        // one of the eight.
        char head[101];
        ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 101);
        if (std::string(head, sizeof head).starts_with("HTTP/1.1 200 OK\r\n")) {
            open.push_back(fd);
        } else {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_EQ(open.size(), 8u);
    // All eight streams are still held at this point, so the refusal is due to the limit; they are
    // closed after the ninth has been answered.
    auto ninth = curl({"-i", "-N", "--max-time", "5", "-H", bearer(), "-H",
                       "X-Tavrin-Client-Session: " + client_session, server->url("/events/stream/" + session_id)});
    EXPECT_TRUE(ninth.out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << ninth.out;
    EXPECT_NE(ninth.out.find("max_streams_per_client exceeded"), std::string::npos);
    for (int fd : open) ::close(fd);
}

// A reader's live stream ends within a poll of its grant being revoked, and a new stream is
// refused at once: the kept grant listing never outlives a revocation.
TEST_F(HttpClientFlow, RevokedGrantEndsTheLiveStreamAndRefusesTheNext) {
    const std::string session_id = create_session();
    run_shell(session_id, "echo before");
    // A second client with its own session secret. It does not own the session, so what it can
    // read rests on the grant made below.
    auto [reg_status, reg] = request(*server, "POST", "/v1/clients/register", {bearer()},
                                     R"({"protocol_version":"tavrin.execution.v1","client_name":"reader"})");
    ASSERT_EQ(reg_status, 200) << reg;
    const std::string reader_session = json::parse(reg)["http_client_session"];
    const std::string reader_id = json::parse(reg)["client_id"];
    const json grant_body = {{"client_id", client_id},
                             {"session_id", session_id},
                             {"idempotency_key", "g-stream"},
                             {"principal", {{"kind", "client_id"}, {"value", reader_id}}},
                             {"role", "reader"}};
    auto [grant_status, granted] =
        request(*server, "POST", "/v1/sessions/" + session_id + "/grants", as_client(), grant_body.dump());
    ASSERT_EQ(grant_status, 200) << granted;
    const std::string grant_id = json::parse(granted)["grant_id"];

    const std::string open_request = "GET /events/stream/" + session_id + " HTTP/1.1\r\n" + bearer() +
                                     "\r\nX-Tavrin-Client-Session: " + reader_session + "\r\n\r\n";
    const int fd = testing::connect_to(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, open_request.data(), open_request.size()), static_cast<ssize_t>(open_request.size()));
    std::string seen;
    char buf[4096];
    // Waits until the reader has received part of the run. This shows that the grant works and
    // that the stream is live, so its later end can be put down to the revocation.
    while (seen.find("before") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << seen;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;

    const json revoke_body = {
        {"client_id", client_id}, {"session_id", session_id}, {"grant_id", grant_id}, {"idempotency_key", "r-stream"}};
    // The clock starts before the DELETE is sent, so the three seconds cover the request as well
    // as the stream's next look at the grant.
    const auto revoked_at = std::chrono::steady_clock::now();
    auto [revoke_status, revoked] = request(*server, "DELETE", "/v1/sessions/" + session_id + "/grants/" + grant_id,
                                            as_client(), revoke_body.dump());
    ASSERT_EQ(revoke_status, 200) << revoked;
    // Returns when the server ends the stream. The 200 head has gone out long ago, so the reason
    // can only arrive as an error frame within the stream.
    const std::string rest = testing::read_until_close(fd);
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, std::chrono::seconds(3));
    EXPECT_NE(rest.find("event: error\ndata: {\"code\":\"grant_revoked\""), std::string::npos) << rest;
    EXPECT_NE(rest.find("\"message\":\"SSE authorization lost\""), std::string::npos) << rest;

    auto again = curl({"-i", "-N", "--max-time", "5", "-H", bearer(), "-H",
                       "X-Tavrin-Client-Session: " + reader_session, server->url("/events/stream/" + session_id)});
    EXPECT_NE(again.out.find("event: error\ndata: {\"code\":\"grant_revoked\""), std::string::npos) << again.out;
    // The refused stream must carry the error and no session events, so nothing is replayed before
    // the grant is checked.
    EXPECT_EQ(again.out.find("event: tavrin"), std::string::npos) << again.out;
}

TEST_F(HttpClientFlow, RevocationHoldsAcrossARestart) {
    const std::string header = "X-Tavrin-Client-Session: " + client_session;
    // Revoking a session that is already revoked succeeds as well and raises the revision again: 2
    // after the first call, 3 after the second.
    auto first = request(*server, "POST", "/v1/clients/session/revoke", {bearer(), header});
    EXPECT_EQ(first.first, 200) << first.second;
    EXPECT_EQ(json::parse(first.second)["revision"], 2);
    EXPECT_EQ(
        json::parse(request(*server, "POST", "/v1/clients/session/revoke", {bearer(), header}).second)["revision"], 3);
    auto refused = request(*server, "GET", "/v1/sessions", {bearer(), header});
    // A revoked session gives 403 with its own message, unlike an unknown one, which gives 401, so
    // the client can tell that it has to register again.
    EXPECT_EQ(refused.first, 403);
    EXPECT_EQ(json::parse(refused.second)["message"], "HTTP client session revoked");
    // Stopped explicitly before the assignment: start() runs before the old object is replaced,
    // and a second server on the same data directory would be refused by the startup lock.
    server->stop();
    server = start();
    refused = request(*server, "GET", "/v1/sessions", {bearer(), header});
    EXPECT_EQ(refused.first, 403);
    EXPECT_EQ(json::parse(refused.second)["message"], "HTTP client session revoked");
}

// A revocation written to the file by another store on the same data directory is refused at
// the server's next request, although the server has read that file before and kept it.
TEST_F(HttpClientFlow, ASessionRevokedInTheFileByAnotherProcessIsRefusedAtTheNextRequest) {
    const fs::path file = data / "http-client-sessions.json";
    // Old enough that the server trusts the file's stamp from here on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The requests make the server read the sessions file and keep it, so the refusal below can
    // come only from noticing that the file has changed.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(request(*server, "GET", "/v1/sessions", as_client()).first, 200);

    // The ordered type writes the fields back in the order the server uses, leaving the revocation
    // and its revision as the only changes in content.
    nlohmann::ordered_json records = nlohmann::ordered_json::parse(read_text(file));
    const std::string hash = platform::sha256_hex(client_session);
    bool found = false;
    for (auto& record : records) {
        // The file has no plain secret to look for, so the record is found by the hash of the one
        // this client holds.
        if (record["token_hash"] != hash) continue;
        record["revoked"] = true;
        record["revision"] = record["revision"].get<std::uint64_t>() + 1;
        found = true;
    }
    ASSERT_TRUE(found);
    // The new text is written beside the file, given the owner-only mode and then renamed over it.
    // A rename within one directory is atomic, so the server sees either the old file or the new
    // one and not a half-written one.
    const fs::path temporary = data / "http-client-sessions.tmp";
    testkit::write_text(temporary, records.dump(2));
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temporary, file);

    auto [status, refused] = request(*server, "GET", "/v1/sessions", as_client());
    EXPECT_EQ(status, 403) << refused;
    EXPECT_EQ(json::parse(refused)["message"], "HTTP client session revoked");
}

// The server hosts its own runtime, so its maintenance is its own: a detached execution that
// outlives its time limit is ended without any request asking about it.
TEST_F(HttpClientFlow, ADetachedExecutionPastItsTimeLimitIsEnded) {
    const std::string session_id = create_session();
    // Built by hand because run_shell() has no time limit. The program would sleep for 30 s
    // against a limit of 300 ms, so it cannot end by itself before the limit is due.
    const json body = {{"protocol_version", "tavrin.execution.v1"},
                       {"client_id", client_id},
                       {"correlation_id", "corr_http_timeout"},
                       {"session_id", session_id},
                       {"workspace", (dir.path() / "ws").string()},
                       {"program", "/bin/sleep"},
                       {"args", {"30"}},
                       {"terminal_mode", "pipe"},
                       {"detach", true},
                       {"timeout_ms", 300}};
    auto [status, reply] = request(*server, "POST", "/v1/executions", as_client(), body.dump());
    ASSERT_EQ(status, 200) << reply;
    const std::string execution_id = json::parse(reply).value("execution_id", "");
    std::string state;
    const auto until = std::chrono::steady_clock::now() + testkit::allowing(std::chrono::seconds(10));
    // Polls until the state is no longer a running one. The loop takes any final state, and the
    // check after it then requires timed_out, so a run that ended another way shows its real state
    // in the failure.
    while (std::chrono::steady_clock::now() < until) {
        auto [got, execution] = request(*server, "GET", "/v1/executions/" + execution_id, as_client());
        ASSERT_EQ(got, 200) << execution;
        state = json::parse(execution).value("state", "");
        if (state != "detached" && state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, "timed_out");
}

// A server stopped by SIGTERM ends its pipe runs before it goes, as terminate would: the
// program's trap runs, and the run's end is in its journal and its record.
TEST_F(HttpClientFlow, ASignalledServerEndsItsPipeRuns) {
    const std::string session_id = create_session();
    const fs::path trapped = dir.path() / "trapped";
    // A shell runs its trap once the command in the foreground has ended, so the loop sleeps in
    // steps of 0.05 s to let the trap run almost at once.
    const json handle =
        run_shell(session_id, "trap 'echo ran > " + trapped.string() + "; exit 0' TERM; while :; do sleep 0.05; done",
                  /*detach=*/true);
    ASSERT_TRUE(handle.contains("execution_id")) << handle.dump();
    const std::string execution_id = handle["execution_id"];
    // The reply carries the program's process id, which is used to look it up in /proc and, at the
    // end, to signal its group.
    const int pid = handle["process"]["pid"];
    // The trap is set once the shell runs its loop (SIGTERM among its caught signals).
    const auto caught = [&] {
        const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("SigCgt:");
        // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so its bit
        // is 14, or 0x4000. The 7 skips "SigCgt:", and stoull passes over the tab after it.
        return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << 14)) != 0;
    };
    const auto until = std::chrono::steady_clock::now() + testkit::allowing(std::chrono::seconds(10));
    // Without this wait the SIGTERM could reach the shell before its trap is set, and the run
    // would end without writing the file.
    while (!caught() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(caught());

    // When this returns the server is gone, so the journal and record read below are what it had
    // put on disk before it ended.
    EXPECT_EQ(server->signal_and_wait(SIGTERM), 128 + SIGTERM) << server->stderr_text();
    EXPECT_EQ(read_text(trapped), "ran\n");
    const std::string journal = read_text(data / "durable" / "events" / (session_id + ".jsonl"));
    EXPECT_NE(journal.find(R"("kind":"execution_completed")"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("status":"terminated")"), std::string::npos) << journal;
    const json record =
        json::parse(read_text(data / "durable" / "executions" / (execution_id + ".json")), nullptr, false);
    EXPECT_EQ(record.value("state", ""), "terminated") << record.dump();
    // Whatever a failing server left running (the program leads its own group).
    ::kill(-pid, SIGKILL);
}

TEST_F(HttpBinary, RotationOperatorTokenAndDamagedSessionsFile) {
    // Put in place before the start: a sessions file cut off in the middle must not keep the
    // server from starting, and a session it cannot find is answered as unknown.
    testkit::write_text(data / "http-client-sessions.json", "[{\"broken\":");
    auto server = start();
    // Saved before the rotation, since token() would read the new one afterwards. The running
    // server has to refuse the old token and accept the new one without a restart.
    const std::string old_token = token();
    ASSERT_EQ(run_tavrin({"--data-dir", data.string(), "http", "token", "rotate"}, env()).exit_code, 0);
    EXPECT_EQ(request(*server, "GET", "/v1/capabilities", {"Authorization: Bearer " + old_token}).first, 401);
    EXPECT_EQ(request(*server, "GET", "/v1/capabilities", {bearer()}).first, 200);
    auto unknown = request(*server, "GET", "/v1/sessions", {bearer(), "X-Tavrin-Client-Session: tvcs_nothing"});
    EXPECT_EQ(unknown.first, 401);
    EXPECT_EQ(json::parse(unknown.second)["message"], "unknown or missing HTTP client session");

    // Operator tokens, from the option or the environment, outlive rotations of the file.
    server->stop();
    auto fixed = start({"--auth-token", "tvht_operator"});
    ASSERT_EQ(run_tavrin({"--data-dir", data.string(), "http", "token", "rotate"}, env()).exit_code, 0);
    EXPECT_EQ(request(*fixed, "GET", "/v1/capabilities", {"Authorization: Bearer tvht_operator"}).first, 200);
    // With an operator token the token in the file opens nothing: the option replaces it and does
    // not add to it.
    EXPECT_EQ(request(*fixed, "GET", "/v1/capabilities", {bearer()}).first, 401);
    fixed->stop();
    // Built without start(), which passes the fixture's fixed environment, because this server
    // gets its token from a variable.
    auto from_env = std::make_unique<HttpProcess>(
        data, std::vector<std::string>{"--http-bind", "127.0.0.1:0"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                 "TAVRIN_ALLOW_SECONDARY_DAEMON=1", "TAVRIN_HTTP_TOKEN=tvht_env"},
        dir.path() / "env.err");
    ASSERT_FALSE(from_env->wait_ready().empty()) << from_env->stderr_text();
    ASSERT_EQ(run_tavrin({"--data-dir", data.string(), "http", "token", "rotate"}, env()).exit_code, 0);
    EXPECT_EQ(request(*from_env, "GET", "/v1/capabilities", {"Authorization: Bearer tvht_env"}).first, 200);
}

TEST_F(HttpClientFlow, EventSourceClientReconnectsAcrossTheStreamEnd) {
    const fs::path modules = fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests" / "http" / "node_modules" / "eventsource";
    // The client library is installed separately, so a checkout without it skips this test instead
    // of failing it.
    if (!fs::exists(modules)) GTEST_SKIP() << "npm ci has not been run in tests/http";
    const std::string session_id = create_session();
    // About 19 s of output, one line every 100 ms, so the stream's 15-second end falls inside it.
    run_shell(session_id, "i=0; while [ $i -lt 190 ]; do echo line-$i; i=$((i+1)); sleep 0.1; done", true);
    auto run = cli::test_support::run_program(
        "/usr/bin/node",
        {(fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests" / "http" / "sse_client.mjs").string(), server->url(""), token(),
         client_session, session_id},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The report is the last thing the client prints, after any progress lines, so it is taken
    // from the last opening brace. This holds while the report has no nested object.
    const json report = json::parse(run.out.substr(run.out.rfind('{')));
    // At least two connections show that the stream really ended and was taken up again. Without
    // that, the zero gaps and duplicates below would say nothing about resuming.
    EXPECT_GE(report["connections"].get<int>(), 2) << run.out;
    EXPECT_EQ(report["first"], 1) << run.out;
    EXPECT_EQ(report["duplicates"], 0) << run.out;
    EXPECT_EQ(report["gaps"], 0) << run.out;
    // The last event the client saw is the session's last event.
    std::uint64_t last = 0;
    // Reads the record in pages, each asking for what follows the last sequence seen, until a page
    // comes back empty. `last` then holds the final sequence, however many events a page carries.
    for (;;) {
        auto [status, page] =
            request(*server, "GET", "/v1/sessions/" + session_id + "/events",
                    {bearer(), "X-Tavrin-Client-Id: " + client_id, "X-Tavrin-Client-Session: " + client_session,
                     "X-Tavrin-Since: " + std::to_string(last)});
        ASSERT_EQ(status, 200) << page;
        const json events = json::parse(page)["events"];
        if (events.empty()) break;
        last = events.back()["sequence"];
    }
    EXPECT_EQ(report["last"], last) << run.out;
}

// A dashboard page in headless Chromium, served from a loopback origin, reads capabilities,
// creates a session, follows its event stream across a resume, pages through its record with
// X-Tavrin-Since and opens a stream after a given event, sending every header the API reads;
// the same page from another origin gets nothing.
TEST_F(HttpBinary, BrowserPageOnALoopbackOriginWorksAndAnotherOriginIsRefused) {
    const fs::path chromium = "/usr/bin/chromium";
    // Unlike the EventSource client, a missing browser fails the test, so the check cannot drop
    // out unnoticed.
    ASSERT_TRUE(fs::exists(chromium)) << "chromium is not installed (scripts/install-deps.sh installs it)";
    auto server = start();
    const fs::path source = fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests";
    // The script drives the browser and prints one JSON report with two parts: "allowed" from the
    // page on the loopback origin and "foreign" from the same page elsewhere.
    auto run = cli::test_support::run_program(
        "/usr/bin/node",
        {(source / "http" / "browser_client.mjs").string(), chromium.string(), server->url(""), token(),
         (dir.path() / "ws").string(), (source / "data" / "http" / "dashboard.html").string(), dir.path().string()},
        {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const json report = json::parse(run.out);

    const json& allowed = report["allowed"];
    EXPECT_EQ(allowed["capabilities"]["pty"], true);
    EXPECT_EQ(allowed["closed"], (json{{"ok", true}}));
    // The first stream was cut after five events; the resumed one took up from the last of them.
    ASSERT_EQ(allowed["first"].size(), 5u) << allowed.dump();
    // The ids of both streams joined in the order they arrived. An event repeated or lost at the
    // cut shows up as a difference from the recorded list.
    std::vector<std::uint64_t> streamed;
    for (const char* part : {"first", "resumed"}) {
        for (const json& frame : allowed[part]) {
            ASSERT_TRUE(frame.contains("id")) << frame.dump();
            streamed.push_back(frame["id"]);
        }
    }
    // Checked before back() is used here and below, which is not defined on an empty list.
    ASSERT_FALSE(allowed["resumed"].empty()) << allowed.dump();
    ASSERT_EQ(allowed["resumed"].back()["kind"], "execution_completed") << allowed.dump();
    // Every event of the session up to the completion, each once and in order.
    const std::string session_id = allowed["session_id"];
    auto [status, page] = request(*server, "GET", "/v1/sessions/" + session_id + "/events",
                                  {bearer(), "X-Tavrin-Client-Session: " + allowed["client_session"].get<std::string>(),
                                   "X-Tavrin-Client-Id: " + allowed["client_id"].get<std::string>()});
    ASSERT_EQ(status, 200) << page;
    const json listed = json::parse(page);
    // The record is read after the page has finished and may run past the streamed part, so it is
    // cut at the last streamed id. For ids 1 to 9 and a stream that ended at 7, 1 to 7 are
    // compared.
    std::vector<std::uint64_t> recorded;
    for (const json& event : listed["events"])
        if (event["sequence"].get<std::uint64_t>() <= streamed.back()) recorded.push_back(event["sequence"]);
    EXPECT_EQ(streamed, recorded);
    // Paged, the record is the one read here in one piece, up to where the page stopped (it
    // closed the session afterwards), and it reaches the completion.
    const auto paged = allowed["paged"].get<std::vector<std::uint64_t>>();
    ASSERT_FALSE(paged.empty()) << allowed.dump();
    EXPECT_GE(paged.back(), streamed.back());
    // The same cut for the paged ids, whose end may lie beyond the stream's. This list also serves
    // the tail check below.
    std::vector<std::uint64_t> all;
    for (const json& event : listed["events"])
        if (event["sequence"].get<std::uint64_t>() <= paged.back()) all.push_back(event["sequence"]);
    EXPECT_EQ(paged, all);
    // The stream opened after an event starts with the next one.
    const std::uint64_t since = allowed["tail_since"];
    ASSERT_FALSE(allowed["tail"].empty()) << allowed.dump();
    std::vector<std::uint64_t> tail;
    for (const json& frame : allowed["tail"]) tail.push_back(frame["id"]);
    // What the tail should hold: recorded events after `since`, up to the last one it received.
    // With since 4 and a tail that ends at 7, that is 5, 6 and 7, so a stream that repeated event
    // 4 or skipped 5 fails.
    std::vector<std::uint64_t> after;
    for (std::uint64_t s : all)
        if (s > since && s <= tail.back()) after.push_back(s);
    EXPECT_EQ(tail, after);
    EXPECT_EQ(allowed["tail"].back()["kind"], "execution_completed");

    // A browser rejects a fetch that CORS does not allow with a TypeError and gives the page no
    // status or body, so this is what a refused page sees even for /health, which needs no token.
    for (const char* attempt : {"health", "capabilities", "register"})
        EXPECT_EQ(report["foreign"][attempt], "refused: TypeError") << attempt;
}

}  // namespace
}  // namespace tavrin::http
