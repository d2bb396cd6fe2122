// Independent pieces of work spread over a few threads.
#pragma once
#include <cstddef>
#include <functional>

namespace tavrin::platform {

/// Calls `work(i)` once for every i in [0, count), on at most `threads` threads (the calling one
/// among them), and returns when every call has returned. Calls run in no particular order; the
/// work must not throw. For start-up steps that spend their time waiting on the disk or on other
/// processes, one after another for each of hundreds of sessions.
void run_in_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace tavrin::platform
