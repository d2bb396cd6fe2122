// What this build of the program is: its name, version, protocol, durable schema, the source
// revision and the platform it was built for.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/version.hpp"

namespace tavrin::platform {

inline constexpr std::string_view kProgramName = "tavrin";
inline constexpr std::string_view kProtocolVersion = "tavrin.execution.v1";
inline constexpr std::uint32_t kDurableSchema = 1;

inline constexpr std::string_view kBuildOs =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

inline constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

/// "<os>-<arch>", for example "linux-x86_64".
std::string_view build_target();

/// `git rev-parse HEAD` of the source tree at build time: 40 lower-case hexadecimal digits,
/// all "0" when the program was built outside a checkout. Defined in a generated source.
std::string_view build_commit();

}  // namespace tavrin::platform
