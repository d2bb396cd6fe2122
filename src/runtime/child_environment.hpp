// The exact environment a child process is given: a base taken from the daemon's own
// environment, the request's unset and set lists, then its secret references, whose values
// come from the daemon's environment or from the data directory's secrets file.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "protocol/environment.hpp"

namespace tavrin::runtime::env {

struct ResolvedEnvironment {
    std::map<std::string, std::string> variables;  // ordered by name
    /// One line for each time the secrets file was refused (naming the file and why); never
    /// a secret value. The caller writes them to the daemon's standard error.
    std::vector<std::string> notes;
};

/// `<data dir>/secrets/api_keys.json`.
std::filesystem::path secrets_file_path(const std::filesystem::path& data_dir);

/// Never fails: whatever cannot be resolved is left out. Reads the daemon's environment at
/// the call; the secrets file is read anew for each reference the environment does not supply.
ResolvedEnvironment resolve_environment(const protocol::EnvironmentSpec& spec, const std::filesystem::path& data_dir);

}  // namespace tavrin::runtime::env
