/*
 * Finds programs along this process's PATH, starts them and waits for them in two ways.
 * run_program_inherited shares the standard streams with the child and waits without a limit,
 * while run_program_captured reads the child's output through a pipe under one deadline that
 * covers both the reading and the exit. Both fill a SpawnPlan with pointers and descriptors
 * borrowed from locals, which must stay alive until spawn_program returns.
 */
#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/fs.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace tavrin::platform {

namespace {

constexpr std::size_t kMaxCaptured = 8u << 20;

// stat follows symbolic links, so a link to a program counts. The regular-file test keeps
// directories out, since for them X_OK means permission to search.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps an unset PATH apart from an empty one: unset ends the search in find_program, while an
// empty string is still searched.
std::optional<std::string> process_path() {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Retries when a signal interrupts the wait. A child killed by SIGKILL, signal 9, gives 137; plain
// 128 stands for a wait that failed.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 128;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::optional<std::string>& search) {
    // A name with a slash is never searched for, so it works even when PATH is unset.
    if (name.find('/') != std::string::npos) return executable_file(name) ? std::optional(name) : std::nullopt;
    if (!search) return std::nullopt;
    for (const std::string& candidate : search_path_candidates(name, *search)) {
        if (executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Expected<int, std::string> run_program_inherited(const std::string& name, const std::vector<std::string>& args,
                                                 bool stdout_to_stderr) {
    const auto path = find_program(name, process_path());
    if (!path) return unexpected(os_error_text(ENOENT));
    std::vector<std::string> argv_items{name};
    argv_items.insert(argv_items.end(), args.begin(), args.end());
    const CStringArray argv(std::move(argv_items));
    UniqueFd err_copy;
    SpawnPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.get();
    plan.envp = environ;
    if (stdout_to_stderr) {
        // Asks for a number of 3 or above, clear of the standard streams, and marks the copy
        // close-on-exec so that this extra descriptor does not stay open in the program.
        err_copy.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
        if (!err_copy) return unexpected(os_error_text(errno));
        plan.stdout_fd = err_copy.get();
    }
    auto spawned = spawn_program(plan);
    if (!spawned) return unexpected(os_error_text(spawned.error()));
    return wait_status(*spawned);
}

std::optional<std::string> run_program_captured(const std::string& name, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
    const auto path = find_program(name, process_path());
    if (!path) return std::nullopt;
    Pipe out;
    if (!make_pipe(out)) return std::nullopt;
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull || !lift_descriptor(devnull)) return std::nullopt;
    std::vector<std::string> argv_items{name};
    argv_items.insert(argv_items.end(), args.begin(), args.end());
    const CStringArray argv(std::move(argv_items));
    SpawnPlan plan;
    plan.path = path->c_str();
    plan.argv = argv.get();
    plan.envp = environ;
    plan.stdin_fd = devnull.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = devnull.get();
    plan.new_session = true;  // its own group, so that a child it started is stopped with it
    auto spawned = spawn_program(plan);
    // The parent's write end must be closed before reading, or the pipe would never report end of
    // file.
    out.write.reset();
    if (!spawned) return std::nullopt;
    const pid_t pid = *spawned;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The group signal relies on new_session above; the second kill still reaches the child if the
    // first one fails. Reaping afterwards leaves no zombie.
    auto kill_and_reap = [pid] {
        // Our own child, not yet collected: its pid and group id are still its own.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap_child(pid);
    };
    std::string text;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Must come before poll, which takes a negative timeout as no limit at all. Less than a
        // millisecond left is cut to 0 and counts as expired.
        if (left.count() <= 0) {
            kill_and_reap();
            return std::nullopt;
        }
        pollfd p{out.read.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;  // interrupted or timed out: the loop head decides
        char buf[8192];
        const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes only when every holder of the write end has closed it, so a grandchild
        // that keeps it open holds this loop until the deadline.
        if (n <= 0) break;
        // Past the limit the output is still read and dropped; otherwise the child would block on
        // a full pipe and never end.
        if (text.size() < kMaxCaptured) text.append(buf, static_cast<std::size_t>(n));
    }
    // Output closed: the program is ending; wait for it within what is left of the limit.
    for (;;) {
        int status = 0;
        // Does not block, because a program may close its output and go on running; the deadline
        // still has to be checked.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) return text;
        // The status cannot be collected, but the output is complete, so it is still returned.
        if (w < 0 && errno != EINTR) return text;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace tavrin::platform
