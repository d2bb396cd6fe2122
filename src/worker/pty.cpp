/*
 * Starts a program on a new pseudo-terminal and gives the worker handles to read, write, resize,
 * hang up and reap it. Spawning prepares all data first, forks, and learns through a close-on-exec
 * pipe whether the exec succeeded. The master is then made non-blocking and duplicated for reader
 * and writer, which is why reads can answer that nothing is there yet and writes can stop early.
 * Reading, writing, resizing, signalling and waiting use separate locks, so a blocked wait does
 * not hold up the others.
 */
#include "worker/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.hpp"
#include "platform/spawn.hpp"

namespace tavrin::worker {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

WorkerError os_cause(std::string message, int err) { return WorkerError::wrap(std::move(message), os_error_text(err)); }

// The executables to try, in order, for a program name: the name itself when it holds a
// slash, else each PATH entry of the child's environment joined with it.
std::vector<std::string> exec_candidates(const std::string& program, const std::map<std::string, std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    // Replaces the default list even when the value is empty; the default serves only an
    // environment without PATH.
    if (auto it = env.find("PATH"); it != env.end()) search = it->second;
    return platform::search_path_candidates(program, search);
}

// Everything the child needs, prepared before fork.
struct ChildPlan {
    int slave = -1;
    int master = -1;
    int report_fd = -1;
    const char* cwd = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // Like the other pointers here, borrowed from locals of spawn(), which stay alive across the
    // fork.
    const std::vector<const char*>* candidates = nullptr;
    long fd_limit = 0;
};

// Runs in the forked child: only async-signal-safe calls. Reports errno through the report pipe.
[[noreturn]] void exec_child(const ChildPlan& plan) {
    const int report = plan.report_fd;
    // The worker runs with hang-up and broken-pipe signals ignored; the program must not
    // inherit that, or a hang-up could never end it.
    platform::child_default_signal_dispositions();
    platform::child_unblock_all_signals();

    // Must come before TIOCSCTTY, because only a session leader without a controlling terminal can
    // acquire one.
    if (::setsid() < 0) platform::child_report_and_exit(report, errno);
    if (::ioctl(plan.slave, TIOCSCTTY, 0) < 0) platform::child_report_and_exit(report, errno);
    for (int fd = 0; fd < 3; ++fd) {
        // The copies made by dup2 do not carry close-on-exec, so the program keeps them as its
        // standard streams.
        if (::dup2(plan.slave, fd) < 0) platform::child_report_and_exit(report, errno);
    }
    // A number of 2 or below would be one of the standard streams just set up.
    if (plan.slave > 2) ::close(plan.slave);
    ::close(plan.master);
    // The report descriptor is passed along because the steps below still need it to tell the
    // parent about a failure.
    platform::child_close_descriptors(report, plan.fd_limit);
    // Comes before the exec attempts, so a relative program path such as "./run" is looked up in
    // the new working directory.
    if (::chdir(plan.cwd) < 0) platform::child_report_and_exit(report, errno);

    // Also the answer when there is no candidate at all.
    int err = ENOENT;
    bool denied = false;
    for (const char* path : *plan.candidates) {
        ::execve(path, plan.argv, plan.envp);
        err = errno;
        if (err == EACCES) denied = true;
        // Missing or forbidden files let the search go on; other errors, such as a bad executable
        // format, concern a file that was found and end it.
        if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
    }
    // A refusal outranks "not found": with EACCES on the first candidate and ENOENT on the last,
    // EACCES is reported.
    platform::child_report_and_exit(report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

}  // namespace

// Does a single successful read, so it may return less than is waiting. EIO counts as the end
// because Linux answers so on the master once the other side has been closed everywhere.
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

// Keeps reading until the buffer is full or nothing more is waiting, and counts on a non-blocking
// descriptor to find that point. With 3000 bytes waiting and room for 8192, one read may take all
// 3000, the next gets EAGAIN, and those 3000 are returned as data.
Result<PtyReader::Chunk> PtyReader::read_available(std::size_t max) {
    std::string buf(max, '\0');
    std::size_t got = 0;
    while (got < max) {
        ssize_t n = ::read(fd_.get(), buf.data() + got, max - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const bool would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // End of stream after some bytes: those go out first, the next call reports the end
        // (a hung-up terminal keeps answering reads with EOF or EIO).
        if (got > 0 && (would_block || n == 0 || errno == EIO)) break;
        if (would_block) return Chunk{Status::WouldBlock, {}};
        if (n == 0 || errno == EIO) return Chunk{Status::End, {}};
        if (got > 0) break;  // the error comes back on the next read
        return unexpected(Error{os_error_text(errno)});
    }
    buf.resize(got);
    return Chunk{Status::Data, std::move(buf)};
}

// A timeout is reported as WouldBlock, and a negative timeout waits without limit. A hang-up wakes
// the poll as well, and the read that follows turns it into End.
Result<PtyReader::Chunk> PtyReader::read_wait(int timeout_ms, std::size_t max) {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error{os_error_text(errno)});
        }
        if (r == 0) return Chunk{Status::WouldBlock, {}};
        return read_available(max);
    }
}

WorkerResult<std::shared_ptr<PtyProcess>> PtyProcess::spawn(const std::string& program,
                                                            const std::vector<std::string>& args, const fs::path& cwd,
                                                            const std::map<std::string, std::string>& env,
                                                            std::uint16_t rows, std::uint16_t cols) {
    // Checked here for a clear message before anything is allocated; if the directory vanishes
    // later, the child's chdir still reports it.
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("working directory does not exist or is not a directory");
    }

    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    int master_raw = -1;
    int slave_raw = -1;
    // The size is set at creation, so the program sees the right one from its first query.
    if (::openpty(&master_raw, &slave_raw, nullptr, nullptr, &ws) != 0) return fail(os_cause("open PTY", errno));
    UniqueFd master(master_raw);
    UniqueFd slave(slave_raw);
    // openpty leaves both ends inheritable; nothing else the worker starts may hold them.
    for (UniqueFd* end : {&master, &slave}) {
        const int fd_flags = ::fcntl(end->get(), F_GETFD);
        if (fd_flags >= 0) (void)::fcntl(end->get(), F_SETFD, fd_flags | FD_CLOEXEC);
        (void)platform::lift_descriptor(*end);
    }

    // Everything the child needs is built before the fork: after it only async-signal-safe
    // calls may run.
    std::vector<std::string> arg_store;
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    const platform::CStringArray argv(std::move(arg_store));
    const platform::CStringArray envp = platform::environment_block(env);
    // The pointer list below refers to these strings, so the store must stay unchanged until the
    // child has used them.
    const std::vector<std::string> candidate_store = exec_candidates(program, env);
    std::vector<const char*> candidates;
    for (const auto& c : candidate_store) candidates.push_back(c.c_str());
    const std::string cwd_text = cwd.native();

    int report_pipe[2];
    // Close-on-exec makes silence mean success: a working execve closes the child's write end and
    // the parent reads end of file, while a failing child sends its errno first.
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(errno)));
    }
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);
    (void)platform::lift_descriptor(report_write);

    ChildPlan plan;
    plan.slave = slave.get();
    plan.master = master.get();
    plan.report_fd = report_write.get();
    plan.cwd = cwd_text.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.candidates = &candidates;
    plan.fd_limit = platform::descriptor_limit();

    pid_t pid = ::fork();
    if (pid < 0) return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(errno)));
    if (pid == 0) exec_child(plan);
    // Both copies must go in the parent. An open slave would keep the master from ever reporting a
    // hang-up, and an open write end would keep the report pipe from reaching end of file.
    slave.reset();
    report_write.reset();

    if (auto child_errno = platform::read_exec_failure(report_read.get())) {
        // The child has given up and is exiting; collecting it leaves no zombie behind.
        platform::reap_child(pid);
        return fail(WorkerError::wrap("failed to start " + program + " in PTY", os_error_text(*child_errno)));
    }

    std::shared_ptr<PtyProcess> p(new PtyProcess());
    p->pid_ = static_cast<std::uint32_t>(pid);
    // A pidfd keeps naming this very process even if its number is reused. Without one the field
    // stays invalid and kill() goes by pid.
    if (platform::pidfd_supported()) {
        if (auto fd = platform::pidfd_open(pid)) p->pidfd_ = std::move(*fd);
    }

    // From here on the child runs; a failure releases our handles without signalling it, but
    // the child is still ours to reap.
    auto abandon = [&](WorkerError e) -> WorkerResult<std::shared_ptr<PtyProcess>> {
        // The handles are closed before the reap, so that the child is not kept going by a
        // terminal that is still open.
        p->master_.reset();
        p->writer_.reset();
        p->reader_.reset();
        platform::reap_child(pid);
        return fail(std::move(e));
    };

    // Reader and writer share the master's open file description: non-blocking for both, so
    // the loop can poll instead of parking on a read or a write.
    (void)platform::set_nonblocking(master.get());
    p->master_ = std::move(master);

    // Close-on-exec belongs to the single descriptor and not to the shared description, so each
    // duplicate has to ask for it.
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
    // Moving out of an optional leaves it engaged; the reset is what makes a second call return
    // none.
    reader_.reset();
    return out;
}

WorkerResult<void> PtyProcess::kill() {
    // Uses a lock of its own because wait() and wait_until_ended() hold child_mu_ while they
    // block, and this signal may be what ends the child.
    std::lock_guard lock(killer_mu_);
    if (!pid_) return {};
    Result<void> sent =
        pidfd_.valid() ? platform::pidfd_send_signal(pidfd_.get(), SIGHUP) : platform::send_signal(*pid_, SIGHUP);
    if (!sent) return fail(WorkerError::wrap("kill PTY child", sent.error().message));
    return {};
}

void PtyProcess::wait_until_ended() {
    std::lock_guard lock(child_mu_);
    if (!pid_ || reaped_) return;
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid stays taken and wait() can still
    // collect the status.
    while (::waitid(P_PID, static_cast<id_t>(*pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

WorkerResult<std::uint32_t> PtyProcess::wait() {
    std::lock_guard lock(child_mu_);
    // Once reaped, the pid may belong to another process, so a second call fails with ECHILD
    // without asking the kernel.
    if (!pid_ || reaped_) return fail(os_cause("wait for PTY child", ECHILD));
    int status = 0;
    for (;;) {
        if (::waitpid(static_cast<pid_t>(*pid_), &status, 0) >= 0) break;
        if (errno == EINTR) continue;
        return fail(os_cause("wait for PTY child", errno));
    }
    reaped_ = true;
    // An exit with code 3 returns 3. A child ended by SIGKILL returns 1, with 9 stored in
    // exit_signal_ to tell it from a plain exit with code 1.
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) exit_signal_.store(WTERMSIG(status));
    return 1u;
}

WorkerResult<void> PtyProcess::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(master_mu_);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(os_cause("resize PTY", errno));
    return {};
}

// Returns how many bytes the terminal accepted, which is fewer than given, possibly 0, when its
// input buffer is full. The caller keeps the rest and tries again later.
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
    // The writer lock is held for each write_some call and not for the whole text, so callers that
    // need their bytes unbroken must not write from two threads at once.
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return fail(std::move(n).error());
        bytes.remove_prefix(*n);
        if (bytes.empty()) break;
        // Reached only when the terminal is full. A hang-up also ends the poll, and the next write
        // then returns the error.
        pollfd p{writer_.get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return {};
}

}  // namespace tavrin::worker
