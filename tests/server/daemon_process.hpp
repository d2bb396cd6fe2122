// Runs `tavrin serve --unix` as a child in a scratch data directory, for tests. The child is
// killed and reaped when the object goes away.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/scratch.hpp"

namespace tavrin::server::testing {

inline std::string slurp(const std::filesystem::path& p) { return testkit::read_text(p); }

class DaemonProcess {
public:
    /// Starts the daemon with `env` (each "NAME=value") and its standard error in `stderr_path`;
    /// with `descriptor_limit`, under that soft and hard RLIMIT_NOFILE.
    DaemonProcess(const std::filesystem::path& data_dir, std::vector<std::string> env,
                  std::filesystem::path stderr_path, rlim_t descriptor_limit = 0)
        : stderr_path_(std::move(stderr_path)) {
        const platform::CStringArray argv({TAVRIN_BIN_PATH, "--data-dir", data_dir.string(), "serve", "--unix"});
        // A sanitizer build's programs carry their report options; options given to the test run
        // reach the daemon (and through it its workers) as well.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        const platform::CStringArray envp(std::move(env));
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            // Only what a daemon started from a shell would have: a descriptor limit then counts
            // the daemon's own descriptors, not whatever the test process holds open.
            ::close_range(3, ~0U, 0);
            if (descriptor_limit > 0) {
                const rlimit rl{descriptor_limit, descriptor_limit};
                ::setrlimit(RLIMIT_NOFILE, &rl);
            }
            ::execve(argv.get()[0], argv.get(), envp.get());
            ::_exit(127);
        }
    }
    ~DaemonProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stderr_text() const { return slurp(stderr_path_); }

    /// Waits until the ready line is on standard error (or the child ends).
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (stderr_text().find("tavrin runtime ready on ") != std::string::npos) return true;
            if (exit_status(std::chrono::milliseconds(0))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    /// The exit code (or 128 + signal) once the child has ended within `timeout`.
    std::optional<int> exit_status(std::chrono::milliseconds timeout) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void signal(int sig) { ::kill(pid_, sig); }

private:
    std::filesystem::path stderr_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tavrin::server::testing
