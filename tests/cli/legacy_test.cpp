// The commands of the older session API, driven through the real binary against a scripted
// server on a Unix socket that records each request and answers from the test's script.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_tavrin.hpp"
#include "support/foreign_listener.hpp"
#include "support/scratch.hpp"
#include "support/slowdown.hpp"

namespace {

using nlohmann::json;
using tavrin::cli::test_support::run_tavrin;
using tavrin::cli::test_support::RunResult;
using tavrin::testkit::ScratchDir;
namespace fs = std::filesystem;

/// A request as the server received it.
struct Received {
    std::string bytes;  // everything up to the client's half-close
    // True when reading ended at the client's half-close; it stays false when a read failed or the
    // server's deadline passed first.
    bool half_closed = false;
    json parsed;
};

/// The scripted server. `answer` gets each parsed request and returns the reply bytes, or
/// none to hold the connection open without answering.
class FakeApiServer {
public:
    using Answer = std::function<std::optional<std::string>(const json& request)>;

    // The members are set up in the order of their declaration, so dir_ exists when socket_ is
    // built from it. The constructor returns with the socket already listening, so a client
    // started afterwards can connect even if the thread has not yet run.
    explicit FakeApiServer(Answer answer) : answer_(std::move(answer)), socket_(dir_ / "api.sock") {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("cannot listen");
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop in serve(), the join waits for it, and only then
    // are the descriptors closed which that thread uses. The join can take as long as the request
    // being handled.
    ~FakeApiServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        // The connections kept without an answer stay open until here, so their clients see
        // silence and not an end of stream.
        for (int fd : held_) ::close(fd);
    }

    const fs::path& socket() const { return socket_; }
    const fs::path& dir() const { return dir_.path(); }
    int connections() const { return connections_; }
    // Hands out a copy made under the lock, so the caller can walk it while the server thread
    // appends.
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<json> requests_for(const std::string& method) const {
        std::vector<json> out;
        for (const Received& r : requests())
            if (r.parsed.value("method", "") == method) out.push_back(r.parsed);
        return out;
    }

private:
    // Takes one connection at a time on this single thread, so requests are recorded in the order
    // of their acceptance and the server does not enter `answer_` twice at once. The poll of 20 ms
    // bounds how long a raised stop flag goes unseen while idle.
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            handle(fd);
        }
    }

    // Reads up to the client's half-close, records the request, then answers. Recording comes
    // first so that a test whose client has received its reply finds the request in requests().
    void handle(int fd) {
        Received got;
        // A client that does not half-close is answered after about five seconds all the same, and
        // its record shows half_closed as false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                got.half_closed = n == 0;
                break;
            }
            got.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        got.parsed = json::parse(got.bytes, nullptr, false);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(got);
        }
        // On a reply the connection is closed after one send. The client may already have gone;
        // MSG_NOSIGNAL makes that a failed call, which is ignored, instead of a SIGPIPE that would
        // end the test program.
        const std::optional<std::string> reply = answer_(got.parsed);
        if (!reply) {
            held_.push_back(fd);
            return;
        }
        (void)!::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    Answer answer_;
    ScratchDir dir_{"tvlg"};
    fs::path socket_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Received> requests_;
    // No lock guards this: the server thread fills it, and the destructor reads it after joining
    // that thread.
    std::vector<int> held_;
};

/// A reply whose result is `depth` nested arrays.
std::string deep_result(std::size_t depth) {
    // The envelope's brace adds one level, so depth 126 makes 127 levels. The text before the
    // first bracket is 40 characters long, which puts the 127th bracket at column 167.
    return R"({"schema":"x","request_id":"y","result":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The id "r" is not the one the client sent, so the tests that use this also rely on the client
// accepting a reply with a foreign id. The line feed ends the reply line.
std::string reply_with(const json& result) {
    return json{{"schema", "tavrin.api.v1"}, {"request_id", "r"}, {"result", result}}.dump() + "\n";
}

// A session in the server's form. The creation time has an offset and milliseconds, so printing it
// shows whether it is turned into UTC, and the environment is there to be seen missing from what
// `get` prints. Without an exit code the member is null and not absent.
json session_json(const std::string& status, std::optional<int> exit_code = std::nullopt) {
    return json{{"schema", "tavrin.session.v1"},
                {"session_id", "sess_1"},
                {"adapter_type", "subprocess"},
                {"command", "sh"},
                {"arguments", {"-c", "echo hi"}},
                {"cwd", "/tmp"},
                {"environment", {{"A", "1"}}},
                {"created_at", "2026-01-02T03:04:05.250+01:00"},
                {"started_at", nullptr},
                {"completed_at", nullptr},
                {"status", status},
                {"pid", nullptr},
                {"process_group_id", nullptr},
                {"exit_code", exit_code ? json(*exit_code) : json(nullptr)},
                {"termination_signal", nullptr},
                {"timeout_seconds", nullptr},
                {"metadata", json::object()},
                {"resource_limits",
                 {{"memory_bytes", nullptr}, {"cpu_percent", 0.1}, {"process_count", nullptr}, {"enforced", false}}},
                {"observed_resource_usage",
                 {{"rss_bytes", 0}, {"cpu_percent", 0}, {"elapsed_ms", 0}, {"child_process_count", 0}}},
                {"last_event_sequence", 0}};
}

json event_json(std::uint64_t sequence, const std::string& type, json payload = json::object()) {
    return json{{"schema", "tavrin.execution_event.v1"}, {"sequence", sequence}, {"session_id", "sess_1"},
                {"timestamp", "2026-01-02T03:04:05Z"},   {"type", type},         {"payload", std::move(payload)}};
}

/// The binary with the server's socket; every request is bounded so no test can hang on it.
RunResult tavrin_at(const fs::path& socket, std::vector<std::string> args, const std::string& input = "",
                    const std::string& timeout_ms = "3000") {
    args.insert(args.begin(), {"--socket", socket.string()});
    // HOME names a directory that is not expected to exist, so these commands have to work without
    // any file of the user's. The time limit is text because it travels in the environment.
    return run_tavrin(args, {"PATH=/usr/bin:/bin", "TAVRIN_RPC_TIMEOUT_MS=" + timeout_ms, "HOME=/nonexistent"}, input);
}

TEST(LegacyCommands, NothingListeningFailsAtConnect) {
    ScratchDir dir("tvlg");
    const std::string missing = (dir / "absent.sock").string();
    // The padding is 104 less the directory's length less one for the slash, so the path is
    // exactly 104 characters whatever the scratch directory is called. Its first 103 characters
    // are then the longest path the binary accepts: that one gets as far as the connect and finds
    // no file, while 104 is refused by length.
    const std::string too_long = dir.path().string() + "/" + std::string(104 - dir.path().string().size() - 1, 's');
    ASSERT_EQ(too_long.size(), 104u);
    const std::string longest = too_long.substr(0, 103);
    struct Case {
        std::string socket;
        std::string cause;
    };
    for (const Case& c : {Case{missing, "No such file or directory (os error 2)"},
                          Case{longest, "No such file or directory (os error 2)"},
                          Case{too_long, "path must be shorter than SUN_LEN"}}) {
        for (const std::vector<std::string>& line :
             {std::vector<std::string>{"ping"}, {"get", "s1"}, {"run", "true"}}) {
            const RunResult r = tavrin_at(c.socket, line);
            EXPECT_EQ(r.exit_code, 1) << c.socket;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: connect to " + c.socket + "\n\nCaused by:\n    " + c.cause + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(LegacyCommands, ASocketServedByAnotherUserGetsNoRequest) {
    if (!tavrin::testkit::ForeignListener::available()) GTEST_SKIP() << "needs root to listen as another user";
    ScratchDir dir("tvlg");
    const std::string socket = (dir / "s.sock").string();
    tavrin::testkit::ForeignListener foreign(socket);
    ASSERT_TRUE(foreign.listening());
    const RunResult r = tavrin_at(socket, {"ping"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: connect to " + socket + "\n\nCaused by:\n    the socket is served by another user (uid 65534)\n");
}

TEST(LegacyCommands, EachCommandSendsOneLineThenHalfCloses) {
    // The null result suits `ping` but not, say, `get`, which fails to decode it. The loop
    // therefore ignores how each command ends and looks at the bytes it sent.
    FakeApiServer server([](const json&) { return reply_with(nullptr); });
    // Kept as text and not as JSON, because the test also pins the order of the members and that
    // unset options are sent as null instead of being left out.
    const std::string create_params =
        R"({"schema":"tavrin.execution_request.v1","correlation_id":null,"command":"sh","arguments":["-c","echo hi"],)"
        R"("cwd":null,"environment":{},"mode":"subprocess","timeout_seconds":5,"metadata":{},)"
        R"("resource_limits":{"memory_bytes":null,"cpu_percent":null,"process_count":null,"enforced":false},)"
        R"("shell":false})";
    struct Case {
        std::vector<std::string> line;
        std::string method;
        std::string params;  // empty: no params member
    };
    // The lines without options show the defaults: mode "subprocess", sequence 0, limit 10000. The
    // `input` case passes a quote, and later a backslash followed by an n; the quote and the
    // backslash come out escaped, so backslash and n stay two characters and do not become a line
    // feed.
    const std::vector<Case> cases = {
        {{"ping"}, "ping", ""},
        {{"list"}, "list_sessions", ""},
        {{"create", "--timeout", "5", "sh", "-c", "echo hi"}, "create_session", create_params},
        {{"create", "--mode", "pty", "--cwd", "/w", "--shell", "ls"},
         "create_session",
         R"({"schema":"tavrin.execution_request.v1","correlation_id":null,"command":"ls","arguments":[],"cwd":"/w",)"
         R"("environment":{},"mode":"pty","timeout_seconds":null,"metadata":{},)"
         R"("resource_limits":{"memory_bytes":null,"cpu_percent":null,"process_count":null,"enforced":false},)"
         R"("shell":true})"},
        {{"start", "s1"}, "start_session", R"({"session_id":"s1"})"},
        {{"get", "s1"}, "get_session", R"({"session_id":"s1"})"},
        {{"events", "s1", "--after", "7"}, "read_events", R"({"session_id":"s1","after_sequence":7,"limit":10000})"},
        {{"output", "s1"}, "read_output", R"({"session_id":"s1","after_sequence":0,"limit":10000})"},
        {{"compact", "s1", "--after", "3"}, "get_compact_state", R"({"session_id":"s1","after_sequence":3})"},
        {{"replay", "s1"}, "get_replay", R"({"session_id":"s1"})"},
        {{"cancel", "s1"}, "cancel_session", R"({"session_id":"s1"})"},
        {{"input", "s1", "a\"b\\n"}, "write_input", R"({"session_id":"s1","data":"a\"b\\n","encoding":"utf-8"})"},
        {{"close-input", "s1"}, "close_input", R"({"session_id":"s1"})"},
        {{"resize", "s1", "24", "80"}, "resize_session", R"({"session_id":"s1","rows":24,"cols":80})"},
    };
    // Group 1 is the id, a UUID of version 4 (hence the fixed 4 and the 8, 9, a or b); group 2 is
    // the method; group 3 is whatever follows. A dot does not match a line feed, so a match also
    // proves that the request is one line.
    const std::regex shape(
        R"re(\{"schema":"tavrin\.api\.v1","request_id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","method":"([a-z_]+)"(.*)\}\n)re");
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        (void)tavrin_at(server.socket(), c.line);
        const std::vector<Received> got = server.requests();
        ASSERT_FALSE(got.empty());
        const Received& last = got.back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last.bytes, m, shape)) << last.bytes;
        EXPECT_TRUE(last.half_closed) << c.method;
        EXPECT_EQ(m[2].str(), c.method);
        // For a command without parameters group 3 must be empty: the member is left out, not sent
        // as null.
        EXPECT_EQ(m[3].str(), c.params.empty() ? "" : ",\"params\":" + c.params) << c.method;
        ids.push_back(m[1].str());
    }
    EXPECT_EQ(server.requests().size(), cases.size());
    // Sorting brings equal ids together, and unique then returns the end just when no two are
    // equal.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(LegacyCommands, PrintsResultsInTheirRecordForms) {
    json with_extra = session_json("running");
    with_extra["unknown_member"] = {1, 2};
    struct Case {
        std::vector<std::string> line;
        std::string reply;
        std::string out;  // empty: checked below instead
    };
    // A missing result and a null one both print as null, and an envelope may be an array in the
    // order schema, id, result, error. The free-form result of `cancel` comes out with sorted
    // keys, while output and event records keep their own member order, and the output record
    // drops its unknown member.
    const std::vector<Case> cases = {
        {{"list"}, reply_with(json::array()), "[]\n"},
        {{"ping"},
         R"({"schema":"tavrin.api.v1","request_id":"other"})"
         "\n",
         "null\n"},
        {{"ping"}, R"({"schema":"x","request_id":"y","result":null,"error":null})", "null\n"},
        // Only the first line is read; the rest of the stream is never looked at.
        {{"cancel", "s1"},
         R"({"schema":"x","request_id":"y","result":{"z":1,"a":[true]}})"
         "\nnot json at all",
         "{\n  \"a\": [\n    true\n  ],\n  \"z\": 1\n}\n"},
        {{"replay", "s1"}, R"(["tavrin.api.v1","r","text",null])", "\"text\"\n"},
        {{"output", "s1"},
         reply_with(json::array({{{"byte_length", 2},
                                  {"data", "aGk="},
                                  {"encoding", "base64"},
                                  {"sequence", 4},
                                  {"stream", "stdout"},
                                  {"extra", 0}}})),
         "[\n  {\n    \"sequence\": 4,\n    \"stream\": \"stdout\",\n    \"encoding\": \"base64\",\n"
         "    \"data\": \"aGk=\",\n    \"byte_length\": 2\n  }\n]\n"},
        {{"events", "s1"},
         reply_with(json::array({event_json(3, "process.exit", {{"code", 0}})})),
         "[\n  {\n    \"schema\": \"tavrin.execution_event.v1\",\n    \"sequence\": 3,\n"
         "    \"session_id\": \"sess_1\",\n    \"timestamp\": \"2026-01-02T03:04:05Z\",\n"
         "    \"type\": \"process.exit\",\n    \"payload\": {\n      \"code\": 0\n    }\n  }\n]\n"},
        {{"get", "sess_1"}, reply_with(with_extra), ""},
    };
    for (const Case& c : cases) {
        FakeApiServer server([&](const json&) { return c.reply; });
        const RunResult r = tavrin_at(server.socket(), c.line);
        EXPECT_EQ(r.exit_code, 0) << c.line[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.line[0];
            continue;
        }
        // ordered_json keeps the keys as printed; plain json would sort them and hide the order
        // under test.
        const nlohmann::ordered_json printed = nlohmann::ordered_json::parse(r.out);
        std::vector<std::string> keys;
        for (const auto& [key, value] : printed.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"schema", "session_id", "adapter_type", "command", "arguments", "cwd",
                                                  "created_at", "started_at", "completed_at", "status", "pid",
                                                  "process_group_id", "exit_code", "termination_signal",
                                                  "timeout_seconds", "metadata", "resource_limits",
                                                  "observed_resource_usage", "last_event_sequence"}));
        // 03:04:05.250 at +01:00 is 02:04:05.250 in UTC; the fraction stays.
        EXPECT_NE(r.out.find("\"created_at\": \"2026-01-02T02:04:05.250Z\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"cpu_percent\": 0.1,"), std::string::npos) << r.out;
    }
}

TEST(LegacyCommands, FailuresPrintTheirTextAndExitOne) {
    struct Case {
        std::vector<std::string> line;
        std::string reply;
        std::string err;
    };
    // Columns count from 1 and point at the place where reading stopped. The second "result" key,
    // for one, starts after 45 characters and is 8 long with its quotes, which gives column 53. An
    // error member wins over a result beside it, and a code may also be written as an object with
    // the code as its key.
    const std::vector<Case> cases = {
        {{"get", "s9"},
         R"({"schema":"x","request_id":"y","result":1,"error":{"code":"session_not_found","message":"no s9"}})",
         "Error: SessionNotFound: no s9\n"},
        {{"ping"},
         R"({"schema":"x","request_id":"y","error":{"code":{"timeout":null},"message":"slow","more":1}})",
         "Error: Timeout: slow\n"},
        {{"get", "s1"},
         R"({"schema":"x","request_id":"y"})",
         "Error: decode API result\n\nCaused by:\n    invalid type: null, expected struct Session\n"},
        {{"list"},
         reply_with(json::object()),
         "Error: decode API result\n\nCaused by:\n    invalid type: map, expected a sequence\n"},
        {{"ping"}, "", "Error: EOF while parsing a value at line 1 column 0\n"},
        {{"ping"}, "{\"schema\":\"x\"}\n", "Error: missing field `request_id` at line 1 column 14\n"},
        {{"ping"},
         R"({"schema":"x","request_id":"y","result":null,"result":1})",
         "Error: duplicate field `result` at line 1 column 53\n"},
        {{"ping"},
         R"({"schema":"x","request_id":"y","error":{"message":"m"}})",
         "Error: missing field `code` at line 1 column 54\n"},
        {{"ping"}, R"({"schema":"x","request_id":"y"} {})", "Error: trailing characters at line 1 column 33\n"},
        {{"ping"},
         R"(["x","y"])",
         "Error: invalid length 2, expected struct ApiResponse with 4 elements at line 1 column 9\n"},
        // The envelope's own brace counts: 127 levels in all are read, the 128th is refused.
        {{"ping"}, deep_result(127), "Error: recursion limit exceeded at line 1 column 167\n"},
        {{"ping"}, "{\"schema\":\"\xff\"}\n", "Error: stream did not contain valid UTF-8\n"},
    };
    for (const Case& c : cases) {
        FakeApiServer server([&](const json&) { return c.reply; });
        const RunResult r = tavrin_at(server.socket(), c.line);
        EXPECT_EQ(r.exit_code, 1) << c.reply;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << c.reply;
    }
    {
        // One level fewer than in the refused case, so the two runs fix the limit from both sides.
        FakeApiServer server([](const json&) { return deep_result(126); });
        EXPECT_EQ(tavrin_at(server.socket(), {"ping"}).exit_code, 0);
    }
    // An unknown error code names the twelve codes.
    FakeApiServer server([](const json&) {
        return std::optional<std::string>(R"({"schema":"x","request_id":"y","error":{"code":"nope","message":"m"}})");
    });
    const RunResult r = tavrin_at(server.socket(), {"ping"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: unknown variant `nope`, expected one of `session_not_found`, ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("`internal` at line 1 column"), std::string::npos) << r.err;
}

TEST(LegacyCommands, UntrustedSocketPathIsRefusedBeforeConnecting) {
    FakeApiServer server([](const json&) { return reply_with("pong"); });
    // The link leads to a server that would answer, so the refusal has to come from the link
    // itself.
    const fs::path link = server.dir() / "link.sock";
    fs::create_symlink(server.socket(), link);
    const fs::path plain = server.dir() / "plain";
    tavrin::testkit::write_text(plain, "x");
    struct Case {
        fs::path path;
        std::string check;
    };
    for (const Case& c :
         {Case{link, "untrusted socket path: refusing symlink socket " + link.string()},
          Case{plain, "untrusted socket path: path " + plain.string() + " is not a unix socket"},
          Case{server.dir(), "untrusted socket path: path " + server.dir().string() + " is not a unix socket"}}) {
        const RunResult r = tavrin_at(c.path, {"ping"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: untrusted socket " + c.path.string() + ": " + c.check + "\n");
    }
    // The count is read before the direct run below, which connects and shows that the server was
    // able to answer.
    EXPECT_EQ(server.connections(), 0);
    const RunResult ok = tavrin_at(server.socket(), {"ping"});
    EXPECT_EQ(ok.out, "\"pong\"\n");
}

/// Runs the binary through a shell line, with `$T` standing for it.
RunResult tavrin_shell(const std::string& line) {
    // The macro is a string literal, so the compiler joins it to the text around it. The script
    // uses $T without quotes, so the binary's path must not contain spaces.
    return tavrin::cli::test_support::run_program(
        "/bin/sh", {"-c", "T=" TAVRIN_BIN_PATH "; " + line},
        {"PATH=/usr/bin:/bin", "TAVRIN_RPC_TIMEOUT_MS=3000", "HOME=/nonexistent"});
}

TEST(LegacyCommands, ARelativeSocketResolvesAgainstTheWorkingDirectory) {
    FakeApiServer server([](const json&) { return reply_with("pong"); });
    const RunResult found = tavrin_shell("cd " + server.dir().string() + " && exec $T --socket api.sock ping");
    EXPECT_EQ(found.out, "\"pong\"\n") << found.err;
    const RunResult missing = tavrin_shell("cd / && exec $T --socket api.sock ping");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err.rfind("Error: connect to api.sock\n", 0), 0u) << missing.err;
}

TEST(LegacyCommands, AServerThatNeverAnswersTimesOut) {
    // An empty optional makes the server keep the connection open, so the client can end only
    // through its own time limit.
    FakeApiServer server([](const json&) { return std::optional<std::string>(); });
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = tavrin_at(server.socket(), {"ping"}, "", "500");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tavrin::testkit::allowing(std::chrono::seconds(4)));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: request to " + server.socket().string() + " timed out after 500 ms\n");
}

TEST(LegacyCommands, AReplyLineThatNeverEndsIsRefusedAtTheLineLimit) {
    ScratchDir dir("tvlg");
    const fs::path socket = dir.path() / "endless.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Answers the request with bytes and no line feed until the client goes away.
    std::thread server([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char in[4096];
        while (::read(fd, in, sizeof in) > 0) {
        }
        // Chunks of 64 KiB: sixteen of them reach the limit of 1048576 bytes.
        const std::string chunk(1 << 16, 'x');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Ends when a send fails because the client has closed its end; the deadline covers a
        // client that would go on reading.
        while (std::chrono::steady_clock::now() < deadline &&
               ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
    });
    // The time limit is longer than the usual 3000 ms, to let the size limit end the run first.
    const RunResult r = tavrin_at(socket, {"ping"}, "", "5000");
    server.join();
    ::close(listener);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: reply from " + socket.string() +
                         " exceeds max_jsonrpc_line_bytes (1048576 bytes) without a line feed\n");
    // 64 MiB is far above the 1 MiB limit, so this bound leaves room for the program itself while
    // it would catch a reader that goes on collecting the stream.
    if (tavrin::testkit::kMemoryFiguresMeanSomething) {
        EXPECT_LT(r.max_rss_kib, 64 * 1024);
    }
}

// ---- run ----------------------------------------------------------------------------------

/// A session that records `events` and ends with `status`; `late` events appear only once
/// the status has been reported final.
struct ScriptedSession {
    std::vector<json> events;
    std::vector<json> late;
    std::string status = "completed";
    std::optional<int> exit_code;
    int live_polls = 2;  // get_session answers "running" this many times first

    // `answer` runs on the server thread, so the counters have a lock of their own; the tests fill
    // in the script before they start the server.
    std::mutex mutex;
    int gets = 0;
    bool final_reported = false;

    // Plays a session by state: status requests move it forward, and event requests show what is
    // visible at that point. With live_polls at 2 the first two checks say "running" and the third
    // gives the final status.
    std::optional<std::string> answer(const json& request) {
        std::lock_guard lock(mutex);
        const std::string method = request.value("method", "");
        if (method == "create_session" || method == "start_session") return reply_with(session_json("created"));
        if (method == "get_session") {
            if (++gets <= live_polls) return reply_with(session_json("running"));
            final_reported = true;
            return reply_with(session_json(status, exit_code));
        }
        if (method == "read_events") {
            // The client passes the last sequence it has seen, so only newer events go back and a
            // second read does not repeat the first.
            const std::uint64_t after = request["params"]["after_sequence"];
            json out = json::array();
            std::vector<json> visible = events;
            if (final_reported) visible.insert(visible.end(), late.begin(), late.end());
            for (const json& e : visible)
                if (e["sequence"].get<std::uint64_t>() > after) out.push_back(e);
            return reply_with(out);
        }
        return reply_with(nullptr);
    }
};

TEST(LegacyRun, FollowsEventsToTheSummaryLine) {
    ScriptedSession script;
    script.events = {event_json(1, "process.started"), event_json(2, "process.output", {{"text", "hi\n"}}),
                     event_json(3, "process.exit", {{"code", 0}})};
    script.exit_code = 0;
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    const RunResult r = tavrin_at(server.socket(), {"run", "sh", "-c", "echo hi"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n");
    // Output events go to standard output as bare text, so event 2 has no line here; the others
    // are named with their sequence number on standard error.
    EXPECT_EQ(r.err, "[1] process.started\n[3] process.exit\nsession sess_1: Completed (exit Some(0))\n");
    const auto created = server.requests_for("create_session");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["params"]["arguments"], json({"-c", "echo hi"}));
    ASSERT_EQ(server.requests_for("start_session").size(), 1u);
    EXPECT_EQ(server.requests_for("start_session")[0]["params"]["session_id"], "sess_1");
    for (const json& read : server.requests_for("read_events")) EXPECT_EQ(read["params"]["limit"], 256);
}

TEST(LegacyRun, ShowsEventsRecordedAfterTheFinalStatus) {
    ScriptedSession script;
    // The first status check is already final, so the events become visible after it. Sequence 3
    // is missing and event 2 has no text: neither may stop the reading or print anything.
    script.live_polls = 0;
    script.status = "failed";
    script.late = {event_json(1, "process.output", {{"text", "late\n"}}), event_json(2, "process.output", {{"n", 1}}),
                   event_json(4, "process.exit")};
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    const RunResult r = tavrin_at(server.socket(), {"run", "false"});
    // The exit status tells that following the session worked, not how the session ended: it is 0
    // although the session failed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "late\n");
    EXPECT_EQ(r.err, "[4] process.exit\nsession sess_1: Failed (exit None)\n");
}

TEST(LegacyRun, AFailedCreateSendsNothingElse) {
    FakeApiServer server([](const json&) {
        return std::optional<std::string>(
            R"({"schema":"x","request_id":"y","error":{"code":"process_start_failed","message":"no such program"}})");
    });
    const RunResult r = tavrin_at(server.socket(), {"run", "nope"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: ProcessStartFailed: no such program\n");
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- attach -------------------------------------------------------------------------------

/// Output chunks of a session; it turns final after `live_polls` status checks, or (when
/// `final_after_input`) once input has arrived.
struct ScriptedOutput {
    std::vector<json> chunks;
    int live_polls = 2;
    bool final_after_input = false;
    std::mutex mutex;
    int gets = 0;
    bool got_input = false;

    std::optional<std::string> answer(const json& request) {
        std::lock_guard lock(mutex);
        const std::string method = request.value("method", "");
        if (method == "write_input") {
            got_input = true;
            return reply_with(nullptr);
        }
        if (method == "get_session") {
            ++gets;
            // With final_after_input the session lives until input arrives, but for at most 199
            // status checks, so a client that forwards nothing fails the test instead of hanging
            // it. Otherwise the first live_polls checks say "running".
            const bool live = final_after_input ? (!got_input && gets < 200) : gets <= live_polls;
            return reply_with(session_json(live ? "running" : "completed", 0));
        }
        if (method == "read_output") {
            const std::uint64_t after = request["params"]["after_sequence"];
            json out = json::array();
            for (const json& c : chunks)
                if (c["sequence"].get<std::uint64_t>() > after) out.push_back(c);
            return reply_with(out);
        }
        return reply_with(nullptr);
    }
};

json chunk(std::uint64_t sequence, const std::string& data) {
    // The encoding says "utf-8" and the length 0 although the tests pass Base64 as data, so a
    // client has to decode the data whatever these two say.
    return json{{"sequence", sequence}, {"stream", "pty"}, {"encoding", "utf-8"}, {"data", data}, {"byte_length", 0}};
}

TEST(LegacyAttach, ReadOnlyWritesTheDecodedBytesExactly) {
    ScriptedOutput script;
    // "hi\n", then 0xff 0xfe 0x00 "a": bytes that are not UTF-8 pass through untouched.
    script.chunks = {chunk(6, "aGkK"), chunk(7, "//4AYQ==")};
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    const RunResult r = tavrin_at(server.socket(), {"attach", "s1", "--after", "5", "--read-only"}, "typed");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The length is given because the text contains a NUL: 3 bytes come from the first chunk and 4
    // from the second.
    EXPECT_EQ(r.out, std::string("hi\n\xff\xfe\0a", 7));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(server.requests_for("write_input").empty());
    const auto reads = server.requests_for("read_output");
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0]["params"], json({{"session_id", "s1"}, {"after_sequence", 5}, {"limit", 256}}));
    // The next read starts after the highest sequence received, 7, and not after the 5 given on
    // the command line.
    EXPECT_EQ(reads[1]["params"]["after_sequence"], 7);
}

TEST(LegacyAttach, ForwardsStandardInputAsBase64) {
    ScriptedOutput script;
    // The session stays live until the input has arrived; otherwise it could end before the client
    // forwards anything.
    script.final_after_input = true;
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    const RunResult r = tavrin_at(server.socket(), {"attach", "s1"}, "abc");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto writes = server.requests_for("write_input");
    ASSERT_EQ(writes.size(), 1u);
    // dump() sorts the keys, so this pins the values; the search in the raw bytes below pins the
    // order in which the client sent them.
    EXPECT_EQ(writes[0]["params"].dump(), R"({"data":"YWJj","encoding":"base64","session_id":"s1"})");
    for (const Received& got : server.requests()) {
        if (got.parsed.value("method", "") == "write_input") {
            EXPECT_NE(got.bytes.find(R"("params":{"session_id":"s1","data":"YWJj","encoding":"base64"})"),
                      std::string::npos);
        }
        // The end of standard input is not passed on: the client sends no request to close the
        // session's input after "abc".
        EXPECT_NE(got.parsed.value("method", ""), "close_input");
    }
}

TEST(LegacyAttach, EndsWithoutWaitingForStandardInput) {
    ScriptedOutput script;
    script.chunks = {chunk(1, "aGk=")};
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    // Standard input is a pipe that never ends and never brings anything (it holds its own
    // writing end).
    const fs::path fifo = server.dir() / "in";
    const auto started = std::chrono::steady_clock::now();
    // Opening the pipe with <> lets the open return at once and keeps a writer in place, so there
    // is no end of file. echo prints the status of the binary, which the shell's own status would
    // otherwise hide behind that of echo.
    const RunResult r = tavrin_shell("mkfifo " + fifo.string() + " && $T --socket " + server.socket().string() +
                                     " attach s1 <>" + fifo.string() + "; echo \" exit=$?\"");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r.out, "hi exit=0\n") << r.err;
}

TEST(LegacyAttach, ShowsOutputRecordedAfterTheFinalStatus) {
    // The server only answers read_output with chunks once the session is final.
    std::mutex mutex;
    bool final = false;
    FakeApiServer server([&](const json& request) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        const std::string method = request.value("method", "");
        // The first status check is already final and flips the flag, so the chunk can be seen
        // only by a read made after it. "end" on standard output proves that this read took place.
        if (method == "get_session") {
            final = true;
            return reply_with(session_json("completed", 0));
        }
        if (method == "read_output" && final && request["params"]["after_sequence"] == 0)
            return reply_with(json::array({chunk(1, "ZW5k")}));
        return reply_with(json::array());
    });
    const RunResult r = tavrin_at(server.socket(), {"attach", "s1", "--read-only"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "end");
}

TEST(LegacyAttach, BadBase64EndsAfterTheEarlierChunks) {
    ScriptedOutput script;
    // The second chunk is not Base64: "@" is byte 64, at offset 0, as the error says. The first
    // chunk has been written by then, and the third is not written at all.
    script.chunks = {chunk(1, "aGk="), chunk(2, "@@@@"), chunk(3, "aGk=")};
    FakeApiServer server([&](const json& r) { return script.answer(r); });
    const RunResult r = tavrin_at(server.socket(), {"attach", "s1", "--read-only"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(r.err, "Error: Invalid symbol 64, offset 0.\n");
}

TEST(LegacyAttach, FailedOutputPollsAreSkippedAndAFailedStatusEndsIt) {
    std::mutex mutex;
    int gets = 0;
    FakeApiServer server([&](const json& request) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        const std::string method = request.value("method", "");
        if (method == "read_output")
            return R"({"schema":"x","request_id":"y","error":{"code":"output_not_available","message":"m"}})";
        if (++gets < 3) return reply_with(session_json("running"));
        return R"({"schema":"x","request_id":"y","error":{"code":"internal","message":"gone"}})";
    });
    const RunResult r = tavrin_at(server.socket(), {"attach", "s1", "--read-only"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Internal: gone\n");
    // One read comes before each of the three status checks, so the failed reads did not end the
    // loop, and no further read follows the failed check.
    EXPECT_EQ(server.requests_for("read_output").size(), 3u);
}

}  // namespace
