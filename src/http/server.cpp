// The Asio side of the HTTP front: the listener and the connections. Socket threads only read,
// feed the request reader and write; the bearer check, the client-session store, the router
// and each stream step run on the blocking pool.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http/response.hpp"
#include "platform/fs.hpp"
#include "server/blocking_pool.hpp"
#include "server/limits.hpp"
#include "server/run_blocking.hpp"
#include "server/service.hpp"

namespace tavrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The brackets keep the colons of an IPv6 host apart from the one before the port. A family other
// than AF_INET6 is read as IPv4.
std::string address_text(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string ip_text(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
    }
    return host;
}

// Returns a listening descriptor that the caller must close or hand on. Until the release at the
// end, the UniqueFd closes it on each early return.
Result<int> listen_on(const BindAddress& bind) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (bind.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(bind.port);
        ::inet_pton(AF_INET6, bind.host.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(bind.port);
        ::inet_pton(AF_INET, bind.host.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
    }
    // The accept loop calls accept4 directly until it reports EAGAIN; on a blocking listener that
    // last call would hold a socket thread until another peer came.
    platform::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(Error{"create socket: " + platform::os_error_text(errno)});
    // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 listener to IPv6 peers: a bind to "::" does not take in IPv4 peers under
    // mapped addresses.
    if (bind.v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
        return unexpected(Error{"bind " + bind.text() + ": " + platform::os_error_text(errno)});
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return unexpected(Error{"listen on " + bind.text() + ": " + platform::os_error_text(errno)});
    return fd.release();
}

}  // namespace

// State shared by the accept loop, which runs on the control strand, and by the connections, which
// each run on a strand of their own. Whatever crosses between strands is atomic, guarded by
// heads_mu or posted to the strand that owns it.
struct HttpServer::Impl {
    // One accepted connection; its members are touched only on the connection's strand.
    struct Connection {
        // The timer takes its executor from the socket member, so the socket has to stay declared
        // before it.
        Connection(tcp::socket s, std::uint64_t n) : socket(std::move(s)), timer(socket.get_executor()), seq(n) {}
        tcp::socket socket;
        asio::steady_timer timer;  // the watchdog's
        const std::uint64_t seq;   // accept order
        // Moved forward by plain assignment, without touching the timer; the watchdog compares it
        // with the clock when it wakes.
        std::chrono::steady_clock::time_point deadline;
        bool reading = true;  // waiting for request bytes: the deadline applies
        // This flag and the next tell a read that was cut short why it ended; each is set before
        // the socket is cancelled.
        bool timed_out = false;
        bool evicted = false;
        bool watched = true;
    };

    // The initialisers lean on the declaration order: io comes before the strand, the strand
    // before the acceptor, and config before the pool, which reads its size from the member
    // because cfg has been moved from.
    Impl(HttpServerConfig cfg, HttpShared sh)
        : config(std::move(cfg)),
          shared(std::move(sh)),
          control(asio::make_strand(io)),
          acceptor(control),
          pool(config.max_blocking_threads) {}

    HttpServerConfig config;
    HttpShared shared;
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> control;
    tcp::acceptor acceptor;
    // Declared after the io_context so it is destroyed first: its jobs complete into it.
    server::BlockingPool pool;
    std::string local;
    std::atomic<bool> stopping{false};
    // Written on a socket thread and read by run only after the workers have been joined, so it
    // needs no lock.
    std::optional<Error> accept_error;
    // Guards next_seq and unfinished_heads: the accept loop adds and evicts entries while
    // connections remove their own from other strands.
    std::mutex heads_mu;
    std::uint64_t next_seq = 0;
    // Connections still reading their first head, oldest first.
    std::map<std::uint64_t, std::weak_ptr<Connection>> unfinished_heads;

    template <class F>
    awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
        return server::run_blocking(pool, io.get_executor(), std::move(fn));
    }

    // Waits until the listener is readable, then empties its queue: with three peers waiting,
    // three accept4 calls succeed, the fourth gives EAGAIN and the loop waits again.
    awaitable<void> accept_loop() {
        asio::steady_timer backoff(control);
        for (;;) {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
            // Looked at before ec, so that a requested stop is not recorded as a failed accept.
            if (stopping.load()) co_return;
            if (ec) {
                accept_error = Error{"accept: " + ec.message()};
                io.stop();
                co_return;
            }
            bool pause = false;
            for (;;) {
                sockaddr_storage peer{};
                socklen_t len = sizeof peer;
                // Setting both flags in the call leaves no moment in which a program started by
                // another thread could inherit the descriptor.
                const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    // Answers and frames go out as they are made, never held for coalescing.
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    start_connection(fd, peer);
                    continue;
                }
                // These concern one call or one peer that has already gone, not the listener.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: let connections finish, then try again.
                    pause = true;
                    break;
                }
                accept_error = Error{"accept: " + platform::os_error_text(errno)};
                // Makes io.run return on every socket thread, so that run can hand accept_error to
                // its caller.
                io.stop();
                co_return;
            }
            // The refused connection is still queued and keeps the listener readable, so without
            // the pause the loop would spin on the same error.
            if (pause) {
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(asio::as_tuple(use_awaitable));
            }
        }
    }

    // Takes ownership of fd: it is closed by hand if assign fails, and by the socket from then on.
    // The watchdog and the serving coroutine share one strand, so they never run at the same time
    // and need no lock for the Connection.
    void start_connection(int fd, const sockaddr_storage& peer) {
        auto strand = asio::make_strand(io);
        tcp::socket socket(strand);
        boost::system::error_code ec;
        socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard lock(heads_mu);
            conn = std::make_shared<Connection>(std::move(socket), next_seq++);
            // Connections that have not yet sent a whole head cost their peer nothing against its
            // limit, so they are bounded here: the oldest of them gives way.
            const std::size_t bound = std::max<std::size_t>(1, config.max_unfinished_heads);
            // With a bound of 256 and 256 entries, one is dropped and the new one makes 256 again.
            // The entry goes at once, before the evicted connection has noticed; finish_first_head
            // relies on that.
            while (unfinished_heads.size() >= bound) {
                if (auto oldest = unfinished_heads.begin()->second.lock()) evict(oldest);
                unfinished_heads.erase(unfinished_heads.begin());
            }
            unfinished_heads.emplace(conn->seq, conn);
        }
        // Must come before the watchdog starts: a default time_point lies far in the past and
        // would time the connection out at once.
        conn->deadline = std::chrono::steady_clock::now() + config.read_timeout;
        // Each coroutine holds its own shared_ptr, so the Connection lasts until both have ended.
        asio::co_spawn(strand, watchdog(conn), asio::detached);
        asio::co_spawn(strand, serve_connection(conn, address_text(peer), ip_text(peer)), asio::detached);
    }

    // Called from the accept loop, so the work is posted to the connection's own strand. The
    // pointer in the lambda keeps the connection alive until then.
    static void evict(const std::shared_ptr<Connection>& conn) {
        asio::post(conn->socket.get_executor(), [conn] {
            conn->evicted = true;
            boost::system::error_code ignored;
            conn->socket.cancel(ignored);
        });
    }

    // False when the connection was evicted before its head was complete.
    bool finish_first_head(const Connection& conn) {
        std::lock_guard lock(heads_mu);
        // Whoever erases the entry first decides. A result of 0 means the accept loop has already
        // picked this connection to give way, even if its head came in meanwhile; after a 1 it can
        // no longer be evicted. Calling it again at the end of the connection does no harm.
        return unfinished_heads.erase(conn.seq) == 1;
    }

    // Cuts the pending read short once the deadline has passed while the connection reads.
    awaitable<void> watchdog(std::shared_ptr<Connection> conn) {
        // The timer is only rearmed after it fires. With a 10 s timeout it is first set for second
        // 10; if body bytes at second 6 move the deadline to 16, it wakes at 10, finds the
        // deadline still ahead and sleeps until 16.
        while (conn->watched) {
            conn->timer.expires_at(conn->deadline);
            co_await conn->timer.async_wait(asio::as_tuple(use_awaitable));
            if (!conn->watched) co_return;
            const auto now = std::chrono::steady_clock::now();
            if (now < conn->deadline) continue;
            // A slow handler or a slow write is not a read timeout. Before reading is set again,
            // serve_requests sets a fresh deadline.
            if (!conn->reading) {
                // Serving a request or writing its answer: look again later.
                conn->deadline = now + config.read_timeout;
                continue;
            }
            // While reading is true the connection suspends only in its socket read, so that is
            // what the cancel ends. The read then finds the flag and serve_requests closes the
            // connection, which is why the watchdog can stop here.
            conn->timed_out = true;
            boost::system::error_code ignored;
            conn->socket.cancel(ignored);
            co_return;
        }
    }

    // The flag is cleared first, so that the woken watchdog ends instead of rearming. Without the
    // cancel it would hold the Connection until the deadline.
    static void stop_watchdog(Connection& conn) {
        conn.watched = false;
        conn.timer.cancel();
    }

    // The buffer only refers to bytes, so the caller must keep the string alive until the write
    // has ended.
    static awaitable<bool> write_all(tcp::socket& socket, const std::string& bytes) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(use_awaitable));
        co_return !ec;
    }

    // The strings are taken by value so that they live in this coroutine's frame: serve_requests
    // holds references to them across its suspensions. Each way out of it, exceptions included,
    // leads to the cleanup below.
    awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::string peer, std::string peer_ip) {
        try {
            co_await serve_requests(*conn, peer, peer_ip);
        } catch (const std::exception&) {
            // A failure outside the handlers' own error handling ends only this connection.
        }
        stop_watchdog(*conn);
        (void)finish_first_head(*conn);
        boost::system::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
        conn->socket.close(ignored);
    }

    // Each turn feeds the unread bytes to the reader, checks a newly complete head, then either
    // reads more or answers. A POST whose body comes in a second read passes the check on the
    // first turn with a head but no event; the next turn finds the event, skips the check and
    // answers.
    awaitable<void> serve_requests(Connection& conn, const std::string& peer, const std::string& peer_ip) {
        tcp::socket& socket = conn.socket;
        // Taken with the first head that passes and kept until the connection ends, so later
        // requests on it take no second permit.
        std::optional<server::ConnectionPermit> permit;
        auto auth = std::make_shared<server::ConnectionAuth>();
        const std::string connection_id = server::new_connection_id();
        RequestReader reader(shared.reader_limits);
        std::string pending;
        std::vector<char> chunk(kReadChunk);
        bool at_eof = false;
        bool heard = false;        // a byte since the accept or the last answer
        bool head_passed = false;  // the head of the request being read passed the bearer check
        for (;;) {
            std::optional<ReaderEvent> event;
            if (!pending.empty()) {
                auto [used, found] = reader.feed(pending);
                // Bytes past the end of a request stay in pending and are fed on a later turn,
                // after its answer has been written.
                pending.erase(0, used);
                event = std::move(found);
                // A body that keeps coming keeps the connection; only a head that passed gets here.
                if (!event && reader.in_body() && head_passed)
                    conn.deadline = std::chrono::steady_clock::now() + config.read_timeout;
            }
            // Asked only when the bytes at hand yield no event, so a peer that closes its sending
            // side after a full request still gets its answer.
            if (!event && at_eof) {
                event = reader.finish();
                if (!event) co_return;
            }
            if (event && event->kind == ReaderEvent::Kind::Drop) co_return;
            if (event && event->kind == ReaderEvent::Kind::Answer) {
                // The reader's own answers (limits, preflight, a refused Host) end the connection
                // and hold no permit.
                conn.reading = false;
                co_await write_all(socket, event->answer);
                co_return;
            }
            // An event here is a request that arrived whole, in_body one whose body is still under
            // way; either way the head is complete.
            if (!head_passed && (event || reader.in_body())) {
                // A complete head. One that needs the token and lacks it is refused before
                // anything of its body is read, and costs its peer nothing: only heads that
                // pass count against the per-peer limit. The check looks at the token file's
                // stamp, and reads its few bytes only once it has changed.
                const HttpRequest& head = event ? event->request : reader.head();
                if (!is_health_request(head) && !request_authorized(shared, head)) {
                    conn.reading = false;
                    // With a body the connection ends: its body is never read.
                    const bool has_body = head.content_length.value_or(0) > 0;
                    const std::string refusal = refusal_without_token(head);
                    if (!co_await write_all(socket, refusal) || has_body) co_return;
                    conn.deadline = std::chrono::steady_clock::now() + config.read_timeout;
                    conn.reading = true;
                    // If no earlier head has passed, the connection is still listed in
                    // unfinished_heads and can be evicted.
                    heard = !pending.empty();
                    continue;
                }
                head_passed = true;
                if (!permit) {
                    // Comes before the permit is taken, so an evicted connection never counts
                    // against its peer.
                    if (!finish_first_head(conn)) co_return;
                    auto taken = shared.tracker->try_acquire_connection("peer:" + peer_ip);
                    if (!taken) {
                        conn.reading = false;
                        const std::string refusal = envelope_response(taken.error(), cors_lines_for(head.headers));
                        co_await write_all(socket, refusal);
                        co_return;
                    }
                    permit.emplace(std::move(taken).value());
                }
                // The head is in, so the body starts with a full timeout of its own.
                if (!event) conn.deadline = std::chrono::steady_clock::now() + config.read_timeout;
            }
            if (!event) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
                // The flags are checked before ec because the read may have completed with data
                // just before the cancel reached it.
                if (conn.evicted) co_return;
                if (conn.timed_out) {
                    // Nothing sent since the last answer: an idle connection, closed without a word
                    // (an answer now could be taken for that of a request just being sent).
                    if (!heard && n == 0) co_return;
                    conn.reading = false;
                    const std::string timed_out = request_timeout_response(cors_lines_for(reader.headers()));
                    co_await write_all(socket, timed_out);
                    co_return;
                }
                if (n > 0) heard = true;
                pending.append(chunk.data(), n);
                // At the end of input the loop goes round once more, so that the last bytes are
                // fed and finish() is asked; other errors end the connection.
                if (ec) at_eof = true;
                if (ec && ec != asio::error::eof) co_return;
                continue;
            }
            conn.reading = false;
            // The next request on this connection has its own head checked.
            head_passed = false;
            HttpRequest& request = event->request;
            if (is_stream_request(request)) {
                // The stream takes the connection over for good and does not read from it, so no
                // read deadline applies.
                stop_watchdog(conn);
                co_await serve_stream(socket, request, auth, connection_id);
                co_return;
            }
            if (answers_inline(request)) {
                // Answered from memory, which spares two thread hand-offs.
                const std::string response = answer_request(shared, request, *auth, connection_id, peer);
                if (!co_await write_all(socket, response)) co_return;
            } else {
                // The references stay valid because this coroutine is suspended until the job is
                // done, and the event that holds the request lives to the end of the turn.
                auto job = [this, &request, &auth, &connection_id, &peer] {
                    return answer_request(shared, request, *auth, connection_id, peer);
                };
                const std::string response = co_await run_blocking(std::move(job));
                if (!co_await write_all(socket, response)) co_return;
            }
            conn.deadline = std::chrono::steady_clock::now() + config.read_timeout;
            conn.reading = true;
            // Left-over bytes already belong to the next request, so a timeout there gets an
            // answer instead of a silent close.
            heard = !pending.empty();
        }
    }

    // Sends the opening step, then one step per poll until a step is done, a write fails or
    // max_polls is reached: 20 polls at 500 ms last about 10 s plus the time the polls take.
    awaitable<void> serve_stream(tcp::socket& socket, HttpRequest& request,
                                 std::shared_ptr<server::ConnectionAuth> auth, const std::string& connection_id) {
        auto stream =
            std::make_shared<EventStream>(*shared.service, *shared.tracker, *shared.sessions, auth, connection_id);
        auto open = [stream, &request] { return stream->open(request.target, request.headers); };
        EventStream::Step step = co_await run_blocking(std::move(open));
        if (!co_await write_all(socket, step.bytes) || step.done) co_return;
        asio::steady_timer timer(socket.get_executor());
        for (int polls = 0; polls < shared.stream_timing.max_polls; ++polls) {
            timer.expires_after(shared.stream_timing.poll_interval);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
            if (ec || stopping.load()) co_return;
            auto poll = [stream] { return stream->poll(); };
            step = co_await run_blocking(std::move(poll));
            if (!co_await write_all(socket, step.bytes) || step.done) co_return;
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::bind(HttpServerConfig config, HttpShared shared) {
    auto fd = listen_on(config.bind);
    if (!fd) return unexpected(std::move(fd).error());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(*fd);
        return unexpected(Error{"local address: " + platform::os_error_text(err)});
    }
    auto impl = std::make_unique<Impl>(std::move(config), std::move(shared));
    boost::system::error_code ec;
    impl->acceptor.assign(impl->config.bind.v6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return unexpected(Error{"listen on " + impl->config.bind.text() + ": " + ec.message()});
    }
    impl->local = address_text(local);
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::local_address() const { return impl_->local; }

// The calling thread serves too: io_threads of 4 starts three workers, 0 or 1 none. The accept
// loop is spawned first because io.run returns at once when it has no work. A requested stop
// leaves accept_error empty and counts as success.
Result<void> HttpServer::run() {
    Impl& s = *impl_;
    asio::co_spawn(s.control, s.accept_loop(), asio::detached);
    std::size_t threads = s.config.io_threads == 0 ? 1 : s.config.io_threads;
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&s] { s.io.run(); });
    s.io.run();
    for (std::thread& t : workers) t.join();
    if (s.accept_error) return unexpected(*s.accept_error);
    return {};
}

// Later calls do nothing. Stopping io makes its threads return without resuming the coroutines
// that are waiting, so connections do not run their own cleanup code.
void HttpServer::request_shutdown() {
    if (impl_->stopping.exchange(true)) return;
    impl_->io.stop();
}

}  // namespace tavrin::http
