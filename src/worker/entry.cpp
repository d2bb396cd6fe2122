#include "worker/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fs.hpp"
#include "protocol/error_report.hpp"
#include "worker/identity.hpp"
#include "worker/run_worker.hpp"
#include "worker/spawn_config.hpp"

namespace tavrin::worker {

namespace {

// `generation` is set once the configuration has been read.
WorkerResult<void> read_and_run(std::string& generation) {
    std::string input;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            input.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return fail(platform::os_error_text(errno));
    }
    if (input.empty()) return fail("session worker spawn config is required on stdin");
    auto config = read_spawn_config(input);
    if (!config) return fail(WorkerError::wrap("parse session worker spawn config", config.error().message));
    generation = config->generation;
    return run_worker(std::move(*config));
}

}  // namespace

int run_session_worker(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // A daemon that drops its connection must not take the worker down with it.
    ::signal(SIGPIPE, SIG_IGN);
    // Children must stay waitable, whatever disposition the worker was started with.
    ::signal(SIGCHLD, SIG_DFL);
    // A request to end is taken by the loop (it ends the program and reports it), so it is held
    // back from every thread, which all start after this. The program gets its own mask.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    std::string generation;
    auto result = read_and_run(generation);
    if (result) return 0;
    // Every worker of a session writes to the session's one log: a report is preceded by the
    // line that names its worker (worker_log_marker), and both go in one write, so that reports
    // of workers ending at once neither interleave nor stand in for each other.
    std::string report;
    if (auto name = socket_name(generation)) report = worker_log_marker(*name);
    report += protocol::format_error_report(result.error().message, result.error().causes);
    std::fflush(stderr);
    (void)platform::write_all(STDERR_FILENO, report);
    return 1;
}

}  // namespace tavrin::worker
