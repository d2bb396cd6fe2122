// Grant records: grants/<stem>.json.
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

// Keeps each session grant as one JSON record in the grants directory below the store root. Saving
// and loading by id refuse a record whose schema is newer than supported and return an error.
// Listing instead sets such a file, or one it cannot read, aside in the quarantine and goes on
// with the rest.
DurableResult<void> DurableStore::save_grant(const protocol::SessionGrant& grant) const {
    if (grant.schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(grant.schema_version));
    }
    if (auto ok = check_directories(grant_path(grant.grant_id)); !ok) return ok;
    return write_record_atomic(grant_path(grant.grant_id), grant);
}

DurableResult<std::optional<protocol::SessionGrant>> DurableStore::load_grant(std::string_view grant_id) const {
    const fs::path path = grant_path(grant_id);
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    // A missing grant is a success with an empty optional, so callers must look at both the result
    // and the optional inside it.
    if (!path_exists(path)) return std::optional<protocol::SessionGrant>();
    auto grant = read_record_file<protocol::SessionGrant>(path);
    if (!grant) return unexpected(std::move(grant).error());
    if (grant->schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(grant->schema_version));
    }
    return std::optional<protocol::SessionGrant>(std::move(grant).value());
}

DurableResult<std::vector<protocol::SessionGrant>> DurableStore::list_grants() const {
    std::vector<protocol::SessionGrant> grants;
    const fs::path dir = root_ / "grants";
    if (!path_exists(dir)) return grants;
    // Other callers pass a record's path here, so a made-up child name stands in for one; this
    // method opens no file called x.
    if (auto ok = check_directories(dir / "x"); !ok) return unexpected(std::move(ok).error());
    auto files = list_json_files(dir);
    if (!files) return unexpected(std::move(files).error());
    for (const fs::path& path : *files) {
        auto grant = read_record_file<protocol::SessionGrant>(path);
        std::string reason;
        if (!grant) {
            reason = grant.error().message();
        } else if (grant->schema_version > kSupportedSchemaVersion) {
            reason = "unsupported grant schema " + std::to_string(grant->schema_version);
        } else {
            grants.push_back(std::move(grant).value());
            continue;
        }
        // A file that has vanished since the listing counts as set aside, but any other quarantine
        // failure ends the listing and drops the grants gathered so far.
        if (auto q = quarantine_file(path, reason); !q) return unexpected(std::move(q).error());
    }
    return grants;
}

}  // namespace tavrin::runtime::durable
