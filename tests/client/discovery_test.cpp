#include "client/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/scratch.hpp"

namespace {

using tavrin::client::DiscoverError;
using tavrin::client::validate_client_socket;
using tavrin::testkit::ScratchDir;
namespace fs = std::filesystem;

void bind_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(ValidateClientSocket, AcceptsOwnSocketsAndAbsentPathsRefusesTheRest) {
    ScratchDir dir("tvcl");
    const fs::path sock = dir / "s.sock";
    bind_socket(sock);
    const fs::path link = dir / "link";
    fs::create_symlink(sock, link);
    const fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "nowhere", dangling);
    tavrin::testkit::write_text(dir / "file", "x");

    EXPECT_TRUE(validate_client_socket(sock));
    EXPECT_TRUE(validate_client_socket(dir / "absent"));
    struct Case {
        fs::path path;
        std::string message;
    };
    for (const Case& c : {Case{link, "untrusted socket path: refusing symlink socket " + link.string()},
                          Case{dangling, "untrusted socket path: refusing symlink socket " + dangling.string()},
                          Case{dir / "file", "untrusted socket path: path " + (dir / "file").string() +
                                                 " is not a unix socket"},
                          Case{dir.path(), "untrusted socket path: path " + dir.path().string() +
                                               " is not a unix socket"}}) {
        const auto checked = validate_client_socket(c.path);
        ASSERT_FALSE(checked) << c.path;
        EXPECT_EQ(checked.error().kind, DiscoverError::Kind::UntrustedSocket);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(ValidateClientSocket, AnUninspectablePathIsAnIoError) {
    ScratchDir dir("tvcl");
    tavrin::testkit::write_text(dir / "file", "x");
    const auto checked = validate_client_socket(dir / "file" / "below");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, DiscoverError::Kind::Io);
    EXPECT_EQ(checked.error().message(), "Not a directory (os error 20)");
}

TEST(DiscoverErrorText, ProtocolListIsQuotedAndEscaped) {
    DiscoverError e{DiscoverError::Kind::ProtocolIncompatible, "", "tavrin.execution.v1", {"a\"b", "c"}};
    EXPECT_EQ(e.message(), R"(protocol incompatible: wanted tavrin.execution.v1, got ["a\"b", "c"])");
    e.got.clear();
    EXPECT_EQ(e.message(), "protocol incompatible: wanted tavrin.execution.v1, got []");
}

}  // namespace
