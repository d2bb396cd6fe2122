// The JSON-RPC server on a Unix socket: one task per connection, the requests of one
// connection answered in order, connections served concurrently, the service's operations run
// on blocking-work threads (the in-memory ones where the line was read). Only peers of this
// process's own user id are served.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/expected.hpp"
#include "server/dispatcher.hpp"

namespace tavrin::server {

struct UnixServerConfig {
    std::filesystem::path socket_path;
    /// Removed with the socket when the server shuts down; empty: none.
    std::filesystem::path pid_path;
    /// Threads serving sockets; 0: one.
    std::size_t io_threads = 0;
    std::size_t max_blocking_threads = 512;
    /// On a shutdown request, end the process with status 0 this long after the socket and
    /// pid file are gone, instead of finishing the connections in progress.
    bool exit_process_on_shutdown = false;
    std::chrono::milliseconds exit_delay{50};
    /// Run once on a shutdown, on a thread of its own (with exit_process_on_shutdown, before the
    /// process ends; else on a blocking thread while the connections in progress finish), to end
    /// what cannot outlive the server and write what is only owed to disk. Empty: nothing.
    std::function<void()> before_exit;
    /// Run on a blocking thread every interval; a tick is skipped while the previous pass
    /// still runs, and missed ticks are not made up. Empty: no maintenance.
    std::function<void()> maintenance;
    std::chrono::milliseconds maintenance_interval{1000};
    /// SIGINT and SIGTERM shut the server down as a shutdown request would.
    bool handle_signals = false;
    /// Connections held at once; 0: derived from the descriptor limit (connection_bound). A
    /// connection beyond it makes room: the oldest connection without a registered client
    /// is closed, else the registered one idle longest; never one in a call. When every
    /// connection is in a call the newcomer is closed instead.
    std::size_t max_connections = 0;
};

/// Half the soft descriptor limit, at least 16: the other half stays the daemon's own, for
/// journals, records, session workers, children's pipes and the descriptors a new client needs.
std::size_t connection_bound();

class UnixServer {
public:
    /// Binds and listens on the socket path (mode 0600); the path must be free.
    static Result<std::unique_ptr<UnixServer>> bind(UnixServerConfig config, std::shared_ptr<TavrinService> service);
    ~UnixServer();
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;

    /// Serves until shut down, then returns once the requests in progress are answered. The
    /// socket and pid file are removed when the shutdown begins.
    Result<void> run();

    /// Stops accepting and ends each connection after its request in progress; thread-safe,
    /// and only the first call acts.
    void request_shutdown();

private:
    struct Impl;
    explicit UnixServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::server
