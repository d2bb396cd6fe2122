#include "http/router.hpp"

#include <vector>

#include "http/client_sessions.hpp"
#include "http/rules.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/runtime.hpp"
#include "server/params.hpp"
#include "server/service.hpp"

namespace tavrin::http {

namespace {

using Json = nlohmann::json;
using server::ServiceResult;

constexpr std::uint64_t kEventPageLimit = 256;

std::vector<std::string> split_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> out;
    if (path.empty()) return out;
    for (;;) {
        const std::size_t slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

template <class T>
ServiceResult<T> decode_body(const RouteRequest& r) {
    auto decoded = json::decode<T>(r.body);
    if (!decoded) return unexpected(server::invalid_request_error(std::move(decoded.error().message), r.ctx.correlation_id));
    return std::move(decoded).value();
}

// Routes that take a typed request from the body; `fill` may adjust it from the path.
template <class T, class Op, class Fill>
ServiceResult<Json> typed(const RouteRequest& r, Op op, Fill fill) {
    auto request = decode_body<T>(r);
    if (!request) return unexpected(std::move(request).error());
    fill(*request);
    return op(*request);
}

constexpr auto kNoFill = [](auto&) {};

ServiceResult<Json> register_or_resume(RouteRequest& r, server::TavrinService& service,
                                       HttpClientSessionStore& sessions, bool resume) {
    auto request = decode_body<protocol::RegisterClientRequest>(r);
    if (!request) return unexpected(std::move(request).error());
    auto response = resume ? service.resume_client(r.ctx, r.shared_auth, *request)
                           : service.register_client(r.ctx, r.shared_auth, *request);
    if (!response) return response;
    std::string client_id;
    if (response->is_object()) {
        auto it = response->find("client_id");
        if (it != response->end() && it->is_string()) client_id = it->get<std::string>();
    }
    auto issued = sessions.issue(client_id, request->client_instance_id);
    if (!issued) return unexpected(server::http_internal_error(issued.error().message, r.ctx.correlation_id));
    Json out = std::move(response).value();
    if (out.is_object()) {
        out["http_client_session"] = issued->token;
        out["http_session_id"] = issued->record.http_session_id;
        out["http_session_expires_at"] = platform::format_rfc3339(issued->record.expires_at);
    }
    return out;
}

ServiceResult<Json> revoke_client_session(const RouteRequest& r, HttpClientSessionStore& sessions) {
    const std::string* token = nullptr;
    if (auto it = r.headers.find("x-tavrin-client-session"); it != r.headers.end()) token = &it->second;
    if (token == nullptr)
        return unexpected(protocol::make_error_envelope(protocol::ErrorCode::ClientNotRegistered,
                                                        "X-Tavrin-Client-Session required to revoke", false,
                                                        r.ctx.correlation_id));
    auto record = sessions.revoke(*token);
    if (!record) return unexpected(std::move(record).error());
    return Json{{"http_session_id", record->http_session_id}, {"ok", true}, {"revision", record->revision}};
}

ServiceResult<Json> recovery_summary(server::TavrinService& service) {
    const auto& runtime = service.runtime();
    if (!runtime) return Json(nullptr);
    auto summary = runtime->recovery_summary();
    if (!summary) return Json(nullptr);
    auto value = json::try_to_value(*summary);
    if (!value) return Json(nullptr);
    return std::move(value).value();
}

}  // namespace

ServiceResult<Json> route_v1_request(RouteRequest r, server::TavrinService& service, HttpClientSessionStore& sessions) {
    const std::vector<std::string> seg = split_path(r.path);
    const std::string& corr = r.ctx.correlation_id;
    if (seg.empty() || seg[0] != "v1") return unexpected(server::invalid_request_error("unknown path " + r.path, corr));
    const std::string& m = r.method;
    const std::size_t n = seg.size();
    auto is = [&seg, n](std::size_t i, std::string_view text) { return i < n && seg[i] == text; };
    const auto& ctx = r.ctx;
    const auto& auth = r.auth;

    if (m == "GET") {
        if (n == 2 && is(1, "capabilities")) return service.runtime_capabilities(ctx);
        if (n == 2 && is(1, "sessions")) {
            std::optional<std::string> client = auth.client_id;
            if (!client) client = query_client_id(r.headers, r.body);
            return service.list_sessions(ctx, auth, client);
        }
        if (n == 3 && is(1, "runtime") && is(2, "identity")) return service.runtime_identity(ctx);
        if (n == 3 && is(1, "runtime") && is(2, "recovery-summary")) return recovery_summary(service);
        if (n == 3 && is(1, "sessions")) {
            auto client = required_client(ctx, r.headers, r.body);
            if (!client) return unexpected(std::move(client).error());
            return service.get_session(ctx, auth, *client, seg[2]);
        }
        if (n == 3 && is(1, "executions")) return service.get_execution(ctx, auth, seg[2]);
        if (n == 4 && is(1, "sessions")) {
            const std::string& session_id = seg[2];
            if (is(3, "recovery-status")) return service.recovery_status(ctx, auth, session_id);
            if (is(3, "events") || is(3, "grants") || is(3, "permissions")) {
                auto client = required_client(ctx, r.headers, r.body);
                if (!client) return unexpected(std::move(client).error());
                if (is(3, "grants")) return service.list_grants(ctx, auth, *client, session_id);
                if (is(3, "permissions")) return service.permissions(ctx, auth, *client, session_id);
                std::optional<std::string_view> since_header;
                if (auto it = r.headers.find("x-tavrin-since"); it != r.headers.end()) since_header = it->second;
                const std::uint64_t since = server::parse_since_value(since_header).value_or(0);
                return service.replay_events(ctx, auth, *client, session_id, since, kEventPageLimit);
            }
        }
    } else if (m == "POST") {
        if (n == 2 && is(1, "checkpoints")) return service.create_checkpoint(ctx, auth, r.body);
        if (n == 2 && is(1, "executions"))
            return typed<protocol::ExecuteRequest>(
                r, [&](const auto& q) { return service.start_execution(ctx, auth, q); }, kNoFill);
        if (n == 2 && is(1, "sessions"))
            return typed<protocol::CreateSessionRequestV1>(
                r, [&](const auto& q) { return service.create_session(ctx, auth, q); }, kNoFill);
        if (n == 3 && is(1, "clients") && is(2, "register")) return register_or_resume(r, service, sessions, false);
        if (n == 3 && is(1, "clients") && is(2, "resume")) return register_or_resume(r, service, sessions, true);
        if (n == 4 && is(1, "clients") && is(2, "session") && is(3, "revoke")) return revoke_client_session(r, sessions);
        if (n == 4 && is(1, "sessions")) {
            const std::string& path_session = seg[2];
            auto fill = [&path_session](auto& q) {
                if (q.session_id.empty()) q.session_id = path_session;
            };
            if (is(3, "attach"))
                return typed<protocol::AttachSessionRequest>(
                    r, [&](const auto& q) { return service.attach_session(ctx, auth, q); }, fill);
            if (is(3, "detach"))
                return typed<protocol::DetachSessionRequest>(
                    r, [&](const auto& q) { return service.detach_session(ctx, auth, q); }, fill);
            if (is(3, "resize"))
                return typed<protocol::ResizeSessionRequest>(
                    r, [&](const auto& q) { return service.resize_session(ctx, auth, q); }, fill);
            if (is(3, "input"))
                return typed<protocol::WriteInputRequest>(
                    r, [&](const auto& q) { return service.write_input(ctx, auth, q); }, fill);
            if (is(3, "can"))
                return typed<protocol::CanActionRequest>(
                    r, [&](const auto& q) { return service.can(ctx, auth, q); }, kNoFill);
            if (is(3, "grants"))
                return typed<protocol::GrantSessionAccessRequest>(
                    r, [&](const auto& q) { return service.grant_access(ctx, auth, q); }, kNoFill);
        }
        if (n == 4 && is(1, "executions")) {
            if (is(3, "interrupt"))
                return typed<protocol::InterruptExecutionRequest>(
                    r, [&](const auto& q) { return service.interrupt_execution(ctx, auth, q); }, kNoFill);
            if (is(3, "terminate"))
                return typed<protocol::TerminateExecutionRequest>(
                    r, [&](const auto& q) { return service.terminate_execution(ctx, auth, q); }, kNoFill);
        }
        if (n == 4 && is(1, "checkpoints") && is(3, "resume")) {
            Json params = std::move(r.body);
            if (params.is_object() && !params.contains("checkpoint_id")) params["checkpoint_id"] = seg[2];
            return service.resume_checkpoint(ctx, auth, params);
        }
    } else if (m == "DELETE") {
        if (n == 3 && is(1, "sessions")) {
            auto client = required_client(ctx, r.headers, r.body);
            if (!client) return unexpected(std::move(client).error());
            return service.close_session(ctx, auth, *client, seg[2]);
        }
        if (n == 5 && is(1, "sessions") && is(3, "grants"))
            return typed<protocol::RevokeSessionAccessRequest>(
                r, [&](const auto& q) { return service.revoke_access(ctx, auth, q); }, kNoFill);
    }
    return unexpected(server::invalid_request_error("unsupported " + m + " " + r.path, corr));
}

}  // namespace tavrin::http
