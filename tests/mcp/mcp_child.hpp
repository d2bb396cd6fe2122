// `tavrin serve --mcp` as a child with its three streams on pipes, driven by a test: write
// any bytes at any moment, read answers line by line with a time limit. Killed and reaped
// when the object goes away.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"

namespace tavrin::mcp::testing {

class McpChild {
public:
    /// Runs in `cwd` when one is given, else in the test's own directory.
    explicit McpChild(const std::filesystem::path& data_dir,
                      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"},
                      const std::filesystem::path& cwd = {}) {
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        const platform::CStringArray argv({TAVRIN_BIN_PATH, "--data-dir", data_dir.string(), "serve", "--mcp"});
        const platform::CStringArray envp(std::move(env));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv.get()[0], argv.get(), envp.get());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~McpChild() {
        close_input();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    bool write(std::string_view bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const std::string& line) { return write(line + "\n"); }

    /// Bytes written but not yet read by the child.
    int pending_input() const {
        int n = 0;
        return ::ioctl(in_, FIONREAD, &n) == 0 ? n : -1;
    }

    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    /// The next line of standard output, without its line feed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto lf = out_buffer_.find('\n'); lf != std::string::npos) {
                std::string line = out_buffer_.substr(0, lf);
                out_buffer_.erase(0, lf + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    /// Exactly `n` bytes of standard output.
    std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_buffer_.size() < n)
            if (!fill(deadline)) return std::nullopt;
        std::string out = out_buffer_.substr(0, n);
        out_buffer_.erase(0, n);
        return out;
    }

    /// Everything on standard output until it closes (what is buffered included).
    std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return std::exchange(out_buffer_, {});
    }

    /// Standard error so far (read without waiting for more).
    const std::string& err() {
        char chunk[4096];
        for (;;) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            const ssize_t n = ::read(err_, chunk, sizeof chunk);
            if (n <= 0) break;
            err_text_.append(chunk, static_cast<std::size_t>(n));
        }
        return err_text_;
    }

    /// Waits until standard error holds `text`.
    bool wait_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    /// The exit code (or 128 + signal) once the child has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        out_buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_text_;
    std::optional<int> status_;
};

}  // namespace tavrin::mcp::testing
