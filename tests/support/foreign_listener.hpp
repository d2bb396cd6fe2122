// A Unix socket listened on by another user, for the checks that refuse such a peer. The socket
// file is bound here, so it belongs to us; only the listening process runs as the other user.
// Needs root to change user: `available()` is false otherwise.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tavrin::testkit {

class ForeignListener {
public:
    static constexpr uid_t kUid = 65534;

    static bool available() { return ::geteuid() == 0; }

    /// Binds `path` and forks a child that listens on it as `kUid`, accepts, and reads until
    /// its client closes. Returns once the child listens.
    explicit ForeignListener(const std::filesystem::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            // The peer credentials a client sees are those in effect when listen() was called.
            if (::setuid(kUid) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                const int conn = ::accept(fd, nullptr, nullptr);
                char drain[64];
                while (conn >= 0 && ::recv(conn, drain, sizeof drain, 0) > 0) {
                }
                if (conn >= 0) ::close(conn);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::close(fd);
    }
    ~ForeignListener() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }

private:
    pid_t child_ = -1;
    bool listening_ = false;
};

}  // namespace tavrin::testkit
