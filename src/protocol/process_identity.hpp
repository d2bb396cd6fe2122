// Who a process is and how it ended. The runtime compares a recorded identity with the
// live process before signalling or re-adopting it, so that a recycled pid is not taken
// for the recorded process.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

/// Value form: executable, pid, process_group_id, start_time (byte order); text forms
/// follow declaration order. Absent and null optional members read as none and are left
/// out when written; the array form may leave them out too, so [pid] fails for want of
/// the executable. An executable that is not UTF-8 cannot be written.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> process_group_id;
    std::optional<std::uint64_t> start_time;  // whole seconds since the Unix epoch
    std::filesystem::path executable;

    bool operator==(const ProcessIdentity&) const = default;

    static constexpr std::string_view json_name = "ProcessIdentity";
    template <class = void>
    static const auto& json_fields() {
        using T = ProcessIdentity;
        static const auto f = json::fields(json::field("pid", &T::pid),
                                           json::field("process_group_id", &T::process_group_id).defaults(std::nullopt),
                                           json::field("start_time", &T::start_time).defaults(std::nullopt),
                                           json::field("executable", &T::executable));
        return f;
    }
};

/// How a finished process ended; neither member written as "{}".
struct ExitStatusRecord {
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;

    bool operator==(const ExitStatusRecord&) const = default;

    static constexpr std::string_view json_name = "ExitStatusRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = ExitStatusRecord;
        static const auto f = json::fields(json::field("code", &T::code), json::field("signal", &T::signal));
        return f;
    }
};

// Optional identities and exit statuses read through json::decode / json::read_text with
// std::optional<ProcessIdentity> (null reads as none); writers skip the key when none.

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ProcessIdentity);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ExitStatusRecord);
