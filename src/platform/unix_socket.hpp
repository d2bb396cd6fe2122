// The client side of a local stream socket: every connection to a socket path is made here, so
// the path checks, interrupted calls, deadlines and the peer's user are handled once.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::platform {

struct UnixConnectOptions {
    /// Without a deadline the connect blocks until the listener has room and the connection is
    /// blocking. With one, a full backlog is tried again until the deadline passes and the
    /// connection is handed back non-blocking, for callers that wait with poll().
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// Refuse a listener run by another user (SO_PEERCRED against our effective user id): what
    /// we send carries this user's identity and must reach only this user's daemon.
    bool same_user = true;
};

struct UnixConnectError {
    enum class Kind { PathEmpty, PathTooLong, PathHasNul, System, TimedOut, OtherUser };
    Kind kind = Kind::System;
    int error = 0;       // the errno, for System
    uid_t peer_uid = 0;  // for OtherUser

    /// The path cannot name a socket: nothing was tried.
    bool path_refused() const {
        return kind == Kind::PathEmpty || kind == Kind::PathTooLong || kind == Kind::PathHasNul;
    }
    /// The cause in words, without the path: callers add what they were connecting to.
    std::string text() const;
};

/// Connects a close-on-exec stream socket to `path`; interrupted calls are retried.
Expected<UniqueFd, UnixConnectError> connect_unix_socket(const std::filesystem::path& path,
                                                         const UnixConnectOptions& options = {});

}  // namespace tavrin::platform
