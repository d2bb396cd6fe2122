#include "runtime/durable/store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "runtime/durable/record_file.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kSubdirectories = {
    "sessions", "executions", "events", "idempotency", "checkpoints", "quarantine", "clients", "grants"};

}  // namespace

DurableResult<DurableStore> DurableStore::open(const fs::path& data_dir) {
    fs::path root = data_dir / "durable";
    for (std::string_view sub : kSubdirectories) {
        const fs::path dir = root / sub;
        if (auto made = create_private_dirs(dir); !made) return unexpected(std::move(made).error());
        // Directories made by an older build may be wider; owner-only is the rule. Best effort.
        (void)::chmod(dir.c_str(), 0700);
    }
    (void)::chmod(root.c_str(), 0700);
    return DurableStore(std::move(root));
}

fs::path DurableStore::session_path(std::string_view session_id) const {
    return root_ / "sessions" / (durable_file_stem(session_id) + ".json");
}

fs::path DurableStore::execution_path(std::string_view execution_id) const {
    return root_ / "executions" / (durable_file_stem(execution_id) + ".json");
}

fs::path DurableStore::grant_path(std::string_view grant_id) const {
    return root_ / "grants" / (durable_file_stem(grant_id) + ".json");
}

fs::path DurableStore::events_path(std::string_view session_id) const {
    return root_ / "events" / (durable_file_stem(session_id) + ".jsonl");
}

fs::path DurableStore::checkpoint_path(std::string_view checkpoint_id) const {
    return root_ / "checkpoints" / (durable_file_stem(checkpoint_id) + ".json");
}

fs::path DurableStore::idempotency_path(std::string_view scope, std::string_view key) const {
    return root_ / "idempotency" / (durable_file_stem(scope) + "_" + durable_file_stem(key) + ".json");
}

fs::path DurableStore::daemon_identity_path() const { return root_ / "daemon_identity.json"; }

fs::path DurableStore::quarantine_dir() const { return root_ / "quarantine"; }

fs::path DurableStore::clients_dir() const { return root_ / "clients"; }

}  // namespace tavrin::runtime::durable
