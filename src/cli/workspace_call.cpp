/*
 * Runs one daemon request in the scope of a workspace and prints the JSON answer. The root is made
 * absolute, a daemon connection is made, the workspace is opened for an id, and only then is the
 * caller's method sent with that id; the first failure ends the chain and is returned unprinted.
 */
#include "cli/workspace_call.hpp"

#include <system_error>

#include "cli/output.hpp"
#include "platform/utf8.hpp"

namespace tavrin::cli {

namespace fs = std::filesystem;

namespace {

CliResult<fs::path> root_of(const std::optional<fs::path>& given) {
    if (given && given->is_absolute()) return *given;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"current directory", {ec.message()}});
    return given ? here / *given : here;
}

}  // namespace

CommandResult ask_workspace(const RunContext& context, const std::optional<fs::path>& workspace,
                            std::string_view method, Json params, const char* pick) {
    auto root = root_of(workspace);
    if (!root) return unexpected(std::move(root).error());
    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    auto opened =
        rpc_call(*client, "workspace/open",
                 Json{{"client_id", client->client_id}, {"workspace", platform::from_utf8_lossy(root->native())}});
    if (!opened) return unexpected(std::move(opened).error());
    // Set on top of the caller's params, so these two keys replace entries of the same name.
    params["client_id"] = client->client_id;
    params["workspace_id"] = opened->value("workspace_id", "");
    auto reply = rpc_call(*client, method, params);
    if (!reply) return unexpected(std::move(reply).error());
    if (pick != nullptr) {
        print_json(reply->contains(pick) ? (*reply)[pick] : Json::array());
    } else {
        print_json(*reply);
    }
    return 0;
}

}  // namespace tavrin::cli
