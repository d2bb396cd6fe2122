// `doctor`: the "tavrin.doctor.v2" report that endpoint discovery reads.
#include "cli/commands/doctor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "platform/command.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/durable/store.hpp"
#include "runtime/runtime.hpp"
#include "server/startup.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Collects local facts about the installation into one JSON report and prints it. The handler
// first tries to bring a daemon up, then takes the live section from that daemon or from a runtime
// opened in this process, and the probes that follow see the state this left behind. A probe that
// fails mostly becomes null, false, zero or an absent key instead of ending the command. Two
// things are shared along the way: the warnings list, which must be complete before the report is
// built, and the registered connection, which is reused for the closing health call.
constexpr CommandSpec kDoctor =
    leaf("doctor",
         "Local diagnostics for runtime, endpoints, and capabilities. Diagnose daemon readiness, socket path, and "
         "protocol versions (start here when onboarding)",
         kJsonOnly);

}  // namespace
}  // namespace grammar

using namespace ops;

namespace {

// Given to the df run and the ps run separately, not shared between them.
constexpr std::chrono::seconds kExternalLimit{5};
constexpr const char* kDownloadUrl = "https://quorlen.dev/download";

// An empty value counts as unset, so `QUORLEN_BIN=` adds no candidate. The environment lookup
// itself may be absent, hence the first test.
std::optional<std::string> env_text(const RunContext& context, const char* name) {
    if (!context.env) return std::nullopt;
    auto value = context.env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

fs::path home_dir(const RunContext& context) {
    auto home = context.env ? context.env("HOME") : std::nullopt;
    // Without HOME the paths built on it become relative to the current directory.
    return home ? fs::path(*home) : fs::path(".");
}

// What the daemon says about itself, on one connection with the command line's identity
// resumed; null when any step fails.
Json live_from_daemon(const RunContext& context, const fs::path& socket, std::optional<CliClient>& client) {
    auto resumed = resume_cli_client(context.data_dir, socket, context.env, context.version);
    if (!resumed) return nullptr;
    // Stored in the caller's variable before the calls below, so the connection stays usable for
    // the health call even if one of them fails.
    client.emplace(std::move(*resumed));
    auto ready = rpc_call(*client, "runtime/ready", nullptr);
    if (!ready) return nullptr;
    auto identity = rpc_call(*client, "runtime/identity", nullptr);
    if (!identity) return nullptr;
    auto recovery = rpc_call(*client, "runtime/recovery_summary", nullptr);
    if (!recovery) return nullptr;
    // Must be computed before `ready` is moved into the result. A missing member or a value that
    // is not a boolean, such as 1, counts as not ready and gives "starting".
    const bool is_ready = ready->is_object() && ready->contains("ready") && (*ready)["ready"].is_boolean() &&
                          (*ready)["ready"].get<bool>();
    return Json{{"identity", std::move(*identity)},
                {"ready", std::move(*ready)},
                {"recovery", std::move(*recovery)},
                {"socket", display_path(socket)},
                {"status", is_ready ? "ready" : "starting"}};
}

// The runtime's own report when no daemon could be brought up: opened in this process
// (read-only while a daemon holds runtime.lock), with the stored daemon identity.
Json live_in_process(const fs::path& data_dir, const fs::path& socket) {
    auto rt = runtime::InProcessRuntime::open(data_dir);
    if (!rt) return nullptr;
    const bool accepting = path_exists(socket) && socket_accepts_connections(socket);
    const auto pid = server::startup::read_pid_file(data_dir / "runtime.pid");
    Json report = (*rt)->doctor_report(accepting, pid);
    // The stored identity is an extra: if the store cannot be opened or the identity cannot be
    // converted, the report is returned without `daemon_identity`.
    if (auto store = runtime::durable::DurableStore::open(data_dir)) {
        // Two layers are tested: the load may fail, or it may succeed and find no identity stored.
        if (auto identity = store->load_daemon_identity(); identity && *identity) {
            if (auto value = json::try_to_value(**identity)) report["daemon_identity"] = std::move(*value);
        }
    }
    return report;
}

// Reads the fourth column of the second line of `df -k`. For "/dev/sda1 100000 40000 60000 40% /"
// that is 60000 KiB, returned as 61440000 bytes. Any doubt about the output gives no value, which
// the report shows as null.
std::optional<std::uint64_t> free_disk_bytes(const fs::path& data_dir) {
    // The path is passed to df as text, so one that is not valid UTF-8 is refused.
    if (!platform::is_valid_utf8(data_dir.native())) return std::nullopt;
    auto out = platform::run_program_captured("df", {"-k", data_dir.string()}, kExternalLimit);
    if (!out) return std::nullopt;
    const std::string text = platform::from_utf8_lossy(*out);
    const auto first = text.find('\n');
    // The first line is the column header; output without a line feed has no data line to read.
    if (first == std::string::npos) return std::nullopt;
    const auto second_end = text.find('\n', first + 1);
    // The data line may lack a final line feed, in which case it runs to the end of the text.
    const std::string line =
        text.substr(first + 1, second_end == std::string::npos ? std::string::npos : second_end - first - 1);
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Runs of spaces separate fields, and trailing spaces do not add an empty one.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A data line broken after a long device name has too few fields and is rejected here.
    if (fields.size() < 4 || fields[3].empty()) return std::nullopt;
    std::uint64_t kib = 0;
    for (char c : fields[3]) {
        // Rejects placeholders such as "-" and signed numbers instead of reading part of them.
        if (c < '0' || c > '9') return std::nullopt;
        // Keeps kib * 10 + 9 within 64 bits, so the next step cannot wrap whatever the digit is.
        if (kib > (UINT64_MAX - 9) / 10) return std::nullopt;
        kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The same guard for the conversion from KiB to bytes.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
}

// Counts by matching text in the command lines of all processes. A failed ps gives 0, which raises
// no warning about several daemons.
std::uint64_t unix_daemon_count() {
    // The `=` after `command` suppresses the header, so each output line is a process.
    auto out = platform::run_program_captured("ps", {"-ax", "-o", "command="}, kExternalLimit);
    if (!out) return 0;
    const std::string text = platform::from_utf8_lossy(*out);
    std::uint64_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed ends at the end of the text; `start` then passes the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // "/usr/local/bin/tavrin serve --unix" counts, but "zsh -c tavrin serve --unix" does not:
        // a shell that launched a daemon would otherwise be counted next to it.
        if (line.find("serve --unix") != std::string::npos && line.find("tavrin") != std::string::npos &&
            line.find("zsh -c") == std::string::npos && line.find("bash -c") == std::string::npos)
            ++count;
    }
    return count;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code form turns a path that cannot be examined into false instead of an exception.
    return fs::is_regular_file(p, ec);
}

// Looks for two independent signs, a binary and an inventory file, and adds at most one warning to
// the caller's list.
Json quorlen_status(const RunContext& context, const fs::path& data_dir, std::vector<std::string>& warnings) {
    const fs::path home = home_dir(context);
    std::vector<std::string> candidates;
    // The order of the list is the order of preference. An override that is not a regular file is
    // passed over later, and the search goes on.
    if (auto bin = env_text(context, "QUORLEN_BIN")) candidates.push_back(*bin);
    if (auto path = context.env ? context.env("PATH") : std::nullopt) {
        for (const std::string& candidate : platform::search_path_candidates("quorlen", *path)) {
            if (regular_file(candidate)) {
                candidates.push_back(candidate);
                // Later matches on PATH are ignored, as a shell would ignore them.
                break;
            }
        }
    }
    for (const char* rel : {".local/bin/quorlen", ".cargo/bin/quorlen", "bin/quorlen"})
        candidates.push_back((home / rel).string());
    candidates.push_back("/opt/homebrew/bin/quorlen");
    candidates.push_back("/usr/local/bin/quorlen");
    std::optional<std::string> binary;
    for (std::size_t i = 0; i < candidates.size() && !binary; ++i) {
        // Skips a path that already stood earlier in the list, for example when the PATH match is
        // also ~/.local/bin/quorlen.
        if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), candidates[i]) !=
            candidates.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (regular_file(candidates[i])) binary = candidates[i];
    }

    // The override replaces the default location entirely; there is no second try in the data
    // directory.
    const fs::path inventory_path = env_text(context, "QUORLEN_TAVRIN_INVENTORY")
                                        ? fs::path(*env_text(context, "QUORLEN_TAVRIN_INVENTORY"))
                                        : data_dir / "quorlen-harness-inventory.json";
    Json inventory = nullptr;
    // An unreadable or unparsable file leaves `inventory` null, which the readiness test below
    // treats as not ready.
    if (auto text = read_user_file(inventory_path)) {
        if (auto doc = json::parse(*text)) {
            const bool object = doc->is_object();
            auto member = [&](const char* key) -> const Json* {
                // Returns null for every key when the document is not an object, so an array at
                // the top level yields default fields and a zero count.
                return object && doc->contains(key) ? &(*doc)[key] : nullptr;
            };
            const Json* eligible = member("eligible_harnesses");
            const Json* harnesses = member("harnesses");
            // A value of another type counts as an empty list. With two eligible entries out of
            // five harnesses the counts are 2 and 5.
            Json eligible_list = eligible && eligible->is_array() ? *eligible : Json::array();
            inventory =
                Json{{"bridge_client", member("bridge_client") ? *member("bridge_client") : Json("quorlen-bridge")},
                     {"eligible_count", eligible_list.size()},
                     {"eligible_harnesses", eligible_list},
                     {"harness_count", harnesses && harnesses->is_array() ? harnesses->size() : 0},
                     {"observed_at", member("observed_at") ? *member("observed_at") : Json(nullptr)},
                     {"path", display_path(inventory_path)},
                     {"revision", member("revision") ? *member("revision") : Json(nullptr)},
                     {"schema", member("schema") ? *member("schema") : Json(nullptr)}};
        }
    }
    // The object test must come first, since a null inventory has no count to read. An inventory
    // with no eligible harness is not ready.
    const bool inventory_ready = inventory.is_object() && inventory["eligible_count"].get<std::uint64_t>() >= 1;
    const bool detected = binary.has_value() || inventory_ready;
    std::string message;
    if (binary && inventory_ready) {
        message = "Quorlen CLI + harness inventory present — auto placement can use the bridge.";
    } else if (binary) {
        message = "Quorlen CLI found — run `quorlen tavrin sync-harnesses` to publish harness inventory.";
    } else if (inventory_ready) {
        message = "Quorlen harness inventory present (`quorlen tavrin sync-harnesses`). CLI binary not on PATH.";
    } else {
        message = std::string(
                      "Quorlen not detected. Use Quorlen to call different agents on different harnesses — "
                      "smaller project contexts stay off the main agent, so you hit context limits later and "
                      "spend less on tokens. Sync with `quorlen tavrin sync-harnesses`. Download: ") +
                  kDownloadUrl;
    }
    // Detected without a ready inventory implies that the binary was found, so the text can say
    // so.
    if (detected && !inventory_ready)
        warnings.emplace_back("Quorlen CLI found but harness inventory missing — run `quorlen tavrin sync-harnesses`");
    if (!detected)
        warnings.emplace_back(
            "Quorlen not detected — download Quorlen, then run `quorlen tavrin sync-harnesses` for full ability");
    return Json{{"binary", binary ? Json(*binary) : Json(nullptr)},
                {"detected", detected},
                {"download_url", kDownloadUrl},
                {"inventory", inventory},
                {"inventory_ready", inventory_ready},
                {"message", message},
                {"sync_command", "quorlen tavrin sync-harnesses"}};
}

// Creates a real file instead of looking at permission bits, so a read-only file system is also
// reported as not writable.
bool write_probe(const fs::path& data_dir) {
    const fs::path probe = data_dir / ".tavrin-write-probe";
    // O_TRUNC without O_EXCL means that a probe file left behind by an earlier run does not make
    // the check fail.
    auto fd = platform::open_nofollow(probe, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return false;
    platform::UniqueFd held(*fd);
    std::error_code ec;
    // The file is unlinked while still open, which Unix allows. A failed removal does not change
    // the answer, because opening was the test.
    fs::remove(probe, ec);
    return true;
}

}  // namespace

// The decoded command is not read, so the output is the same JSON with or without --json.
static CommandResult doctor_command(CliCommand&, const RunContext& context) {
    const fs::path& data_dir = context.data_dir;
    const fs::path socket = daemon_socket(data_dir);

    std::optional<CliClient> client;
    // The in-process path is taken when no daemon could be ensured. If one was ensured but a call
    // to it fails, `live` is null and the fallback is not tried.
    Json live = ensure_daemon(socket, data_dir, context.env) ? live_from_daemon(context, socket, client)
                                                             : live_in_process(data_dir, socket);

    const bool socket_exists = path_exists(socket);
    const bool daemon_running = socket_exists && socket_accepts_connections(socket);
    // No socket file gives neither running nor stale; a file that refuses connections is stale;
    // one that accepts them is running.
    const bool stale_socket = socket_exists && !daemon_running;
    const fs::path home = home_dir(context);
    const bool descriptor_present =
        path_exists(home / ".tavrin" / "integration.json") || path_exists(data_dir / "integration.json");
    const Json state_meta = read_state_meta(data_dir);

    std::vector<std::string> warnings;
    if (stale_socket) warnings.emplace_back("stale socket present but daemon not accepting connections");

    const fs::path primary_lock = server::startup::primary_daemon_lock_path();
    bool primary_lock_held = false;
    // Success with an empty value means that another holder has the lock. An outright error says
    // nothing about a holder and leaves the flag false. `probe` is scoped to this statement, so it
    // is gone before the later checks.
    if (auto probe = server::startup::StartupLock::try_acquire_at(primary_lock); probe && !probe->has_value())
        primary_lock_held = true;

    const std::uint64_t daemons = unix_daemon_count();
    if (daemons > 1)
        warnings.push_back("multiple tavrin serve --unix processes detected (" + std::to_string(daemons) +
                           "); only one primary daemon should run — stop extras or use TAVRIN_ALLOW_SECONDARY_DAEMON "
                           "only for isolated qualification data dirs");
    // This check and the next compare the lock with the socket: the two should agree, and each
    // direction of disagreement has its own warning.
    if (daemon_running && !primary_lock_held)
        warnings.emplace_back(
            "live daemon is not holding primary.lock — restart with the current tavrin binary so only one daemon can "
            "run");
    if (!daemon_running && primary_lock_held)
        warnings.emplace_back("primary.lock is held but this data dir's socket is not accepting connections");
    if (auto schema = recorded_durable_schema(state_meta); schema && *schema > platform::kDurableSchema)
        warnings.emplace_back("durable schema newer than this binary (fail-closed)");

    // Must run before the report is built, because it may add a warning and the report copies the
    // list.
    Json quorlen = quorlen_status(context, data_dir, warnings);
    const auto free_bytes = free_disk_bytes(data_dir);

    Json report = {
        {"commit", std::string(platform::build_commit())},
        {"daemon_running", daemon_running},
        {"data_dir", display_path(data_dir)},
        {"free_disk_bytes", free_bytes ? Json(*free_bytes) : Json(nullptr)},
        {"integration_descriptor_present", descriptor_present},
        {"live", std::move(live)},
        {"permissions", {{"data_dir_writable", write_probe(data_dir)}}},
        {"platform", {{"arch", std::string(platform::kBuildArch)}, {"os", std::string(platform::kBuildOs)}}},
        {"primary_lock", display_path(primary_lock)},
        {"primary_lock_held", primary_lock_held},
        {"protocol_versions", Json::array({std::string(platform::kProtocolVersion)})},
        {"quorlen", std::move(quorlen)},
        {"schema", "tavrin.doctor.v2"},
        {"secrets_redacted", true},
        {"service_installed", path_exists(data_dir / "service.json")},
        {"socket", display_path(socket)},
        {"stale_socket", stale_socket},
        {"state_meta", state_meta},
        {"supported_durable_schema", platform::kDurableSchema},
        {"unix_daemon_count", daemons},
        {"version", std::string(platform::kProgramVersion)},
        {"warnings", warnings},
    };
    // Without a running daemon the `health` key is absent, not null.
    if (daemon_running) {
        // On the registered connection when the probe made one, else on a fresh one.
        CliResult<Json> health = client ? rpc_call(*client, "runtime/health", nullptr)
                                        : CliResult<Json>(unexpected(CommandError{"no registered connection", {}}));
        if (!health) {
            // A second attempt on a new connection, which also covers a registered connection that
            // has broken since. If this fails too, the report goes out without health.
            if (auto resumed = resume_cli_client(data_dir, socket, context.env, context.version)) {
                client.emplace(std::move(*resumed));
                health = rpc_call(*client, "runtime/health", nullptr);
            }
        }
        if (health) report["health"] = std::move(*health);
    }
    // The result is that of printing, so warnings or a missing daemon do not change it.
    return print_json_pretty(report);
}

namespace {

Result<void> decode_doctor(ArgReader& r, CliCommand& out) { return store(out, DoctorCommand{r.flag("json")}); }

}  // namespace

constinit const CommandDef commands::doctor{grammar::kDoctor, decode_doctor, doctor_command};

}  // namespace tavrin::cli
