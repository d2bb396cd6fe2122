/*
 * Writes text to a stdio stream and flushes it, turning a short write or failed flush into a
 * CommandError caused by the errno text.
 */
#include "cli/host_output.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace tavrin::cli {

CliResult<void> put(std::string_view text, std::FILE* stream) {
    ::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    if (written != text.size() || std::fflush(stream) != 0) {
        // EIO covers a failure that left errno at zero.
        const int err = errno != 0 ? errno : EIO;
        return unexpected(
            CommandError{stream == stdout ? "write standard output" : "write standard error", {std::strerror(err)}});
    }
    return {};
}

}  // namespace tavrin::cli
