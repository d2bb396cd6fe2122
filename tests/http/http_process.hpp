// `tavrin serve --http` as a child in a scratch data directory, and the small clients the
// binary tests talk to it with: raw sockets and curl.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_tavrin.hpp"
#include "platform/spawn.hpp"
#include "support/scratch.hpp"

namespace tavrin::http::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HttpProcess {
public:
    HttpProcess(const fs::path& data_dir, std::vector<std::string> extra, std::vector<std::string> env,
                fs::path stderr_path)
        : stderr_path_(std::move(stderr_path)) {
        std::vector<std::string> args = {TAVRIN_BIN_PATH, "--data-dir", data_dir.string(), "serve", "--http"};
        args.insert(args.end(), extra.begin(), extra.end());
        const platform::CStringArray argv(std::move(args));
        const platform::CStringArray envp(std::move(env));
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execve(argv.get()[0], argv.get(), envp.get());
            ::_exit(127);
        }
    }
    ~HttpProcess() { stop(); }
    HttpProcess(const HttpProcess&) = delete;
    HttpProcess& operator=(const HttpProcess&) = delete;

    std::string stderr_text() const { return testkit::read_text(stderr_path_); }

    /// The published address once the ready line is out; empty when the child ended first.
    std::string wait_ready(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string marker = "tavrin HTTP ready on http://";
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string err = stderr_text();
            if (auto at = err.find(marker); at != std::string::npos && err.find('\n', at) != std::string::npos) {
                address_ = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
                port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
                return address_;
            }
            if (exited()) return {};
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    bool exited() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }

    /// Sends `sig` and waits up to `timeout` for the end; the exit code (128 + N for signal N),
    /// or nothing when the child outlived the wait.
    std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout = 30s) {
        if (pid_ <= 0 || status_) return status_;
        ::kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited()) return status_;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = 128 + SIGKILL;
        }
    }

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url(const std::string& path) const { return "http://" + address_ + path; }

private:
    fs::path stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string address_;
    int port_ = 0;
};

/// Connects to 127.0.0.1:port (or `host`); -1 on failure.
inline int connect_to(int port, const char* host = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Reads until the peer closes or `quiet` passes without a byte.
inline std::string read_until_close(int fd, std::chrono::milliseconds quiet = 5s) {
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

/// Sends `request` on a fresh connection; with `half_close` the write side is then shut, so a
/// server that keeps serving sees the end. Everything the server wrote until it closed.
inline std::string send_raw(int port, const std::string& request, bool half_close = true) {
    const int fd = connect_to(port);
    if (fd < 0) return "connect failed";
    (void)!::write(fd, request.data(), request.size());
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out = read_until_close(fd);
    ::close(fd);
    return out;
}

/// The JSON body of the first response in `raw`.
inline std::string body_of(const std::string& raw) {
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

inline cli::test_support::RunResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "--max-time", "30"});
    return cli::test_support::run_program("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"});
}

}  // namespace tavrin::http::testing
