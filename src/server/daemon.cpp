#include "server/daemon.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/error_report.hpp"
#include "runtime/hooks.hpp"
#include "runtime/runtime.hpp"
#include "security/policy.hpp"
#include "server/service.hpp"
#include "server/startup.hpp"
#include "server/unix_server.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

DaemonError runtime_failure(const runtime::RuntimeError& e) { return DaemonError{e.message(), e.causes}; }

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

std::size_t readopt_live_workers(runtime::InProcessRuntime& runtime) {
    // Every session taken up (and every one started later) holds descriptors in the daemon: its
    // worker's socket, a control event descriptor, its journal. A soft limit of 1024 is met at
    // a few hundred sessions, so the daemon goes up to its hard limit first.
    (void)platform::raise_descriptor_limit();
    return runtime.readopt_live_workers();
}

void start_workspace_layer(runtime::InProcessRuntime& runtime) { runtime.start_workspace_layer(); }

void maintenance_pass(runtime::InProcessRuntime& runtime) {
    (void)runtime.sample_metrics_once();
    (void)runtime.sweep_execution_timeouts();
    (void)runtime.sweep_expired_grants();
    runtime.sweep_owed_snapshots();
    runtime.sweep_event_memory();
}

Expected<int, DaemonError> run_daemon(const DaemonOptions& options) {
    const fs::path& data_dir = options.data_dir;
    const fs::path socket_path = data_dir / "runtime.sock";
    const fs::path pid_path = data_dir / "runtime.pid";

    auto created = runtime::InProcessRuntime::create(data_dir);
    if (!created) return unexpected(runtime_failure(created.error()));
    std::shared_ptr<runtime::InProcessRuntime> rt = std::move(created).value();

    // Discovery only; a daemon that cannot describe itself still serves its socket.
    (void)rt->write_integration_descriptor();

    auto locks = startup::acquire_daemon_locks(data_dir);
    if (!locks) return unexpected(DaemonError{locks.error().message(), {}});

    if (auto free = startup::prepare_socket_path(socket_path, pid_path); !free)
        return unexpected(DaemonError{free.error().message, {}});

    if (auto identity = rt->bootstrap_identity(socket_path); !identity)
        return unexpected(runtime_failure(identity.error()));
    if (auto recovered = rt->run_startup_recovery(); !recovered) return unexpected(runtime_failure(recovered.error()));
    // A daemon that cannot hold its live sessions says so and ends, leaving them as they are
    // for a start with more descriptors, instead of serving half of them.
    if (const std::size_t left = readopt_live_workers(*rt); left > 0) {
        const auto limit = platform::raise_descriptor_limit();
        return unexpected(DaemonError{"too many open files: " + std::to_string(left) +
                                          " live sessions could not be taken up (descriptor limit " +
                                          (limit ? std::to_string(*limit) : std::string("unknown")) +
                                          "); they are left as they are for the next start",
                                      {}});
    }
    start_workspace_layer(*rt);
    for (const std::string& notice : rt->start_coordination_layer())
        std::fprintf(stderr, "tavrin: %s\n", notice.c_str());

    auto service = std::make_shared<RuntimeTavrinService>(rt, TransportLimits::defaults());
    UnixServerConfig config;
    config.socket_path = socket_path;
    config.pid_path = pid_path;
    config.io_threads = options.io_threads;
    config.exit_process_on_shutdown = options.exit_process_on_shutdown;
    config.handle_signals = options.handle_signals;
    config.maintenance = [rt] { maintenance_pass(*rt); };
    // Its pipe runs end with the daemon (their output has nowhere to go), journaled and recorded.
    config.before_exit = [rt] { rt->shut_down(); };
    auto server = UnixServer::bind(std::move(config), service);
    if (!server) return unexpected(DaemonError{server.error().message, {}});

    // From here the socket is ours; whatever ends the run takes it and the pid file away.
    struct RemoveOnExit {
        fs::path socket;
        fs::path pid;
        ~RemoveOnExit() {
            ::unlink(socket.c_str());
            ::unlink(pid.c_str());
        }
    } remove_on_exit{socket_path, pid_path};

    if (auto written = platform::write_file_atomic(pid_path, std::to_string(::getpid()), 0600); !written)
        return unexpected(DaemonError{"write " + pid_path.string() + ": " + written.error().message, {}});

    // A refused policy file refuses most programs; the log is where an operator looks for why.
    if (auto notice = security::rejected_policy_notice(data_dir)) std::fprintf(stderr, "tavrin: %s\n", notice->c_str());
    rt->set_ready();
    if (options.status) options.status("tavrin runtime ready on " + socket_path.string());

    auto ran = (*server)->run();
    rt->shut_down();
    if (!ran) return unexpected(DaemonError{ran.error().message, {}});
    return 0;
}

Expected<int, DaemonError> serve_unix_command(const fs::path& data_dir) {
    DaemonOptions options;
    options.data_dir = data_dir;
    options.exit_process_on_shutdown = env_set("TAVRIN_DAEMON_PROCESS");
    options.status = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    auto ran = run_daemon(options);
    if (!ran) {
        // A start that fails after re-adoption has linked workers leaves their links running on
        // threads of their own, which hold the runtime: the process ends here, without running
        // static destructors underneath them.
        const std::string report = protocol::format_error_report(ran.error().message, ran.error().causes);
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return ran;
}

}  // namespace tavrin::server
