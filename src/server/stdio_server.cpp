/*
 * Moves JSON-RPC lines between a pair of descriptors and whatever answers them.
 * serve_jsonrpc_lines is a plain blocking loop: bytes go through a framer, each line goes to the
 * dispatcher, and its reply is written before the next line is handled. proxy_jsonrpc_lines
 * instead polls the input and a daemon socket together, queues what the daemon has not yet taken,
 * and passes the daemon's bytes on unread. Its flags move one way only, from input done to writing
 * side closed to daemon done, and a shutdown request it held back is answered after the last of
 * them.
 */
#include "server/stdio_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/runtime.hpp"
#include "server/line_framer.hpp"
#include "server/maintenance.hpp"

namespace tavrin::server {

namespace {

// The most taken in one read, in either direction. It sets no limit on a line, which may span many
// reads.
constexpr std::size_t kChunk = 65536;
// Input is not read while this much waits for the daemon: a client that floods the front
// waits instead of growing its memory.
constexpr std::size_t kQueueLimit = std::size_t{4} << 20;
// Only short lines can be a shutdown request worth looking at.
constexpr std::size_t kShutdownProbeLimit = 64 * 1024;

// The code comes in as a parameter, so errno is captured before building the text can change it.
Error io_error(std::string_view what, int err) {
    return Error{std::string(what) + ": " + platform::os_error_text(err)};
}

// Takes the text by value so the line feed can be appended and the whole line handed over as one
// buffer.
Result<void> write_line(int fd, std::string text) {
    text.push_back('\n');
    if (auto written = platform::write_all(fd, text); !written)
        return unexpected(Error{"write standard output: " + written.error().message});
    return {};
}

// Some(id) for a "shutdown" request (a null id for a notification), none for anything else.
std::optional<nlohmann::json> shutdown_request(std::string_view line) {
    // A cheap filter ahead of the parser, so ordinary lines are not parsed here. A line that
    // merely mentions the word, say in its parameters, passes it and is then turned down by the
    // check of "method".
    if (line.size() > kShutdownProbeLimit || line.find("shutdown") == std::string_view::npos) return std::nullopt;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto method = parsed->find("method");
    if (method == parsed->end() || !method->is_string() || method->get<std::string>() != "shutdown")
        return std::nullopt;
    auto id = parsed->find("id");
    // A missing id and an explicit null id come out the same, and the proxy answers neither.
    return id == parsed->end() ? nlohmann::json(nullptr) : *id;
}

}  // namespace

Result<void> serve_jsonrpc_lines(const JsonRpcDispatcher& dispatcher, int in_fd, int out_fd) {
    // One connection object serves the whole stream, so what the dispatcher keeps in it carries
    // over from line to line.
    JsonRpcConnection connection;
    connection.transport = TransportKind::Stdio;
    LineFramer framer(static_cast<std::size_t>(dispatcher.service().limits().max_jsonrpc_line_bytes.value));

    // Answers one line; true when the loop should end.
    auto answer = [&](LineFramer::Event& event) -> Result<bool> {
        // An oversized line costs the client an error reply but not the session: false keeps the
        // loop going.
        if (event.kind == LineFramer::Event::Kind::Oversized) {
            if (auto w = write_line(out_fd, dispatcher.oversized_line_reply(connection)); !w)
                return unexpected(w.error());
            return false;
        }
        LineOutcome outcome = dispatcher.handle_line(connection, event.line);
        if (outcome.reply) {
            // The reply goes out before the shutdown flag is returned, so the client gets the
            // answer to its shutdown request. A line without a reply writes nothing.
            if (auto w = write_line(out_fd, std::move(*outcome.reply)); !w) return unexpected(w.error());
        }
        return outcome.shutdown_requested;
    };

    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(io_error("read standard input", errno));
        }
        if (n == 0) {
            // Input may end in the middle of a line; the framer hands over that remainder. Its
            // shutdown flag is not looked at, because the loop ends here anyway.
            if (auto event = framer.finish()) {
                if (auto done = answer(*event); !done) return unexpected(done.error());
            }
            return {};
        }
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        // One read may hold several lines: "a\nb\nc" yields two events, and "c" stays in the
        // framer until more input or the end.
        while (!data.empty()) {
            auto [used, event] = framer.feed(data);
            data.remove_prefix(used);
            if (!event) continue;
            auto done = answer(*event);
            if (!done) return unexpected(done.error());
            // Lines that came in the same read after the shutdown request are dropped unanswered.
            if (*done) return {};
        }
    }
}

Result<void> serve_stdio_in_process(const std::filesystem::path& data_dir, int in_fd, int out_fd) {
    auto rt = runtime::InProcessRuntime::open(data_dir);
    if (!rt) return unexpected(Error{"open runtime: " + rt.error().message()});
    JsonRpcDispatcher dispatcher(std::make_shared<RuntimeTavrinService>(*rt, TransportLimits::defaults()));
    // Declared last, so it is destroyed first, while the dispatcher and the runtime still exist.
    const MaintenanceThread maintenance(*rt);
    return serve_jsonrpc_lines(dispatcher, in_fd, out_fd);
}

Result<void> proxy_jsonrpc_lines(int in_fd, int out_fd, int daemon_fd, std::size_t max_line_bytes) {
    // Needed because one thread serves both directions: blocked in a send to a daemon that is
    // itself waiting to send, it could never read the answers that would free them both.
    if (!platform::set_nonblocking(daemon_fd)) return unexpected(io_error("daemon connection", errno));

    std::string line;         // the input line being collected
    bool streaming = false;   // the current line is over the limit: passed on as it comes
    std::string to_daemon;    // bytes waiting for the daemon
    bool input_done = false;  // no more input is taken
    bool write_closed = false;
    bool daemon_done = false;
    std::optional<nlohmann::json> shutdown_id;  // set once "shutdown" has been read

    // Called with a finished line, without its line feed. A shutdown request is kept back and
    // stops further input; anything else is queued with the feed put back. The buffer is emptied
    // in both cases.
    auto complete_line = [&](std::string& text) {
        if (auto id = shutdown_request(text)) {
            shutdown_id = std::move(*id);
            input_done = true;
        } else {
            to_daemon += text;
            to_daemon.push_back('\n');
        }
        text.clear();
    };

    // With a limit of 10, "abcdefgh" is collected; when "ijkl\nx\n" follows, the line reaches 12
    // bytes, so all 12 are queued and streaming starts. The line feed is queued and ends
    // streaming, and "x" is then handled as a normal line. A line of exactly 10 bytes is still
    // examined.
    auto take_input = [&](std::string_view data) {
        // Once a shutdown request is met, the rest of the data is dropped.
        while (!data.empty() && !input_done) {
            const auto lf = data.find('\n');
            const std::string_view segment = data.substr(0, lf);
            if (streaming) {
                to_daemon += segment;
            } else {
                line += segment;
                if (line.size() > max_line_bytes) {
                    to_daemon += line;
                    line.clear();
                    streaming = true;
                }
            }
            if (lf == std::string_view::npos) return;
            if (streaming) {
                to_daemon.push_back('\n');
                streaming = false;
            } else {
                complete_line(line);
            }
            data.remove_prefix(lf + 1);
        }
    };

    std::vector<char> chunk(kChunk);
    while (!daemon_done) {
        // The writing side is closed only when the queue is empty, since bytes still waiting could
        // not be sent afterwards. The flag makes it happen once.
        if (input_done && to_daemon.empty() && !write_closed) {
            // The daemon answers what it has and then closes the connection.
            ::shutdown(daemon_fd, SHUT_WR);
            write_closed = true;
        }
        pollfd fds[2];
        nfds_t count = 0;
        // POLLOUT is asked for only while bytes wait; an idle socket is usually writable, and poll
        // would return at once again and again.
        fds[count++] = pollfd{daemon_fd, static_cast<short>(POLLIN | (to_daemon.empty() ? 0 : POLLOUT)), 0};
        // Tested before the read, so the queue can end up above the limit; reading then pauses
        // until the daemon has taken enough.
        const bool want_input = !input_done && to_daemon.size() < kQueueLimit;
        if (want_input) fds[count++] = pollfd{in_fd, POLLIN, 0};
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return unexpected(io_error("poll", errno));
        }

        // fds[1] is filled only when input is wanted, so that test must come first. Any event
        // leads to a read, which turns a hang-up or an error into an end of input or an error
        // code.
        if (want_input && fds[1].revents != 0) {
            const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) return unexpected(io_error("read standard input", errno));
            if (n == 0) {
                input_done = true;
                // The bytes of an over-long line are already queued, so only the flag is reset,
                // and no line feed is added.
                if (streaming) {
                    streaming = false;
                } else if (!line.empty()) {
                    // A last line without a line feed is answered all the same.
                    if (auto id = shutdown_request(line)) {
                        shutdown_id = std::move(*id);
                    } else {
                        to_daemon += line;
                    }
                    line.clear();
                }
            } else if (n > 0) {
                take_input(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            }
        }

        const short revents = fds[0].revents;
        if ((revents & POLLOUT) != 0 && !to_daemon.empty()) {
            // MSG_NOSIGNAL makes a closed connection an error code instead of a SIGPIPE, which by
            // default would end the process. A send may take only part of the queue, and just that
            // part is erased.
            const ssize_t sent = ::send(daemon_fd, to_daemon.data(), to_daemon.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                to_daemon.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The daemon is gone; what it still sent is read below, then the front ends.
                to_daemon.clear();
                input_done = true;
                // Marks the writing side as closed so that the loop does not try to shut down a
                // broken connection.
                write_closed = true;
            }
        }
        // Hang-up and error are read as well, so answers still in the socket's buffer are passed
        // on before recv reports the end.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(daemon_fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                if (auto written =
                        platform::write_all(out_fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                    !written)
                    return unexpected(Error{"write standard output: " + written.error().message});
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The loop ends here even if standard input is still open, and a broken connection
                // is treated like an orderly close, not returned as an error.
                daemon_done = true;
            }
        }
    }

    // The daemon's output has been written by now, so this answer comes after all the others.
    if (shutdown_id && !shutdown_id->is_null()) {
        protocol::JsonRpcResponse response;
        response.id = *shutdown_id;
        response.result = protocol::ok_answer();
        return write_line(out_fd, protocol::write_response(response));
    }
    return {};
}

}  // namespace tavrin::server
