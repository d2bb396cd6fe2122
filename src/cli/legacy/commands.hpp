// The decoded values of the fifteen commands of the older session API.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

/// `--mode` of `create` and `run`.
enum class ModeArg : std::uint8_t { Subprocess, Pty };
/// Its words, in declared order (the order help and errors list them).
inline constexpr std::string_view kModeArgWords[] = {"subprocess", "pty"};
std::string_view word(ModeArg value);
/// Exact, case-sensitive match against the words above.
std::optional<ModeArg> parse_mode_arg(std::string_view text);

/// The fields of `create` and `run`, which share one grammar; only their handlers differ.
struct LegacyLaunch {
    ModeArg mode = ModeArg::Subprocess;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> timeout;
    bool shell = false;
    std::string command;
    std::vector<std::string> arguments;
    bool operator==(const LegacyLaunch&) const = default;
};

struct LegacyCreate : LegacyLaunch {
    bool operator==(const LegacyCreate&) const = default;
};
struct LegacyRun : LegacyLaunch {
    bool operator==(const LegacyRun&) const = default;
};
struct LegacyStart {
    std::string session_id;
    bool operator==(const LegacyStart&) const = default;
};
struct LegacyGet {
    std::string session_id;
    bool operator==(const LegacyGet&) const = default;
};
struct LegacyList {
    bool operator==(const LegacyList&) const = default;
};
struct LegacyEvents {
    std::string session_id;
    std::uint64_t after = 0;
    bool operator==(const LegacyEvents&) const = default;
};
struct LegacyOutput {
    std::string session_id;
    std::uint64_t after = 0;
    bool operator==(const LegacyOutput&) const = default;
};
struct LegacyAttach {
    std::string session_id;
    std::uint64_t after = 0;
    bool read_only = false;
    bool operator==(const LegacyAttach&) const = default;
};
struct LegacyCompact {
    std::string session_id;
    std::uint64_t after = 0;
    bool operator==(const LegacyCompact&) const = default;
};
struct LegacyReplay {
    std::string session_id;
    bool operator==(const LegacyReplay&) const = default;
};
struct LegacyCancel {
    std::string session_id;
    bool operator==(const LegacyCancel&) const = default;
};
struct LegacyInput {
    std::string session_id;
    std::string data;
    bool operator==(const LegacyInput&) const = default;
};
struct LegacyCloseInput {
    std::string session_id;
    bool operator==(const LegacyCloseInput&) const = default;
};
struct LegacyResize {
    std::string session_id;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const LegacyResize&) const = default;
};
struct LegacyPing {
    bool operator==(const LegacyPing&) const = default;
};

}  // namespace tavrin::cli
