#include "http/serve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "http/client_sessions.hpp"
#include "http/rules.hpp"
#include "http/server.hpp"
#include "http/token_file.hpp"
#include "platform/fs.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "runtime/runtime.hpp"
#include "security/policy.hpp"
#include "server/limits.hpp"
#include "server/maintenance.hpp"
#include "server/service.hpp"
#include "server/startup.hpp"

namespace tavrin::http {

namespace fs = std::filesystem;
using server::DaemonError;

namespace {

DaemonError fail(std::string message) { return DaemonError{std::move(message), {}}; }
DaemonError runtime_failure(const runtime::RuntimeError& e) { return DaemonError{e.message(), e.causes}; }

// Removes the address file when the server stops, however it stops.
struct AddressFile {
    fs::path path;
    ~AddressFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// SIGINT and SIGTERM end the server as they always have, by their default action (a request in
// flight may be a program that runs for minutes), but first take the address file away, so
// that nobody reads the address of a server that is gone, and end the runtime's pipe runs
// (within their grace and a few seconds), whose output would have nowhere to go. A second
// signal meanwhile ends the server at once. Taken before the address is published, so that a
// signal right after the ready line waits here.
class RemoveAddressOnSignals {
public:
    RemoveAddressOnSignals(fs::path address_file, std::shared_ptr<runtime::InProcessRuntime> runtime)
        : signals_(io_, SIGINT, SIGTERM) {
        signals_.async_wait([this, address_file = std::move(address_file), runtime = std::move(runtime)](
                                const boost::system::error_code& ec, int signal_number) {
            if (ec) return;
            std::error_code ignored;
            fs::remove(address_file, ignored);
            boost::system::error_code cleared;
            signals_.clear(cleared);  // back to the default action
            runtime->shut_down();
            ::raise(signal_number);
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RemoveAddressOnSignals() {
        io_.stop();
        thread_.join();
    }
    RemoveAddressOnSignals(const RemoveAddressOnSignals&) = delete;
    RemoveAddressOnSignals& operator=(const RemoveAddressOnSignals&) = delete;

private:
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    std::thread thread_;
};

}  // namespace

Expected<int, DaemonError> serve_http(const ServeHttpOptions& options) {
    const fs::path& data_dir = options.data_dir;

    auto bind = parse_bind_address(options.bind);
    if (!bind) return unexpected(fail("invalid --http-bind " + options.bind));
    if (!is_loopback(*bind) && !options.allow_non_loopback)
        return unexpected(fail("refusing non-loopback HTTP bind " + options.bind + " without --allow-non-loopback"));

    // An operator's token stays fixed; only a token from the file follows later rotations.
    std::string token;
    bool follow_file = false;
    if (options.auth_token) {
        token = *options.auth_token;
    } else if (options.env_token) {
        token = *options.env_token;
    } else {
        auto loaded = load_or_create_http_token(data_dir);
        if (!loaded) return unexpected(fail(loaded.error().message));
        token = std::move(loaded).value();
        follow_file = true;
    }
    if (token.empty()) return unexpected(fail("HTTP token required"));

    auto created = runtime::InProcessRuntime::create(data_dir);
    if (!created) return unexpected(runtime_failure(created.error()));
    std::shared_ptr<runtime::InProcessRuntime> rt = std::move(created).value();

    auto locks = server::startup::acquire_daemon_locks(data_dir);
    if (!locks) {
        const auto& e = locks.error();
        switch (e.kind) {
            case server::startup::StartupError::Kind::Contended:
                return unexpected(fail("live daemon already holds startup lock at " + e.path.string()));
            case server::startup::StartupError::Kind::AlreadyRunning:
                return unexpected(fail("primary Tavrin daemon already running (lock " + e.path.string() + ")"));
            case server::startup::StartupError::Kind::Io:
                return unexpected(fail(e.message()));
        }
    }

    if (auto identity = rt->bootstrap_identity(std::nullopt); !identity)
        return unexpected(runtime_failure(identity.error()));
    if (auto recovered = rt->run_startup_recovery(); !recovered) return unexpected(runtime_failure(recovered.error()));
    server::readopt_live_workers(*rt);
    if (auto notice = security::rejected_policy_notice(data_dir); notice && options.status)
        options.status("tavrin: " + *notice);
    rt->set_ready();

    auto service = std::make_shared<server::RuntimeTavrinService>(rt, server::TransportLimits::defaults());
    auto sessions = HttpClientSessionStore::open(data_dir / kClientSessionsFileName, fingerprint_data_dir(data_dir));
    if (!sessions) return unexpected(fail(sessions.error().message));

    const auto& limits = service->limits();
    HttpShared shared;
    shared.service = service;
    shared.sessions = std::move(sessions).value();
    shared.token = std::make_shared<HttpBearerToken>(token, data_dir / kTokenFileName, follow_file);
    shared.tracker =
        std::make_shared<server::ConnectionTracker>(static_cast<std::size_t>(limits.max_connections_per_client.value),
                                                    static_cast<std::size_t>(limits.max_streams_per_client.value));
    shared.reader_limits.max_http_body_bytes = limits.max_http_body_bytes.value;
    shared.reader_limits.max_request_bytes = limits.max_request_bytes.value;
    shared.reader_limits.loopback_bind = is_loopback(*bind);

    HttpServerConfig config;
    config.bind = *bind;
    config.io_threads = 2;
    auto listener = HttpServer::bind(config, std::move(shared));
    if (!listener) return unexpected(fail(listener.error().message));

    const server::MaintenanceThread maintenance(rt);
    const AddressFile address_file{data_dir / "http-listen"};
    const RemoveAddressOnSignals on_signals(address_file.path, rt);
    // Published before any serving thread starts, so the environment is set while it is safe.
    const std::string address = (*listener)->local_address();
    ::setenv("TAVRIN_HTTP_LISTEN", address.c_str(), 1);
    ::setenv("TAVRIN_HTTP_URL", ("http://" + address).c_str(), 1);
    (void)platform::write_file_atomic(address_file.path, address + "\n", 0600);
    if (options.status) options.status("tavrin HTTP ready on http://" + address);

    if (auto ran = (*listener)->run(); !ran) return unexpected(fail(ran.error().message));
    return 0;
}

}  // namespace tavrin::http
