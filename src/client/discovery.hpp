// Finding and vetting the daemon's socket from the client side.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::client {

/// Why a socket could not be found or trusted.
struct DiscoverError {
    enum class Kind { BinaryMissing, CommandFailed, ProtocolIncompatible, StaleEndpoint, UntrustedSocket, Io, Json };
    Kind kind = Kind::Io;
    /// The carried text: a path, a command's output, a refusal, or the wrapped error's message.
    std::string detail;
    // ProtocolIncompatible only.
    std::string wanted;
    std::vector<std::string> got;

    /// "untrusted socket path: refusing symlink socket P", "Tavrin binary not found: P", ...;
    /// Io and Json give the wrapped error's message unchanged.
    std::string message() const;
};

/// Vets a socket path before connecting, without following a final symbolic link. A path
/// where nothing exists passes (a daemon may still create it); a socket owned by the real
/// user passes; a symbolic link, another user's socket or any other file is refused.
Expected<void, DiscoverError> validate_client_socket(const std::filesystem::path& path);

}  // namespace tavrin::client
