// What `endpoint` and `capabilities` share: a runtime opened in this process on the data
// directory (read-only beside a live daemon) and which serve modes this build has.
#pragma once
#include <filesystem>
#include <memory>
#include <string_view>

#include "cli/daemon_client.hpp"

namespace tavrin::runtime {
class InProcessRuntime;
}

namespace tavrin::cli {

CliResult<std::shared_ptr<runtime::InProcessRuntime>> open_runtime(const std::filesystem::path& data_dir);

/// Whether `serve_mode` ("serve --stdio") has a handler in this build.
bool built(std::string_view serve_mode);

}  // namespace tavrin::cli
