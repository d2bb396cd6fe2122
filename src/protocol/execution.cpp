/*
 * Converts an ExecutionHandle to and from a JSON value through the shared codec; a failed decode
 * passes on only its message.
 */
#include "protocol/execution.hpp"

namespace tavrin::protocol {

Result<nlohmann::json> ExecutionHandle::to_json_value() const { return json::try_to_value(*this); }

Result<ExecutionHandle> ExecutionHandle::from_json_value(const nlohmann::json& value) {
    auto handle = json::decode<ExecutionHandle>(value);
    if (!handle) return unexpected(Error{std::move(handle.error().message)});
    return std::move(*handle);
}

}  // namespace tavrin::protocol
