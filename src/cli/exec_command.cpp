// `tavrin exec`: one program run as a durable execution of the daemon.
#include <filesystem>
#include <thread>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/reply_fields.hpp"
#include "platform/time.hpp"
#include "protocol/client.hpp"
#include "protocol/enums.hpp"
#include "protocol/execution.hpp"
#include "security/approvals.hpp"
#include "security/classify.hpp"
#include "server/context.hpp"

namespace tavrin::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kFollowInterval{100};
// A scoped approval outlives the request by far less than a working session.
constexpr std::int64_t kSelfApprovalSeconds = 600;

// A state name that doesn't map to the enum counts as not final, so the follower goes on polling
// instead of stopping early.
bool final_state(const Json& handle) {
    const auto state = json::enum_from_name<protocol::ExecutionState>(reply_text(handle, "state"));
    return state && protocol::is_final(*state);
}

}  // namespace

// The inner loop drains the session log page by page; the outer one polls the execution's state
// between drains. The log belongs to the whole session, so events of other executions are filtered
// out by id.
CliResult<void> follow_execution_events(CliClient& client, const Json& handle) {
    const std::string execution_id = reply_text(handle, "execution_id");
    const std::string session_id = reply_text(handle, "session_id");
    if (execution_id.empty() || session_id.empty())
        return unexpected(CommandError{"execution/start did not return an execution handle", {}});

    std::uint64_t since = 0;
    // A handle that is already final needs one drain and no execution/get.
    bool ended = final_state(handle);
    for (;;) {
        for (;;) {
            Json params = {{"client_id", client.client_id}, {"session_id", session_id}, {"since", since}};
            auto page = rpc_call(client, "events/replay", params);
            if (!page) return unexpected(std::move(page).error());
            if (const Json* events = reply_member(*page, "events"); events != nullptr && events->is_array()) {
                for (const Json& event : *events) {
                    if (reply_text(event, "execution_id") == execution_id) print_json_line(event);
                }
            }
            // Passing since as the fallback makes a reply without next_since look like no
            // progress.
            const std::uint64_t next = reply_count(*page, "next_since", since);
            const bool truncated = reply_flag(*page, "truncated");
            const bool moved = next > since;
            since = std::max(since, next);
            // Goes on only while the page was cut short and the cursor advanced. From since 0, a
            // truncated page with next_since 50 leads to a request from 50; if that one also
            // answers 50, the loop ends instead of asking for the same page forever.
            if (!truncated || !moved) break;
        }
        // Tested after the drain, not right after the poll: once the final state is seen, one more
        // pass still prints what was logged between the previous drain and the end.
        if (ended) return {};
        std::this_thread::sleep_for(kFollowInterval);
        auto current = rpc_call(client, "execution/get", Json{{"client_id", client.client_id}, {"execution_id", execution_id}});
        if (!current) return unexpected(std::move(current).error());
        ended = final_state(*current);
    }
}

// Sends the program to the daemon as an execution/start request and prints the handle, either as
// one JSON document or as a JSON line followed by the execution's events. The status is 0 once
// these calls succeed, whatever state the execution ended in.
CommandResult exec_command(CliCommand& command, const RunContext& context) {
    auto& exec = std::get<CliCommand::Exec>(command.value);
    if (exec.command.empty()) return unexpected(CommandError{"exec requires a program", {}});

    std::error_code ec;
    // The daemon is a separate process with its own current directory, so the caller's goes along
    // as the workspace. It is read before connecting, so a failure here leaves no connection
    // behind.
    const fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"determine the current directory", {ec.message()}});

    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());

    protocol::ExecuteRequest request;
    request.protocol_version = std::string(protocol::kProtocolVersion);
    request.client_id = client->client_id;
    request.correlation_id = server::new_correlation_id(platform::now_utc());
    request.session_id = exec.session;
    request.workspace = here;
    request.program = exec.command.front();
    // {"ls", "-l", "/tmp"} becomes program "ls" with arguments {"-l", "/tmp"}. front() and begin()
    // + 1 both rely on the emptiness check at the top.
    request.args.assign(exec.command.begin() + 1, exec.command.end());
    request.terminal_mode = exec.pty ? protocol::TerminalMode::Pty : protocol::TerminalMode::Pipe;
    request.detach = exec.detach;
    request.approval_context.harness_approved = true;
    request.approval_context.tavrin_approval_required = false;

    // Whoever typed the command line approves what it runs; the approval is for this client
    // and this command's rule only, and is used up by the request.
    const security::CommandClassification classification = security::classify_command(request.program, request.args);
    (void)security::grant_scoped_approval(context.data_dir, security::ApprovalScope::OneExactRequest,
                                          client->client_id, std::nullopt, classification.rule_id,
                                          kSelfApprovalSeconds);

    auto params = json::try_to_value(request);
    if (!params) return unexpected(CommandError{"execution/start", {params.error().message}});
    // A foreground start is answered when the program has ended, which may take far longer
    // than any fixed time limit; the daemon bounds the run itself.
    const std::optional<std::chrono::milliseconds> limit =
        exec.detach ? std::optional<std::chrono::milliseconds>(client->timeout) : std::nullopt;
    auto handle = rpc_call(*client, "execution/start", *params, limit);
    if (!handle) return unexpected(std::move(handle).error());

    if (!exec.jsonl) {
        print_json(*handle);
        return 0;
    }
    // The handle is the first line, so a reader of the stream has the execution's id before its
    // events.
    print_json_line(*handle);
    if (auto followed = follow_execution_events(*client, *handle); !followed)
        return unexpected(std::move(followed).error());
    return 0;
}

}  // namespace tavrin::cli
