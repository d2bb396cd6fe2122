/*
 * Runs scripted sessions against a live front and reports what happened, through the abstract
 * client interface so that the steps are the same for each transport. The smoke run stops at its
 * first failed call, while the parity run records expected refusals as data and gives up only when
 * a step that later ones depend on fails. Both append new session ids to a log owned by the caller
 * as soon as they are known. The launcher at the end starts the front, passes that log to the
 * smoke run, takes the front down and then uses the log with the worker identity files to kill
 * leftover processes.
 */
#include <signal.h>

#include <algorithm>
#include <thread>

#include "live/live.hpp"
#include "platform/base64.hpp"
#include "platform/ids.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/worker_identity.hpp"

namespace tavrin::live {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counts up once a second and does not end by itself, so the parity run has a live program to
// write to and to interrupt.
constexpr std::string_view kTickLoop = "i=0; while true; do echo \"tick:$i\"; i=$((i+1)); sleep 1; done";

// A fresh UUID on each call keeps correlation ids and idempotency keys from colliding with those
// of an earlier run on the same data directory.
std::string id(std::string_view prefix) { return std::string(prefix) + platform::uuid_v4(); }

protocol::RegisterClientRequest registration(std::string name, std::string instance) {
    protocol::RegisterClientRequest r;
    r.protocol_version = std::string(protocol::kProtocolVersion);
    r.client_name = std::move(name);
    r.client_instance_id = std::move(instance);
    return r;
}

// Turns "client_registered" into "ClientRegistered": an underscore is dropped and arms `start`,
// and the next character uses it up.
std::string upper_camel(std::string_view snake) {
    std::string out;
    bool start = true;
    for (char c : snake) {
        if (c == '_') {
            start = true;
            continue;
        }
        // Only a to z are raised. A digit after an underscore is copied but still clears `start`,
        // so "part_2x" becomes "Part2x".
        out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out;
}

// The sort must come first, because std::unique drops only neighbouring duplicates.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Guards against a reused pid: a process that started in another second than the recorded one is a
// different process. With no recorded time there is nothing to compare and the pid is accepted;
// when the current time can't be read it is refused.
bool start_time_matches(pid_t pid, const std::optional<std::uint64_t>& recorded) {
    if (!recorded) return true;
    const auto now = platform::process_start_time_secs(pid);
    // The sign is tested before the cast, since -1 would turn into a huge unsigned number.
    return now && *now >= 0 && static_cast<std::uint64_t>(*now) == *recorded;
}

}  // namespace

// Order in the table decides, not position in the text: an error reading "idempotency_conflict:
// authorization_denied" gives "authorization_denied".
std::string err_code(const ErrorChain& error) {
    static constexpr std::string_view kCodes[] = {
        "authorization_denied",
        "grant_revoked",
        "grant_expired",
        "client_identity_mismatch",
        "session_not_found_or_not_visible",
        "idempotency_conflict",
        "payload_too_large",
        "rate_limited",
        "slow_consumer",
    };
    const std::string& text = error.plain();
    for (auto code : kCodes)
        if (text.find(code) != std::string::npos) return std::string(code);
    return "unknown";
}

// Leaves out the recovery text, the replayed event kinds, the interrupt result and the transport
// kind. The two lists become JSON arrays, which compare in order, so `error_codes` has to be
// sorted before snapshots are compared; `run_parity_scenario` does that at its end.
json ParitySnapshot::semantic_core() const {
    json idem = json::array();
    for (const auto& o : idempotency_results) idem.push_back(json{{"operation", o.operation}, {"outcome", o.outcome}});
    return json{{"owner_registered", owner_registered},
                {"private_hidden", private_hidden},
                {"reader_replay_allowed", reader_replay_allowed},
                {"reader_write_denied", reader_write_denied},
                {"granted_write_allowed", granted_write_allowed},
                {"revoked_write_denied", revoked_write_denied},
                {"checkpoint_created", checkpoint_created},
                {"cleanup_completed", cleanup_completed},
                {"error_codes", error_codes},
                {"idempotency_results", std::move(idem)}};
}

// Walks one client through initialize, register, create, start, replay and close, and returns the
// error of the first call that fails. A failure after the create leaves the session open, and the
// caller then relies on the log to stop its worker.
LiveResult<void> run_smoke_scenario(LiveTransportClient& client, const fs::path& workspace, SessionLog* sessions) {
    if (auto init = client.initialize(); !init) return unexpected(std::move(init).error());
    auto reg = client.register_client(registration("smoke", platform::uuid_v4()));
    if (!reg) return unexpected(std::move(reg).error());
    const std::string client_id = reg->client_id;
    auto created = client.call_json("session/create", json{{"client_id", client_id},
                                                           {"correlation_id", id("corr_")},
                                                           {"persistence", "ephemeral"},
                                                           {"workspace", workspace.string()}});
    if (!created) return unexpected(std::move(created).error());
    if (!created->is_object() || !created->contains("session_id") || !(*created)["session_id"].is_string())
        return unexpected(ErrorChain("no session_id"));
    const std::string session_id = (*created)["session_id"].get<std::string>();
    // Logged before the next call, so that a failed start still leaves the id with the caller.
    if (sessions) sessions->push_back(session_id);
    // In these nested braces a list of key and value pairs becomes a JSON object, as for
    // `approval_context`, while the two plain strings of `args` become an array.
    auto started = client.call_json("execution/start", json{{"protocol_version", protocol::kProtocolVersion},
                                                            {"client_id", client_id},
                                                            {"correlation_id", id("corr_")},
                                                            {"session_id", session_id},
                                                            {"workspace", workspace.string()},
                                                            {"program", "sh"},
                                                            {"args", {"-lc", "echo smoke-ok"}},
                                                            {"detach", false},
                                                            {"approval_context", {{"harness_approved", true}}}});
    if (!started) return unexpected(std::move(started).error());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Replay only has to succeed; the events are not looked at, so an empty list passes too.
    if (auto events = client.replay_events(client_id, session_id, 0); !events)
        return unexpected(std::move(events).error());
    auto closed = client.call_json("session/close", json{{"client_id", client_id}, {"session_id", session_id}});
    if (!closed) return unexpected(std::move(closed).error());
    return {};
}

// Plays two clients against each other: the owner makes a session, and the reader tries it without
// a grant, as reader, as controller and after revocation. The order is part of the test, since
// each probe measures the rights left by the step before it. Failed registration, the first two
// creates, the start or a grant end the run with an error; other failures become fields of the
// snapshot.
LiveResult<ParitySnapshot> run_parity_scenario(LiveTransportClient& owner, LiveTransportClient& reader,
                                               const fs::path& workspace, SessionLog* sessions) {
    ParitySnapshot snap;
    const std::string ws = workspace.string();
    if (auto i = owner.initialize(); !i) return unexpected(std::move(i).error());
    auto owner_reg = owner.register_client(registration("owner", id("owner_")));
    if (!owner_reg) return unexpected(std::move(owner_reg).error());
    const std::string owner_id = owner_reg->client_id;
    if (auto i = reader.initialize(); !i) return unexpected(std::move(i).error());
    auto reader_reg = reader.register_client(registration("reader", id("reader_")));
    if (!reader_reg) return unexpected(std::move(reader_reg).error());
    const std::string reader_id = reader_reg->client_id;

    // 5-7: the session, and a second create that repeats an idempotency key with another body.
    auto created = owner.call_json("session/create", json{{"client_id", owner_id},
                                                          {"correlation_id", id("corr_")},
                                                          {"workspace", ws},
                                                          {"persistence", "ephemeral"},
                                                          {"idempotency_key", id("create_")}});
    if (!created) return unexpected(std::move(created).error());
    if (!created->is_object() || !created->contains("session_id") || !(*created)["session_id"].is_string())
        return unexpected(ErrorChain("missing session_id"));
    const std::string session_id = (*created)["session_id"].get<std::string>();
    if (sessions) sessions->push_back(session_id);
    // One key is shared by the next two creates, whose workspaces differ, so the second should be
    // refused. The usual outcome is then a code such as "idempotency_conflict" in both result
    // lists.
    const std::string key = id("idem_live_");
    auto first = owner.call_json("session/create", json{{"client_id", owner_id},
                                                        {"correlation_id", "corr_idem_a"},
                                                        {"workspace", ws},
                                                        {"persistence", "ephemeral"},
                                                        {"idempotency_key", key}});
    // Without this success the key was never used, and the repeat below would prove nothing.
    if (!first) return unexpected(std::move(first).error());
    if (sessions && first->is_object() && first->contains("session_id") && (*first)["session_id"].is_string())
        sessions->push_back((*first)["session_id"].get<std::string>());
    auto replayed = owner.call_json("session/create", json{{"client_id", owner_id},
                                                           {"correlation_id", "corr_idem_b"},
                                                           {"workspace", (workspace / "other").string()},
                                                           {"persistence", "ephemeral"},
                                                           {"idempotency_key", key}});
    // A success is recorded as an outcome and doesn't end the run. The session it returns is
    // logged as well, because it may have a worker of its own.
    if (replayed) {
        snap.idempotency_results.push_back({"session/create", "unexpected_success"});
        if (sessions && replayed->is_object() && replayed->contains("session_id") &&
            (*replayed)["session_id"].is_string())
            sessions->push_back((*replayed)["session_id"].get<std::string>());
    } else {
        const std::string code = err_code(replayed.error());
        snap.error_codes.push_back(code);
        snap.idempotency_results.push_back({"session/create", code});
    }

    // 8-9: a never-ending program on a terminal.
    auto started = owner.call_json("execution/start", json{{"protocol_version", protocol::kProtocolVersion},
                                                           {"client_id", owner_id},
                                                           {"correlation_id", id("corr_")},
                                                           {"session_id", session_id},
                                                           {"workspace", ws},
                                                           {"program", "sh"},
                                                           {"args", {"-lc", kTickLoop}},
                                                           {"detach", true},
                                                           {"terminal_mode", "pty"},
                                                           {"approval_context", {{"harness_approved", true}}}});
    if (!started) return unexpected(std::move(started).error());
    // Kept as raw JSON, so the interrupt sends it back with the type it arrived in.
    std::optional<json> execution_id;
    if (started->is_object() && started->contains("execution_id")) execution_id = (*started)["execution_id"];
    // The loop prints "tick:0" once it runs and "tick:1" a second later, so the pause gives some
    // output a chance to exist before the replay.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    // 10: the reader sees nothing before a grant.
    auto listed = reader.call_json("session/list", json{{"client_id", reader_id}});
    // Only a non-empty array counts as a leak; an error, an empty array or a reply of another
    // shape counts as hidden.
    snap.private_hidden = !(listed && listed->is_array() && !listed->empty());

    // An empty string stands for a failed call or a reply without a text `grant_id`, and the
    // revocation loop skips it.
    auto grant_id_of = [](const LiveResult<json>& r) -> std::string {
        if (r && r->is_object())
            if (auto g = r->find("grant_id"); g != r->end() && g->is_string()) return g->get<std::string>();
        return {};
    };
    // Both grants name the same principal, the reader's client id, so the controller grant adds to
    // the reader grant. The fresh key makes the two separate requests.
    auto grant = [&](const char* role, std::string_view key_prefix) {
        return owner.call_json("session/grant", json{{"client_id", owner_id},
                                                     {"session_id", session_id},
                                                     {"principal", {{"kind", "client_id"}, {"value", reader_id}}},
                                                     {"role", role},
                                                     {"idempotency_key", id(key_prefix)}});
    };
    // The bytes travel as base64, so "x" is sent as "eA==". The same call is used before and after
    // the role changes, so a different result comes from the rights and not from the request's
    // shape.
    auto reader_write = [&](std::string_view bytes) {
        return reader.call_json(
            "session/write",
            json{{"client_id", reader_id}, {"session_id", session_id}, {"data", platform::base64_encode(bytes)}});
    };

    // 11-13: the reader role.
    auto reader_grant = grant("reader", "grant_r_");
    if (!reader_grant) return unexpected(std::move(reader_grant).error());
    const std::string reader_grant_id = grant_id_of(reader_grant);
    auto events = reader.replay_events(reader_id, session_id, 0);
    snap.reader_replay_allowed = events.has_value();
    // Event kinds are stored in upper camel case; a refused replay leaves a code instead and the
    // run goes on.
    if (events) {
        for (const auto& e : *events) snap.replayed_event_kinds.push_back(upper_camel(tavrin::json::enum_name(e.kind)));
    } else {
        snap.error_codes.push_back(err_code(events.error()));
    }
    auto denied = reader_write("x");
    // Success is the bad outcome here: the flag is true only when the write fails, and the reason
    // joins the codes.
    snap.reader_write_denied = !denied;
    if (!denied) snap.error_codes.push_back(err_code(denied.error()));

    // 14-15: the controller role.
    auto controller_grant = grant("controller", "grant_w_");
    if (!controller_grant) return unexpected(std::move(controller_grant).error());
    const std::string controller_grant_id = grant_id_of(controller_grant);
    auto allowed = reader_write("echo live\n");
    snap.granted_write_allowed = allowed.has_value();
    if (!allowed) snap.error_codes.push_back(err_code(allowed.error()));

    // 16-17: revocation.
    for (const std::string& g : {reader_grant_id, controller_grant_id}) {
        if (g.empty()) continue;
        (void)owner.call_json(
            "session/revoke",
            json{
                {"client_id", owner_id}, {"session_id", session_id}, {"grant_id", g}, {"idempotency_key", id("rev_")}});
    }
    auto revoked = reader_write("nope");
    snap.revoked_write_denied = !revoked;
    if (!revoked) snap.error_codes.push_back(err_code(revoked.error()));

    // 18-21: checkpoint, recovery, interrupt, cleanup.
    snap.checkpoint_created =
        owner.call_json("checkpoint/create", json{{"client_id", owner_id}, {"session_id", session_id}}).has_value();
    auto recovery = owner.call_json("session/recovery_status", json{{"session_id", session_id}});
    // A failed call is treated like an empty reply, which leaves the text at "unknown".
    const json info = recovery ? *recovery : json::object();
    snap.recovery_status_text = "unknown";
    if (info.is_object()) {
        // Presence decides, not content: a null `recovery_status` is still used and `status` is
        // not consulted.
        if (auto r = info.find("recovery_status"); r != info.end()) {
            snap.recovery_status_text = tavrin::json::to_compact(*r);
        } else if (auto s = info.find("status"); s != info.end()) {
            snap.recovery_status_text = tavrin::json::to_compact(*s);
        }
    }
    // With no execution id there is nothing to interrupt, and the flag keeps its default of false.
    if (execution_id) {
        auto interrupted = owner.call_json(
            "execution/interrupt",
            json{{"client_id", owner_id}, {"execution_id", *execution_id}, {"signal", "platform_default"}});
        if (!interrupted) {
            snap.interrupt_delivered = false;
        } else if (interrupted->is_object() && interrupted->contains("delivered") &&
                   (*interrupted)["delivered"].is_boolean()) {
            snap.interrupt_delivered = (*interrupted)["delivered"].get<bool>();
        } else {
            // A successful reply without a boolean `delivered` counts as delivered: {"delivered":
            // false} gives false, while {} gives true.
            snap.interrupt_delivered = true;
        }
    }
    snap.cleanup_completed =
        owner.call_json("session/close", json{{"client_id", owner_id}, {"session_id", session_id}}).has_value();

    // Sorting and removing repeats makes the lists independent of the order and number of
    // refusals, so three "authorization_denied" entries become one.
    sort_unique(snap.error_codes);
    sort_unique(snap.replayed_event_kinds);
    snap.transport_kind = owner.kind();
    // A failed registration returns early, so reaching this line is the proof.
    snap.owner_registered = true;
    return snap;
}

void stop_session_workers(const fs::path& data_dir, const SessionLog& sessions) {
    for (const auto& session : sessions) {
        // The id becomes part of a file name: a slash would lead to another directory, and an
        // empty id would name ".identity.json".
        if (session.empty() || session.find('/') != std::string::npos) continue;
        auto text = platform::read_file(data_dir / "workers" / (session + ".identity.json"));
        if (!text) continue;
        auto identity = protocol::read_worker_identity_text(*text);
        if (!identity) continue;
        const pid_t worker = static_cast<pid_t>(identity->worker_pid);
        // The worker is checked before its child is considered, so when the worker is gone or its
        // pid now belongs to another process, the recorded child is left alone too.
        if (!platform::process_alive(worker) || !start_time_matches(worker, identity->worker_start_time)) continue;
        if (identity->child_pid) {
            const pid_t child = static_cast<pid_t>(*identity->child_pid);
            if (platform::process_alive(child) && start_time_matches(child, identity->child_start_time)) {
                // Without a recorded group the child's own pid is used, which is right when the
                // child leads its group. The child is then signalled directly as well, in case it
                // is in a different group.
                const std::int64_t group = identity->process_group_id ? *identity->process_group_id : child;
                (void)platform::send_signal_to_group(group, SIGKILL);
                (void)platform::send_signal(child, SIGKILL);
            }
        }
        (void)platform::send_signal(worker, SIGKILL);
    }
}

LiveResult<void> run_live_wire_smoke(LiveTransportKind kind, const fs::path& directory) {
    SessionLog sessions;
    // Starts out as success and is overwritten by the scenario or by a failed connect. Spawn
    // failures return directly, as no session exists yet.
    LiveResult<void> outcome;
    switch (kind) {
        case LiveTransportKind::Acp:
            // Refused before anything is started, so there is nothing to stop.
            return unexpected(ErrorChain("acp smoke uses tavrin serve --acp handshake; skip live parity smoke"));
        case LiveTransportKind::Unix: {
            auto server = UnixServer::spawn(directory);
            if (!server) return unexpected(std::move(server).error());
            auto client = LiveUnixJsonRpcClient::connect(server->socket_path);
            if (!client) {
                outcome = unexpected(std::move(client).error());
                // Leaving the block destroys `server`, which kills and reaps the daemon.
                break;
            }
            outcome = run_smoke_scenario(**client, directory, &sessions);
            (*client)->close();
            server->shutdown();
            break;
        }
        case LiveTransportKind::Stdio: {
            auto client = LiveStdioJsonRpcClient::spawn(directory);
            if (!client) return unexpected(std::move(client).error());
            outcome = run_smoke_scenario(**client, directory, &sessions);
            // After a failure the explicit close is skipped and the destructor ends the child
            // instead: it closes the input, waits up to 5 s and then kills.
            if (outcome) (*client)->close();
            break;
        }
        case LiveTransportKind::Mcp: {
            auto client = LiveMcpClient::spawn(directory);
            if (!client) return unexpected(std::move(client).error());
            outcome = run_smoke_scenario(**client, directory, &sessions);
            if (outcome) (*client)->close();
            break;
        }
        case LiveTransportKind::Http: {
            auto server = HttpServer::spawn(directory);
            if (!server) return unexpected(std::move(server).error());
            LiveHttpClient client(server->base_url, server->token);
            outcome = run_smoke_scenario(client, directory, &sessions);
            // The client opens a connection per request, so it needs no closing first. The
            // server's destructor calls this again and finds the child already collected.
            kill_and_reap_child(server->child);
            break;
        }
    }
    // Runs after the switch, when the front started above has been stopped, and on failed
    // scenarios too. Sessions that closed normally cost only a lookup, since a missing file or a
    // dead worker is skipped.
    stop_session_workers(directory, sessions);
    return outcome;
}

}  // namespace tavrin::live
