// The client registry and the endpoint description.
#include <cstdlib>
#include <system_error>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/client.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

namespace {

// Where an instance id's record is, or goes, and the client it names when it exists.
struct ClientFile {
    // Filled in even when no client is found, since it is also where a new record would be
    // written.
    fs::path path;
    // Empty for a free name, a damaged record, or a record whose client_id is missing or not a
    // string.
    std::optional<std::string> client_id;
};

// Distinct instance ids can share a sanitised file name ("agent.1" and "agent_1"). The record
// keeps the exact id; the name is the id's own while it is free or already the id's record,
// else it takes "-" and the first 8 hex digits of the id's SHA-256.
ClientFile client_file(const RuntimeState& st, const std::string& instance_id) {
    const fs::path dir = st.store.raw().clients_dir();
    const std::string stem = durable::durable_file_stem(instance_id);
    // Tried in this order. For "agent.1" that is agent_1.json, then agent_1- with eight hex digits
    // and .json.
    const fs::path candidates[] = {dir / (stem + ".json"),
                                   dir / (stem + "-" + platform::sha256_hex(instance_id).substr(0, 8) + ".json")};
    // The first name that may be written. It is only remembered, not returned at once, because the
    // second name may still hold this id's record, for example after the file that once took the
    // plain name was deleted.
    std::optional<fs::path> free;
    for (const fs::path& path : candidates) {
        // The path goes back without a client; register_client repeats the directory check and so
        // writes nothing there.
        if (!st.store.raw().check_directories(path)) return {path, std::nullopt};
        std::error_code ec;
        // The link itself is examined, so a dangling symbolic link counts as taken rather than
        // free.
        if (!fs::exists(fs::symlink_status(path, ec))) {
            if (!free) free = path;
            continue;
        }
        auto text = platform::read_file(path);
        std::optional<nlohmann::json> value;
        if (text) {
            if (auto parsed = json::parse(*text); parsed && parsed->is_object()) value = std::move(parsed).value();
        }
        if (!value) {
            // Damaged: whoever it belonged to can no longer be told; it may be written over.
            if (!free) free = path;
            continue;
        }
        auto instance = value->find("instance_id");
        // Only a different instance_id rules the record out; one without a string there is taken
        // as this id's.
        if (instance != value->end() && instance->is_string() && instance->get<std::string>() != instance_id) continue;
        auto client = value->find("client_id");
        // The record is this id's but names no client, so its path is returned and a new
        // registration replaces it.
        if (client == value->end() || !client->is_string()) return {path, std::nullopt};
        return {path, client->get<std::string>()};
    }
    // Reached when neither file was this id's. If both names belong to other ids, the suffixed one
    // is returned.
    return {free.value_or(candidates[1]), std::nullopt};
}

ClientRecord record_of(const protocol::RegisterClientRequest& request) {
    return ClientRecord{request.client_name, request.client_version, request.client_instance_id};
}

}  // namespace

// Issues a new client id on each call, even for an instance id seen before; resume_client is the
// way to get the old one back.
protocol::RegisterClientResponse InProcessRuntime::register_client(const protocol::RegisterClientRequest& request) {
    const std::string client_id = platform::new_id("cli_");
    state_->clients.lock()->insert_or_assign(client_id, record_of(request));

    // Without an instance id there is no key to find the client by later, so it lives in memory
    // only.
    if (request.client_instance_id && !state_->store.read_only()) {
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["client_id"] = client_id;
        file["instance_id"] = *request.client_instance_id;
        file["name"] = request.client_name;
        // The registration holds in memory even when its file cannot be written.
        const ClientFile target = client_file(*state_, *request.client_instance_id);
        // Checked here too, because client_file also returns a path whose directories failed the
        // check.
        if (state_->store.raw().check_directories(target.path))
            (void)platform::write_file_atomic(target.path, json::to_pretty(file));
    }

    protocol::RegisterClientResponse response;
    response.client_id = client_id;
    response.runtime_version = state_->runtime_version;
    response.runtime_capabilities = protocol::RuntimeCapabilities::current();
    response.endpoint = endpoint_info(std::nullopt);
    return response;
}

// Tries memory, then the instance's file, and registers anew only when both come up empty.
protocol::RegisterClientResponse InProcessRuntime::resume_client(const protocol::RegisterClientRequest& request) {
    if (!request.client_instance_id) return register_client(request);
    const std::string& instance = *request.client_instance_id;

    auto answer = [&](std::string client_id) {
        protocol::RegisterClientResponse response;
        response.client_id = std::move(client_id);
        response.runtime_version = state_->runtime_version;
        response.runtime_capabilities = protocol::RuntimeCapabilities::current();
        response.endpoint = endpoint_info(std::nullopt);
        return response;
    };

    {
        auto clients = state_->clients.lock();
        for (const auto& [id, record] : *clients) {
            // The record in memory keeps its old name and version on this path. The client table
            // is still locked while answer runs, so answer must not lock it again.
            if (record.instance_id == instance) return answer(id);
        }
    }

    auto stored = client_file(*state_, instance).client_id;
    if (!stored) return register_client(request);
    std::string client_id = std::move(*stored);
    // The id from the file is usable only once it is in the table, which is where require_client
    // looks. The file is not rewritten.
    state_->clients.lock()->insert_or_assign(client_id, record_of(request));
    return answer(std::move(client_id));
}

RuntimeResult<void> InProcessRuntime::require_client(const std::string& client_id) const {
    auto clients = state_->clients.lock();
    if (clients->find(client_id) == clients->end()) return unexpected(RuntimeError::unknown_client(client_id));
    return {};
}

// An unknown client and a client without an instance id both give an empty result.
std::optional<std::string> InProcessRuntime::client_instance_id_of(const std::string& client_id) const {
    auto clients = state_->clients.lock();
    auto it = clients->find(client_id);
    if (it == clients->end()) return std::nullopt;
    return it->second.instance_id;
}

protocol::RuntimeEndpointInfo InProcessRuntime::endpoint_info(const std::optional<fs::path>& socket_path) const {
    bool http = false;
    // Being set is enough, even to an empty value; otherwise a token file in the data directory
    // marks HTTP as on.
    if (std::getenv("TAVRIN_HTTP_LISTEN") != nullptr) {
        http = true;
    } else {
        std::error_code ec;
        // With the error code overload a failed lookup does not throw and counts as no file.
        http = fs::exists(state_->data_dir / "http-token", ec);
    }

    protocol::RuntimeEndpointInfo info;
    info.unix_socket = socket_path ? *socket_path : state_->data_dir / "runtime.sock";
    if (http) {
        const char* url = std::getenv("TAVRIN_HTTP_URL");
        // The variable's text is used only when it is valid UTF-8; otherwise the local default
        // stands in.
        info.http = url && platform::is_valid_utf8(url) ? std::string(url) : std::string("http://127.0.0.1:8790");
    }
    info.stdio = true;
    info.mcp = true;
    return info;
}

}  // namespace tavrin::runtime
