// `transport-parity-demo`: the parity scenario once per transport, each against a `tavrin`
// started afresh in a directory of its own, and the transport-independent results compared.
#include <nlohmann/json.hpp>
#include <thread>

#include "live/live.hpp"
#include "protocol/json/writer.hpp"
#include "reference_client/demos.hpp"

namespace tavrin::reference_client {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using live::LiveResult;
using live::ParitySnapshot;

// Two clients connect to the one server so that the scenario has an owner and a second party on
// separate connections. Each step returns its own error at once. On success the clients are closed
// before the server is shut down, so neither is left talking to a stopped daemon.
LiveResult<ParitySnapshot> unix_run(const fs::path& dir, live::SessionLog& sessions) {
    auto server = live::UnixServer::spawn(dir);
    if (!server) return unexpected(std::move(server).error());
    auto owner = live::LiveUnixJsonRpcClient::connect(server->socket_path);
    if (!owner) return unexpected(std::move(owner).error());
    auto reader = live::LiveUnixJsonRpcClient::connect(server->socket_path);
    if (!reader) return unexpected(std::move(reader).error());
    auto snapshot = live::run_parity_scenario(**owner, **reader, dir, &sessions);
    if (!snapshot) return snapshot;
    (*owner)->close();
    (*reader)->close();
    server->shutdown();
    return snapshot;
}

// Neither client has a connect step here that could fail, and both are built with the same token,
// so the token does not tell owner from reader. The result is formed before the locals are
// destroyed, in reverse order: reader, owner, then server.
LiveResult<ParitySnapshot> http_run(const fs::path& dir, live::SessionLog& sessions) {
    auto server = live::HttpServer::spawn(dir);
    if (!server) return unexpected(std::move(server).error());
    live::LiveHttpClient owner(server->base_url, server->token);
    live::LiveHttpClient reader(server->base_url, server->token);
    return live::run_parity_scenario(owner, reader, dir, &sessions);
}

// `Client` needs a static `spawn(dir)` whose result dereferences twice to something the scenario
// accepts, and a `close()`. Owner and reader are two separate fronts, so what they share goes
// through the daemon and its directory.
template <class Client>
LiveResult<ParitySnapshot> front_run(const fs::path& dir, live::SessionLog& sessions) {
    // The fronts proxy to a live daemon on the same data directory.
    auto server = live::UnixServer::spawn(dir);
    if (!server) return unexpected(std::move(server).error());
    // Gives the daemon a head start of 200 ms before the first front is spawned on the same
    // directory.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto owner = Client::spawn(dir);
    if (!owner) return unexpected(std::move(owner).error());
    auto reader = Client::spawn(dir);
    if (!reader) return unexpected(std::move(reader).error());
    auto snapshot = live::run_parity_scenario(**owner, **reader, dir, &sessions);
    if (!snapshot) return snapshot;
    (*owner)->close();
    (*reader)->close();
    server->shutdown();
    return snapshot;
}

// The error-code overload turns a lookup that fails into false instead of a throw, so a directory
// that cannot be examined counts as not ours and is left alone.
bool holds_marker(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "allow_secondary_daemon", ec);
}

}  // namespace

// A transport that fails is reported in the summary and by a return of 1; an error is returned
// only when the root cannot be created. Text is appended to `out`, not assigned.
Expected<int, ErrorChain> run_transport_parity_demo(bool as_json, const std::optional<fs::path>& data_dir,
                                                    const fs::path& reference_dir, std::string& out) {
    const fs::path root = data_dir ? *data_dir : reference_dir / "m5-live-parity";
    static const char* const kNames[] = {"unix", "http", "stdio", "mcp"};
    // Transport name to the reason its directory was not cleared. The run loop looks here first,
    // so such a directory is not run in either, and one entry makes the whole demo fail.
    std::map<std::string, std::string> refused;
    std::error_code ec;
    if (!data_dir) {
        fs::remove_all(root, ec);
    } else {
        // An explicit root may be a real data directory: only what a harness run left is cleared.
        for (const char* name : kNames) {
            const fs::path dir = root / name;
            // `symlink_status` does not follow links. If `root/http` is a link to a directory that
            // holds the marker, it exists but is not itself a directory, so it is refused and
            // nothing behind the link is removed.
            if (!fs::exists(fs::symlink_status(dir, ec))) continue;
            if (fs::is_directory(fs::symlink_status(dir, ec)) && holds_marker(dir)) {
                fs::remove_all(dir, ec);
            } else {
                refused[name] = "refusing to clear " + dir.string() + ": not a harness directory";
            }
        }
    }
    fs::create_directories(root, ec);
    if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));

    json transports = json::object();
    std::vector<json> cores;
    bool cleanup = true;
    for (const char* name : kNames) {
        const fs::path dir = root / name;
        if (auto r = refused.find(name); r != refused.end()) {
            transports[name] = "failed:" + r->second;
            continue;
        }
        live::SessionLog sessions;
        // Starts as an error only because the result must hold something; each branch below
        // overwrites it.
        LiveResult<ParitySnapshot> snapshot = unexpected(ErrorChain());
        const std::string n = name;
        if (n == "unix") {
            snapshot = unix_run(dir, sessions);
        } else if (n == "http") {
            snapshot = http_run(dir, sessions);
        } else if (n == "stdio") {
            snapshot = front_run<live::LiveStdioJsonRpcClient>(dir, sessions);
        } else {
            snapshot = front_run<live::LiveMcpClient>(dir, sessions);
        }
        // Runs after success and failure alike, once the run's function has returned and its
        // server handle is gone. The log is filled through a pointer during the scenario, so it
        // outlives a run that ended early.
        live::stop_session_workers(dir, sessions);
        if (snapshot) {
            // Incomplete cleanup shows up in `cleanup_completed` alone; it changes neither
            // `status` nor the return value.
            if (!snapshot->cleanup_completed) cleanup = false;
            cores.push_back(snapshot->semantic_core());
            transports[name] = "passed";
        } else {
            transports[name] = "failed:" + snapshot.error().full();
        }
    }
    // The 4 must match the number of entries in `kNames`. With one transport failed there are
    // three cores, and the result is false even if those three agree. Comparing neighbours is
    // enough: if 0 equals 1, 1 equals 2 and 2 equals 3, all are equal.
    bool equal = cores.size() == 4;
    for (std::size_t i = 1; equal && i < cores.size(); ++i) equal = cores[i - 1] == cores[i];
    bool all_passed = true;
    for (const auto& [name, status] : transports.items()) all_passed = all_passed && status == "passed";
    const std::string status = all_passed && equal ? "passed" : "failed";
    // One comparison of whole cores feeds all four `_equal` fields, so a difference in any part
    // turns all of them false together.
    const json summary{{"authorization_equal", equal}, {"cleanup_completed", all_passed && cleanup},
                       {"error_codes_equal", equal},   {"event_semantics_equal", equal},
                       {"idempotency_equal", equal},   {"status", status},
                       {"transports", transports}};
    if (as_json) {
        out += tavrin::json::to_pretty(summary) + "\n";
    } else {
        out += "transport parity: " + tavrin::json::to_compact(json(status)) + "\n";
    }
    return status == "passed" ? 0 : 1;
}

}  // namespace tavrin::reference_client
