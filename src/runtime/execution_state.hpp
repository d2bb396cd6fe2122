// Which execution states are final: once an execution reaches one, nothing may move it again.
#pragma once
#include "protocol/enums.hpp"

namespace tavrin::runtime {

inline bool is_terminal_state(protocol::ExecutionState state) { return protocol::is_final(state); }

}  // namespace tavrin::runtime
