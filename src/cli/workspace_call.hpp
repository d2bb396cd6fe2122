// One request about the workspace of --workspace (or the current directory), opened first,
// printed as JSON: the body of `workspace`, `agent`, `coordination`, `context` and `handoff`.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/daemon_client.hpp"

namespace tavrin::cli {

/// Opens the workspace, sends `method` with `params` (plus client and workspace), prints the
/// result, or the member `pick` of it when given (an empty array when it is missing).
CommandResult ask_workspace(const RunContext& context, const std::optional<std::filesystem::path>& workspace,
                            std::string_view method, Json params, const char* pick = nullptr);

}  // namespace tavrin::cli
