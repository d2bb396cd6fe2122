// `tavrin session ...`: the daemon's sessions and their access grants from the command line.
#include "cli/commands/session.hpp"

#include <filesystem>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/reply_fields.hpp"
#include "platform/ids.hpp"
#include "platform/time.hpp"
#include "protocol/operations.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "server/context.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr ArgSpec kSessionCreateArgs[] = {flag("json"), flag("pty"), flag("persistent")};
constexpr ArgSpec kSessionWriteArgs[] = {
    positional("session_id", Text).req(),
    positional("data", Text).req(),
};
constexpr ArgSpec kSessionResizeArgs[] = {
    positional("session_id", Text).req(),
    option("cols", U16).req(),
    option("rows", U16).req(),
};
constexpr ArgSpec kSessionEventsArgs[] = {
    positional("session_id", Text).req(),
    option("since", U64).with_default("0"),
    flag("jsonl"),
};
constexpr ArgSpec kSessionGrantArgs[] = {
    positional("session_id", Text).req(),
    option("to", Text).req().with_help("Client id to grant access to"),
    choice("role", kRoleArgWords),
    option("permissions", Text).with_help("Comma-separated SessionPermission names (snake_case)"),
    option("idempotency_key", Text),
    kJson,
};
constexpr ArgSpec kSessionRevokeArgs[] = {
    positional("session_id", Text).req(),
    positional("grant_id", Text).req(),
    option("idempotency_key", Text),
    kJson,
};
constexpr ArgSpec kSessionCanArgs[] = {
    positional("session_id", Text).req(),
    positional("action", Text).req().with_help("SessionAction name (snake_case), e.g. write_input, read_events, close"),
    kJson,
};
constexpr CommandSpec kSessionCommands[] = {
    leaf("create", nullptr, kSessionCreateArgs),
    leaf("list", nullptr, kJsonOnly),
    leaf("activity", "Install-wide Live agents + token meters (Operator surface)", kJsonOnly),
    leaf("attach", nullptr, kSessionIdOnly),
    leaf("detach", nullptr, kSessionIdOnly),
    leaf("write", nullptr, kSessionWriteArgs),
    leaf("resize", nullptr, kSessionResizeArgs),
    leaf("events", nullptr, kSessionEventsArgs),
    leaf("close", nullptr, kSessionIdOnly),
    leaf("grants", nullptr, kSessionIdJsonArgs),
    leaf("grant", nullptr, kSessionGrantArgs),
    leaf("revoke", nullptr, kSessionRevokeArgs),
    leaf("permissions", nullptr, kSessionIdJsonArgs),
    leaf("can", nullptr, kSessionCanArgs),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string text_of(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : json::to_compact(*it);
}

template <class T>
CliResult<Json> params_of(const T& request, std::string_view method) {
    auto value = json::try_to_value(request);
    if (!value) return unexpected(CommandError{std::string(method), {value.error().message}});
    return std::move(value).value();
}

// Every request names the command line's own client; most name the session too.
Json client_session(const CliClient& client, const std::string& session_id) {
    return Json{{"client_id", client.client_id}, {"session_id", session_id}};
}

CliResult<Json> call(CliClient& client, std::string_view method, const Json& params) {
    return rpc_call(client, method, params);
}

// A typed request, written out and sent.
template <class T>
CliResult<Json> call_with(CliClient& client, std::string_view method, const T& request) {
    auto params = params_of(request, method);
    if (!params) return unexpected(std::move(params).error());
    return call(client, method, *params);
}

// The whole reply as JSON, or else one line of text.
CommandResult print_reply_or_line(const Json& reply, bool as_json, const std::string& line) {
    if (as_json) {
        print_json(reply);
    } else {
        print_line(line);
    }
    return 0;
}

CommandResult print_reply(CliResult<Json> reply) {
    if (!reply) return unexpected(std::move(reply).error());
    print_json(*reply);
    return 0;
}

CliResult<Json> replay_all(CliClient& client, const std::string& session_id, std::uint64_t since) {
    Json params = client_session(client, session_id);
    params["since"] = since;
    return call(client, "events/replay", params);
}

CommandResult create(CliClient& client, const SessionCommand::Create& c) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"determine the current directory", {ec.message()}});
    protocol::CreateSessionRequestV1 request;
    request.client_id = client.client_id;
    request.correlation_id = server::new_correlation_id(platform::now_utc());
    request.workspace = here;
    request.terminal.mode = c.pty ? protocol::TerminalMode::Pty : protocol::TerminalMode::Auto;
    request.persistence = c.persistent ? protocol::Persistence::Persistent : protocol::Persistence::Ephemeral;
    auto reply = call_with(client, "session/create", request);
    if (!reply) return unexpected(std::move(reply).error());
    return print_reply_or_line(*reply, c.json, text_of(*reply, "session_id"));
}

CommandResult list(CliClient& client, bool as_json) {
    auto reply = call(client, "session/list", Json{{"client_id", client.client_id}});
    if (!reply) return unexpected(std::move(reply).error());
    if (as_json) {
        print_json(*reply);
        return 0;
    }
    if (reply->is_array()) {
        for (const Json& s : *reply)
            print_line(text_of(s, "session_id") + "\t" + text_of(s, "state") + "\t" + text_of(s, "workspace"));
    }
    return 0;
}

CommandResult activity(CliClient& client, bool as_json) {
    auto reply = call(client, "session/activity", Json::object());
    if (!reply) return unexpected(std::move(reply).error());
    if (as_json) {
        print_json(*reply);
        return 0;
    }
    if (reply->is_array()) {
        for (const Json& row : *reply) {
            std::string who = text_of(row, "client_name");
            if (who.empty()) who = text_of(row, "client_id");
            const bool live = reply_flag(row, "live");
            print_line(text_of(row, "session_id") + "\t" + text_of(row, "state") + "\t" + who + "\t" +
                       (live ? "live" : "idle") + "\ttokens=" + text_of(row, "token_total"));
        }
    }
    return 0;
}

CommandResult grants(CliClient& client, const SessionCommand::Grants& g) {
    auto reply = call(client, "session/grants", client_session(client, g.session_id));
    if (!reply) return unexpected(std::move(reply).error());
    if (g.json) {
        print_json(*reply);
        return 0;
    }
    if (reply->is_array()) {
        for (const Json& grant : *reply) {
            std::string to;
            if (auto it = grant.find("granted_to"); it != grant.end())
                to = text_of(*it, "kind") + ":" + text_of(*it, "value");
            std::string permissions;
            if (auto it = grant.find("permissions"); it != grant.end() && it->is_array()) {
                for (const Json& p : *it) {
                    if (!permissions.empty()) permissions += ",";
                    permissions += p.is_string() ? p.get<std::string>() : json::to_compact(p);
                }
            }
            const std::string state = !text_of(grant, "revoked_at").empty() ? "revoked" : "active";
            print_line(text_of(grant, "grant_id") + "\t" + to + "\t" + permissions + "\t" + state);
        }
    }
    return 0;
}

CommandResult grant(CliClient& client, const SessionCommand::Grant& g,
                    const std::optional<protocol::PermissionSet>& permissions) {
    protocol::GrantSessionAccessRequest request;
    request.client_id = client.client_id;
    request.session_id = g.session_id;
    request.principal = protocol::ClientPrincipal::client_id(g.to);
    if (g.role)
        request.role = *g.role == RoleArg::Reader ? protocol::SessionRole::Reader : protocol::SessionRole::Controller;
    request.permissions = permissions;
    request.idempotency_key = g.idempotency_key ? *g.idempotency_key : platform::new_id("cli-grant-");
    auto reply = call_with(client, "session/grant", request);
    if (!reply) return unexpected(std::move(reply).error());
    return print_reply_or_line(*reply, g.json, text_of(*reply, "grant_id"));
}

CommandResult revoke(CliClient& client, const SessionCommand::Revoke& r) {
    protocol::RevokeSessionAccessRequest request;
    request.client_id = client.client_id;
    request.session_id = r.session_id;
    request.grant_id = r.grant_id;
    request.idempotency_key = r.idempotency_key ? *r.idempotency_key : platform::new_id("cli-revoke-");
    auto reply = call_with(client, "session/revoke", request);
    if (!reply) return unexpected(std::move(reply).error());
    return print_reply_or_line(*reply, r.json, "revoked " + r.grant_id);
}

CommandResult can(CliClient& client, const SessionCommand::Can& c, protocol::SessionAction action) {
    protocol::CanActionRequest request{client.client_id, c.session_id, action};
    auto reply = call_with(client, "session/can", request);
    if (!reply) return unexpected(std::move(reply).error());
    if (c.json) {
        print_json(*reply);
        return 0;
    }
    const bool allowed = reply_flag(*reply, "allowed");
    const std::string reason = text_of(*reply, "reason_code");
    print_line(c.action + ": " + (allowed ? "allowed" : "denied") + (reason.empty() ? "" : " (" + reason + ")"));
    return 0;
}

}  // namespace

std::string decode_input_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(next);
        }
    }
    return out;
}

CliResult<std::vector<protocol::SessionPermission>> parse_permission_list(std::string_view text) {
    std::vector<protocol::SessionPermission> out;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto permission = json::enum_from_name<protocol::SessionPermission>(piece);
            if (!permission) return unexpected(CommandError{"unknown permission '" + std::string(piece) + "'", {}});
            out.push_back(*permission);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

static CommandResult session_command(CliCommand& command, const RunContext& context) {
    auto& session = std::get<CliCommand::Session>(command.value).command;

    // Arguments the grammar lets through but no request can carry are refused before any
    // daemon is contacted.
    std::optional<protocol::PermissionSet> permissions;
    std::optional<protocol::SessionAction> action;
    if (const auto* g = std::get_if<SessionCommand::Grant>(&session.value)) {
        if (g->permissions) {
            auto parsed = parse_permission_list(*g->permissions);
            if (!parsed) return unexpected(std::move(parsed).error());
            if (!parsed->empty()) {
                permissions.emplace();
                for (auto p : *parsed) permissions->insert(p);
            }
        }
        if (!g->role && !permissions) return unexpected(CommandError{"grant requires --role and/or --permissions", {}});
    }
    if (const auto* c = std::get_if<SessionCommand::Can>(&session.value)) {
        action = json::enum_from_name<protocol::SessionAction>(c->action);
        if (!action) return unexpected(CommandError{"unknown action '" + c->action + "'", {}});
    }

    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());
    CliClient& cl = *client;

    return std::visit(
        [&](auto& sub) -> CommandResult {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, SessionCommand::Create>) {
                return create(cl, sub);
            } else if constexpr (std::is_same_v<T, SessionCommand::List>) {
                return list(cl, sub.json);
            } else if constexpr (std::is_same_v<T, SessionCommand::Activity>) {
                return activity(cl, sub.json);
            } else if constexpr (std::is_same_v<T, SessionCommand::Attach>) {
                protocol::AttachSessionRequest request{cl.client_id, sub.session_id, 0};
                if (auto attached = call_with(cl, "session/attach", request); !attached)
                    return unexpected(std::move(attached).error());
                return print_reply(replay_all(cl, sub.session_id, 0));
            } else if constexpr (std::is_same_v<T, SessionCommand::Detach>) {
                return print_reply(call(cl, "session/detach", client_session(cl, sub.session_id)));
            } else if constexpr (std::is_same_v<T, SessionCommand::Write>) {
                protocol::WriteInputRequest request;
                request.client_id = cl.client_id;
                request.session_id = sub.session_id;
                request.data.bytes = decode_input_escapes(sub.data);
                if (auto written = call_with(cl, "session/write", request); !written)
                    return unexpected(std::move(written).error());
                return print_reply(replay_all(cl, sub.session_id, 0));
            } else if constexpr (std::is_same_v<T, SessionCommand::Resize>) {
                protocol::ResizeSessionRequest request{cl.client_id, sub.session_id, sub.cols, sub.rows};
                return print_reply(call_with(cl, "session/resize", request));
            } else if constexpr (std::is_same_v<T, SessionCommand::Events>) {
                if (!sub.jsonl) return print_reply(replay_all(cl, sub.session_id, sub.since));
                std::uint64_t since = sub.since;
                for (;;) {
                    auto page = replay_all(cl, sub.session_id, since);
                    if (!page) return unexpected(std::move(page).error());
                    if (const Json* events = reply_member(*page, "events"); events != nullptr && events->is_array())
                        for (const Json& event : *events) print_json_line(event);
                    const std::uint64_t next = reply_count(*page, "next_since", since);
                    if (!reply_flag(*page, "truncated") || next <= since) break;
                    since = next;
                }
                return 0;
            } else if constexpr (std::is_same_v<T, SessionCommand::Close>) {
                return print_reply(call(cl, "session/close", client_session(cl, sub.session_id)));
            } else if constexpr (std::is_same_v<T, SessionCommand::Grants>) {
                return grants(cl, sub);
            } else if constexpr (std::is_same_v<T, SessionCommand::Grant>) {
                return grant(cl, sub, permissions);
            } else if constexpr (std::is_same_v<T, SessionCommand::Revoke>) {
                return revoke(cl, sub);
            } else if constexpr (std::is_same_v<T, SessionCommand::Permissions>) {
                return print_reply(call(cl, protocol::method::kSessionPermissions, client_session(cl, sub.session_id)));
            } else {
                static_assert(std::is_same_v<T, SessionCommand::Can>);
                return can(cl, sub, *action);
            }
        },
        session.value);
}

std::string_view word(RoleArg value) { return kRoleArgWords[static_cast<std::size_t>(value)]; }

std::optional<RoleArg> parse_role_arg(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kRoleArgWords); ++i) {
        if (text == kRoleArgWords[i]) return static_cast<RoleArg>(i);
    }
    return std::nullopt;
}

namespace {

std::optional<RoleArg> opt_role(ArgReader& r, const char* id) {
    std::optional<std::string> v = r.opt_choice(id);
    if (!v) return std::nullopt;
    return parse_role_arg(*v);
}

Result<void> decode_session(ArgReader& r, CliCommand& out) {
    using S = SessionCommand;
    return decode_group<CliCommand::Session, S>(r, out, [](const std::string& name, ArgReader& r) -> Result<S> {
        if (name == "create") return S{S::Create{r.flag("json"), r.flag("pty"), r.flag("persistent")}};
        if (name == "list") return S{S::List{r.flag("json")}};
        if (name == "activity") return S{S::Activity{r.flag("json")}};
        if (name == "attach") return S{S::Attach{r.text("session_id")}};
        if (name == "detach") return S{S::Detach{r.text("session_id")}};
        if (name == "write") return S{S::Write{r.text("session_id"), r.text("data")}};
        if (name == "resize") return S{S::Resize{r.text("session_id"), r.u16("cols"), r.u16("rows")}};
        if (name == "events") return S{S::Events{r.text("session_id"), r.u64("since"), r.flag("jsonl")}};
        if (name == "close") return S{S::Close{r.text("session_id")}};
        if (name == "grants") return S{S::Grants{r.text("session_id"), r.flag("json")}};
        if (name == "grant") {
            return S{S::Grant{r.text("session_id"), r.text("to"), opt_role(r, "role"), r.opt_text("permissions"),
                              r.opt_text("idempotency_key"), r.flag("json")}};
        }
        if (name == "revoke") {
            return S{
                S::Revoke{r.text("session_id"), r.text("grant_id"), r.opt_text("idempotency_key"), r.flag("json")}};
        }
        if (name == "permissions") return S{S::Permissions{r.text("session_id"), r.flag("json")}};
        if (name == "can") return S{S::Can{r.text("session_id"), r.text("action"), r.flag("json")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::session{grammar::group("session", nullptr, grammar::kSessionCommands),
                                             decode_session, session_command};

}  // namespace tavrin::cli
