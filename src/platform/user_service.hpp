// The daemon as a systemd user service: where its unit file lives and what it says.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/expected.hpp"

namespace tavrin::platform {

inline constexpr const char* kUserUnitName = "tavrin.service";

/// `$XDG_CONFIG_HOME/systemd/user/tavrin.service` when XDG_CONFIG_HOME is set and not empty,
/// else `$HOME/.config/systemd/user/tavrin.service` (`./.config/...` without HOME).
std::filesystem::path user_unit_path(const std::optional<std::string>& xdg_config_home,
                                     const std::optional<std::string>& home);

/// The unit that runs `<executable> --data-dir <data_dir> serve --unix`, logging to
/// `<data_dir>/daemon.stdout.log` and `daemon.stderr.log`; `data_dir` must be absolute.
/// Quoted words escape `\` and `"`, `%` is doubled everywhere and `$` in the command line.
/// Fails with "cannot write a service unit for a path with control characters".
Result<std::string> render_user_unit(const std::filesystem::path& executable, const std::filesystem::path& data_dir);

}  // namespace tavrin::platform
