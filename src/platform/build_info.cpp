/*
 * Joins the two build names on the first call into a static string, which keeps the returned view
 * valid.
 */
#include "platform/build_info.hpp"

#include <string>

namespace tavrin::platform {

std::string_view build_target() {
    static const std::string target = std::string(kBuildOs) + "-" + std::string(kBuildArch);
    return target;
}

}  // namespace tavrin::platform
