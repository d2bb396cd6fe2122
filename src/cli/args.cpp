/*
 * Converts ModeArg and RoleArg to and from their command-line words. Both directions share one
 * table per enum, indexed by enumerator value, so table order must match the enum; unknown words
 * parse to nullopt.
 */
#include "cli/args.hpp"

namespace tavrin::cli {

std::string_view word(ModeArg value) { return kModeArgWords[static_cast<std::size_t>(value)]; }
std::string_view word(RoleArg value) { return kRoleArgWords[static_cast<std::size_t>(value)]; }

std::optional<ModeArg> parse_mode_arg(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kModeArgWords); ++i) {
        if (text == kModeArgWords[i]) return static_cast<ModeArg>(i);
    }
    return std::nullopt;
}

std::optional<RoleArg> parse_role_arg(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kRoleArgWords); ++i) {
        if (text == kRoleArgWords[i]) return static_cast<RoleArg>(i);
    }
    return std::nullopt;
}

}  // namespace tavrin::cli
