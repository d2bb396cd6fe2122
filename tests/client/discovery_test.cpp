/*
 * Checks how a client finds the daemon's socket: vetting a path, comparing protocol lists,
 * expanding a home prefix, choosing between environment variables and a descriptor file, and
 * running child programs. The tests use real files, sockets and processes, and steer discovery by
 * changing HOME, PATH and the TAVRIN_ variables. Those belong to the whole process, so tests that
 * change them must not run in parallel threads; EnvGuard puts them back when each test ends.
 */
#include "client/discovery.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "support/scratch.hpp"

namespace tavrin::client {
namespace {

using testkit::ScratchDir;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // Passing nullopt unsets the variable. The old value is copied before the change, because the
    // pointer from getenv may not survive setenv.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        // Undoing in reverse order matters when a name is set twice. If HOME goes from A to /h and
        // is then unset, the saved values are A and /h; restoring /h first and A last ends at A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns a listening descriptor that the caller must close, or -1 if bind or listen fails. Nobody
// calls accept: a connection succeeds as soon as the kernel queues it in the backlog.
int listen_on(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed array holds keeps the terminating null; a longer path
    // would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

TEST(Discovery, SocketVetting) {
    ScratchDir dir;
    testkit::write_text(dir / "file", "x");
    std::filesystem::create_directory(dir / "dir");
    const int fd = listen_on(dir / "good.sock");
    ASSERT_GE(fd, 0);
    // The link points at a live socket, so its refusal can only come from being a link.
    std::filesystem::create_symlink(dir / "good.sock", dir / "link.sock");
    const std::string d = dir.path().string();
    // A missing path passes vetting, which rejects only what is present and of the wrong kind.
    // Whether anything listens is a separate question, asked after the loop.
    const struct {
        const char* name;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"missing", ""},
        {"good.sock", ""},
        {"file", "untrusted socket path: path " + d + "/file is not a unix socket"},
        {"dir", "untrusted socket path: path " + d + "/dir is not a unix socket"},
        {"link.sock", "untrusted socket path: refusing symlink socket " + d + "/link.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_client_socket(dir / c.name);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
        }
    }
    EXPECT_TRUE(socket_accepts_connections(dir / "good.sock"));
    EXPECT_FALSE(socket_accepts_connections(dir / "link.sock"));
    EXPECT_FALSE(socket_accepts_connections(dir / "missing"));
    ::close(fd);
}

TEST(Discovery, ProtocolListsAndHomeExpansion) {
    // One matching entry anywhere in the list is enough.
    EXPECT_TRUE(check_protocol_versions({"x", "tavrin.execution.v1"}));
    EXPECT_EQ(check_protocol_versions({}).error().message(),
              "protocol incompatible: wanted tavrin.execution.v1, got []");
    // Offered names are quoted and escaped in the message, so a"b is shown as "a\"b".
    EXPECT_EQ(check_protocol_versions({"a\"b", "c"}).error().message(),
              "protocol incompatible: wanted tavrin.execution.v1, got [\"a\\\"b\", \"c\"]");
    EnvGuard env;
    env.set("HOME", "/h");
    EXPECT_EQ(expand_home("~"), "/h");
    EXPECT_EQ(expand_home("~/s"), "/h/s");
    // Only a lone ~ or a leading ~/ is expanded; another user's home is left as written.
    EXPECT_EQ(expand_home("~bob/s"), "~bob/s");
    env.set("HOME", std::nullopt);
    EXPECT_EQ(expand_home("~/s"), "./s");
}

TEST(Discovery, EnvironmentComesFirstOnlyWithoutADataDirectory) {
    ScratchDir dir;
    EnvGuard env;
    env.set("HOME", dir.path().string());
    // Surrounding whitespace is trimmed before the ~ is expanded, otherwise the prefix would not
    // be recognised.
    env.set("TAVRIN_SOCKET", " \t~/nothing.sock \n");
    // Cleared so that settings from the developer's shell cannot change the result.
    env.set("TAVRIN_UNIX_SOCKET", std::nullopt);
    env.set("TAVRIN_ENDPOINT", std::nullopt);
    env.set("TAVRIN_DATA_DIR", std::nullopt);
    auto found = discover_endpoint(std::filesystem::path("/bin/false"), std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->unix_socket, dir / "nothing.sock");
    EXPECT_EQ(found->source, "env:TAVRIN_SOCKET");
    // The endpoint is accepted although no socket exists there; that shows up only as
    // daemon_running being false.
    EXPECT_FALSE(found->daemon_running);
    EXPECT_EQ(found->protocol_versions, std::vector<std::string>{"tavrin.execution.v1"});
    EXPECT_EQ(*found->serialize(),
              "{\n  \"unix_socket\": \"" + (dir / "nothing.sock").string() +
                  "\",\n  \"runtime_version\": null,\n  \"protocol_versions\": [\n    \"tavrin.execution.v1\"\n  ],\n"
                  "  \"daemon_running\": false,\n  \"source\": \"env:TAVRIN_SOCKET\"\n}");
    // The serialized text starts with unix_socket, while the value object sorts its keys and so
    // starts with daemon_running.
    EXPECT_EQ(found->to_value()->begin().key(), "daemon_running");

    // A refused first variable ends the step: the second is not looked at.
    testkit::write_text(dir / "plain", "x");
    env.set("TAVRIN_SOCKET", (dir / "plain").string());
    env.set("TAVRIN_UNIX_SOCKET", (dir / "other.sock").string());
    auto passed = discover_endpoint(std::filesystem::path("/bin/false"), std::nullopt);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, DiscoverError::Kind::Io) << "ends at the missing home descriptor";

    // With a data directory the variables are ignored; the same directory given twice is one candidate.
    env.set("TAVRIN_DATA_DIR", (dir / "d/").string());
    // TAVRIN_SOCKET still names the plain file that was refused above, so success here shows it
    // was not consulted. The ~ in the descriptor's path expands through HOME, giving x.sock in the
    // scratch directory.
    testkit::write_text(
        dir / "d/integration.json",
        R"({"protocol_versions":["tavrin.execution.v1"],"transports":{"unix_socket":{"path":"~/x.sock"}}})");
    auto described = discover_endpoint(std::filesystem::path("/bin/false"), dir / "d");
    ASSERT_TRUE(described) << described.error().message();
    EXPECT_EQ(described->source, "integration.json");
    EXPECT_EQ(described->unix_socket, dir / "x.sock");
}

TEST(Discovery, ChildOutcomesAndBareNames) {
    auto ok = run_child("sh", {"-c", "printf out; printf err >&2"}, true);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->out, "out");
    EXPECT_EQ(ok->err, "err");
    // A non-zero exit or a fatal signal is still a result to describe; run_child itself fails only
    // when the program cannot be started.
    EXPECT_EQ(run_child("sh", {"-c", "exit 3"}, false)->describe(), "exit status: 3");
    EXPECT_EQ(run_child("sh", {"-c", "kill -9 $$"}, false)->describe(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(run_child("/nonexistent/program", {}, false));

    EnvGuard env;
    // Set after the sh calls above, which need the real PATH to resolve their bare name.
    env.set("PATH", "/nonexistent-dir");
    auto missing = discover_endpoint(std::filesystem::path("tavrin"), std::filesystem::path("/nonexistent-data"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Tavrin binary not found: tavrin");
}

}  // namespace
}  // namespace tavrin::client
