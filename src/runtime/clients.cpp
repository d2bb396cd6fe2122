// The client registry and the endpoint description.
#include <cstdlib>
#include <system_error>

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

fs::path client_file(const RuntimeState& st, const std::string& instance_id) {
    return st.store.raw().clients_dir() / (durable::durable_file_stem(instance_id) + ".json");
}

ClientRecord record_of(const protocol::RegisterClientRequest& request) {
    return ClientRecord{request.client_name, request.client_version, request.client_instance_id};
}

}  // namespace

protocol::RegisterClientResponse InProcessRuntime::register_client(const protocol::RegisterClientRequest& request) {
    const std::string client_id = platform::new_id("cli_");
    state_->clients.lock()->insert_or_assign(client_id, record_of(request));

    if (request.client_instance_id && !state_->store.read_only()) {
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["client_id"] = client_id;
        file["instance_id"] = *request.client_instance_id;
        file["name"] = request.client_name;
        // The registration holds in memory even when its file cannot be written.
        (void)platform::write_file_atomic(client_file(*state_, *request.client_instance_id), json::to_pretty(file));
    }

    protocol::RegisterClientResponse response;
    response.client_id = client_id;
    response.runtime_version = state_->runtime_version;
    response.runtime_capabilities = protocol::RuntimeCapabilities::current();
    response.endpoint = endpoint_info(std::nullopt);
    return response;
}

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
            if (record.instance_id == instance) return answer(id);
        }
    }

    auto text = platform::read_file(client_file(*state_, instance));
    if (!text) return register_client(request);
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return register_client(request);
    auto it = value->find("client_id");
    if (it == value->end() || !it->is_string()) return register_client(request);

    std::string client_id = it->get<std::string>();
    state_->clients.lock()->insert_or_assign(client_id, record_of(request));
    return answer(std::move(client_id));
}

RuntimeResult<void> InProcessRuntime::require_client(const std::string& client_id) const {
    auto clients = state_->clients.lock();
    if (clients->find(client_id) == clients->end()) return unexpected(RuntimeError::unknown_client(client_id));
    return {};
}

std::optional<std::string> InProcessRuntime::client_instance_id_of(const std::string& client_id) const {
    auto clients = state_->clients.lock();
    auto it = clients->find(client_id);
    if (it == clients->end()) return std::nullopt;
    return it->second.instance_id;
}

protocol::RuntimeEndpointInfo InProcessRuntime::endpoint_info(const std::optional<fs::path>& socket_path) const {
    bool http = false;
    if (std::getenv("TAVRIN_HTTP_LISTEN") != nullptr) {
        http = true;
    } else {
        std::error_code ec;
        http = fs::exists(state_->data_dir / "http-token", ec);
    }

    protocol::RuntimeEndpointInfo info;
    info.unix_socket = socket_path ? *socket_path : state_->data_dir / "runtime.sock";
    if (http) {
        const char* url = std::getenv("TAVRIN_HTTP_URL");
        info.http = url && platform::is_valid_utf8(url) ? std::string(url) : std::string("http://127.0.0.1:8790");
    }
    info.stdio = true;
    info.mcp = true;
    return info;
}

}  // namespace tavrin::runtime
