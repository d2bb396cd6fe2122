// Small text helpers shared by the security checks.
#pragma once
#include <string_view>

namespace tavrin::security {

/// `s` without white space (in the Unicode sense) at either end; trimming stops at bytes
/// that are not well-formed UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tavrin::security
