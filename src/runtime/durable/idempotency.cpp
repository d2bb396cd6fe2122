// Idempotency records: idempotency/<scope stem>_<key stem>.json.
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// Remembers the result of a request under its scope and key, so that a repeat can be answered from
// the record. Saving puts the pair, an optional request hash and the result into one JSON object.
// Checking loads that object, makes sure it belongs to the pair asked for, compares hashes, and
// answers with the stored result, a conflict or a default check.
bool member_equals(const nlohmann::json& object, const char* name, std::string_view expected) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

DurableResult<std::optional<nlohmann::json>> DurableStore::load_idempotency_record(std::string_view scope,
                                                                                   std::string_view key) const {
    const fs::path path = idempotency_path(scope, key);
    if (auto ok = check_directories(path); !ok) return unexpected(std::move(ok).error());
    if (!path_exists(path)) return std::optional<nlohmann::json>();
    auto value = read_json_record_file(path);
    if (!value) return unexpected(std::move(value).error());
    return std::optional<nlohmann::json>(std::move(value).value());
}

DurableResult<IdempotencyCheck> DurableStore::check_idempotency(std::string_view key, std::string_view scope,
                                                                std::string_view request_hash) const {
    auto record = load_idempotency_record(scope, key);
    if (!record) return unexpected(std::move(record).error());
    // No file and a record that is not a JSON object both give the default check; only a failed
    // load is an error.
    if (!*record || !(*record)->is_object()) return IdempotencyCheck{};
    // This refers into record, which must stay alive and unmoved until the return.
    const nlohmann::json& object = **record;

    // Distinct (scope, key) pairs can share a file name; a record made for another pair (another
    // client's scope, say) is neither replayed nor a conflict.
    if (!member_equals(object, "scope", scope) || !member_equals(object, "key", key)) return IdempotencyCheck{};

    // Hashes are compared only if the stored one is a non-empty string. Stored "a1" against
    // request "b2" is a conflict, while a stored null goes on to the result.
    if (auto it = object.find("request_hash"); it != object.end() && it->is_string()) {
        const auto& stored = it->get_ref<const std::string&>();
        if (!stored.empty() && stored != request_hash) return IdempotencyCheck{IdempotencyCheck::Kind::Conflict, {}};
    }
    // Presence decides, not the value: a result saved as null is still found and answered as
    // Stored.
    if (auto it = object.find("result"); it != object.end()) {
        return IdempotencyCheck{IdempotencyCheck::Kind::Stored, *it};
    }
    return IdempotencyCheck{};
}

DurableResult<void> DurableStore::save_idempotency_with_hash(std::string_view scope, std::string_view key,
                                                             std::optional<std::string_view> request_hash,
                                                             const nlohmann::json& result) const {
    // Members come out in byte order of their names: key, request_hash, result, scope.
    nlohmann::json record = nlohmann::json::object();
    record["key"] = std::string(key);
    record["scope"] = std::string(scope);
    // Without a hash the member is written as null, which the string test in check_idempotency
    // passes over.
    record["request_hash"] = request_hash ? nlohmann::json(std::string(*request_hash)) : nlohmann::json(nullptr);
    record["result"] = result;
    if (auto ok = check_directories(idempotency_path(scope, key)); !ok) return ok;
    return write_record_atomic(idempotency_path(scope, key), record);
}

}  // namespace tavrin::runtime::durable
