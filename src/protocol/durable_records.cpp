/*
 * Checks the schema version of durable records against the highest supported one and words the
 * refusal.
 */
#include "protocol/durable_records.hpp"

namespace tavrin::protocol {

Result<void> check_durable_schema_version(std::uint32_t version) {
    // Older versions pass too, including 0; only a higher one is refused.
    if (version <= kDurableSchemaVersion) return {};
    return unexpected(Error{"unsupported durable schema version " + std::to_string(version) + " (max supported " +
                            std::to_string(kDurableSchemaVersion) + ")"});
}

std::string unsupported_execution_schema_reason(std::uint32_t version) {
    return "unsupported schema " + std::to_string(version);
}

}  // namespace tavrin::protocol
