// `multi-client-demo`: an owner, a reader and a controller prove that sessions stay private until
// granted, what each role may do, that a revocation holds at once, and that identities, grants
// and revocations survive a hard restart of the daemon.
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "client/execution_client.hpp"
#include "client/identity.hpp"
#include "live/spawn.hpp"
#include "platform/ids.hpp"
#include "platform/signals.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "reference_client/demos.hpp"

namespace tavrin::reference_client {

namespace fs = std::filesystem;
using client::ClientIdentity;
using client::IdentityStore;
using client::UnixExecutionClient;
using nlohmann::json;

namespace {

// Plays three clients against one daemon and records what each is allowed to do with a session
// that only the first one created. `scenario` walks through isolation, grants, revocation and a
// daemon restart in that order, and each stage relies on the state left by the one before.
// Identities live in one file per client, and copies of them outlive the connections so that the
// same clients can register again after the restart. Observed answers become flags in a summary,
// while a step that the rest depends on ends the scenario with an error. `is_denial_error` keeps a
// real refusal apart from other failures.
constexpr std::string_view kTickLoop = "i=0; while true; do echo \"tick:$i\"; i=$((i+1)); sleep 1; done";
// Started after the controller has interrupted the first loop, with its own prefix so that its
// output can be told apart.
constexpr std::string_view kPostLoop = "i=0; while true; do echo \"post:$i\"; i=$((i+1)); sleep 1; done";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Joins an open connection with the identity the daemon returned for it. Destroying the object
// closes the client, so whatever is needed for a later registration must be copied out first.
struct NamedClient {
    UnixExecutionClient client;
    std::string client_id;
    IdentityStore store;
    ClientIdentity identity;
};

struct Failure {
    ErrorChain chain;
};
template <class T>
using Step = Expected<T, ErrorChain>;

ErrorChain chain_of(const client::ExecutionClientError& e) { return e.chain; }

// Gives each name a stable identity file. An existing file keeps what earlier registrations
// stored, while a new one starts with only the version fields and the instance id filled in.
Step<std::pair<IdentityStore, ClientIdentity>> load_named_identity(const fs::path& dir, const std::string& name) {
    const fs::path file = dir / (name + ".json");
    if (auto made = ensure_parent(file); !made) return unexpected(std::move(made).error());
    IdentityStore store(file);
    ClientIdentity identity;
    std::error_code ec;
    // This overload reports trouble through `ec` instead of throwing. A failed lookup yields
    // false, so it is handled like a missing file.
    if (fs::exists(file, ec)) {
        auto loaded = store.load_or_create();
        if (!loaded) return unexpected(ErrorChain(loaded.error()));
        identity = std::move(*loaded);
    } else {
        identity.schema_version = 1;
        identity.protocol_version = std::string(client::kClientProtocolVersion);
    }
    // Set on both paths, so the instance id equals the name even if the file held another value.
    // It is saved before any contact with the daemon.
    identity.client_instance_id = name;
    if (auto saved = store.save(identity); !saved) return unexpected(ErrorChain(saved.error()));
    return std::make_pair(std::move(store), std::move(identity));
}

// Used both for the first contact and after the restart. `with_context` only changes the text of a
// connection failure; registration errors are passed on unchanged in either case.
Step<NamedClient> register_named(const fs::path& bin, const fs::path& root, IdentityStore store,
                                 ClientIdentity identity, const std::string& name, bool with_context) {
    auto connected = UnixExecutionClient::connect(bin, root);
    if (!connected) {
        ErrorChain e = chain_of(connected.error());
        return unexpected(with_context ? e.context("connect as " + name) : e);
    }
    UnixExecutionClient c = std::move(connected->first);
    c.set_client_name("tavrin-reference-" + name);
    auto reg = c.register_or_resume(identity);
    if (!reg) return unexpected(chain_of(reg.error()));
    // The identity in the answer replaces the one sent, so the file holds what the daemon last
    // confirmed.
    if (auto saved = store.save(reg->identity); !saved) return unexpected(ErrorChain(saved.error()));
    return NamedClient{std::move(c), reg->client_id, std::move(store), reg->identity};
}

// The file is prepared before the connection is opened, so an identity that cannot be read or
// saved fails without contacting the daemon.
Step<NamedClient> connect_named_client(const fs::path& bin, const fs::path& root, const fs::path& reference_dir,
                                       const std::string& name) {
    auto loaded = load_named_identity(reference_dir, name);
    if (!loaded) return unexpected(std::move(loaded).error());
    return register_named(bin, root, std::move(loaded->first), std::move(loaded->second), name, true);
}

protocol::CreateSessionRequestV1 session_request(const std::string& owner, const fs::path& workspace,
                                                 const std::string& key) {
    protocol::CreateSessionRequestV1 r;
    r.client_id = owner;
    r.correlation_id = platform::uuid_v4();
    r.workspace = workspace;
    r.terminal.mode = protocol::TerminalMode::Pty;
    r.terminal.term = "xterm-256color";
    r.terminal.encoding = "utf-8";
    r.terminal.cols = 120;
    r.terminal.rows = 40;
    r.terminal.shell.reset();
    r.persistence = protocol::Persistence::Persistent;
    r.idempotency_key = key;
    return r;
}

// Both loops are endless, so the request is detached and sets no time limit. Interrupting them or
// closing the session is what is meant to end them.
protocol::ExecuteRequest loop_request(const std::string& owner, const std::string& session, const fs::path& workspace,
                                      std::string_view script, const std::string& key) {
    protocol::ExecuteRequest r;
    r.protocol_version = std::string(protocol::kProtocolVersion);
    r.client_id = owner;
    r.correlation_id = platform::uuid_v4();
    r.session_id = session;
    r.workspace = workspace;
    r.program = "sh";
    r.args = {"-lc", std::string(script)};
    r.cwd = workspace;
    r.stdin_mode = protocol::StdinMode::Pipe;
    r.terminal_mode = protocol::TerminalMode::Pty;
    r.detach = true;
    r.checkpoint_policy = protocol::CheckpointPolicy::None;
    r.approval_context.harness_approved = true;
    r.approval_context.tavrin_approval_required = true;
    r.idempotency_key = key;
    return r;
}

// The grant names one client id as its principal, so giving the reader access does nothing for the
// controller.
protocol::GrantSessionAccessRequest grant_request(const std::string& owner, const std::string& session,
                                                  const std::string& grantee, protocol::SessionRole role,
                                                  const std::string& key) {
    protocol::GrantSessionAccessRequest r;
    r.client_id = owner;
    r.session_id = session;
    r.principal = protocol::ClientPrincipal::client_id(grantee);
    r.role = role;
    r.idempotency_key = key;
    return r;
}

bool lists(const std::vector<protocol::SessionV1>& sessions, const std::string& id) {
    for (const auto& s : sessions)
        if (s.session_id == id) return true;
    return false;
}

// Success and unrelated failures both give false. A dropped connection, for example, is not
// counted as proof that access was refused.
bool denied(const client::ClientResult<void>& r) { return !r && is_denial_error(r.error().chain); }

// Exit code 3 gives "exit status: 3", and death by signal 9 gives "signal: 9 (SIGKILL)".
std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    std::string out = "signal: " + std::to_string(sig);
    // `sigabbrev_np` returns the name without its prefix, such as "KILL", and null for an unknown
    // signal, in which case only the number is shown.
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    return out;
}

// Restarts the daemon: a SIGKILL to the pid it recorded (only when that pid is provably the
// daemon), then `daemon start` with its answer kept off standard output.
Step<void> restart_daemon(const fs::path& bin, const fs::path& root) {
    // Without a confirmed pid no signal is sent, and the start command below runs all the same.
    if (auto pid = trusted_daemon_pid(root)) {
        (void)platform::send_signal(*pid, SIGKILL);
        sleep_ms(250);
    }
    live::SpawnRequest request;
    request.program = bin;
    request.args = {"--data-dir", root.string(), "daemon", "start"};
    request.inherit_stdin = true;
    request.inherit_stderr = true;
    auto child = live::spawn_child(request);
    if (!child) return unexpected(std::move(child).error().context("tavrin daemon start"));
    // The start command itself must end with status 0 before polling begins, so a failed start is
    // reported at once with its exit status or signal.
    auto status = live::wait_child(*child);
    if (!status) return unexpected(std::move(status).error().context("tavrin daemon start"));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return unexpected(ErrorChain("daemon start failed: " + wait_status_text(*status)));
    // Tries up to 50 times with 100 ms between attempts, so about five seconds plus the time the
    // calls take. A connection alone is not enough: the daemon must also answer the readiness
    // call.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto probe = UnixExecutionClient::connect(bin, root)) {
            if (probe->first.runtime_ready()) return {};
        }
        sleep_ms(100);
    }
    return unexpected(ErrorChain("daemon not ready after restart"));
}

// Fills `s` as it goes, so flags and the session id reached before a failure stay visible in the
// summary. A returned error means the remaining steps made no sense; an unmet expectation that the
// rest can live with only leaves its flag false.
Step<void> scenario(MultiClientSummary& s, const fs::path& root, const fs::path& reference_dir, const fs::path& bin) {
    const fs::path workspace = reference_dir / "fixture-workspace";
    // Keys of this run: a later run must not replay this one's answers.
    const std::string run = platform::uuid_v4();
    // Two runs therefore send different keys for the same step, such as "m4-grant-reader-"
    // followed by each run's own id.
    auto key = [&run](std::string_view base) { return std::string(base) + "-" + run; };

    // Optionals allow the three connections to be closed explicitly before the daemon is killed,
    // while the function carries on.
    std::optional<NamedClient> owner, reader, controller;
    for (auto [slot, name] : {std::pair{&owner, "owner-client"}, std::pair{&reader, "reader-client"},
                              std::pair{&controller, "controller-client"}}) {
        auto c = connect_named_client(bin, root, reference_dir, name);
        if (!c) return unexpected(std::move(c).error());
        slot->emplace(std::move(*c));
    }
    // Copied now because the clients are destroyed before the restart, and these identities are
    // what they present afterwards.
    const ClientIdentity owner_saved = owner->identity, reader_saved = reader->identity,
                         controller_saved = controller->identity;
    const std::string old_owner_id = owner->client_id;

    auto session = owner->client.create_session(session_request(owner->client_id, workspace, key("m4-demo-session")));
    if (!session) return unexpected(chain_of(session.error()));
    const std::string session_id = session->session_id;
    // Stored at once, so the summary can name the session even if a later step fails.
    s.session_id = session_id;
    auto first =
        owner->client.execute(loop_request(owner->client_id, session_id, workspace, kTickLoop, key("m4-demo-exec")));
    if (!first) return unexpected(chain_of(first.error()));
    // Gives the loop time to print, since the reader's replay further down must not be empty.
    sleep_ms(400);

    // Isolation before any grant.
    auto listed = reader->client.list_sessions();
    if (!listed) return unexpected(chain_of(listed.error()));
    // A visible session only leaves the flag false here, and the scenario goes on to the direct
    // lookup.
    s.private_session_hidden = !lists(*listed, session_id);
    // Hiding the session from lists is not enough, so the controller also asks for it by its exact
    // id. Success here ends the scenario, since later results about grants would mean nothing.
    if (controller->client.get_session(session_id))
        return unexpected(ErrorChain("controller guessed session id successfully — isolation broken"));

    // The reader role.
    auto reader_grant = owner->client.grant(grant_request(owner->client_id, session_id, reader->client_id,
                                                          protocol::SessionRole::Reader, key("m4-grant-reader")));
    if (!reader_grant) return unexpected(chain_of(reader_grant.error()));
    auto relisted = reader->client.list_sessions();
    if (!relisted) return unexpected(chain_of(relisted.error()));
    // The same listing that should have hidden the session must now show it, which ties the change
    // to the grant.
    if (!lists(*relisted, session_id)) return unexpected(ErrorChain("reader cannot discover granted session"));
    auto replay = reader->client.events(session_id, 0);
    if (!replay) return unexpected(chain_of(replay.error()));
    // An accepted call with no events does not count, because the loop has been printing and its
    // history should be there to read.
    s.reader_replay_allowed = !replay->events.empty();
    const bool write_denied = denied(reader->client.write_input(session_id, "echo no\n"));
    bool resize_denied = false;
    {
        // The resize goes through the transport directly, so the client id the reader is bound to
        // has to be put into the request by hand.
        auto id = reader->client.bound_client_id();
        if (!id) return unexpected(ErrorChain("register_or_resume first"));
        // 120 by 40 is the size the session was created with, so the call would leave the
        // dimensions as they are if it were let through.
        auto resized = reader->client.transport().call_value(
            "session/resize", json{{"client_id", *id}, {"cols", 120}, {"rows", 40}, {"session_id", session_id}});
        resize_denied = !resized && is_denial_error(resized.error());
    }
    // Asks about the permission instead of trying the interrupt, so the loop is left for the
    // controller to interrupt.
    auto can_interrupt = reader->client.can(session_id, protocol::SessionAction::Interrupt);
    if (!can_interrupt) return unexpected(chain_of(can_interrupt.error()));
    // Two real refusals and one negative permission answer are all required, so an unrelated
    // failure of the write or resize leaves this false.
    s.reader_control_denied = write_denied && resize_denied && !can_interrupt->allowed;

    // The controller role.
    auto controller_grant =
        owner->client.grant(grant_request(owner->client_id, session_id, controller->client_id,
                                          protocol::SessionRole::Controller, key("m4-grant-controller")));
    if (!controller_grant) return unexpected(chain_of(controller_grant.error()));
    // A refused write ends the scenario, because the later revocation check only means something
    // if the controller could write before.
    if (auto w = controller->client.write_input(session_id, "echo ctrl-ok\n"); !w)
        return unexpected(chain_of(w.error()).context("controller write"));
    s.controller_write_allowed = true;
    auto can_close = controller->client.can(session_id, protocol::SessionAction::Close);
    if (!can_close) return unexpected(chain_of(can_close.error()));
    // The role must allow control without allowing the session to be ended, so a positive answer
    // here is an error and not just a false flag.
    if (can_close->allowed) return unexpected(ErrorChain("controller must not receive Close via role"));
    // Records whether the daemon accepted the call; the answer's contents are not looked at.
    s.controller_interrupt_allowed = controller->client.interrupt(first->execution_id).has_value();
    // The first loop has just been interrupted, so the owner starts another to have work in the
    // session when the daemon is killed.
    auto second =
        owner->client.execute(loop_request(owner->client_id, session_id, workspace, kPostLoop, key("m4-demo-exec-2")));
    if (!second) return unexpected(chain_of(second.error()));
    sleep_ms(300);

    // Revocation.
    {
        // Only the controller's grant is revoked. The reader's stays in force, which the check
        // after the restart depends on.
        auto id = owner->client.bound_client_id();
        if (!id) return unexpected(ErrorChain("register_or_resume first"));
        auto revoked = owner->client.transport().call_value("session/revoke",
                                                            json{{"client_id", *id},
                                                                 {"grant_id", controller_grant->grant_id},
                                                                 {"idempotency_key", key("m4-revoke-controller")},
                                                                 {"session_id", session_id}});
        if (!revoked) return unexpected(revoked.error());
    }
    // Tried on the connection that could write a moment ago, so a permission remembered per
    // connection would show up here.
    s.revocation_effective = denied(controller->client.write_input(session_id, "echo revoked\n"));
    // The stores are copied before the resets below destroy the clients that hold them.
    IdentityStore owner_store = owner->store, reader_store = reader->store, controller_store = controller->store;
    owner.reset();
    reader.reset();
    controller.reset();

    // A hard restart of the daemon.
    if (auto restarted = restart_daemon(bin, root); !restarted) return restarted;

    // Each client registers with the identity saved before the restart and its old store. A new
    // identity would show nothing about whether grants and revocations were kept.
    auto owner2 = register_named(bin, root, owner_store, owner_saved, "owner-client", false);
    if (!owner2) return unexpected(std::move(owner2).error());
    auto reader2 = register_named(bin, root, reader_store, reader_saved, "reader-client", false);
    if (!reader2) return unexpected(std::move(reader2).error());
    auto controller2 = register_named(bin, root, controller_store, controller_saved, "controller-client", false);
    if (!controller2) return unexpected(std::move(controller2).error());
    // The grants and the session belong to the old id, so a changed one ends the scenario before
    // the permission checks.
    if (owner2->client_id != old_owner_id)
        return unexpected(
            ErrorChain("owner client_id changed across restart: " + old_owner_id + " -> " + owner2->client_id));
    // The two checks look in opposite directions: the reader's grant must still work and the
    // controller's revocation must still hold. A daemon that forgot everything would fail the
    // first, and one that restored the revoked grant would fail the second.
    const bool reader_still_reads = reader2->client.events(session_id, 0).has_value();
    const bool controller_still_refused = denied(controller2->client.write_input(session_id, "echo still-revoked\n"));
    s.restart_preserved_permissions = reader_still_reads && controller_still_refused;

    (void)owner2->client.interrupt(second->execution_id);
    // The result of the interrupt before this is ignored, since closing the session is what
    // decides cleanup.
    if (auto closed = owner2->client.close_session(session_id); !closed) return unexpected(chain_of(closed.error()));
    s.cleanup_completed = true;
    return {};
}

}  // namespace

// Walks the links of the chain and takes each one that is JSON on its own, so
// {"data":{"code":"grant_revoked"}} counts wherever it stands. Plain text links, such as added
// context, are skipped, and a code must match exactly.
bool is_denial_error(const ErrorChain& error) {
    static constexpr std::string_view kDenials[] = {"authorization_denied", "grant_revoked", "grant_expired"};
    for (const std::string& link : error.links) {
        auto parsed = tavrin::json::parse(link);
        if (!parsed || !parsed->is_object()) continue;
        auto data = parsed->find("data");
        if (data == parsed->end() || !data->is_object()) continue;
        // Each level is tested for presence and type before it is used, so an answer of another
        // shape moves on to the next link instead of throwing.
        auto code = data->find("code");
        if (code == data->end() || !code->is_string()) continue;
        for (auto d : kDenials)
            if (code->get_ref<const std::string&>() == d) return true;
    }
    return false;
}

// Failing to create a directory returns an error, but a failed scenario still returns a summary,
// with its error text set and the status left at its initial "failed".
Expected<MultiClientSummary, ErrorChain> run_multi_client_demo(const fs::path& root, const fs::path& reference_dir,
                                                               const fs::path& tavrin_bin, bool) {
    for (const fs::path& dir : {reference_dir, root, reference_dir / "fixture-workspace"}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    }
    MultiClientSummary s;
    auto ran = scenario(s, root, reference_dir, tavrin_bin);
    if (!ran) {
        s.error = ran.error().full();
        return s;
    }
    // The status changes to passed only when every check holds, so a run that completed with a
    // single false flag is still reported as failed.
    const bool all = s.private_session_hidden && s.reader_replay_allowed && s.reader_control_denied &&
                     s.controller_write_allowed && s.controller_interrupt_allowed && s.revocation_effective &&
                     s.restart_preserved_permissions && s.cleanup_completed;
    if (all) {
        s.status = "passed";
    } else if (!s.error) {
        s.error = "one or more scenario checks failed";
    }
    return s;
}

void emit_multi_client_summary(const MultiClientSummary& s, bool as_json, std::string& out, std::string& err) {
    // One table feeds both output forms, so names and order stay the same in each, and a new check
    // has to be added only here for printing.
    const std::pair<const char*, bool> checks[] = {
        {"private_session_hidden", s.private_session_hidden},
        {"reader_replay_allowed", s.reader_replay_allowed},
        {"reader_control_denied", s.reader_control_denied},
        {"controller_write_allowed", s.controller_write_allowed},
        {"controller_interrupt_allowed", s.controller_interrupt_allowed},
        {"revocation_effective", s.revocation_effective},
        {"restart_preserved_permissions", s.restart_preserved_permissions},
        {"cleanup_completed", s.cleanup_completed},
    };
    if (as_json) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["status"] = s.status;
        for (const auto& [name, value] : checks) o[name] = value;
        if (s.session_id) o["session_id"] = *s.session_id;
        // In the JSON form the error is part of the object on `out`; the text form sends it to
        // `err` instead and does not print the session id.
        if (s.error) o["error"] = *s.error;
        out += tavrin::json::to_pretty(o) + "\n";
        return;
    }
    out += "status=" + s.status + "\n";
    for (const auto& [name, value] : checks) out += std::string(name) + "=" + (value ? "true" : "false") + "\n";
    if (s.error) err += "error: " + *s.error + "\n";
}

}  // namespace tavrin::reference_client
