// The Asio side of the Unix-socket server. Every connection runs as one coroutine on its own
// strand; the service is called through the blocking pool so that a long request (a running
// execution) never holds a thread that serves sockets. Requests answered from memory alone are
// answered on the connection's own strand.
#include "server/unix_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "protocol/operations.hpp"
#include "server/blocking_pool.hpp"
#include "server/line_framer.hpp"
#include "server/metrics_methods.hpp"
#include "server/run_blocking.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Longer lines (large input writes) are parsed on a blocking thread, not on one that serves
// sockets.
constexpr std::size_t kInlineParseLimit = 16 * 1024;
// A burst: this many connections open at once. Shortly after all but an eighth of them have
// closed, the memory they freed is given back to the system.
constexpr std::size_t kBurstConnections = 64;
constexpr auto kReturnHeapDelay = std::chrono::seconds(1);

// The bytes of one read. It belongs to the thread, not to a connection: an idle connection
// holds no buffer, and what a read brings is split into lines before the connection waits on
// anything.
char* read_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(kReadChunk);
    return buffer.get();
}

std::optional<PeerCredentials> peer_credentials_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
    return PeerCredentials{cred.uid, cred.gid, cred.pid};
}

// The listening socket, created close-on-exec so that no child inherits it, and made
// owner-only before it listens, so nobody can connect while it is still open to others.
Result<int> listen_on(const std::filesystem::path& socket_path) {
    const std::string& native = socket_path.native();
    sockaddr_un addr{};
    if (native.empty() || native.size() >= sizeof(addr.sun_path))
        return unexpected(Error{"socket path too long: " + socket_path.string()});
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(Error{"create socket: " + platform::os_error_text(errno)});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return unexpected(Error{"bind " + socket_path.string() + ": " + platform::os_error_text(errno)});
    if (::chmod(native.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int err = errno;
        ::unlink(native.c_str());
        return unexpected(Error{"listen on " + socket_path.string() + ": " + platform::os_error_text(err)});
    }
    return fd.release();
}

}  // namespace

std::size_t connection_bound() {
    return std::max<std::size_t>(16, static_cast<std::size_t>(platform::descriptor_limit()) / 2);
}

struct UnixServer::Impl {
    struct Connection;
    using Order = std::list<std::weak_ptr<Connection>>;

    struct Connection {
        explicit Connection(local::socket s) : socket(std::move(s)) {}
        local::socket socket;  // its executor is the connection's strand
        std::atomic<bool> stopping{false};
        // Guarded by connections_mu.
        bool registered = false;  // in `registered`, else in `unregistered`
        bool in_call = false;     // a line is being answered
        bool closed_for_room = false;
        Order::iterator place;
        std::optional<std::string> bound_client;  // the client it was bound to after its last call
    };

    // A foreground start is answered only when its run has ended. Meanwhile its connection
    // is watched for the caller closing it (a hang-up, not the end of its requests: a caller
    // that only shuts its writing side still waits for the answer), which ends the run.
    struct CallerWatch {
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        bool watching = true;  // on the connection's strand
    };

    static void watch_caller(Connection& conn, std::shared_ptr<CallerWatch> watch) {
        conn.socket.async_wait(local::socket::wait_error, [&conn, watch](const boost::system::error_code& ec) {
            if (ec || !watch->watching) return;  // the connection is not touched once the request is over
            pollfd p{conn.socket.native_handle(), 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
                watch->gone->store(true);
                return;
            }
            watch_caller(conn, std::move(watch));
        });
    }

    static void stop_watching(Connection& conn, CallerWatch& watch) {
        watch.watching = false;
        boost::system::error_code ignored;
        conn.socket.cancel(ignored);
    }

    Impl(UnixServerConfig cfg, std::shared_ptr<TavrinService> svc)
        : config(std::move(cfg)),
          dispatcher(svc),
          service(std::move(svc)),
          control(asio::make_strand(io)),
          acceptor(control),
          maintenance_timer(control),
          heap_timer(control),
          signals(control),
          pool(config.max_blocking_threads),
          max_connections(config.max_connections > 0 ? config.max_connections : connection_bound()) {}

    UnixServerConfig config;
    JsonRpcDispatcher dispatcher;
    std::shared_ptr<TavrinService> service;
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> control;  // acceptor, timers, signals
    local::acceptor acceptor;
    asio::steady_timer maintenance_timer;
    asio::steady_timer heap_timer;  // hands the heap back after a burst
    bool heap_return_due = false;   // on `control`
    asio::signal_set signals;
    // Declared after the io_context so it is destroyed first: its jobs complete into it.
    BlockingPool pool;
    std::atomic<bool> shutting_down{false};
    // Set once a shutdown hands the process's end to the exit thread (exit_process_on_shutdown):
    // run() then waits for that end instead of returning into the process's exit under it.
    std::mutex exit_mu;
    std::condition_variable exit_cv;
    bool exit_thread_started = false;
    const std::size_t max_connections;
    std::mutex connections_mu;
    // Open connections without a registered client, in accept order, and those with one, the
    // least recently active first: the order in which they give way to a newcomer.
    Order unregistered;
    Order registered;
    std::size_t open_connections = 0;
    std::size_t peak_connections = 0;  // since the heap was last handed back
    // Open connections bound to each client, under connections_mu: a client whose last one
    // closes has gone, and with it what the runtime keeps for its sessions that live until then.
    std::map<std::string, std::size_t> bound_connections;

    // Runs `fn` on the blocking pool and resumes the caller on its own executor.
    template <class F>
    awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
        return server::run_blocking(pool, io.get_executor(), std::move(fn));
    }

    void start_connection(int fd) {
        auto strand = asio::make_strand(io);
        local::socket socket(strand);
        boost::system::error_code ec;
        socket.assign(local(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        auto conn = std::make_shared<Connection>(std::move(socket));
        std::shared_ptr<Connection> making_room;
        {
            std::lock_guard lock(connections_mu);
            if (open_connections >= max_connections) {
                making_room = take_room_locked();
                // Every connection is in a call: the newcomer is the one that gives way.
                if (!making_room) return;
            }
            conn->place = unregistered.insert(unregistered.end(), conn);
            ++open_connections;
            peak_connections = std::max(peak_connections, open_connections);
        }
        if (making_room) close_for_room(making_room);
        if (shutting_down.load()) conn->stopping.store(true);
        asio::co_spawn(strand, serve_connection(conn), asio::detached);
    }

    // The connection that gives way to a newcomer, taken out of the count: the oldest without a
    // registered client, else the registered one idle longest; none in a call. Null when every
    // connection is in one.
    std::shared_ptr<Connection> take_room_locked() {
        for (Order* order : {&unregistered, &registered}) {
            for (auto it = order->begin(); it != order->end(); ++it) {
                auto conn = it->lock();
                if (!conn || conn->in_call) continue;
                conn->closed_for_room = true;
                order->erase(it);
                --open_connections;
                return conn;
            }
        }
        return nullptr;
    }

    // Its descriptor is given back at once, on its strand; the coroutine then sees it stopped.
    static void close_for_room(const std::shared_ptr<Connection>& conn) {
        conn->stopping.store(true);
        asio::post(conn->socket.get_executor(), [conn] {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
        });
    }

    // False once the connection was closed to make room: then no call may begin on it.
    bool begin_call(Connection& conn) {
        std::lock_guard lock(connections_mu);
        if (conn.closed_for_room) return false;
        conn.in_call = true;
        return true;
    }

    void end_call(Connection& conn, bool has_client, std::optional<std::string> bound) {
        std::optional<std::string> gone;
        {
            std::lock_guard lock(connections_mu);
            conn.in_call = false;
            if (bound != conn.bound_client) {
                if (conn.bound_client && unbind_locked(*conn.bound_client)) gone = conn.bound_client;
                if (bound) ++bound_connections[*bound];
                conn.bound_client = std::move(bound);
            }
            if (!conn.closed_for_room && has_client) {
                registered.splice(registered.end(), conn.registered ? registered : unregistered, conn.place);
                conn.registered = true;
            }
        }
        if (gone) client_gone(std::move(*gone));
    }

    // Its sessions that live until it disconnects are told, on the pool.
    void client_gone(std::string client_id) {
        if (shutting_down.load()) return;
        pool.submit([service = service, id = std::move(client_id)] { service->client_disconnected(id); });
    }

    // True when that was the client's last connection.
    bool unbind_locked(const std::string& client_id) {
        auto it = bound_connections.find(client_id);
        if (it == bound_connections.end()) return false;
        if (--it->second > 0) return false;
        bound_connections.erase(it);
        return true;
    }

    void forget(Connection* conn) {
        bool burst_over = false;
        std::optional<std::string> gone;
        {
            std::lock_guard lock(connections_mu);
            if (!conn->closed_for_room) {
                (conn->registered ? registered : unregistered).erase(conn->place);
                --open_connections;
            }
            if (conn->bound_client && unbind_locked(*conn->bound_client)) gone = conn->bound_client;
            if (peak_connections >= kBurstConnections && open_connections <= peak_connections / 8) {
                burst_over = true;
                peak_connections = open_connections;
            }
        }
        if (burst_over && !shutting_down.load()) asio::post(control, [this] { return_heap_soon(); });
        if (gone) client_gone(std::move(*gone));
    }

    // The buffers of a burst's connections are freed among live allocations, whose pages the
    // heap would otherwise keep for good. A moment's wait lets the burst's last connections
    // close first.
    void return_heap_soon() {
        if (heap_return_due || shutting_down.load()) return;
        heap_return_due = true;
        heap_timer.expires_after(kReturnHeapDelay);
        heap_timer.async_wait([this](const boost::system::error_code& ec) {
            heap_return_due = false;
            if (ec) return;
            try {
                pool.submit([] { platform::return_free_heap(); });
            } catch (...) {
                // No thread to run it: the next burst's end tries again.
            }
        });
    }

    awaitable<void> accept_loop() {
        asio::steady_timer backoff(control);
        for (;;) {
            auto [ec] = co_await acceptor.async_wait(local::acceptor::wait_read, asio::as_tuple(use_awaitable));
            if (shutting_down.load() || ec == asio::error::operation_aborted) co_return;
            bool pause = static_cast<bool>(ec);
            while (!pause) {
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    note_unix_connection(service->runtime().get());
                    start_connection(fd);
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // Out of descriptors or memory: let connections finish before trying again.
                pause = true;
            }
            if (pause) {
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(asio::as_tuple(use_awaitable));
            }
        }
    }

    awaitable<void> serve_connection(std::shared_ptr<Connection> conn) {
        struct Forget {
            Impl* impl;
            Connection* conn;
            ~Forget() { impl->forget(conn); }
        } forget_on_exit{this, conn.get()};

        // Only this user's own processes are served, whatever the socket's mode says.
        auto creds = peer_credentials_of(conn->socket.native_handle());
        if (!creds || creds->uid != ::geteuid()) co_return;

        JsonRpcConnection rpc;
        rpc.transport = TransportKind::Unix;
        rpc.peer_credentials = creds;
        LineFramer framer(static_cast<std::size_t>(service->limits().max_jsonrpc_line_bytes.value));
        bool has_client = false;

        try {
            for (;;) {
                if (conn->stopping.load()) co_return;
                // Waiting holds no buffer: the bytes are read once they are there.
                auto [ec] = co_await conn->socket.async_wait(local::socket::wait_read, asio::as_tuple(use_awaitable));
                if (ec || conn->stopping.load()) co_return;
                char* buffer = read_buffer();
                const ssize_t n = ::recv(conn->socket.native_handle(), buffer, kReadChunk, MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                    co_return;
                }
                std::vector<LineFramer::Event> events;
                if (n == 0) {
                    if (auto last = framer.finish()) events.push_back(std::move(*last));
                } else {
                    std::string_view data(buffer, static_cast<std::size_t>(n));
                    while (!data.empty()) {
                        auto [used, event] = framer.feed(data);
                        data.remove_prefix(used);
                        if (event) events.push_back(std::move(*event));
                    }
                }
                for (LineFramer::Event& event : events) {
                    if (!begin_call(*conn)) co_return;
                    const bool keep = co_await answer(*conn, rpc, event);
                    // Once bound to a client a connection stays registered, whichever client.
                    std::optional<std::string> bound = rpc.auth->snapshot().client_id;
                    has_client = has_client || bound.has_value();
                    end_call(*conn, has_client, std::move(bound));
                    if (!keep || conn->stopping.load()) co_return;
                }
                if (n == 0) co_return;
            }
        } catch (const std::exception&) {
            // A request that failed outside the service's own error handling ends only its
            // connection.
        }
    }

    // Answers one line; false when the connection should end. Arguments of a co_await are kept
    // as named objects: GCC 12 mishandles non-trivial temporaries inside co_await expressions.
    awaitable<bool> answer(Connection& conn, JsonRpcConnection& rpc, LineFramer::Event& event) {
        std::string reply;
        bool shutdown = false;
        if (event.kind == LineFramer::Event::Kind::Oversized) {
            reply = dispatcher.oversized_line_reply(rpc);
        } else {
            LineOutcome outcome;
            if (event.line.size() <= kInlineParseLimit) {
                // Small lines are read here; the cheap in-memory methods are answered right
                // away, which spares them two thread hand-offs.
                PreparedLine prepared = dispatcher.prepare_line(rpc, event.line);
                if (JsonRpcDispatcher::runs_without_blocking(prepared)) {
                    outcome = dispatcher.finish_line(rpc, std::move(prepared));
                } else {
                    std::shared_ptr<CallerWatch> watch;
                    if (prepared.request && prepared.request->method == protocol::method::kExecutionStart) {
                        watch = std::make_shared<CallerWatch>();
                        prepared.ctx.caller_gone = watch->gone;
                        watch_caller(conn, watch);
                    }
                    auto job = [this, &rpc, prepared = std::move(prepared)]() mutable {
                        return dispatcher.finish_line(rpc, std::move(prepared));
                    };
                    outcome = co_await run_blocking(std::move(job));
                    if (watch) stop_watching(conn, *watch);
                }
            } else {
                auto job = [this, &rpc, line = std::move(event.line)] { return dispatcher.handle_line(rpc, line); };
                outcome = co_await run_blocking(std::move(job));
            }
            if (outcome.reply) reply = std::move(*outcome.reply);
            shutdown = outcome.shutdown_requested;
        }
        bool keep = true;
        if (!reply.empty()) {
            reply.push_back('\n');
            auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(reply), asio::as_tuple(use_awaitable));
            keep = !ec;
        }
        if (shutdown) {
            request_shutdown();
            keep = false;
        }
        co_return keep;
    }

    awaitable<void> maintenance_loop() {
        auto running = std::make_shared<std::atomic<bool>>(false);
        auto next = std::chrono::steady_clock::now() + config.maintenance_interval;
        for (;;) {
            maintenance_timer.expires_at(next);
            auto [ec] = co_await maintenance_timer.async_wait(asio::as_tuple(use_awaitable));
            if (ec || shutting_down.load()) co_return;
            const auto now = std::chrono::steady_clock::now();
            while (next <= now) next += config.maintenance_interval;
            if (running->exchange(true)) continue;
            auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
            pool.submit([fn = config.maintenance, running, work] {
                try {
                    fn();
                } catch (...) {
                    // The next tick tries again.
                }
                running->store(false);
                work->reset();
            });
        }
    }

    // Taken from bind on: a signal that comes before run() (say, right after the daemon said it
    // was ready) waits in the set instead of ending the process with its files left behind.
    void take_signals() {
        signals.add(SIGINT);
        signals.add(SIGTERM);
    }

    void watch_signals() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) request_shutdown();
        });
    }

    void request_shutdown() {
        if (shutting_down.exchange(true)) return;
        if (config.exit_process_on_shutdown) {
            std::lock_guard lk(exit_mu);
            exit_thread_started = true;
        }
        ::unlink(config.socket_path.c_str());
        if (!config.pid_path.empty()) ::unlink(config.pid_path.c_str());

        asio::post(control, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            maintenance_timer.cancel();
            heap_timer.cancel();
            // A second signal from here on takes the default action.
            signals.clear(ignored);
            signals.cancel(ignored);
        });

        if (config.exit_process_on_shutdown) {
            std::thread([delay = config.exit_delay, before_exit = config.before_exit] {
                if (before_exit) before_exit();
                std::this_thread::sleep_for(delay);
                std::fflush(nullptr);
                std::_Exit(0);
            }).detach();
            return;
        }

        // A run in progress ends sooner for it: its call is answered before the server stops.
        if (config.before_exit) {
            auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
            pool.submit([before_exit = config.before_exit, work] {
                try {
                    before_exit();
                } catch (...) {
                    // The server still stops.
                }
                work->reset();
            });
        }

        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(connections_mu);
            for (const Order* order : {&unregistered, &registered})
                for (const auto& weak : *order)
                    if (auto conn = weak.lock()) open.push_back(std::move(conn));
        }
        for (auto& conn : open) {
            conn->stopping.store(true);
            // Only an idle read is cut short; a request in progress is answered first.
            asio::post(conn->socket.get_executor(), [conn] {
                boost::system::error_code ignored;
                conn->socket.cancel(ignored);
            });
        }
    }
};

UnixServer::UnixServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixServer::~UnixServer() = default;

Result<std::unique_ptr<UnixServer>> UnixServer::bind(UnixServerConfig config, std::shared_ptr<TavrinService> service) {
    auto fd = listen_on(config.socket_path);
    if (!fd) return unexpected(std::move(fd).error());
    const std::filesystem::path socket_path = config.socket_path;
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(std::move(config), std::move(service));
    } catch (const boost::system::system_error& e) {
        // Out of descriptors the event loop cannot be made: a clear error, not an abort.
        ::close(*fd);
        ::unlink(socket_path.c_str());
        return unexpected(Error{std::string("start server: ") + e.what()});
    }
    boost::system::error_code ec;
    impl->acceptor.assign(local(), *fd, ec);
    if (ec) {
        ::close(*fd);
        ::unlink(impl->config.socket_path.c_str());
        return unexpected(Error{"listen on " + impl->config.socket_path.string() + ": " + ec.message()});
    }
    if (impl->config.handle_signals) impl->take_signals();
    return std::unique_ptr<UnixServer>(new UnixServer(std::move(impl)));
}

Result<void> UnixServer::run() {
    Impl& s = *impl_;
    asio::co_spawn(s.control, s.accept_loop(), asio::detached);
    if (s.config.maintenance) asio::co_spawn(s.control, s.maintenance_loop(), asio::detached);
    if (s.config.handle_signals) s.watch_signals();

    // Socket threads only read, frame and write; everything that may block runs on the pool,
    // so one thread keeps up with a user's clients and spares every request a hand-off.
    std::size_t threads = s.config.io_threads;
    if (threads == 0) threads = 1;
    std::vector<std::thread> workers;
    try {
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&s] { s.io.run(); });
    } catch (const std::system_error& e) {
        if (workers.empty()) {
            s.request_shutdown();
            return unexpected(Error{std::string("start server threads: ") + e.what()});
        }
    }
    s.io.run();
    for (std::thread& t : workers) t.join();
    {
        std::unique_lock lk(s.exit_mu);
        if (s.exit_thread_started)
            for (;;) s.exit_cv.wait(lk);  // the exit thread ends the process
    }
    return {};
}

void UnixServer::request_shutdown() { impl_->request_shutdown(); }

}  // namespace tavrin::server
