// Runs the built `tavrin` binary with a controlled environment and captures both streams.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace tavrin::cli::test_support {

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the child's peak resident set
};

/// Runs `path` with `args` (argv[0] is `argv0`, or `path` when empty) and exactly `env`, with
/// `input` on its standard input (which then ends).
inline RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"},
                             const std::string& argv0 = "", const std::string& input = "") {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) return {};
    std::vector<std::string> argv_storage;
    argv_storage.push_back(argv0.empty() ? path : argv0);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    const platform::CStringArray argv(std::move(argv_storage));
    const platform::CStringArray envp(env);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        close(in_pipe[0]);
        close(in_pipe[1]);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        execve(path.c_str(), argv.get(), envp.get());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    // Small inputs only: the whole text must fit in the pipe before the child reads it.
    if (!input.empty()) {
        signal(SIGPIPE, SIG_IGN);  // a child that exits early must not take the test with it
        (void)!write(in_pipe[1], input.data(), input.size());
    }
    close(in_pipe[1]);
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline RunResult run_tavrin(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"},
                            const std::string& input = "") {
    return run_program(TAVRIN_BIN_PATH, args, env, "", input);
}

}  // namespace tavrin::cli::test_support
