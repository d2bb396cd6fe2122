// Which executable can act as a session worker, decided once when the runtime is built.
#pragma once
#include <filesystem>

namespace tavrin::runtime {

/// First match: TAVRIN_WORKER_BIN when set to UTF-8 text (taken unchecked); the running program
/// itself when it is named "tavrin-session-worker", "tavrin-daemon" or "tavrin"; the first of
/// those names (worker, tavrin, daemon) that is a regular file beside it, or in the parent
/// directory when it runs from "deps"; else the bare name "tavrin".
std::filesystem::path resolve_worker_bin();

}  // namespace tavrin::runtime
