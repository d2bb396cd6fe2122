// Running a short-lived external program (systemctl, df, ps) found along PATH, without a shell.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::platform {

/// The first executable regular file named `name` along `search` (colon-separated, an empty
/// entry meaning the working directory), as execvp would find it. A name holding "/" is taken
/// as it is.
std::optional<std::string> find_program(const std::string& name, const std::optional<std::string>& search);

/// Runs `name` (found along this process's PATH) with `args`, standard input and error
/// inherited and standard output inherited too or, with `stdout_to_stderr`, sent to standard
/// error; waits for it. The exit status (128 + the signal for a child killed by one), or the
/// system's text when it could not be started.
Expected<int, std::string> run_program_inherited(const std::string& name, const std::vector<std::string>& args,
                                                 bool stdout_to_stderr = false);

/// Runs `name` with standard input and error on the null device and returns what it wrote on
/// standard output (at most 8 MiB kept), whatever its exit status. Nothing when it cannot be
/// started or has not ended within `limit`; it is then killed with its process group and reaped.
std::optional<std::string> run_program_captured(const std::string& name, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit);

}  // namespace tavrin::platform
