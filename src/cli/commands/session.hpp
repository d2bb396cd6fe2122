// The decoded value of `session ...`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

/// `--role` of `session grant`.
enum class RoleArg : std::uint8_t { Reader, Controller };
/// Its words, in declared order (the order help and errors list them).
inline constexpr std::string_view kRoleArgWords[] = {"reader", "controller"};
std::string_view word(RoleArg value);
/// Exact, case-sensitive match against the words above.
std::optional<RoleArg> parse_role_arg(std::string_view text);

struct SessionCommand {
    struct Create {
        bool json = false;
        bool pty = false;
        bool persistent = false;
        bool operator==(const Create&) const = default;
    };
    struct List {
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Activity {
        bool json = false;
        bool operator==(const Activity&) const = default;
    };
    struct Attach {
        std::string session_id;
        bool operator==(const Attach&) const = default;
    };
    struct Detach {
        std::string session_id;
        bool operator==(const Detach&) const = default;
    };
    struct Write {
        std::string session_id;
        std::string data;
        bool operator==(const Write&) const = default;
    };
    struct Resize {
        std::string session_id;
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        bool operator==(const Resize&) const = default;
    };
    struct Events {
        std::string session_id;
        std::uint64_t since = 0;
        bool jsonl = false;
        bool operator==(const Events&) const = default;
    };
    struct Close {
        std::string session_id;
        bool operator==(const Close&) const = default;
    };
    struct Grants {
        std::string session_id;
        bool json = false;
        bool operator==(const Grants&) const = default;
    };
    struct Grant {
        std::string session_id;
        std::string to;
        std::optional<RoleArg> role;
        std::optional<std::string> permissions;
        std::optional<std::string> idempotency_key;
        bool json = false;
        bool operator==(const Grant&) const = default;
    };
    struct Revoke {
        std::string session_id;
        std::string grant_id;
        std::optional<std::string> idempotency_key;
        bool json = false;
        bool operator==(const Revoke&) const = default;
    };
    struct Permissions {
        std::string session_id;
        bool json = false;
        bool operator==(const Permissions&) const = default;
    };
    struct Can {
        std::string session_id;
        std::string action;
        bool json = false;
        bool operator==(const Can&) const = default;
    };
    std::variant<Create, List, Activity, Attach, Detach, Write, Resize, Events, Close, Grants, Grant, Revoke,
                 Permissions, Can>
        value;
    bool operator==(const SessionCommand&) const = default;
};

}  // namespace tavrin::cli
