/*
 * Starts child processes and waits until the servers among them answer. spawn_child turns a
 * request into the environment, streams and signal state for posix_spawnp; both server spawn
 * functions prepare a data directory, run the program tavrin_bin picks, probe it, and kill the
 * child if the probe fails. The Unix probe needs a JSON-RPC reply, while the HTTP probe reads an
 * address from a file and connects to it. ChildProcess::wait_status ties waiting, polling and
 * killing together: once it is set, nothing here signals or waits on that pid again, because the
 * system may have reused the number.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "client/discovery.hpp"
#include "live/live.hpp"
#include "live/spawn.hpp"
#include "platform/ids.hpp"
#include "platform/signals.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"
#include "protocol/http_token.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/jsonrpc.hpp"

extern char** environ;

namespace tavrin::live {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Goes from false to true and never back. The setter has to run before tavrin_bin to affect which
// program is started.
bool g_own_executable_fallback = false;

// A successful status query (a directory counts).
bool stat_ok(const fs::path& p) {
    // stat follows symbolic links, so a dangling link counts as absent.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000) + "s";
}

// A failed read gives an empty string, so a missing stderr file cannot replace the startup error
// it is appended to.
std::string read_text_or_empty(const fs::path& p) {
    auto text = platform::read_file(p);
    return text ? *text : std::string();
}

// Best effort: a failed open or write is ignored and the spawn goes on. O_NOFOLLOW makes the open
// fail when the last path component is a symbolic link, so nothing is written through one.
void write_marker(const fs::path& data_dir) {
    const fs::path p = data_dir / "allow_secondary_daemon";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    (void)platform::write_all(fd, "1\n");
    ::close(fd);
}

// O_TRUNC drops the output of an earlier run, so the text quoted in a startup failure does not mix
// two servers.
LiveResult<platform::UniqueFd> create_stderr_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(ErrorChain(platform::os_error_text(errno)));
    return platform::UniqueFd(fd);
}

// A directory that already exists is no error, so a data directory can be used for several spawns
// in turn.
LiveResult<void> create_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    return {};
}

}  // namespace

// ---- Spawning ---------------------------------------------------------------------------------

LiveResult<ChildProcess> spawn_child(const SpawnRequest& request) {
    // The map gives each name one entry, whatever mix of inherited, removed and set values it
    // comes from.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // emplace keeps the first entry when the inherited environment holds a name twice. The
        // split is at the first "=", so "A=b=c" gives the name A and the value "b=c".
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    // Removal comes before setting, so a name in both lists ends up with its env_set value.
    for (const auto& name : request.env_remove) env.erase(name);
    for (const auto& [name, value] : request.env_set) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Pointers are taken only after env_text is complete: a later push_back could move the strings
    // and leave earlier pointers dangling. The same holds for argv below. Both arrays must end in
    // a null pointer.
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text;
    // argv[0] is the program as given in the request, not the path that a PATH search finds.
    argv_text.push_back(request.program.string());
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // -1 marks an end that is not open, which lets close_all run at any stage, also when only the
    // first pipe was made.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            if (fd >= 0) ::close(fd);
    };
    // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile, and keeps the
    // parent's ends out of this child.
    if ((request.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (request.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
        // Saved first because the close calls in close_all may overwrite errno.
        const int e = errno;
        close_all();
        return unexpected(ErrorChain(platform::os_error_text(e)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 gives the child a copy without the close-on-exec flag, so descriptor 0 survives the
    // exec while the original pipe ends close. With neither flag set the child reads end of file
    // from the null device at once; pipe_stdin wins over inherit_stdin.
    if (request.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else if (!request.inherit_stdin) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (request.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    // A given stderr_fd wins over inherit_stderr. The child gets its own copy, so the caller keeps
    // ownership and may close its descriptor once this returns.
    if (request.stderr_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, request.stderr_fd, 2);
    } else if (!request.inherit_stderr) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the blocked mask pass through exec. Without these attributes a child
    // could start with, say, SIGTERM blocked because the calling thread had blocked it.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two sets take effect only when their flags are given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so rc is what gets turned
    // into text.
    const int rc = ::posix_spawnp(&pid, request.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends. If it kept the write end of stdout, a reader would
    // never see end of file, even after the child had exited.
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    // Marked as closed so that close_all on the failure path does not close the same numbers
    // twice.
    in_pipe[0] = out_pipe[1] = -1;
    if (rc != 0) {
        close_all();
        return unexpected(ErrorChain(platform::os_error_text(rc)));
    }
    ChildProcess child;
    child.pid = pid;
    // From here the returned ChildProcess owns the parent's pipe ends.
    if (in_pipe[1] >= 0) child.stdin_pipe.reset(in_pipe[1]);
    if (out_pipe[0] >= 0) child.stdout_pipe.reset(out_pipe[0]);
    return child;
}

LiveResult<int> wait_child(ChildProcess& child) {
    // A child can be reaped only once, so a status recorded by exited() or kill_and_reap_child is
    // returned without another wait.
    if (child.wait_status) return *child.wait_status;
    int status = 0;
    for (;;) {
        if (::waitpid(child.pid, &status, 0) == child.pid) {
            child.wait_status = status;
            return status;
        }
        if (errno != EINTR) return unexpected(ErrorChain(platform::os_error_text(errno)));
    }
}

// Polls without blocking and reaps as a side effect, recording the status for later calls. True
// does not imply that wait_status is set: a pid of zero or less, or ECHILD because there is no
// such child to wait for, also gives true.
bool ChildProcess::exited() {
    if (wait_status) return true;
    if (pid <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        wait_status = status;
        return true;
    }
    return r < 0 && errno == ECHILD;
}

// Safe to repeat: a recorded status skips both the signal and the wait, though the stdin pipe is
// closed either way. SIGKILL goes out before the blocking waitpid, which would otherwise last
// until the child ended by itself.
void kill_and_reap_child(ChildProcess& child) {
    if (child.pid <= 0) return;
    const bool was_recorded = child.wait_status.has_value();
    if (!was_recorded) (void)platform::send_signal(child.pid, SIGKILL);
    child.stdin_pipe.reset();
    if (was_recorded) return;
    int status = 0;
    for (;;) {
        if (::waitpid(child.pid, &status, 0) == child.pid) {
            child.wait_status = status;
            return;
        }
        if (errno != EINTR) {
            // No real status is available here; 0 is recorded so that later calls do not signal or
            // wait on this pid again.
            child.wait_status = 0;
            return;
        }
    }
}

// ---- Finding the main program -----------------------------------------------------------------

void use_own_executable_as_fallback() { g_own_executable_fallback = true; }

// The first match wins: TAVRIN_BIN, then the running executable if the fallback is on, then the
// build directory's binary if one was compiled in and exists. A plain "tavrin" has no slash, so
// posix_spawnp looks it up on PATH. With the fallback on, the build directory is not tried.
fs::path tavrin_bin() {
    if (const char* v = std::getenv("TAVRIN_BIN")) return fs::path(v);
    if (g_own_executable_fallback) {
        if (auto exe = client::current_executable()) return *exe;
        return "tavrin";
    }
#ifdef TAVRIN_LIVE_BUILD_DIR
    const fs::path built = fs::path(TAVRIN_LIVE_BUILD_DIR) / "tavrin";
    if (stat_ok(built)) return built;
#endif
    return "tavrin";
}

// ---- Replies ------------------------------------------------------------------------------

LiveResult<nlohmann::json> decode_jsonrpc(std::string_view line) {
    // Only text that does not parse is a decoding error. Valid JSON that is not an object, or has
    // neither "error" nor "result", gives null, which the readiness probe then reports as not
    // ready.
    auto parsed = json::parse(line);
    if (!parsed) return unexpected(ErrorChain(parsed.error().message).context("decode json-rpc line"));
    const nlohmann::json& v = *parsed;
    if (!v.is_object()) return nlohmann::json(nullptr);
    // "error" is checked before "result" and counts by being present, so even a null error fails
    // the call.
    if (auto err = v.find("error"); err != v.end()) {
        if (err->is_object()) {
            if (auto data = err->find("data"); data != err->end()) {
                if (auto envelope = json::decode<protocol::TavrinErrorEnvelope>(*data))
                    return unexpected(ErrorChain(envelope->message + " (" + envelope->code + ")"));
                // Fallback for data that does not decode as an envelope but has a string code. The
                // message stays JSON text, quotes included: message "busy" with code "E1" is shown
                // as "busy" (E1) with its quotes, and a missing message as null.
                if (data->is_object()) {
                    if (auto code = data->find("code"); code != data->end() && code->is_string()) {
                        auto message = err->find("message");
                        const std::string shown = message == err->end() ? "null" : json::to_compact(*message);
                        return unexpected(ErrorChain(shown + " (" + code->get<std::string>() + ")"));
                    }
                }
            }
        }
        return unexpected(ErrorChain("json-rpc error: " + json::to_compact(*err)));
    }
    if (auto result = v.find("result"); result != v.end()) return *result;
    return nlohmann::json(nullptr);
}

// ---- Readiness ----------------------------------------------------------------------------

LiveResult<platform::UniqueFd> connect_unix(const fs::path& path) {
    auto fd = platform::connect_unix_socket(path);
    if (fd) return std::move(*fd);
    using Kind = platform::UnixConnectError::Kind;
    // Both path faults are reported with the system's text for ENAMETOOLONG.
    if (fd.error().kind == Kind::PathTooLong || fd.error().kind == Kind::PathHasNul)
        return unexpected(ErrorChain(platform::os_error_text(ENAMETOOLONG)));
    return unexpected(ErrorChain(fd.error().text()));
}

LiveResult<void> write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal. Pipes refuse
        // send with ENOTSOCK and go through write, which has no such flag.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd, bytes.data(), bytes.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return unexpected(ErrorChain(platform::os_error_text(errno)));
            }
            if (w == 0) return unexpected(ErrorChain("write zero"));
            // A short write is normal; the loop goes on with the rest. After 3 of 10 bytes, 7
            // remain.
            bytes.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(ErrorChain(platform::os_error_text(errno)));
        }
        if (n == 0) return unexpected(ErrorChain("write zero"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

LiveResult<std::string> LineReader::read_line(std::optional<Clock::time_point> deadline) {
    for (;;) {
        // Buffered data is searched before the deadline is checked, so a complete line already
        // received is returned even when time has run out. The newline is part of the result, and
        // bytes after it stay for the next call.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return unexpected(ErrorChain("operation timed out"));
            pollfd pfd{fd_.get(), POLLIN, 0};
            // The cast to milliseconds rounds down, so one is added to avoid waking just before
            // the deadline: 24.7 ms left gives 24, and poll waits 25. The cap keeps the value
            // within int.
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return unexpected(ErrorChain(platform::os_error_text(errno)));
            // The poll ran out; the next pass checks the clock and reports the timeout.
            if (ready == 0) continue;
        }
        char chunk[8192];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(ErrorChain(platform::os_error_text(errno)));
        }
        // At end of file the unfinished last line is returned without a newline. An empty string
        // therefore means that the stream has ended.
        if (n == 0) {
            std::string rest = std::move(buffer_);
            buffer_.clear();
            return rest;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Shares buffer_ with read_line, so bytes read past a header line are used first. It has no
// deadline and blocks until n bytes or end of file; on failure the bytes received so far stay
// buffered.
LiveResult<std::string> LineReader::read_exact(std::size_t n) {
    while (buffer_.size() < n) {
        char chunk[8192];
        const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return unexpected(ErrorChain(platform::os_error_text(errno)));
        }
        if (got == 0) return unexpected(ErrorChain("early eof"));
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

namespace {

// The failure of a probe whose server has ended, or nothing while it runs.
std::optional<ErrorChain> server_ended(ChildProcess* server) {
    // exited() may be true with no recorded status; then there is no outcome to describe and the
    // probe runs on to its timeout.
    if (server == nullptr || !server->exited() || !server->wait_status) return std::nullopt;
    const int status = *server->wait_status;
    client::ChildOutcome outcome;
    outcome.exited = WIFEXITED(status);
    // The code is an exit code or a signal number, depending on outcome.exited: exit(3) gives 3,
    // death by SIGKILL gives 9.
    outcome.code = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return ErrorChain("tavrin ended before it was ready (" + outcome.describe() + ")");
}

}  // namespace

LiveResult<void> wait_for_unix_ready(const fs::path& socket, std::chrono::milliseconds timeout, ChildProcess* server) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    for (;;) {
        // Checked before the clock, so a server that has died is reported as such even when the
        // timeout has also passed.
        if (auto ended = server_ended(server)) return unexpected(std::move(*ended));
        if (Clock::now() - start >= timeout)
            return unexpected(ErrorChain("readiness probe timed out after " + seconds_text(timeout)));
        auto probe = connect_unix(socket);
        // Only a failed first connection is retried. Once one succeeds, each later failure is
        // final, including a reply that says the server is not ready.
        if (!probe) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        // The probing connection is closed unused; the request goes over a second one.
        probe->reset();
        auto fd = connect_unix(socket);
        if (!fd) return unexpected(std::move(fd).error());
        nlohmann::json request = nlohmann::json::object();
        request["id"] = platform::uuid_v4();
        request["jsonrpc"] = "2.0";
        request["method"] = "runtime/ready";
        request["params"] = nullptr;
        LineReader reader(std::move(*fd));
        if (auto w = write_all_bytes(reader.fd(), json::to_compact(request) + "\n"); !w)
            return unexpected(std::move(w).error());
        // Uses the deadline set at the start, so time spent on connecting shortens the wait for
        // the reply.
        auto line = reader.read_line(deadline);
        if (!line) {
            // Matches the exact text that read_line gives for its deadline; the two strings must
            // change together.
            if (line.error().plain() == "operation timed out")
                return unexpected(ErrorChain("readiness probe timed out after " + seconds_text(timeout)));
            return unexpected(std::move(line).error());
        }
        auto result = decode_jsonrpc(*line);
        if (!result) return unexpected(std::move(result).error());
        if (result->is_object()) {
            auto ready = result->find("ready");
            if (ready != result->end() && ready->is_boolean() && ready->get<bool>()) return {};
        }
        return unexpected(ErrorChain("runtime/ready returned not ready: " + json::to_compact(*result)));
    }
}

LiveResult<platform::UniqueFd> connect_tcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return unexpected(ErrorChain(std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
    // Frees the whole address list on every return below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    int last = ECONNREFUSED;
    bool any = false;
    // Addresses are tried in the order given and the first that connects wins. If none does, the
    // error of the last attempt is reported.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        any = true;
        platform::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last = errno;
            continue;
        }
        int r;
        do {
            r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) return fd;
        last = errno;
    }
    if (!any) return unexpected(ErrorChain("could not resolve to any addresses"));
    return unexpected(ErrorChain(platform::os_error_text(last)));
}

namespace {

// "host:port" split at the last colon; nullopt when the port does not parse.
std::optional<std::pair<std::string, std::uint16_t>> split_socket_address(const std::string& text) {
    // The last colon is used because an IPv6 host has colons of its own: "[::1]:8080" gives "::1"
    // and 8080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow; 70000 passes here and
    // is refused by the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::make_pair(host, static_cast<std::uint16_t>(value));
}

}  // namespace

LiveResult<std::string> wait_for_http_listen(const fs::path& data_dir, std::chrono::milliseconds timeout,
                                             ChildProcess* server) {
    const fs::path listen = data_dir / "http-listen";
    std::string address;
    // The timeout applies to each of the two phases, since start is reset before the second. With
    // 15 seconds the whole wait can take about 30.
    auto start = Clock::now();
    for (;;) {
        if (auto ended = server_ended(server)) return unexpected(std::move(*ended));
        if (Clock::now() - start >= timeout)
            return unexpected(ErrorChain("readiness probe timed out after " + seconds_text(timeout)));
        if (stat_ok(listen)) {
            auto text = platform::read_file(listen);
            if (!text) return unexpected(ErrorChain(text.error().message));
            address = std::string(platform::trim_unicode_space(*text));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string url = "http://" + address;
    start = Clock::now();
    for (;;) {
        if (auto ended = server_ended(server)) return unexpected(std::move(*ended));
        if (Clock::now() - start >= timeout)
            return unexpected(ErrorChain("readiness probe timed out after " + seconds_text(timeout)));
        if (auto parts = split_socket_address(address)) {
            // The connection only shows that the address accepts; it is closed on return.
            if (auto fd = connect_tcp(parts->first, parts->second)) return url;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// ---- The two servers ----------------------------------------------------------------------

LiveResult<UnixServer> UnixServer::spawn(const fs::path& data_dir) {
    if (auto made = create_dirs(data_dir); !made) return unexpected(std::move(made).error());
    write_marker(data_dir);
    UnixServer server;
    server.data_dir = data_dir;
    server.socket_path = data_dir / "runtime.sock";
    server.stderr_path = data_dir / "unix-server.stderr";
    auto err = create_stderr_file(server.stderr_path);
    if (!err) return unexpected(std::move(err).error());
    SpawnRequest request;
    request.program = tavrin_bin();
    request.args = {"--data-dir", data_dir.string(), "serve", "--unix"};
    request.env_set = {{"TAVRIN_DAEMON_PROCESS", "1"}, {"TAVRIN_ALLOW_SECONDARY_DAEMON", "1"}};
    // err owns the descriptor until this function returns, so it is still open when spawn_child
    // copies it.
    request.stderr_fd = err->get();
    auto child = spawn_child(request);
    if (!child) return unexpected(std::move(child).error().context("spawn tavrin serve --unix"));
    server.child = std::move(*child);
    if (auto ready = wait_for_unix_ready(server.socket_path, std::chrono::seconds(15), &server.child); !ready) {
        const std::string captured = read_text_or_empty(server.stderr_path);
        server.shutdown();
        std::error_code ec;
        fs::remove(server.socket_path, ec);  // also when the probe found the child ended
        return unexpected(ErrorChain("unix server not ready: " + ready.error().plain() + "\nstderr:\n" + captured));
    }
    return server;
}

void UnixServer::shutdown() {
    if (child.pid <= 0) return;
    // Read before the kill, which records a status itself. The socket file is removed only by the
    // call that ends the child, so a later shutdown cannot delete one that a newer server made at
    // the same path.
    const bool first = !child.wait_status.has_value();
    kill_and_reap_child(child);
    if (first) {
        std::error_code ec;
        fs::remove(socket_path, ec);
    }
}

LiveResult<HttpServer> HttpServer::spawn(const fs::path& data_dir) {
    if (auto made = create_dirs(data_dir); !made) return unexpected(std::move(made).error());
    auto token = protocol::rotate_http_token(data_dir);
    if (!token) return unexpected(ErrorChain(token.error().message));
    HttpServer server;
    server.data_dir = data_dir;
    server.token = *token;
    server.stderr_path = data_dir / "http-server.stderr";
    auto err = create_stderr_file(server.stderr_path);
    if (!err) return unexpected(std::move(err).error());
    write_marker(data_dir);
    // An address left by an earlier server would be read before the new one writes its own.
    std::error_code ec;
    fs::remove(data_dir / "http-listen", ec);
    SpawnRequest request;
    request.program = tavrin_bin();
    // Port 0 asks the system for a free port, so the actual address has to come from the
    // http-listen file.
    request.args = {"--data-dir", data_dir.string(), "serve", "--http", "--http-bind", "127.0.0.1:0"};
    // Keeps a token inherited from the caller's environment out of the child; server.token holds
    // the one just rotated for this data directory.
    request.env_remove = {"TAVRIN_HTTP_TOKEN"};
    request.env_set = {{"TAVRIN_ALLOW_SECONDARY_DAEMON", "1"}};
    request.stderr_fd = err->get();
    auto child = spawn_child(request);
    if (!child) return unexpected(std::move(child).error().context("spawn tavrin serve --http"));
    server.child = std::move(*child);
    auto url = wait_for_http_listen(data_dir, std::chrono::seconds(15), &server.child);
    if (!url) {
        // Startup output is read back into the error, since the caller gets no HttpServer with a
        // stderr_path to look at.
        const std::string captured = read_text_or_empty(server.stderr_path);
        kill_and_reap_child(server.child);
        return unexpected(ErrorChain("http server not ready: " + url.error().plain() + "\nstderr:\n" + captured));
    }
    server.base_url = *url;
    return server;
}

}  // namespace tavrin::live
