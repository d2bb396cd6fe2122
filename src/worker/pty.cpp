#include "worker/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/signals.hpp"

namespace tavrin::worker {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

WorkerError os_cause(std::string message, int err) { return WorkerError::wrap(std::move(message), os_error_text(err)); }

// Moves a descriptor to 3 or above with close-on-exec set, so that the child's dup2 onto its
// standard streams can never overwrite it (the worker may run with a standard stream closed).
void lift_descriptor(UniqueFd& fd) {
    if (!fd.valid()) return;
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted >= 0) fd.reset(lifted);
}

// The executables to try, in order, for a program name: the name itself when it holds a
// slash, else each PATH entry of the child's environment joined with it.
std::vector<std::string> exec_candidates(const std::string& program, const std::map<std::string, std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    if (auto it = env.find("PATH"); it != env.end()) search = it->second;
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the working directory, as shells read PATH.
        out.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void close_range_from(unsigned first, unsigned last) {
#ifdef SYS_close_range
    if (first <= last && ::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = first; fd <= static_cast<long>(last) && fd < max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void report_and_exit(int report, int err) {
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls. Reports errno through `report`.
[[noreturn]] void exec_child(int slave, int master, int report, const char* cwd, char* const* argv, char* const* envp,
                             const std::vector<const char*>& candidates) {
    auto die = [report](int err) { report_and_exit(report, err); };
    // The worker runs with hang-up and broken-pipe signals ignored; the program must not
    // inherit that, or a hang-up could never end it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::setsid() < 0) die(errno);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) die(errno);
    for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(slave, fd) < 0) die(errno);
    }
    if (slave > 2) ::close(slave);
    ::close(master);
    if (report > 3) close_range_from(3, static_cast<unsigned>(report - 1));
    close_range_from(static_cast<unsigned>(report + 1), UINT_MAX);
    if (::chdir(cwd) < 0) die(errno);

    int err = ENOENT;
    bool denied = false;
    for (const char* path : candidates) {
        ::execve(path, argv, envp);
        err = errno;
        if (err == EACCES) denied = true;
        if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
    }
    report_and_exit(report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

}  // namespace

Result<PtyReader::Chunk> PtyReader::read_some(std::size_t max) {
    std::string buf(max, '\0');
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return Chunk{Status::Data, std::move(buf)};
        }
        if (n == 0) return Chunk{Status::End, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Chunk{Status::WouldBlock, {}};
        if (errno == EIO) return Chunk{Status::End, {}};
        return unexpected(Error{os_error_text(errno)});
    }
}

Result<PtyReader::Chunk> PtyReader::read_wait(int timeout_ms, std::size_t max) {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error{os_error_text(errno)});
        }
        if (r == 0) return Chunk{Status::WouldBlock, {}};
        return read_some(max);
    }
}

WorkerResult<std::shared_ptr<PtyProcess>> PtyProcess::spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const fs::path& cwd,
                                                            const std::map<std::string, std::string>& env,
                                                            std::uint16_t rows, std::uint16_t cols) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("working directory does not exist or is not a directory");
    }

    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int master_raw = -1;
    int slave_raw = -1;
    if (::openpty(&master_raw, &slave_raw, nullptr, nullptr, &ws) != 0) return fail(os_cause("open PTY", errno));
    UniqueFd master(master_raw);
    UniqueFd slave(slave_raw);
    lift_descriptor(master);
    lift_descriptor(slave);

    // Everything the child needs is built before the fork: after it only async-signal-safe
    // calls may run.
    std::vector<std::string> arg_store;
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::vector<std::string> candidate_store = exec_candidates(program, env);
    std::vector<const char*> candidates;
    for (const auto& c : candidate_store) candidates.push_back(c.c_str());
    const std::string cwd_text = cwd.native();

    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(errno)));
    }
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);
    lift_descriptor(report_write);

    pid_t pid = ::fork();
    if (pid < 0) return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(errno)));
    if (pid == 0) {
        exec_child(slave.get(), master.get(), report_write.get(), cwd_text.c_str(), argv.data(), envp.data(),
                   candidates);
    }
    slave.reset();
    report_write.reset();

    int child_errno = 0;
    ssize_t got = 0;
    for (;;) {
        got = ::read(report_read.get(), &child_errno, sizeof child_errno);
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(child_errno)));
    }

    std::shared_ptr<PtyProcess> p(new PtyProcess());
    p->pid_ = static_cast<std::uint32_t>(pid);
    if (platform::pidfd_supported()) {
        if (auto fd = platform::pidfd_open(pid)) p->pidfd_ = std::move(*fd);
    }

    // From here on the child runs; a failure releases our handles without signalling it, but
    // the child is still ours to reap.
    auto abandon = [&](WorkerError e) -> WorkerResult<std::shared_ptr<PtyProcess>> {
        p->master_.reset();
        p->writer_.reset();
        p->reader_.reset();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(std::move(e));
    };

    // Reader and writer share the master's open file description: non-blocking for both, so
    // the loop can poll instead of parking on a read or a write.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
    p->master_ = std::move(master);

    int reader_fd = ::fcntl(p->master_.get(), F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) return abandon(os_cause("clone PTY reader", errno));
    p->reader_.emplace(UniqueFd(reader_fd));
    int writer_fd = ::fcntl(p->master_.get(), F_DUPFD_CLOEXEC, 0);
    if (writer_fd < 0) return abandon(os_cause("take PTY writer", errno));
    p->writer_.reset(writer_fd);
    return p;
}

std::optional<PtyReader> PtyProcess::take_reader() {
    std::lock_guard lock(reader_mu_);
    std::optional<PtyReader> out = std::move(reader_);
    reader_.reset();
    return out;
}

WorkerResult<void> PtyProcess::kill() {
    std::lock_guard lock(killer_mu_);
    if (!pid_) return {};
    Result<void> sent = pidfd_.valid() ? platform::pidfd_send_signal(pidfd_.get(), SIGHUP)
                                       : platform::send_signal(*pid_, SIGHUP);
    if (!sent) return fail(WorkerError::wrap("kill PTY child", sent.error().message));
    return {};
}

WorkerResult<std::uint32_t> PtyProcess::wait() {
    std::lock_guard lock(child_mu_);
    if (!pid_ || reaped_) return fail(os_cause("wait for PTY child", ECHILD));
    int status = 0;
    for (;;) {
        if (::waitpid(static_cast<pid_t>(*pid_), &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        return fail(os_cause("wait for PTY child", errno));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    return 1u;
}

WorkerResult<void> PtyProcess::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(master_mu_);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_cause("resize PTY", errno));
    return {};
}

WorkerResult<std::size_t> PtyProcess::write_some(std::string_view bytes) {
    std::lock_guard lock(writer_mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(writer_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) return fail("failed to write whole buffer");
        return fail(os_error_text(errno));
    }
    return done;
}

WorkerResult<void> PtyProcess::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return fail(std::move(n).error());
        bytes.remove_prefix(*n);
        if (bytes.empty()) break;
        pollfd p{writer_.get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return {};
}

}  // namespace tavrin::worker
