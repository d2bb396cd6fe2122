// Session and execution records: sessions/<stem>.json and executions/<stem>.json.
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// Reads every record file of `dir`; what cannot be used is quarantined with the reason that
// `too_new_reason` gives for a version above the supported one, or the error's own message.
template <class Record, class TooNewReason>
DurableResult<std::vector<Record>> list_records(const DurableStore& store, const fs::path& dir,
                                                TooNewReason too_new_reason) {
    // check_directories examines the directories above the path it is given, so the made-up name
    // "x" brings `dir` itself into the check. No such file has to exist.
    if (auto ok = store.check_directories(dir / "x"); !ok) return unexpected(std::move(ok).error());
    // The names are collected before the loop starts, so moving files into quarantine does not
    // disturb a directory scan in progress.
    auto files = list_json_files(dir);
    if (!files) return unexpected(std::move(files).error());
    std::vector<Record> records;
    for (const fs::path& path : *files) {
        auto record = read_record_file<Record>(path);
        std::string reason;
        if (!record) {
            // Covers unreadable files as well as blank and undecodable ones. Decoding comes before
            // the version test, so a newer file that no longer decodes as Record is filed under
            // the reader's message, not under its version.
            reason = record.error().message();
        } else if (record->schema_version > kSupportedSchemaVersion) {
            reason = too_new_reason(record->schema_version);
        } else {
            records.push_back(std::move(record).value());
            continue;
        }
        // A failed quarantine ends the whole listing and drops the records gathered so far; going
        // on would leave a record out without a trace.
        if (auto q = store.quarantine_file(path, reason); !q) return unexpected(std::move(q).error());
    }
    return records;
}

}  // namespace

DurableResult<void> DurableStore::save_session(const protocol::DurableSessionRecord& record) const {
    if (record.schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(record.schema_version));
    }
    // Has to precede the write: create_private_dirs uses stat, which follows links, and would
    // accept a linked sessions directory that this check refuses.
    if (auto ok = check_directories(session_path(record.session_id)); !ok) return ok;
    return write_record_atomic(session_path(record.session_id), record);
}

// An absent session is an empty optional, while a damaged or too new one is an error. Unlike
// list_sessions, this leaves a bad file where it is.
DurableResult<std::optional<protocol::DurableSessionRecord>> DurableStore::load_session(
    std::string_view session_id) const {
    const fs::path path = session_path(session_id);
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    // Without this test a session that was never saved would come back as a read error. A missing
    // sessions directory also ends here, since check_directories lets it pass.
    if (!path_exists(path)) return std::optional<protocol::DurableSessionRecord>();
    auto record = read_record_file<protocol::DurableSessionRecord>(path);
    if (!record) return unexpected(std::move(record).error());
    if (record->schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(record->schema_version));
    }
    return std::optional<protocol::DurableSessionRecord>(std::move(record).value());
}

DurableResult<std::vector<protocol::DurableSessionRecord>> DurableStore::list_sessions() const {
    return list_records<protocol::DurableSessionRecord>(*this, root_ / "sessions", [](std::uint32_t version) {
        return DurableError::unsupported_version(version).message();
    });
}

DurableResult<void> DurableStore::save_execution(const protocol::DurableExecutionRecord& record) const {
    if (record.schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(record.schema_version));
    }
    if (auto ok = check_directories(execution_path(record.execution_id)); !ok) return ok;
    return write_record_atomic(execution_path(record.execution_id), record);
}

DurableResult<void> DurableStore::save_execution_unsynced(const protocol::DurableExecutionRecord& record) const {
    if (record.schema_version > kSupportedSchemaVersion) {
        return unexpected(DurableError::unsupported_version(record.schema_version));
    }
    if (auto ok = check_directories(execution_path(record.execution_id)); !ok) return ok;
    // The false skips both syncs but not the temporary file and rename, so a concurrent reader
    // still gets a whole record.
    return write_record_atomic(execution_path(record.execution_id), record, false);
}

// Differs from list_sessions in the source of the too-new reason: executions take the protocol's
// wording, sessions that of DurableError.
DurableResult<std::vector<protocol::DurableExecutionRecord>> DurableStore::list_executions() const {
    return list_records<protocol::DurableExecutionRecord>(*this, root_ / "executions", [](std::uint32_t version) {
        return protocol::unsupported_execution_schema_reason(version);
    });
}

}  // namespace tavrin::runtime::durable
