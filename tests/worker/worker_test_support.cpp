/*
 * Supplies the worker tests with a temporary directory, a forked worker process and a socket
 * client that exchanges JSON, one message per line. make_config describes a session, WorkerRun
 * writes that as text to the worker's standard input, and Client talks to the worker's socket.
 * read_spool, types_of and output_of turn recorded messages into plain values to compare. TempDir,
 * WorkerRun and Client each release what they hold in their destructors, and the waiting functions
 * take a limit so that a silent worker ends in a failed result.
 */
#include "worker_test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base64.hpp"
#include "worker/entry.hpp"

namespace tavrin::worker::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-worker-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // The path is stored only if the directory was made.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code the removal reports problems there instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

WorkerSpawnConfig make_config(const fs::path& data_dir, std::vector<std::string> argv, std::string session_id) {
    WorkerSpawnConfig c;
    c.session_id = std::move(session_id);
    c.generation = "0123456789ab4def8123456789abcdef";
    c.data_dir = data_dir;
    // argv must hold at least one element: the first is the command and the rest are its
    // arguments, so {"sh", "-c", "x"} gives "sh" with two arguments.
    c.command = argv.front();
    c.arguments.assign(argv.begin() + 1, argv.end());
    c.cwd = data_dir.string();
    c.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    c.rows = 24;
    c.cols = 80;
    return c;
}

// Hands over to the text form, which takes any string, so a worker can also be started on input
// that is not a valid configuration.
WorkerRun::WorkerRun(const WorkerSpawnConfig& config) : WorkerRun(spawn_config_text(config).value()) {}

WorkerRun::WorkerRun(const std::string& input) {
    char tmpl[] = "/tmp/tavrin-worker-stderr-XXXXXX";
    int err_fd = ::mkstemp(tmpl);
    stderr_path_ = tmpl;
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    // The child closes its own copy of the write end, since otherwise it would never see its input
    // end. It leaves by _exit so that the copied test program's exit handlers do not run a second
    // time.
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::_exit(run_session_worker(0, nullptr));
    }
    ::close(err_fd);
    ::close(in[0]);
    std::size_t done = 0;
    // A write may take only part of the text. Closing the pipe after the loop is what tells the
    // worker that its input is complete.
    while (done < input.size()) {
        ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
}

WorkerRun::~WorkerRun() {
    // wait sets the pid to -1 once the worker is reaped, so a number the system may have given to
    // another process is not signalled here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(stderr_path_, ec);
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL gives 137. At the limit the
// worker is killed and reaped and the result is -1, as it is for a call after the worker was
// already collected.
int WorkerRun::wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::string WorkerRun::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_path(const fs::path& p, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present.
    while (!fs::exists(fs::symlink_status(p, ec))) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Client::Client(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // The worker's socket file appears at its bind, a moment before it listens: a refusal in
    // between is tried again, as the daemon's link does.
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Each attempt uses a new socket, because the state of one whose connect failed is
        // unspecified.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            return;
        }
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if ((err != ECONNREFUSED && err != ENOENT) || Clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send_line(const std::string& json) {
    std::string line = json + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the
        // whole test program.
        ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        // One read may bring several lines or part of one, so the surplus stays in pending_ for
        // the next call: "a\nb\nc" yields a, then b, and keeps c until its newline arrives.
        // Looking here before the clock returns a buffered line even when the limit has passed.
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<protocol::ServerMessage> Client::read_message(std::chrono::milliseconds limit) {
    auto line = read_line(limit);
    if (!line) return std::nullopt;
    auto m = protocol::read_server_message(*line);
    // A line that cannot be parsed fails the test, yet returns the same empty result as a timeout.
    EXPECT_TRUE(m.has_value()) << *line;
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::vector<protocol::ServerMessage> Client::read_until_event(const std::string& type,
                                                              std::chrono::milliseconds limit) {
    std::vector<protocol::ServerMessage> out;
    const auto until = Clock::now() + limit;
    for (;;) {
        // Each read gets only the time that is left, so the limit covers the whole sequence and
        // not each message.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return out;
        auto m = read_message(left);
        if (!m) return out;
        out.push_back(std::move(*m));
        // The matching event is the last element. On a timeout or closed stream the messages so
        // far are returned, so a caller has to look at the end to tell the cases apart.
        if (const auto* e = event_of(out.back()); e && e->type == type) return out;
    }
}

bool Client::reads_end_of_stream(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // A read error counts as the end too. Data that arrives before it is thrown away, so no
        // later read can return it.
        if (n <= 0) return true;
    }
}

// The pointer refers into the message passed in and is valid only while that message stays alive
// and in place. Output messages carry an event as well; other kinds give null.
const protocol::ExecutionEvent* event_of(const protocol::ServerMessage& m) {
    if (const auto* e = std::get_if<protocol::WorkerEventMessage>(&m)) return &e->event;
    if (const auto* o = std::get_if<protocol::WorkerOutput>(&m)) return &o->event;
    return nullptr;
}

std::vector<protocol::ServerMessage> read_spool(const fs::path& path) {
    std::vector<protocol::ServerMessage> out;
    // A file that cannot be opened reads as an empty list, while a bad line fails the test and is
    // skipped.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto m = protocol::read_server_message(line);
        EXPECT_TRUE(m.has_value()) << line;
        if (m) out.push_back(std::move(*m));
    }
    return out;
}

std::vector<std::string> types_of(const std::vector<protocol::ServerMessage>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (const auto* e = event_of(r)) out.push_back(e->type);
    return out;
}

std::string output_of(const std::vector<protocol::ServerMessage>& records) {
    std::string out;
    for (const auto& r : records) {
        // Each record is decoded on its own because each may end in padding, which would be
        // invalid in the middle of a joined text.
        if (const auto* o = std::get_if<protocol::WorkerOutput>(&r)) out += platform::base64_decode(o->data).value();
    }
    return out;
}

}  // namespace tavrin::worker::testing
