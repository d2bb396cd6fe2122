// The record of detached executions, `<data dir>/detached_executions.json`: one member per
// execution id holding its handle as it was when the execution had just started, so that an
// interrupt can still find the process after the daemon lost it from memory. Every
// read-modify-write and every read happens under the exclusive flock of
// `detached_executions.lock`, across threads and processes.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "protocol/execution.hpp"

namespace tavrin::runtime {

std::filesystem::path detached_handles_path(const std::filesystem::path& data_dir);
std::filesystem::path detached_handles_lock_path(const std::filesystem::path& data_dir);

/// Adds or replaces the handle's member. The file is replaced atomically (fsynced), mode 0600.
/// A record that cannot be parsed is moved to `durable/quarantine/` with a reason before the
/// new record (holding only this handle) is written. Blocks while another holder has the lock.
Result<void> persist_detached_handle(const std::filesystem::path& data_dir, const protocol::ExecutionHandle& handle);

/// The recorded handle of an execution; nothing when there is no record, it cannot be read or
/// parsed, or it has no valid member for the id. Never changes the file.
std::optional<protocol::ExecutionHandle> find_detached_handle(const std::filesystem::path& data_dir,
                                                              const std::string& execution_id);

}  // namespace tavrin::runtime
