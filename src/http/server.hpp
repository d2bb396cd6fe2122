// The loopback HTTP listener: one coroutine per accepted connection, requests of a connection
// served in turn, every blocking step (bearer check, session lookup, route, stream poll) run
// on the blocking pool.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/rules.hpp"
#include "platform/expected.hpp"

namespace tavrin::http {

struct HttpServerConfig {
    BindAddress bind;
    /// Threads serving sockets; 0: one.
    std::size_t io_threads = 0;
    std::size_t max_blocking_threads = 512;
    /// A request head must arrive within this time of the accept or of the previous answer,
    /// and a body must make progress at least this often.
    std::chrono::milliseconds read_timeout{10000};
    /// Connections still reading their first head; beyond it the oldest of them is closed.
    std::size_t max_unfinished_heads = 256;
};

class HttpServer {
public:
    /// Binds and listens (close-on-exec).
    static Result<std::unique_ptr<HttpServer>> bind(HttpServerConfig config, HttpShared shared);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// The address actually bound, port included ("127.0.0.1:8790", "[::1]:8790").
    std::string local_address() const;

    /// Accepts and serves until accepting fails or request_shutdown is called.
    Result<void> run();
    /// Stops accepting and ends the connections; thread-safe.
    void request_shutdown();

private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
