// What the decoded values of the commands are made of: plain fields, filled only from the
// command line and its defaults. Handlers receive these values; they carry no behaviour.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

using Path = std::filesystem::path;

}  // namespace tavrin::cli
