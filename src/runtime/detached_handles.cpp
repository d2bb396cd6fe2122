#include "runtime/detached_handles.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "protocol/json/codec.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

namespace {

// Opens (creating when missing) and locks the record's lock file, waiting for other holders.
Result<platform::FileLock> lock_record(const fs::path& data_dir) {
    auto opened = platform::open_nofollow(detached_handles_lock_path(data_dir), O_RDWR | O_CREAT, 0600);
    if (!opened) return unexpected(Error{"detached flock open: " + opened.error().message});
    auto lock = platform::FileLock::lock_exclusive(platform::UniqueFd(*opened));
    if (!lock) return unexpected(Error{"detached flock: " + lock.error().message});
    return std::move(*lock);
}

// The record as an object: nothing when absent; an error text in `damage` when the file is
// there but is not a JSON object.
Result<nlohmann::json> read_record(const fs::path& data_dir, std::string& damage) {
    auto text = platform::read_file_if_exists(detached_handles_path(data_dir));
    if (!text) return unexpected(Error{"read detached_executions: " + text.error().message});
    if (!*text) return nlohmann::json::object();
    auto parsed = json::parse(**text);
    if (!parsed) {
        damage = "detached_executions.json is not valid JSON: " + parsed.error().message;
        return nlohmann::json::object();
    }
    if (!parsed->is_object()) {
        damage = "detached_executions.json is not a JSON object";
        return nlohmann::json::object();
    }
    return std::move(*parsed);
}

}  // namespace

fs::path detached_handles_path(const fs::path& data_dir) { return data_dir / "detached_executions.json"; }
fs::path detached_handles_lock_path(const fs::path& data_dir) { return data_dir / "detached_executions.lock"; }

Result<void> persist_detached_handle(const fs::path& data_dir, const protocol::ExecutionHandle& handle) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);  // a real failure shows at the lock file

    auto value = handle.to_json_value();
    if (!value) return unexpected(Error{"serialize detached handle: " + value.error().message});
    // Every member is written; a handle without a process says so explicitly.
    if (!value->contains("process")) (*value)["process"] = nullptr;

    auto lock = lock_record(data_dir);
    if (!lock) return unexpected(std::move(lock).error());

    std::string damage;
    auto record = read_record(data_dir, damage);
    if (!record) return unexpected(std::move(record).error());
    if (!damage.empty()) {
        // Earlier entries are lost from the record either way; keep the damaged file for a
        // person to look at rather than overwriting it.
        auto store = durable::DurableStore::open(data_dir);
        if (!store) return unexpected(Error{"quarantine detached_executions: " + store.error().message()});
        if (auto moved = store->quarantine_file(detached_handles_path(data_dir), damage); !moved)
            return unexpected(Error{"quarantine detached_executions: " + moved.error().message()});
    }

    (*record)[handle.execution_id] = std::move(*value);
    if (auto written = platform::write_file_atomic(detached_handles_path(data_dir), json::to_pretty(*record), 0600);
        !written)
        return unexpected(Error{"write detached_executions: " + written.error().message});
    return {};
}

std::optional<protocol::ExecutionHandle> find_detached_handle(const fs::path& data_dir,
                                                              const std::string& execution_id) {
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) return std::nullopt;
    auto lock = lock_record(data_dir);
    if (!lock) return std::nullopt;
    std::string damage;
    auto record = read_record(data_dir, damage);
    if (!record || !damage.empty()) return std::nullopt;
    auto member = record->find(execution_id);
    if (member == record->end()) return std::nullopt;
    auto handle = json::decode<protocol::ExecutionHandle>(*member);
    if (!handle) return std::nullopt;
    return std::move(*handle);
}

}  // namespace tavrin::runtime
