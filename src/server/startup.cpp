/*
 * Settles whether a daemon may start on a data directory and frees its socket path.
 * acquire_daemon_locks makes the directory, takes the lock inside it and then, where needed, the
 * user-wide one; each lock is a move-only result carried in the returned value, so an early return
 * gives back what was already taken. prepare_socket_path goes from the cheapest look at the path
 * to a real connection attempt, and unlinks only after that attempt finds nobody.
 * http_server_holding takes no part in locking: it reads who holds the data directory's lock and
 * what that process was started as.
 */
#include "server/startup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/process.hpp"

namespace tavrin::server::startup {

namespace fs = std::filesystem;

namespace {

// Unset gives nullopt and set-but-empty gives an empty string, a difference the callers rely on.
// The value is copied because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Creates each missing directory on the way to `dir` owner-only; existing ones are left as
// they are (a lock may live in a shared directory such as /tmp).
Result<void> create_missing_dirs(const fs::path& dir) {
    // A bare file name has an empty parent path, so there is nothing to create.
    if (dir.empty()) return {};
    fs::path current;
    // For /a/b this tries "/", "/a" and "/a/b" in turn. Calling mkdir without looking first means
    // that another process creating the same directory in between does no harm.
    for (const fs::path& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return unexpected(Error{platform::os_error_text(errno)});
    }
    // EEXIST above is also what mkdir reports for a plain file, so the final path is checked here.
    // stat follows links, which lets a symbolic link to a directory pass.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return unexpected(Error{platform::os_error_text(errno)});
    if (!S_ISDIR(st.st_mode)) return unexpected(Error{platform::os_error_text(ENOTDIR)});
    return {};
}

// Resolves links in the part of each path that exists and tidies the rest by text, so a lock file
// not yet created can still be compared. If either path can't be resolved, only the normalized
// spellings are compared: /d/./x equals /d/x, but a link is not seen through.
bool same_file_path(const fs::path& a, const fs::path& b) {
    std::error_code ec1;
    std::error_code ec2;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

}  // namespace

Result<std::optional<StartupLock>> StartupLock::try_acquire_at(const fs::path& path) {
    if (auto made = create_missing_dirs(path.parent_path()); !made) return unexpected(std::move(made).error());
    auto lock = platform::FileLock::try_lock_exclusive(path);
    if (!lock) return unexpected(std::move(lock).error());
    // Three outcomes are kept apart: an error when the file can't be made or locked, an empty
    // optional when somebody else holds it, and the lock itself. The double dereference below
    // unwraps the result first and the optional second.
    if (!lock->has_value()) return std::optional<StartupLock>();
    return std::optional<StartupLock>(StartupLock(path, std::move(**lock)));
}

std::string StartupError::message() const {
    switch (kind) {
        case Kind::Contended:
            return "startup lock contended at " + path.string();
        case Kind::AlreadyRunning:
            return "primary Tavrin daemon already running (lock " + path.string() + ")";
        // Io leaves the switch instead of returning, so the general text after it also covers a
        // value outside the enumerators.
        case Kind::Io:
            break;
    }
    return "startup lock " + path.string() + ": " + detail;
}

fs::path primary_daemon_lock_path(const std::optional<std::string>& primary_lock_env,
                                  const std::optional<std::string>& home) {
    if (primary_lock_env && !primary_lock_env->empty()) return fs::path(*primary_lock_env);
    // Without HOME the path is relative, so the lock file then depends on the working directory.
    const fs::path base = home ? fs::path(*home) : fs::path(".");
    return base / ".tavrin" / "primary.lock";
}

fs::path primary_daemon_lock_path() {
    return primary_daemon_lock_path(env_value("TAVRIN_PRIMARY_LOCK"), env_value("HOME"));
}

bool secondary_daemons_allowed(const fs::path& data_dir) {
    // Only emptiness is tested, so a value such as "0" allows secondary daemons too.
    if (auto v = env_value("TAVRIN_ALLOW_SECONDARY_DAEMON"); v && !v->empty()) return true;
    struct stat st {};
    // lstat looks at the name itself, so even a dangling link counts as the marker. Any failure,
    // not just a missing file, means not allowed.
    return ::lstat((data_dir / "allow_secondary_daemon").c_str(), &st) == 0;
}

Expected<DaemonLocks, StartupError> acquire_daemon_locks(const fs::path& data_dir) {
    return acquire_daemon_locks(data_dir, secondary_daemons_allowed(data_dir), primary_daemon_lock_path());
}

Expected<DaemonLocks, StartupError> acquire_daemon_locks(const fs::path& data_dir, bool allow_secondary,
                                                         const fs::path& primary_lock) {
    // The directory must come first because runtime.lock is created inside it.
    if (auto made = platform::ensure_private_dir(data_dir); !made)
        return unexpected(StartupError{StartupError::Kind::Io, data_dir, made.error().message});

    const fs::path runtime_lock_path = data_dir / "runtime.lock";
    auto runtime_lock = StartupLock::try_acquire_at(runtime_lock_path);
    if (!runtime_lock)
        return unexpected(StartupError{StartupError::Kind::Io, runtime_lock_path, runtime_lock.error().message});
    if (!runtime_lock->has_value())
        return unexpected(StartupError{StartupError::Kind::Contended, runtime_lock_path, {}});

    // From here on the runtime lock belongs to this local value. If the primary lock is refused
    // below, returning destroys it, and the data directory is free again for others.
    DaemonLocks locks{std::move(**runtime_lock), std::nullopt};
    // When both paths name one file, going on would make this process ask for a lock it already
    // holds. The primary lock is then left empty in the result.
    if (allow_secondary || same_file_path(primary_lock, runtime_lock_path)) return locks;

    auto primary = StartupLock::try_acquire_at(primary_lock);
    if (!primary) return unexpected(StartupError{StartupError::Kind::Io, primary_lock, primary.error().message});
    if (!primary->has_value()) return unexpected(StartupError{StartupError::Kind::AlreadyRunning, primary_lock, {}});
    locks.primary_lock = std::move(**primary);
    return locks;
}

std::optional<std::uint32_t> read_pid_file(const fs::path& pid_file) {
    auto text = platform::read_file_limited(pid_file, 64);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    while (!s.empty() && std::strchr(" \t\r\n\v\f", s.front()) != nullptr) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n\v\f", s.back()) != nullptr) s.remove_suffix(1);
    // from_chars accepts no plus sign, so a single one is dropped first: " +42\n" reads as 42,
    // while "+" alone is empty and gives nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    // The whole text must be the number: "12a" stops at the letter and is refused, and 4294967296
    // is out of range for 32 bits. A minus sign is refused as well, since the target is unsigned.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return pid;
}

std::optional<HttpHolder> http_server_holding(const fs::path& data_dir) {
    const auto pid = platform::flock_holder(data_dir / "runtime.lock");
    if (!pid) return std::nullopt;
    const auto args = platform::process_arguments(*pid);
    if (!args) return std::nullopt;
    // `serve` picks --unix, then --mcp and --stdio, before --http; only --unix and --http lock.
    bool serve = false;
    bool http = false;
    // Index 0 is the program name. Arguments before the word "serve" are skipped, so a flag given
    // there decides nothing.
    for (std::size_t i = 1; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (!serve) {
            serve = a == "serve";
            continue;
        }
        // One of these flags rules out HTTP wherever it stands after "serve", which is why the
        // scan goes on after --http: "serve --http --stdio" gives nullopt.
        if (a == "--unix" || a == "--mcp" || a == "--stdio") return std::nullopt;
        http = http || a == "--http";
    }
    if (!http) return std::nullopt;

    HttpHolder holder{*pid, std::nullopt};
    // An address file older than the holder is a dead server's; this one has not bound yet.
    const fs::path listen = data_dir / "http-listen";
    struct stat st {};
    const auto started = platform::process_start_time_secs(*pid);
    // Both times are in seconds, so one second of slack is allowed. For a holder started at 1000,
    // a file written at 999 is accepted and one written at 998 is ignored. The holder is reported
    // either way, just without an address.
    if (::stat(listen.c_str(), &st) == 0 && started && st.st_mtime + 1 >= *started) {
        if (auto text = platform::read_file_limited(listen, 256)) {
            std::string address = *text;
            while (!address.empty() && std::strchr(" \t\r\n", address.back()) != nullptr) address.pop_back();
            if (!address.empty()) holder.address = std::move(address);
        }
    }
    return holder;
}

Result<void> prepare_socket_path(const fs::path& socket_path, const fs::path& pid_file) {
    struct stat st {};
    // lstat does not follow links, so a link is met as a link and refused below instead of being
    // judged by its target.
    if (::lstat(socket_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(Error{"inspect socket path " + socket_path.string() + ": " + platform::os_error_text(errno)});
    }
    if (S_ISLNK(st.st_mode)) return unexpected(Error{"refusing symbolic link at socket path " + socket_path.string()});
    if (!S_ISSOCK(st.st_mode)) return unexpected(Error{"refusing to replace non-socket path " + socket_path.string()});
    if (st.st_uid != ::geteuid()) {
        return unexpected(Error{"socket " + socket_path.string() + " owned by uid " + std::to_string(st.st_uid) +
                                ", expected " + std::to_string(::geteuid())});
    }
    // This probe must come before the unlink: removing the socket of a running daemon would leave
    // it alive but out of reach for new clients. The pid file only improves the message and has no
    // say in the decision.
    if (daemon_socket_is_live(socket_path)) {
        if (auto pid = read_pid_file(pid_file))
            return unexpected(
                Error{"live daemon (pid " + std::to_string(*pid) + ") already serving " + socket_path.string()});
        return unexpected(Error{"live daemon already serving " + socket_path.string()});
    }
    // ENOENT means someone else removed it since the lstat, which is the state wanted here.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return unexpected(Error{"remove stale socket " + socket_path.string() + ": " + platform::os_error_text(errno)});
    }
    return {};
}

}  // namespace tavrin::server::startup

namespace tavrin::server {

bool daemon_socket_is_live(const std::filesystem::path& socket_path) {
    const std::string& native = socket_path.native();
    sockaddr_un addr{};
    // sun_path must also hold the terminating zero, so a name as long as the array is already too
    // long; such a path can't be connected to and counts as not live.
    if (native.empty() || native.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

    // Non-blocking, so that a busy listener can't make the caller wait in connect.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    // A listener whose backlog is full still counts as a live daemon.
    return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace tavrin::server
