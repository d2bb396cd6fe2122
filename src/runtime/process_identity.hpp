// Recognising a process again: a pid alone may by now belong to another program, so the
// runtime records who a process is and checks that record against the live process table
// before it signals, closes, checkpoints or re-adopts anything. No state, no locks, no errors:
// every failed query degrades to a fixed answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/process_identity.hpp"

namespace tavrin::runtime {

struct ProcessIdentityClass {
    enum class Kind { Alive, NotRunning, PidReused, ExecutableMismatch };
    Kind kind = Kind::NotRunning;

    /// "process start time mismatch", "executable path mismatch", or empty.
    std::string_view mismatch_text() const;
    bool operator==(const ProcessIdentityClass&) const = default;
};

/// NotRunning when signal 0 cannot reach the pid (gone, or another user's) or it names a zombie;
/// with a recorded start time that can be compared, PidReused when it differs and Alive when it
/// is the same, whatever the process runs now. Otherwise (no start time recorded, or none
/// readable) Alive when the executable was recorded as "unknown", cannot be read, equals the
/// recorded one component-wise, has the same file name, or both are shells (sh, bash, dash,
/// zsh); else ExecutableMismatch.
ProcessIdentityClass classify_process_identity(const protocol::ProcessIdentity& identity);

/// True exactly when the classification is Alive.
bool verify_process_identity(const protocol::ProcessIdentity& identity);

/// Whether the caller knows that the process has already replaced the program it was forked
/// from.
enum class ExecKnown { Unconfirmed, Done };

/// The identity of a process just started or reported. Unless `exec` is Done, waits (up to 40
/// tries, 5 ms apart) until its executable differs from this program's own, so that a child
/// caught between fork and exec is not recorded as the daemon; `fallback_executable` is
/// recorded when it never does, and not waited for once the process has ended (so it blocks
/// for up to about 200 ms). With Done the first reading is final, whatever it names, and an
/// unreadable executable (the process has already ended) gives `fallback_executable` at once.
protocol::ProcessIdentity build_process_identity(std::uint32_t pid, std::optional<std::uint32_t> process_group_id,
                                                 std::string_view fallback_executable,
                                                 ExecKnown exec = ExecKnown::Unconfirmed);

/// Whether two paths name the same path component by component (repeated separators, a
/// trailing separator and inner "." components do not count).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace tavrin::runtime
