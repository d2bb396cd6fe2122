// How a live session worker describes itself and its child: the identity file and the
// `identity` of a hello_ok message. The reader checks forms only; whether the worker is the
// one the daemon expects is the caller's decision.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

inline constexpr std::string_view kWorkerSchema = "tavrin.session_worker.v1";

/// The child members are none until the worker has started its child. Written compact in
/// declaration order with none as null.
struct WorkerIdentity {
    std::string schema{kWorkerSchema};
    std::string session_id;
    std::string generation;
    std::uint32_t worker_pid = 0;
    std::optional<std::uint32_t> child_pid;
    std::optional<std::int32_t> process_group_id;  // the child leads its own group
    std::filesystem::path socket_path;
    platform::Timestamp created_at;
    std::optional<std::uint64_t> worker_start_time;  // whole seconds since the Unix epoch
    std::optional<std::uint64_t> child_start_time;
    std::filesystem::path worker_executable;
    std::optional<std::filesystem::path> child_executable;

    bool operator==(const WorkerIdentity&) const = default;

    static constexpr std::string_view json_name = "WorkerIdentity";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerIdentity;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("session_id", &T::session_id),
                         json::field("generation", &T::generation), json::field("worker_pid", &T::worker_pid),
                         json::field("child_pid", &T::child_pid).null_when_none(),
                         json::field("process_group_id", &T::process_group_id).null_when_none(),
                         json::field("socket_path", &T::socket_path), json::field("created_at", &T::created_at),
                         json::field("worker_start_time", &T::worker_start_time).null_when_none(),
                         json::field("child_start_time", &T::child_start_time).null_when_none(),
                         json::field("worker_executable", &T::worker_executable),
                         json::field("child_executable", &T::child_executable).null_when_none());
        return f;
    }
};

/// Reads the identity from a value (the `identity` of a hello_ok message).
json::ReadResult<WorkerIdentity> decode_worker_identity(const nlohmann::json& value);
/// Reads the identity from text (the identity file); failures carry positions.
json::ReadResult<WorkerIdentity> read_worker_identity_text(std::string_view text);
/// The compact text; fails only on a path that is not UTF-8.
Result<std::string> worker_identity_text(const WorkerIdentity& identity);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WorkerIdentity);
