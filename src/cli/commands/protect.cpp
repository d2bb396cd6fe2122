// `tavrin protect run`: one pass of the protection guard, and on a usage surge the closing of
// the agents' pseudo-terminal sessions through the daemon's token-authorised protect methods.
#include "cli/commands/protect.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/protect_selection.hpp"
#include "metrics/host.hpp"
#include "metrics/protect.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Collects usage counts, has them evaluated, and closes sessions if the result calls for it.
// runtime_counts feeds evaluate_protect, whose OptimisationControl then runs through the whole
// command: the closing steps add alerts and actions to it, and the output at the end is made from
// it as JSON or text. Failures while gathering counts or closing sessions do not end the command;
// they become zeros or alerts.
constexpr ArgSpec kProtectRunArgs[] = {
    flag("apply").with_default("true").with_help("Apply the optimisation and security actions (default: true)"),
    flag("alert_only").with_default("false").with_help("Report only — never throttle or close PTY"),
    kJson,
};
constexpr CommandSpec kProtectCommands[] = {
    leaf("run", "Sample GPU temperature, RAM and usage pattern; always alert, then act", kProtectRunArgs),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// Reads a counter by JSON pointer first and by plain member name second, so
// {"runtime":{"session_count":3}} and {"session_count":3} both give 3. Absent, non-integer and
// negative values give 0.
std::uint64_t count_at(const Json& metrics, const char* pointer, const char* member) {
    const Json* value = nullptr;
    if (metrics.is_object() || metrics.is_array()) {
        try {
            // Building or resolving the pointer can throw; the exception is swallowed and the
            // lookup by name below takes over.
            const Json::json_pointer p(pointer);
            if (metrics.contains(p)) value = &metrics.at(p);
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (value == nullptr && metrics.is_object()) {
        auto it = metrics.find(member);
        if (it != metrics.end()) value = &*it;
    }
    // is_number_integer is true for unsigned numbers too, hence the unsigned read comes first: a
    // count above the signed 64-bit range would not survive the int64 path.
    if (value == nullptr || !value->is_number_integer()) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto v = value->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// The runtime counts from the daemon's metrics, over a connection that resumes the command
// line's identity; all 0 when no daemon answers. No daemon is started.
metrics::UsageCounts runtime_counts(const RunContext& context) {
    const fs::path socket = daemon_socket(context.data_dir);
    // A socket that takes no connections ends the attempt here, before a client is set up.
    if (!socket_accepts_connections(socket)) return {};
    auto client = resume_cli_client(context.data_dir, socket, context.env, context.version);
    if (!client) return {};
    auto result = rpc_call(*client, "runtime/metrics", Json::object());
    if (!result) return {};
    // Filled by position, so the four reads must stay in the order of UsageCounts' members.
    return {count_at(*result, "/runtime/session_count", "session_count"),
            count_at(*result, "/runtime/execution_count", "execution_count"),
            count_at(*result, "/runtime/pty_count", "pty_count"),
            count_at(*result, "/runtime/running_executions", "running_executions")};
}

// The token file is made afresh: whatever stands at the name (a leftover, a planted link) is
// removed, and the file is created exclusively, never through a link, readable by its owner
// only, before the token is written into it.
bool write_token_file(const fs::path& path, const std::string& token) {
    // ENOENT is the normal case of no leftover; any other unlink failure stops here, as the O_EXCL
    // create below would fail on a name still in place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = static_cast<bool>(platform::write_all(fd, token + "\n"));
    ::close(fd);
    // A token written only in part must not stay behind under the name.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::string yes_no(bool v) { return v ? "true" : "false"; }

}  // namespace

static CommandResult protect_command(CliCommand& command, const RunContext& context) {
    const auto& protect = std::get<CliCommand::Protect>(command.value);
    const auto& options = std::get<ProtectCommand::Run>(protect.command.value);
    // alert_only wins over apply, which is true by default. The value goes only into
    // evaluate_protect; the closing below is decided by what control says.
    const bool act = options.apply && !options.alert_only;

    const metrics::UsageCounts counts = runtime_counts(context);
    metrics::OptimisationControl control = metrics::evaluate_protect(context.data_dir, counts, act);

    std::vector<std::string> closed;
    if (control.apply_security && control.usage.recommend_kill_agent_pty) {
        // The same fresh token goes into the file and into both kinds of call, and the file is
        // removed after the last one, so a token serves a single run. The file has to be written
        // before the daemon is called.
        const fs::path token_path = context.data_dir / "protect_token";
        const std::string token = platform::uuid_v4();
        if (!write_token_file(token_path, token)) {
            control.alerts.push_back("could not write protect_token under data dir");
        } else {
            const fs::path socket = daemon_socket(context.data_dir);
            const auto limit = rpc_timeout(context.env);
            auto listing =
                rpc_call_with_timeout(socket, "security/protect_list_sessions", {{"protect_token", token}}, limit);
            if (!listing) {
                control.alerts.push_back(
                    "security/protect_list_sessions failed (daemon may need restart with protect RPCs).");
            } else {
                // Sessions are closed one by one: an entry without a string session_id is skipped,
                // and a failed close becomes an alert while the rest are still tried.
                for (const Json& session : protect_candidates(*listing)) {
                    auto id = session.find("session_id");
                    if (id == session.end() || !id->is_string()) continue;
                    const std::string session_id = id->get<std::string>();
                    auto closing = rpc_call_with_timeout(socket, "security/protect_close_session",
                                                         {{"protect_token", token}, {"session_id", session_id}}, limit);
                    if (closing) {
                        closed.push_back(session_id);
                        control.actions_taken.push_back("closed_agent_pty_session:" + session_id);
                    } else {
                        control.alerts.push_back("failed to close session " + session_id + ": " +
                                                 closing.error().message);
                    }
                }
            }
            ::unlink(token_path.c_str());
        }
        // Covers the different ways to end with nothing closed: token file not written, listing
        // failed, no candidates, or each close failed. Control is then saved with the alerts and
        // actions added here.
        if (closed.empty() && control.usage.surge)
            control.alerts.push_back(
                "Usage surge detected but no agent/PTY sessions were closed (none matched or daemon unreachable).");
        (void)metrics::save_control(context.data_dir, control);
    }

    if (options.json) {
        // Through the stored text, so that 32-bit figures keep their short form; keys sorted.
        auto text = json::try_to_compact(control);
        if (!text) return unexpected(CommandError{text.error().message, {}});
        // The control is parsed back from its text so that closed_sessions can be added as one
        // more member; that list is not part of control itself.
        auto value = json::parse(*text);
        if (!value) return unexpected(CommandError{value.error().message, {}});
        (*value)["closed_sessions"] = closed;
        return write_stdout(json::to_pretty(*value));
    }
    const metrics::GpuThermalSample& gpu = control.gpu;
    std::string out = "tavrin protect\n";
    out += "gpu_present=" + yes_no(gpu.gpu_present) + " sensor=" + yes_no(gpu.temperature_sensor_available) +
           " temp_c=" +
           (gpu.temperature_celsius ? metrics::fixed(gpu.temperature_celsius->value, 1) : std::string("n/a")) +
           " distress=" + yes_no(gpu.distress) + "\n";
    // ram_pressure is a fraction shown as a percentage without decimals: 0.42 prints as 42%.
    out += "ram_pressure=" + metrics::fixed(control.ram_pressure * 100.0, 0) +
           "% schedule_delay_ms=" + std::to_string(control.schedule_delay_ms) + "\n";
    out += "usage_surge=" + yes_no(control.usage.surge) + " " + control.usage.detail + "\n";
    out += "apply: optimisations=" + yes_no(control.apply_optimisations) +
           " security=" + yes_no(control.apply_security) + "\n";
    for (const std::string& alert : control.alerts) out += "alert: " + alert + "\n";
    for (const std::string& action : control.actions_taken) out += "action: " + action + "\n";
    for (const std::string& id : closed) out += "closed_session: " + id + "\n";
    out.pop_back();  // write_stdout adds the last line feed
    return write_stdout(std::move(out));
}

namespace {

Result<void> decode_protect(ArgReader& r, CliCommand& out) {
    return decode_group<CliCommand::Protect, ProtectCommand>(
        r, out, [](const std::string& name, ArgReader& r) -> Result<ProtectCommand> {
            if (name == "run")
                return ProtectCommand{ProtectCommand::Run{r.flag("apply"), r.flag("alert_only"), r.flag("json")}};
            return unrecognized(name);
        });
}

}  // namespace

constinit const CommandDef commands::protect{
    grammar::group("protect", "Local GPU/RAM protection and usage-surge guard", grammar::kProtectCommands),
    decode_protect, protect_command};

}  // namespace tavrin::cli
