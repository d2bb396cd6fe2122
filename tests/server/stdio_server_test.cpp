#include "server/stdio_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "scratch.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses one JSON value per line. A final line feed adds no empty entry, and a last line without
// one is still taken. json::parse throws on anything that is not JSON, so stray output from a
// front fails the test.
std::vector<json> reply_lines(const std::string& text) {
    std::vector<json> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Without another line feed, end is npos and end - start is a huge count, which substr
        // clamps to the rest. "1\n2" gives "1" from (0, 1), then "2" from start 2.
        out.push_back(json::parse(text.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Standard input and output as files: inputs of any size, read back after the loop.
struct Streams {
    explicit Streams(const fs::path& dir, const std::string& input) : in_path(dir / "in"), out_path(dir / "out") {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // descriptor opened next sees the whole input and not an early end of file.
        std::ofstream(in_path, std::ios::binary) << input;
        in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~Streams() {
        ::close(in);
        ::close(out);
    }
    // Opens the path afresh, so it reads from the beginning whatever the offset of `out` is, and
    // works while `out` is still open.
    std::string output() const { return read_all(out_path); }
    fs::path in_path, out_path;
    int in = -1, out = -1;
};

// Its fixed id 3 is what the first test expects back in its fourth reply.
const std::string kRegister =
    R"({"jsonrpc":"2.0","id":3,"method":"client/register","params":{"protocol_version":"tavrin.execution.v1","client_name":"t"}})";

// Seven lines go in and five replies come out: the notification without an id gets none, and
// neither does the request after shutdown. Replies keep the order of the input, so they can be
// checked by position.
TEST(ServeStdioInProcess, AnswersLineByLineUntilShutdown) {
    ScratchDir dir;
    const std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})") + "\n" +
                              "not json\n" + R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})" + "\n" +
                              kRegister + "\n" + R"({"jsonrpc":"2.0","method":"runtime/ready"})" + "\n" +
                              R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})" + "\n" +
                              R"({"jsonrpc":"2.0","id":5,"method":"runtime/ready"})" + "\n";
    Streams io(dir.path(), input);
    auto served = serve_stdio_in_process(dir.path() / "data", io.in, io.out);
    ASSERT_TRUE(served) << served.error().message;

    const std::vector<json> replies = reply_lines(io.output());
    ASSERT_EQ(replies.size(), 5u) << io.output();
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[0]["result"]["ready"], true);
    EXPECT_EQ(replies[1]["error"]["code"], -32700);
    // A line that cannot be parsed has no id to echo; the member must be absent, not null.
    EXPECT_FALSE(replies[1].contains("id"));
    EXPECT_EQ(replies[2]["id"], 2);
    // The registration comes one line later in the input, so this request is served while the
    // connection has no client yet.
    EXPECT_EQ(replies[2]["error"]["data"]["code"], "client_not_registered");
    EXPECT_EQ(replies[3]["id"], 3);
    EXPECT_TRUE(replies[3]["result"]["client_id"].get<std::string>().starts_with("cli_"));
    EXPECT_EQ(replies[4], json({{"id", 4}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}}));
}

// The first line holds 1100 * 1024 = 1,126,400 filler bytes, over the front's line limit. Its
// refusal must not end the loop: the second request, cut off by the end of the file instead of a
// line feed, still gets its reply.
TEST(ServeStdioInProcess, OversizedAndUnterminatedLinesAreAnswered) {
    ScratchDir dir;
    const std::string huge =
        std::string(R"({"jsonrpc":"2.0","id":9,"method":")") + std::string(1100 * 1024, 'x') + "\"}";
    const std::string input = huge + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})";
    Streams io(dir.path(), input);
    ASSERT_TRUE(serve_stdio_in_process(dir.path() / "data", io.in, io.out));
    const std::vector<json> replies = reply_lines(io.output());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["error"]["code"], -32600);
    EXPECT_EQ(replies[0]["error"]["message"], "payload too large");
    EXPECT_EQ(replies[1]["id"], 1);
}

// The front hosts the runtime, so nothing else would end a detached execution that outlives
// its time limit: the front's own maintenance does, while no request is being served.
TEST(ServeStdioInProcess, ADetachedExecutionPastItsTimeLimitIsEnded) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "ws");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // One socket end serves as both input and output of the front, so the test talks to it through
    // fds[0] alone.
    std::thread front([&] { (void)serve_stdio_in_process(dir.path() / "data", fds[1], fds[1]); });
    // Ends the front on every way out of the test, a failed ASSERT included; destroying a thread
    // that is still joinable would terminate the process. Shutting down the write half gives the
    // front its end of input, the join waits for it to stop, and its descriptor is closed only
    // after that.
    struct EndFront {
        std::thread& front;
        int fds[2];
        ~EndFront() {
            ::shutdown(fds[0], SHUT_WR);
            front.join();
            ::close(fds[0]);
            ::close(fds[1]);
        }
    } end_front{front, {fds[0], fds[1]}};
    std::string buffered;
    // Sends one request and blocks until one whole line comes back. It does not compare ids, so it
    // relies on one reply per request, in order. End of stream or a read error gives a null value,
    // which fails the contains("result") checks of the callers.
    const auto call = [&](const json& request) {
        const std::string line = request.dump() + "\n";
        // An EXPECT, because ASSERT returns without a value and cannot be used in a lambda that
        // returns one.
        EXPECT_EQ(::write(fds[0], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        for (;;) {
            // The buffer is searched before reading, since an earlier read may already have
            // brought in more than one line; what follows the line feed stays for the next call.
            if (auto lf = buffered.find('\n'); lf != std::string::npos) {
                json reply = json::parse(buffered.substr(0, lf));
                buffered.erase(0, lf + 1);
                return reply;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) return json();
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    };
    const json registered = call(json::parse(kRegister));
    ASSERT_TRUE(registered.contains("result")) << registered.dump();
    const std::string client = registered["result"]["client_id"];
    // The program would run for 30 s against a limit of 300 ms. It would also end by itself within
    // the 60 s of polling, so the proof lies in the final state being "timed_out", not in the loop
    // coming to an end.
    const json started = call({{"jsonrpc", "2.0"},
                               {"id", 4},
                               {"method", "execution/start"},
                               {"params",
                                {{"protocol_version", "tavrin.execution.v1"},
                                 {"client_id", client},
                                 {"correlation_id", "corr_stdio_timeout"},
                                 {"workspace", (dir.path() / "ws").string()},
                                 {"program", "/bin/sleep"},
                                 {"args", {"30"}},
                                 {"detach", true},
                                 {"timeout_ms", 300}}}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string execution_id = started["result"].value("execution_id", "");
    std::string state;
    // Its time limit is kept by a clock that ticks once a second: waited for as long as a busy
    // machine takes.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        const json got = call({{"jsonrpc", "2.0"},
                               {"id", 5},
                               {"method", "execution/get"},
                               {"params", {{"client_id", client}, {"execution_id", execution_id}}}});
        ASSERT_TRUE(got.contains("result")) << got.dump();
        state = got["result"].value("state", "");
        // Any other state ends the polling, so a wrong outcome fails at once and does not use up
        // the 60 s.
        if (state != "detached" && state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, "timed_out");
}

// Plays the daemon on one end of a socket pair: answers each request with its method, skips
// notifications, and records what it read until the front closes its side.
class FakeDaemon {
public:
    FakeDaemon() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        front_fd = fds[0];
        own_ = fds[1];
        // Started in the body, when every member exists: received_ is declared after thread_, so a
        // thread started from the initializer list could touch it before its construction.
        thread_ = std::thread([this] { run(); });
    }
    // Joins unless finish() already did. run() returns when its side reads end of stream or an
    // error, so the front must have ended its sending side before this object goes away.
    ~FakeDaemon() {
        if (thread_.joinable()) thread_.join();
        ::close(front_fd);
        ::close(own_);
    }
    /// Everything the daemon read, once the front has closed its side.
    std::string finish() {
        // The join comes first because the thread appends to received_ without a lock. It can be
        // called once: a second join would throw.
        thread_.join();
        return received_;
    }
    int front_fd = -1;

private:
    void run() {
        std::string pending;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(own_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            // received_ keeps the raw bytes, including a last line without a line feed; pending
            // holds just what is not yet a complete line. Such a tail is therefore recorded but
            // never answered.
            received_.append(chunk, static_cast<std::size_t>(n));
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                // Parses without exceptions: one leaving the thread would terminate the process.
                // Unreadable lines come back as a discarded value and are skipped.
                json request = json::parse(line, nullptr, false);
                if (request.is_discarded() || !request.contains("id")) continue;
                // The method name comes back as the result, so a test can tell a forwarded request
                // from one the front answered itself.
                const std::string reply =
                    json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", request["method"]}}.dump() + "\n";
                (void)!::send(own_, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        // The end of input reached the daemon: it closes after answering everything.
        ::shutdown(own_, SHUT_WR);
    }
    int own_ = -1;
    std::thread thread_;
    std::string received_;
};

// All lines are below the limit of 1024, so the front looks into them. The last reply must be
// {"ok": true}, made by the front; had the shutdown been forwarded, this daemon would have
// answered "shutdown".
TEST(ProxyJsonRpcLines, ForwardsLinesAndEndsTheFrontOnShutdown) {
    ScratchDir dir;
    const std::string a = R"({"jsonrpc":"2.0","id":"a","method":"client/register"})";
    const std::string note = R"({"jsonrpc":"2.0","method":"runtime/ready"})";
    const std::string b = R"({"jsonrpc":"2.0","id":"b","method":"session/list"})";
    const std::string input = a + "\n" + note + "\n" + b + "\n" + R"({"jsonrpc":"2.0","id":7,"method":"shutdown"})" +
                              "\n" + R"({"jsonrpc":"2.0","id":"d","method":"runtime/ready"})" + "\n";
    Streams io(dir.path(), input);
    FakeDaemon daemon;
    auto proxied = proxy_jsonrpc_lines(io.in, io.out, daemon.front_fd, 1024);
    ASSERT_TRUE(proxied) << proxied.error().message;

    EXPECT_EQ(daemon.finish(), a + "\n" + note + "\n" + b + "\n") << "shutdown and what follows stay here";
    const std::vector<json> replies = reply_lines(io.output());
    ASSERT_EQ(replies.size(), 3u) << io.output();
    EXPECT_EQ(replies[0]["result"], "client/register");
    EXPECT_EQ(replies[1]["result"], "session/list");
    EXPECT_EQ(replies[2], json({{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}}));
}

// The first line is over 200 bytes against a limit of 64, the last one 54 bytes and without a line
// feed. Both must arrive byte for byte, with no line feed added, and the daemon answers just the
// complete one.
TEST(ProxyJsonRpcLines, PassesLongAndUnterminatedLinesThroughUntouched) {
    ScratchDir dir;
    // Over the limit, a line is not looked at, even when it reads as a shutdown.
    const std::string long_shutdown =
        R"({"jsonrpc":"2.0","id":"long","method":"shutdown","params":")" + std::string(200, 'p') + "\"}";
    const std::string last = R"({"jsonrpc":"2.0","id":"last","method":"runtime/ready"})";
    Streams io(dir.path(), long_shutdown + "\n" + last);
    FakeDaemon daemon;
    ASSERT_TRUE(proxy_jsonrpc_lines(io.in, io.out, daemon.front_fd, 64));
    EXPECT_EQ(daemon.finish(), long_shutdown + "\n" + last);
    const std::vector<json> replies = reply_lines(io.output());
    ASSERT_EQ(replies.size(), 1u) << io.output();
    EXPECT_EQ(replies[0]["id"], "long");
}

}  // namespace
}  // namespace tavrin::server
