// Output of the host commands (`top`, `monitor`, `diagnose`).
#pragma once
#include <cstdio>
#include <string_view>

#include "cli/daemon_client.hpp"

namespace tavrin::cli {

/// Written and flushed at once: a watching loop only ends by a signal, so nothing may wait in a
/// buffer. A failed write (a closed pipe) is an error rather than a signal.
CliResult<void> put(std::string_view text, std::FILE* stream = stdout);

}  // namespace tavrin::cli
