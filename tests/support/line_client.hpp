// A blocking line client for a Unix socket, with time limits, shared by the test programs.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::testkit {

// Sends requests as lines over a Unix socket and hands back the answers one line at a time.
// Received bytes collect in a buffer that outlives each read, so lines that arrive together are
// returned by later calls. A failed connect leaves the descriptor at -1, after which sends return
// false and reads return nothing. End of stream is remembered, which lets closed_by_peer() tell a
// closed connection from a mere timeout.
class LineClient {
public:
    explicit LineClient(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    int fd() const { return fd_; }
    bool at_eof() const { return eof_; }

    // Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into
    // a false result instead of a SIGPIPE that would kill the test program.
    bool send_raw(std::string_view bytes) {
        if (fd_ < 0) return false;
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_line(const std::string& line) { return send_raw(line + "\n"); }

    // Closes only the sending side; answers can still be read.
    void close_write() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    /// The next line without its line feed; none on end of stream or when the time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is looked at first, so complete lines are still returned after end of
            // stream. If "a\nb\n" arrives at once, this call returns "a" and the next one "b".
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            if (fd_ < 0 || eof_) return std::nullopt;
            // The remaining time is worked out anew each round, so interruptions and partial lines
            // do not extend the limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // A receive error counts as end of stream too. An unfinished last line stays in the
            // buffer and is not returned.
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    /// True when the peer closed the connection within the time limit, with nothing to read.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // A line that does arrive is consumed and makes the result false.
        auto line = read_line(timeout);
        return !line && eof_;
    }

    /// Sends a request and reads its answer as JSON.
    std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params = nullptr, int id = 1) {
        nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        if (!send_line(request.dump())) return std::nullopt;
        // Takes the next line as the answer without comparing ids, so earlier unread lines must be
        // read first.
        auto line = read_line();
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }

private:
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace tavrin::testkit
