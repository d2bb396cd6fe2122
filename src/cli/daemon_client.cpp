/*
 * Turns a command into a client of the local daemon. `connect_daemon` runs `ensure_daemon`, which
 * probes the Unix socket and, when no daemon answers, starts one through the user service or a
 * double fork and keeps probing until it is ready or time runs out. `resume_cli_client` then opens
 * a connection and registers the persisted instance id on it. Requests and replies travel as
 * single JSON lines through `LineConnection`, whose buffer keeps bytes read past one line for the
 * next read. An exchange runs under one deadline, and failures return as `CommandError` values.
 */
#include "cli/daemon_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/command.hpp"
#include "platform/ids.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/unix_socket.hpp"
#include "platform/user_service.hpp"
#include "protocol/client.hpp"
#include "protocol/json/writer.hpp"
#include "server/startup.hpp"

// POSIX leaves the declaration of `environ` to the program; `spawn_daemon` copies it to build the
// daemon's environment.
extern char** environ;

namespace tavrin::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kDefaultRpcTimeout{5000};
constexpr std::size_t kReadChunk = 8192;
// A reply larger than this is not something the daemon sends; stop before memory runs out.
constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;
// After the daemon we started has died, another command's daemon may still be coming up.
constexpr milliseconds kGraceAfterDaemonExit{1000};

CommandError os_failure(std::string message, int err) {
    return CommandError{std::move(message), {platform::os_error_text(err)}};
}

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once it has passed.
int poll_wait(const Deadline& deadline) {
    // A negative timeout makes poll(2) wait without limit.
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // The wait is cut to 1,000,000 ms so that it fits poll's int. With 3,600,000 ms left, poll
    // wakes early and returns 0 before the deadline, so callers must check `expired` before they
    // report a timeout.
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// The result must be one line, because the line feed added by `write_line` is what ends a message.
std::string request_line(std::string_view method, const Json& params) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = platform::uuid_v4();
    request["method"] = std::string(method);
    request["params"] = params;
    return json::to_compact(request);
}

CliResult<Json> decode_reply(const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed) return unexpected(CommandError{"decode rpc response", {parsed.error().message}});
    Json& reply = *parsed;
    if (!reply.is_object()) return unexpected(CommandError{"decode rpc response", {"reply is not a JSON object"}});
    // An `error` member that is null counts as no error, so such a reply still yields its
    // `result`.
    if (auto error = reply.find("error"); error != reply.end() && !error->is_null())
        return unexpected(CommandError{json::to_compact(*error), {}});
    auto result = reply.find("result");
    // A reply with neither an error nor a `result` is a success with a null value, not a failure.
    if (result == reply.end()) return Json(nullptr);
    return std::move(*result);
}

CliResult<Json> exchange(LineConnection& connection, std::string_view method, const Json& params,
                         std::optional<milliseconds> limit) {
    // One absolute deadline covers both halves: with a limit of 5000 ms, a send that takes 2000 ms
    // leaves 3000 ms for the reply.
    const Deadline deadline = limit ? Deadline(Clock::now() + *limit) : std::nullopt;
    if (auto written = connection.write_line(request_line(method, params), deadline); !written)
        return unexpected(std::move(written).error());
    auto line = connection.read_line(deadline);
    if (!line) return unexpected(std::move(line).error());
    return decode_reply(*line);
}

// ---- Starting a daemon ---------------------------------------------------------------------

// What the intermediate child and the daemon report back before the daemon's exec.
struct SpawnReport {
    char tag;  // 'P' the daemon's pid, 'F' fork failed, 'E' exec failed (errno)
    int value;
};

// Packs a record as the tag followed directly by the int, without the padding a `SpawnReport`
// would carry. That is 5 bytes with a 4-byte int, and the reader in `spawn_daemon` steps through
// the pipe in the same size. It runs in forked children, so it must stay free of allocation and
// locks.
void report(int fd, char tag, int value) {
    char buf[1 + sizeof(int)];
    buf[0] = tag;
    std::memcpy(buf + 1, &value, sizeof(int));
    (void)!::write(fd, buf, sizeof buf);
}

// Gives the daemon's argv[0]; the exec itself goes through /proc/self/exe, so the "tavrin"
// fallback affects only the name shown.
std::string self_executable() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "tavrin";
    std::string path(buf, static_cast<std::size_t>(n));
    // Linux appends this to the link text once the running binary has been unlinked or replaced.
    // "/usr/bin/tavrin (deleted)" has 25 characters, and dropping the last 10 leaves
    // "/usr/bin/tavrin".
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::uintmax_t> size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

// The last lines the daemon wrote to its log since `offset`, for an error's causes.
std::vector<std::string> log_tail(const fs::path& log, std::uintmax_t offset) {
    constexpr std::uintmax_t kTail = 4096;
    auto text = platform::read_file_limited(log, std::size_t{64} << 20);
    std::vector<std::string> lines;
    if (!text) return lines;
    std::string_view rest(*text);
    // An offset at or past the end means nothing was added since it was taken, or the log has
    // shrunk; either way there are no lines to show.
    if (offset < rest.size())
        rest.remove_prefix(static_cast<std::size_t>(offset));
    else
        rest = {};
    // Applied after the offset, so older output cannot slip in: a 5000-byte log with offset 4800
    // gives its last 200 bytes, while 10,000 new bytes are cut to 4096. The cut may fall inside a
    // line, leaving its remainder as the first entry.
    if (rest.size() > kTail) rest.remove_prefix(rest.size() - kTail);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty()) lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    // Blank lines were skipped above, so these are the last three lines that have text.
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    return lines;
}

// Starts the daemon through an intermediate child that starts a new session and exits at once,
// so the daemon belongs to no one here and nothing is left to reap. Returns the daemon's pid.
CliResult<pid_t> spawn_daemon(const fs::path& data_dir, const fs::path& log_path) {
    auto log = platform::open_nofollow(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!log) return unexpected(CommandError{"open " + log_path.string(), {log.error().message}});
    platform::UniqueFd log_fd(*log);
    platform::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return unexpected(os_failure("open /dev/null", errno));

    // The argument and environment arrays and the descriptor limit are prepared before the fork,
    // because allocating memory in the child is not async-signal-safe.
    const platform::CStringArray argv({self_executable(), "--data-dir", data_dir.string(), "serve", "--unix"});
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The 22 characters include the equals sign, so only this exact variable is dropped.
        // Removing an inherited entry first keeps the one appended below from being a duplicate.
        if (std::strncmp(*e, "TAVRIN_DAEMON_PROCESS=", 22) != 0) env.emplace_back(*e);
    }
    env.emplace_back("TAVRIN_DAEMON_PROCESS=1");
    const platform::CStringArray envp(std::move(env));
    const long fd_limit = platform::descriptor_limit();

    int pipe_fds[2];
    // Close-on-exec makes a successful exec visible: it closes the daemon's write end, and the
    // parent sees end of file instead of an 'E' record.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(os_failure("start daemon", errno));
    platform::UniqueFd report_read(pipe_fds[0]);
    platform::UniqueFd report_write(pipe_fds[1]);

    const pid_t child = ::fork();
    if (child < 0) return unexpected(os_failure("start daemon", errno));
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        const int out = report_write.get();
        ::setsid();
        // The second fork runs after setsid, so the daemon is in the new session without being its
        // leader. Once the intermediate child exits, the daemon is reparented and this process has
        // no need to wait for it.
        const pid_t daemon = ::fork();
        if (daemon < 0) {
            report(out, 'F', errno);
            ::_exit(1);
        }
        if (daemon > 0) {
            report(out, 'P', static_cast<int>(daemon));
            ::_exit(0);
        }
        ::dup2(null_fd.get(), 0);
        ::dup2(null_fd.get(), 1);
        ::dup2(log_fd.get(), 2);
        // `out` has to stay usable past this point, since a failed exec is still reported through
        // it.
        platform::child_close_descriptors(out, fd_limit);
        platform::child_default_signal_dispositions();
        platform::child_unblock_all_signals();
        ::execve("/proc/self/exe", argv.get(), envp.get());
        // Reached only when execve fails, as a successful call does not return.
        report(out, 'E', errno);
        ::_exit(127);
    }
    // The parent must drop its own copy of the write end, or the read loop below would never reach
    // end of file.
    report_write.reset();
    platform::reap_child(child);

    std::string bytes;
    char buf[64];
    // Reads until the last write end closes, which takes the intermediate child's exit and the
    // daemon's exec or exit. The outcome of the exec is therefore known before this function
    // returns.
    for (;;) {
        const ssize_t n = ::read(report_read.get(), buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    std::optional<pid_t> pid;
    // Records from the two processes may arrive in either order. A failed exec leaves both 'P' and
    // 'E', 10 bytes with a 4-byte int, and the 'E' decides the result even if the pid was read
    // first. An incomplete record at the end is ignored.
    for (std::size_t at = 0; at + 1 + sizeof(int) <= bytes.size(); at += 1 + sizeof(int)) {
        SpawnReport r{bytes[at], 0};
        std::memcpy(&r.value, bytes.data() + at + 1, sizeof(int));
        if (r.tag == 'P') pid = static_cast<pid_t>(r.value);
        if (r.tag == 'F') return unexpected(os_failure("start daemon", r.value));
        if (r.tag == 'E') return unexpected(os_failure("start daemon: exec " + argv[0], r.value));
    }
    if (!pid) return unexpected(CommandError{"start daemon", {"the starting process ended without a report"}});
    return *pid;
}

}  // namespace

// ---- Time limit ----------------------------------------------------------------------------

milliseconds rpc_timeout(const EnvLookup& env) {
    // `env` may be an empty function, which is treated like an unset variable.
    const std::optional<std::string> text = env ? env("TAVRIN_RPC_TIMEOUT_MS") : std::nullopt;
    if (!text || text->empty()) return kDefaultRpcTimeout;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text has to be digits: "250" gives 250 ms, while "250ms", "-1" and a number too
    // large for 64 bits fall back to the default.
    if (ec != std::errc() || ptr != end || value == 0) return kDefaultRpcTimeout;
    // Far beyond any useful wait; keeps the deadline arithmetic from overflowing.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    // The cap is 2^40 ms, about 34 years. As nanoseconds that is roughly 1.1e18, which still fits
    // a signed 64-bit count when added to the clock's current value.
    return milliseconds(static_cast<milliseconds::rep>(value < kCap ? value : kCap));
}

// ---- LineConnection ------------------------------------------------------------------------

CliResult<LineConnection> LineConnection::connect(const fs::path& socket) {
    auto fd = platform::connect_unix_socket(socket);
    if (!fd) {
        const platform::UnixConnectError& e = fd.error();
        return unexpected(
            CommandError{"connect " + socket.string(),
                         {e.path_refused() ? "socket path is empty, too long or contains NUL" : e.text()}});
    }
    return LineConnection(std::move(*fd));
}

CliResult<void> LineConnection::write_line(std::string_view line, Deadline deadline) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline; the wait
        // happens in poll below instead. MSG_NOSIGNAL turns a closed peer into EPIPE rather than a
        // SIGPIPE that would end the command.
        const ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A send may take just part of the bytes: if 4096 of 10,001 go out, the next round
            // starts at offset 4096.
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, poll_wait(deadline));
            if (ready < 0 && errno != EINTR) return unexpected(os_failure("send rpc request", errno));
            // A zero from poll may come from the capped wait, so the clock decides whether this is
            // a timeout.
            if (ready == 0 && expired(deadline))
                return unexpected(CommandError{"rpc timed out while sending the request", {}});
            continue;
        }
        return unexpected(os_failure("send rpc request", n < 0 ? errno : EPIPE));
    }
    return {};
}

CliResult<std::string> LineConnection::read_line(Deadline deadline) {
    // Remembers how much of the buffer has been searched, so a long reply arriving in chunks is
    // not rescanned from its start each time.
    std::size_t scanned = 0;
    for (;;) {
        // The buffer is searched before any wait, so a line that arrived with an earlier one is
        // returned without touching the socket, even after the deadline. A caller that polls
        // `fd()` should look at `buffered()` first, because poll does not report those bytes.
        const auto lf = buffer_.find('\n', scanned);
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        scanned = buffer_.size();
        // Checked only while no line feed has been found, so it bounds an unfinished line. The
        // buffer can pass the limit by up to one chunk before this stops it.
        if (buffer_.size() > kMaxReplyBytes)
            return unexpected(CommandError{"decode rpc response", {"reply too large"}});
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_wait(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_failure("read rpc response", errno));
        }
        if (ready == 0) {
            if (expired(deadline)) return unexpected(CommandError{"rpc timed out waiting for the daemon's reply", {}});
            continue;
        }
        char chunk[kReadChunk];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Bytes of an unfinished line do not count as a reply, so end of file here is an error
        // even when the buffer is not empty.
        if (n == 0) return unexpected(CommandError{"connection closed by the daemon before it replied", {}});
        return unexpected(os_failure("read rpc response", errno));
    }
}

// Reads and discards whatever the peer still sends until end of file. The discarded bytes do not
// reach `buffer_`, so call this once no further reply is wanted.
bool LineConnection::wait_closed(Deadline deadline) {
    for (;;) {
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_wait(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && !expired(deadline)) continue;
        if (ready <= 0) return false;
        char chunk[kReadChunk];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n == 0) return true;
        // A receive error such as a connection reset also means the connection is over, so it
        // counts as closed; a failed poll above returns false instead.
        if (n < 0 && errno != EINTR) return true;
    }
}

// The probe connection is closed again at once and carries no request, so this says nothing about
// whether the daemon is ready.
bool socket_accepts_connections(const fs::path& socket) { return LineConnection::connect(socket).has_value(); }

fs::path daemon_socket(const fs::path& data_dir) { return data_dir / "runtime.sock"; }

// ---- Calls ---------------------------------------------------------------------------------

CliResult<Json> rpc_call_with_timeout(const fs::path& socket, std::string_view method, const Json& params,
                                      milliseconds limit) {
    // The connection lives for this one call and closes on return. The limit starts counting in
    // `exchange`, after the connect.
    auto connection = LineConnection::connect(socket);
    if (!connection) return unexpected(std::move(connection).error());
    return exchange(*connection, method, params, limit);
}

CliResult<Json> rpc_call(CliClient& client, std::string_view method, const Json& params) {
    return exchange(client.connection, method, params, client.timeout);
}

CliResult<Json> rpc_call(CliClient& client, std::string_view method, const Json& params,
                         std::optional<milliseconds> limit) {
    return exchange(client.connection, method, params, limit);
}

CliResult<void> rpc_send(CliClient& client, std::string_view method, const Json& params) {
    // The client's timeout covers just the sending here; the wait for the reply is bounded by the
    // deadline given to `rpc_receive`.
    return client.connection.write_line(request_line(method, params), Clock::now() + client.timeout);
}

CliResult<Json> rpc_receive(CliClient& client, Deadline deadline) {
    auto line = client.connection.read_line(deadline);
    if (!line) return unexpected(std::move(line).error());
    return decode_reply(*line);
}

// ---- Daemon start --------------------------------------------------------------------------

namespace {

// `systemctl --user start tavrin.service` (its output on standard error) for `$HOME/.tavrin` when
// the unit is installed; true when it ran and succeeded.
bool primary_user_service_started(const fs::path& absolute_dir, const EnvLookup& env) {
    const std::optional<std::string> home = env ? env("HOME") : std::nullopt;
    std::error_code ec;
    // Without HOME the current directory stands in for it.
    const fs::path primary = fs::absolute(fs::path(home ? *home : std::string(".")) / ".tavrin", ec);
    // The comparison is on normalized text, so "/home/u/x/../.tavrin" matches "/home/u/.tavrin",
    // but symbolic links are not resolved. Any other data directory is left to `spawn_daemon`.
    if (ec || primary.lexically_normal() != absolute_dir.lexically_normal()) return false;
    const fs::path unit = platform::user_unit_path(env ? env("XDG_CONFIG_HOME") : std::nullopt, home);
    if (!fs::exists(unit, ec)) return false;
    auto started = platform::run_program_inherited("systemctl", {"--user", "start", platform::kUserUnitName}, true);
    // Success means systemctl returned 0, not that the daemon answers; `ensure_daemon` still has
    // to probe for that.
    return started && *started == 0;
}

}  // namespace

std::optional<CommandError> http_server_refusal(const fs::path& data_dir) {
    const auto holder = server::startup::http_server_holding(data_dir);
    if (!holder) return std::nullopt;
    std::string where = "pid " + std::to_string(holder->pid);
    if (holder->address) where += ", http://" + *holder->address;
    return CommandError{data_dir.string() + " is served by `tavrin serve --http` (" + where +
                            "): use its HTTP API, stop it, or choose another --data-dir",
                        {}};
}

CliResult<void> ensure_daemon(const fs::path& socket, const fs::path& data_dir, const EnvLookup& env) {
    const milliseconds limit = rpc_timeout(env);
    // An error reply counts as not ready, just like a failed connect or a timeout.
    if (rpc_call_with_timeout(socket, "runtime/ready", nullptr, limit)) return {};
    // Asked before anything is created or started, so a refusal leaves the data directory
    // untouched.
    if (auto refusal = http_server_refusal(data_dir)) return unexpected(std::move(*refusal));

    if (auto made = platform::ensure_private_dir(data_dir); !made)
        return unexpected(CommandError{"create data directory " + data_dir.string(), {made.error().message}});
    std::error_code ec;
    const fs::path dir = fs::absolute(data_dir, ec);
    if (ec) return unexpected(CommandError{"resolve data directory " + data_dir.string(), {ec.message()}});
    const fs::path log = dir / "daemon.stderr.log";
    // Taken before the start, so that `log_tail` quotes just what was written from this attempt
    // on. A log whose size cannot be read counts from 0.
    const std::uintmax_t log_offset = size_of(log).value_or(0);

    // The user's primary data directory with the systemd user unit installed is started by the
    // user manager; where there is none (containers, some logins) the daemon is spawned as usual.
    std::optional<pid_t> pid;
    // When the service manager did the start, `pid` stays empty. The early-exit checks below are
    // then skipped, and readiness or the deadline ends the loop.
    if (!primary_user_service_started(dir, env)) {
        auto spawned = spawn_daemon(dir, log);
        if (!spawned) return unexpected(std::move(spawned).error());
        pid = *spawned;
    }

    const auto deadline = Clock::now() + kDaemonStartWait;
    std::optional<Clock::time_point> died_at;
    CommandError last_failure;
    for (;;) {
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        // A probe gets the smaller of the RPC limit and the time left, but at least 50 ms: with
        // 9000 ms left and a limit of 5000 it gets 5000, with 20 ms left it gets 50. The last
        // probe can thus run slightly past the deadline.
        const milliseconds probe_limit = std::max(milliseconds(50), std::min(limit, left));
        auto ready = rpc_call_with_timeout(socket, "runtime/ready", nullptr, probe_limit);
        if (ready) return {};
        last_failure = std::move(ready).error();
        // `died_at` is set once, so the refusal check below runs a single time and the grace
        // period counts from the first sighting of the exit. Probing goes on meanwhile, because
        // another command's daemon may answer on the same socket.
        if (pid && !died_at && !platform::process_alive(*pid)) {
            died_at = Clock::now();
            // Ours lost the directory to a `serve --http` that took it meanwhile.
            if (auto refusal = http_server_refusal(data_dir)) return unexpected(std::move(*refusal));
        }
        // `died_at` is set only when `pid` has a value, which is what makes the `*pid` below
        // valid.
        if (died_at && Clock::now() - *died_at >= kGraceAfterDaemonExit) {
            std::vector<std::string> causes = log_tail(log, log_offset);
            causes.push_back("see " + log.string());
            return unexpected(CommandError{"daemon (pid " + std::to_string(*pid) + ") exited before it was ready",
                                           std::move(causes)});
        }
        // Tested after the probe, so at least one probe runs, and its failure supplies the causes.
        // The "10 s" in the message is written out by hand and has to follow `kDaemonStartWait`.
        if (Clock::now() >= deadline) {
            std::vector<std::string> causes{last_failure.message};
            causes.insert(causes.end(), last_failure.causes.begin(), last_failure.causes.end());
            causes.push_back("see " + log.string());
            return unexpected(CommandError{"daemon did not become ready within 10 s", std::move(causes)});
        }
        std::this_thread::sleep_for(kDaemonProbeInterval);
    }
}

// ---- Identity ------------------------------------------------------------------------------

CliResult<std::string> cli_instance_id(const fs::path& data_dir) {
    if (auto made = platform::ensure_private_dir(data_dir); !made)
        return unexpected(CommandError{"create data directory " + data_dir.string(), {made.error().message}});
    const fs::path path = data_dir / "cli_instance_id";
    auto trimmed = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) return std::string();
        const auto last = s.find_last_not_of(" \t\r\n\v\f");
        return s.substr(first, last - first + 1);
    };
    auto existing = platform::read_file_if_exists(path);
    if (!existing) return unexpected(CommandError{"read " + path.string(), {existing.error().message}});
    if (*existing) {
        // Surrounding white space is dropped, so an id followed by a line feed still matches. A
        // file with nothing else in it counts as having no id.
        std::string id = trimmed(std::move(**existing));
        if (!id.empty()) return id;
    }

    const std::string id = platform::new_id("cli_inst_");
    // Tests whether the file was absent. Moving the string out above does not empty the optional,
    // so a blank file skips the exclusive create, which could not succeed on it, and goes to the
    // replacement below.
    if (!*existing) {
        // The first command to create the file wins; a racing one reads what it wrote.
        auto created = platform::open_nofollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (created) {
            platform::UniqueFd fd(*created);
            if (auto written = platform::write_all(fd.get(), id); !written)
                return unexpected(CommandError{"write " + path.string(), {written.error().message}});
            return id;
        }
        auto again = platform::read_file_if_exists(path);
        if (again && *again) {
            std::string other = trimmed(std::move(**again));
            if (!other.empty()) return other;
        }
    }
    // Reached when the file exists but is blank, or when the exclusive create failed and the
    // second read gave no usable id.
    if (auto written = platform::write_file_atomic(path, id, 0600); !written)
        return unexpected(CommandError{"write " + path.string(), {written.error().message}});
    return id;
}

CliResult<CliClient> resume_cli_client(const fs::path& data_dir, const fs::path& socket, const EnvLookup& env,
                                       std::string_view version) {
    // The id is settled before connecting, because the registration request carries it.
    auto instance = cli_instance_id(data_dir);
    if (!instance) return unexpected(std::move(instance).error());
    auto connection = LineConnection::connect(socket);
    if (!connection) return unexpected(std::move(connection).error());

    protocol::RegisterClientRequest hello;
    hello.protocol_version = std::string(protocol::kProtocolVersion);
    hello.client_name = "tavrin-cli";
    hello.client_version = std::string(version);
    hello.client_instance_id = *instance;
    hello.metadata["cli_pid"] = static_cast<std::int64_t>(::getpid());
    auto params = json::try_to_value(hello);
    if (!params) return unexpected(CommandError{"client/resume", {params.error().message}});

    // The connection moves into the client before the call, so the registration and later requests
    // share one socket. `client_id` stays empty until the reply supplies it.
    CliClient client{std::move(connection).value(), {}, *instance, rpc_timeout(env)};
    auto result = rpc_call(client, "client/resume", *params);
    if (!result) return unexpected(std::move(result).error());
    auto id = result->find("client_id");
    // On a reply that is not an object, `find` returns the end iterator, and the checks run left
    // to right so that `id` is not dereferenced in that case.
    if (!result->is_object() || id == result->end() || !id->is_string())
        return unexpected(CommandError{"client/resume did not return client_id", {}});
    client.client_id = id->get<std::string>();
    return client;
}

CliResult<CliClient> connect_daemon(const RunContext& context) {
    const fs::path socket = daemon_socket(context.data_dir);
    // This has to succeed first: `resume_cli_client` connects once and does not start a daemon or
    // retry.
    if (auto ready = ensure_daemon(socket, context.data_dir, context.env); !ready)
        return unexpected(std::move(ready).error());
    return resume_cli_client(context.data_dir, socket, context.env, context.version);
}

}  // namespace tavrin::cli
