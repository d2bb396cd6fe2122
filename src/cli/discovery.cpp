/*
 * Opens an in-process runtime, mapping its failure to a CommandError, and tells whether a serve
 * mode is built in.
 */
#include "cli/discovery.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"

namespace tavrin::cli {

CliResult<std::shared_ptr<runtime::InProcessRuntime>> open_runtime(const std::filesystem::path& data_dir) {
    auto opened = runtime::InProcessRuntime::open(data_dir);
    if (!opened) return unexpected(CommandError{opened.error().message(), opened.error().causes});
    return std::move(opened).value();
}

// Searches the unavailable names, so a name nobody knows also counts as built.
bool built(std::string_view serve_mode) {
    const std::vector<std::string> missing = unavailable_commands();
    return std::find(missing.begin(), missing.end(), serve_mode) == missing.end();
}

}  // namespace tavrin::cli
