// The command line's client pieces that stand without a daemon.
#include "cli/daemon_client.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/handlers.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tavrin::testkit::ScratchDir;

TEST(RpcTimeout, MillisecondsFromTheEnvironmentElseFiveSeconds) {
    // Unusable values fall back to 5000 instead of failing: unset, empty, zero, negative, not a
    // number, or 2^64, which does not fit in 64 bits. "12x" is not read as 12, so the whole text
    // has to be a number. A positive value is taken as it stands, even 1.
    const std::vector<std::pair<std::optional<std::string>, long>> cases = {
        {std::nullopt, 5000}, {"", 5000},    {"0", 5000},
        {"abc", 5000},        {"12x", 5000}, {"-5", 5000},
        {"250", 250},         {"1", 1},      {"18446744073709551616", 5000},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<unset>"));
        // Answers to this one name, so reading any other variable would yield the default and fail
        // the 250 case.
        EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            return std::string(name) == "TAVRIN_RPC_TIMEOUT_MS" ? text : std::nullopt;
        };
        EXPECT_EQ(rpc_timeout(env).count(), expected);
    }
}

TEST(DecodeInputEscapes, FourEscapesAndEverythingElseKept) {
    // Inputs are C++ literals, so each pair of backslashes is one character. "\\\\n" is backslash,
    // backslash, n and must give backslash, n: the first two are consumed together, and the n left
    // over does not form a newline. An unknown escape and a backslash at the very end stay as they
    // are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\\nb", "a\nb"}, {"\\r\\t\\\\", "\r\t\\"}, {"\\x", "\\x"}, {"end\\", "end\\"},
        {"\\\\n", "\\n"},  {"plain", "plain"},       {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(decode_input_escapes(in), out);
    }
}

TEST(ParsePermissionList, TrimsSkipsEmptyPiecesAndNamesTheUnknownOne) {
    using P = protocol::SessionPermission;
    // Spaces around a name are dropped, the blank piece between the commas is skipped, and the
    // order of the input is kept.
    auto parsed = parse_permission_list(" read_events , ,write_input ");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (std::vector<P>{P::ReadEvents, P::WriteInput}));
    // A list of nothing but blanks is a success with no permissions, so callers must handle an
    // empty result themselves.
    auto empty = parse_permission_list(" , ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Names are case-sensitive. One bad piece fails the whole list, even after a valid one, and
    // the message quotes the piece.
    auto unknown = parse_permission_list("read_events,Write_Input");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown permission 'Write_Input'");
}

TEST(CliInstanceId, CreatedOnceOwnerOnlyAndReplacedWhenBlank) {
    ScratchDir dir;
    // Does not exist yet: the first call has to create both the directory and the file inside it.
    const fs::path data = dir.path() / "data";
    auto first = cli_instance_id(data);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->starts_with("cli_inst_"));
    // "cli_inst_" has 9 characters, followed by 36 for the identifier in its usual hyphenated
    // form.
    EXPECT_EQ(first->size(), 9u + 36u);
    // The mask limits the comparison to the nine permission bits. The file must be 0600 and its
    // directory 0700.
    EXPECT_EQ(fs::status(data / "cli_instance_id").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    // value_or turns a failed second call into a plain mismatch with the stored id instead of an
    // access to a missing value.
    EXPECT_EQ(cli_instance_id(data).value_or(""), *first);

    // Surrounding white space is not part of the id; a blank file gets a fresh one.
    std::ofstream(data / "cli_instance_id") << "  custom-id\n";
    EXPECT_EQ(cli_instance_id(data).value_or(""), "custom-id");
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // next call reads the finished content.
    std::ofstream(data / "cli_instance_id") << " \n";
    auto fresh = cli_instance_id(data);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->starts_with("cli_inst_"));
    // Shows that the replacement was written to the file and not merely returned.
    EXPECT_EQ(cli_instance_id(data).value_or(""), *fresh);
}

TEST(RpcCallWithTimeout, NamesTheSocketItCannotReach) {
    ScratchDir dir;
    // Nothing has created this socket, so the system reports error 2, no such file. The message
    // names the path, and the system's reason goes into `causes`.
    auto reply = rpc_call_with_timeout(dir.path() / "runtime.sock", "runtime/ready", nullptr, milliseconds(200));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "connect " + (dir.path() / "runtime.sock").string());
    ASSERT_EQ(reply.error().causes.size(), 1u);
    EXPECT_THAT(reply.error().causes[0], ::testing::HasSubstr("(os error 2)"));
}

TEST(RpcCallWithTimeout, RefusesASocketServedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ScratchDir dir;
    const fs::path socket = dir.path() / "s.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Tells the parent when the child is listening; calling earlier could meet a socket that does
    // not accept connections yet.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The peer credentials a client sees are those in effect when listen() was called.
        if (::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // Holds the connection until the client closes it, then leaves with _exit, so the child
        // does not run the parent's test teardown or remove its scratch directory.
        const int conn = ::accept(fd, nullptr, nullptr);
        char drain[64];
        while (conn >= 0 && ::recv(conn, drain, sizeof drain, 0) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child gives up before listening the read
    // returns 0 and the test fails here instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto reply = rpc_call_with_timeout(socket, "runtime/ready", nullptr, milliseconds(500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fd);
    // Checked after the child has been killed and reaped, so a failing check leaves no process
    // behind.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "connect " + socket.string());
    ASSERT_EQ(reply.error().causes.size(), 1u);
    // The message is the same as for an unreachable socket; the cause alone tells the two apart.
    EXPECT_EQ(reply.error().causes[0], "the socket is served by another user (uid 65534)");
}

// Accepts one connection, reads one line and answers with `reply` (nothing when empty).
class OneShotServer {
public:
    // Binding and listening are done before the thread starts, so a client may connect as soon as
    // the constructor returns and waits in the queue until accept. The thread uses `this`, so the
    // object must stay where it is.
    OneShotServer(const fs::path& path, std::string reply) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 4);
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            std::string got;
            char c;
            while (::recv(conn, &c, 1, 0) == 1 && c != '\n') got.push_back(c);
            request = got;
            // MSG_NOSIGNAL turns a client that has already left into a failed send rather than a
            // SIGPIPE that would end the test program.
            if (!reply.empty()) (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            char drain[64];
            // Waits for the client to close. With an empty reply this keeps the connection open
            // and silent, so the client runs into its timeout instead of seeing an early end of
            // stream.
            while (::recv(conn, drain, sizeof drain, 0) > 0) {
            }
            ::close(conn);
        });
    }
    // finish() may have joined already, hence the check. The join blocks until the one client has
    // come and gone, and the listening socket is closed after the thread has stopped using it.
    ~OneShotServer() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    /// The request line, once the client has closed its connection.
    std::string finish() {
        // Joining first makes the thread's write to `request` visible here. Call it once: a second
        // join would throw.
        thread_.join();
        return request;
    }

private:
    std::string request;
    int fd_ = -1;
    std::thread thread_;
};

TEST(RpcCallWithTimeout, ResultErrorsAndUndecodableReplies) {
    struct Case {
        std::string reply;
        bool ok;
        std::string text;  // the result as JSON, or the error message
    };
    // Replies list their keys out of order, while the expected texts are sorted because Json sorts
    // them: {"b":1,"a":[true]} returns as {"a":[true],"b":1}. An error reply hands its whole error
    // object over as the message.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":"x","result":{"b":1,"a":[true]}})"
         "\n",
         true, R"({"a":[true],"b":1})"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"message":"no","code":-32603,"data":null}})"
         "\n",
         false, R"({"code":-32603,"data":null,"message":"no"})"},
        {"not json\n", false, "decode rpc response"},
        {"", false, "rpc timed out waiting for the daemon's reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScratchDir dir;
        const fs::path socket = dir.path() / "s.sock";
        // Declared outside the block below because the checks run after the server is gone; the
        // optional stays empty until the call returns.
        std::optional<CliResult<Json>> reply;
        std::string request;
        {
            OneShotServer server(socket, c.reply);
            reply = rpc_call_with_timeout(socket, "runtime/ready", nullptr, milliseconds(300));
            // The server ends once the call has closed its connection.
            request = server.finish();
        }
        const Json sent = Json::parse(request);
        EXPECT_EQ(sent["jsonrpc"], "2.0");
        EXPECT_EQ(sent["method"], "runtime/ready");
        EXPECT_TRUE(sent["params"].is_null());
        // The request carries an id of 36 characters generated by the client, as the caller passes
        // none.
        EXPECT_EQ(sent["id"].get<std::string>().size(), 36u);
        if (c.ok) {
            // Two layers: the outer optional is filled by now, and the result inside it says
            // whether the call succeeded.
            ASSERT_TRUE(*reply) << reply->error().message;
            EXPECT_EQ((*reply)->dump(), c.text);
        } else {
            ASSERT_FALSE(*reply);
            EXPECT_EQ(reply->error().message, c.text);
        }
    }
}

}  // namespace
}  // namespace tavrin::cli
