// What a daemon holds and checks before it serves: the start-up locks (runtime.lock in the
// data directory and the user's primary lock) and its socket path.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::server::startup {

/// An exclusive advisory lock on one file, held until destroyed.
class StartupLock {
public:
    /// Creates the missing parent directories (0700) and the file (0600), then locks it without
    /// waiting. nullopt: another holder has it.
    static Result<std::optional<StartupLock>> try_acquire_at(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

private:
    StartupLock(std::filesystem::path path, platform::FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    platform::FileLock lock_;
};

struct StartupError {
    enum class Kind {
        Contended,       // runtime.lock is held: another daemon serves this data directory
        AlreadyRunning,  // the primary lock is held: the user's primary daemon runs
        Io,              // a directory or lock file could not be made or locked
    };
    Kind kind = Kind::Io;
    std::filesystem::path path;
    std::string detail;  // the system's text, for Io

    /// "startup lock contended at {}", "primary Tavrin daemon already running (lock {})",
    /// "startup lock {}: {}".
    std::string message() const;
};

/// The locks of a running daemon; dropping the value releases them.
struct DaemonLocks {
    StartupLock runtime_lock;
    std::optional<StartupLock> primary_lock;  // none when secondary daemons are allowed
};

/// TAVRIN_PRIMARY_LOCK when set and not empty, else primary.lock in $HOME/.tavrin (./.tavrin
/// without HOME).
std::filesystem::path primary_daemon_lock_path();
std::filesystem::path primary_daemon_lock_path(const std::optional<std::string>& primary_lock_env,
                                               const std::optional<std::string>& home);

/// TAVRIN_ALLOW_SECONDARY_DAEMON set (not empty), or the marker file `allow_secondary_daemon`
/// in the data directory.
bool secondary_daemons_allowed(const std::filesystem::path& data_dir);

/// Creates the data directory, takes runtime.lock and, unless secondary daemons are allowed or
/// the primary lock is runtime.lock itself, the primary lock; all without waiting.
Expected<DaemonLocks, StartupError> acquire_daemon_locks(const std::filesystem::path& data_dir);
Expected<DaemonLocks, StartupError> acquire_daemon_locks(const std::filesystem::path& data_dir, bool allow_secondary,
                                                         const std::filesystem::path& primary_lock);

/// Makes the socket path free for a new daemon. Nothing there: fine. A socket owned by this user
/// that no one accepts on: a daemon's leftover, removed. Refused: anything else, a socket of
/// another user, or a socket on which a daemon still accepts connections (named by its pid
/// from `pid_file` when readable).
Result<void> prepare_socket_path(const std::filesystem::path& socket_path, const std::filesystem::path& pid_file);

/// The pid recorded in a pid file (decimal, surrounding white space allowed).
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& pid_file);

/// A `serve --http` process that holds a data directory's runtime.lock: it hosts the runtime
/// itself and binds no Unix socket, so no daemon can start there while it runs.
struct HttpHolder {
    pid_t pid = 0;
    std::optional<std::string> address;  // what it published in `http-listen`; none while it starts
};

/// The holder of `<data dir>/runtime.lock` when that is a `serve --http` process. Reads the
/// kernel's lock table and the holder's arguments and takes no lock itself.
std::optional<HttpHolder> http_server_holding(const std::filesystem::path& data_dir);

}  // namespace tavrin::server::startup

namespace tavrin::server {

/// True only when `socket_path` exists and a Unix stream connection to it is accepted (or
/// queued by a busy listener); the probe connection is closed at once.
bool daemon_socket_is_live(const std::filesystem::path& socket_path);

}  // namespace tavrin::server
