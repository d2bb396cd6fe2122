// A scripted daemon on a Unix socket: records every request line and answers each through a
// script, which may also close the connection unanswered or drop it with the request unread.
#pragma once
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
#include <string>
#include <thread>
#include <vector>

namespace tavrin::client::testing {

// One parsed request line. It is stored before the script runs, so a test that has received a
// reply will find the request in requests().
struct SeenRequest {
    int connection = 0;  // 0 for the first accepted connection, then 1, 2, ...
    std::string id;
    std::string method;
    nlohmann::json params;
    std::chrono::steady_clock::time_point at;
};

// What the script decides for one request. The id is not set in body, because handle() adds the id
// of the request being answered.
struct Answer {
    enum class Kind { Reply, Close, Reset } kind = Kind::Reply;
    nlohmann::json body;  // the whole reply object for Reply

    static Answer result(nlohmann::json r) { return {Kind::Reply, {{"jsonrpc", "2.0"}, {"result", std::move(r)}}}; }
    static Answer error(nlohmann::json e) { return {Kind::Reply, {{"jsonrpc", "2.0"}, {"error", std::move(e)}}}; }
    static Answer close() { return {Kind::Close, nullptr}; }
    /// Closes with the request still unread, which the client sees as a reset connection.
    static Answer reset() { return {Kind::Reset, nullptr}; }
};

// One thread accepts, reads and answers for all connections, so a script that sleeps stalls every
// client. conns_ belongs to that thread until it is joined, while seen_ is shared with the test
// and guarded by mutex_.
class FakeDaemon {
public:
    using Script = std::function<Answer(const SeenRequest&, std::size_t index)>;

    FakeDaemon(std::filesystem::path socket, Script script) : path_(std::move(socket)), script_(std::move(script)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        // Once listen succeeds, a client can connect even if serve() has not started yet; the
        // backlog holds it until the accept.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("fake daemon cannot listen");
        // Started in the body, when all members are initialised. In the initialiser list it would
        // run before stop_, mutex_ and seen_, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        // The join comes before the closes because serve() uses conns_ and listener_ without a
        // lock. It waits for a running script to finish.
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(listener_);
    }

    // Returns a copy, so the caller can inspect it while the server thread goes on recording.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    struct Conn {
        int fd;
        int index;
        std::string buffer;
    };

    void serve() {
        int next_index = 0;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
            // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns_.push_back({fd, next_index++, {}});
            }
            // A connection accepted just above has no entry in fds yet and is first polled in the
            // next round. It was appended at the end, so fds[i] still matches conns_[i - 1].
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Conn& c = conns_[i - 1];
                if (handle(c)) continue;
                ::close(c.fd);
                // Marked here and erased after the loop, since erasing now would shift the later
                // connections away from their fds entries.
                c.fd = -1;
            }
            std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
        }
    }

    // False when the connection is to be closed.
    bool handle(Conn& c) {
        // Peek first: a reset must leave the request unread.
        char peek[8192];
        const ssize_t seen = ::recv(c.fd, peek, sizeof peek, MSG_PEEK);
        // Zero means the client closed its end, and a negative value is an error; both end the
        // connection.
        if (seen <= 0) return false;
        const std::string pending = c.buffer + std::string(peek, static_cast<std::size_t>(seen));
        const auto nl = pending.find('\n');
        if (nl == std::string::npos) {
            // Takes the partial line out of the socket, otherwise poll would report the same bytes
            // again at once.
            c.buffer.append(peek, static_cast<std::size_t>(::recv(c.fd, peek, sizeof peek, 0)));
            return true;
        }
        const nlohmann::json request = nlohmann::json::parse(pending.substr(0, nl));
        SeenRequest r{c.index, request.value("id", ""), request.value("method", ""),
                      request.value("params", nlohmann::json()), std::chrono::steady_clock::now()};
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(r);
            // Counts requests over all connections, so a script can tell a first transmission from
            // a resend on a new connection.
            index = seen_.size() - 1;
        }
        // Runs without the lock, so a slow script does not block requests().
        const Answer a = script_(r, index);
        if (a.kind == Answer::Kind::Reset) return false;
        // Consume exactly the request line.
        const std::size_t take = nl + 1 - c.buffer.size();
        // nl counts from the start of the buffered part. With 10 bytes in the buffer and the
        // newline at index 25, take is 16, and bytes after the newline stay in the socket for the
        // next round.
        std::vector<char> sink(take);
        (void)::recv(c.fd, sink.data(), take, MSG_WAITALL);
        c.buffer.clear();
        if (a.kind == Answer::Kind::Close) return false;
        nlohmann::json body = a.body;
        body["id"] = r.id;
        const std::string line = body.dump() + "\n";
        (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
        return true;
    }

    std::filesystem::path path_;
    Script script_;
    int listener_ = -1;
    std::vector<Conn> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

}  // namespace tavrin::client::testing
