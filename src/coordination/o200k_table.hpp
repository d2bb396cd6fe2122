// The embedded o200k_base rank table.
#pragma once
#include <string_view>

namespace tavrin::coordination {

/// The published o200k_base table as built into the program: "<base64 token> <rank>" and a
/// line feed per token, in rank order. Static storage; never empty in a correct build.
std::string_view o200k_table_text();

}  // namespace tavrin::coordination
