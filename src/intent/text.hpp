// Small text helpers shared by the intent code: ASCII case folding and Unicode white space.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace tavrin::intent {

using platform::ascii_lower;

/// `s` without Unicode white space at either end.
std::string_view trim_space(std::string_view s);

/// The pieces of `s` between runs of Unicode white space (no empty pieces). Bytes that are
/// not UTF-8 belong to the pieces.
std::vector<std::string_view> split_space(std::string_view s);

}  // namespace tavrin::intent
