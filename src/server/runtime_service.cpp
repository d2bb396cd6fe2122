// RuntimeTavrinService: each operation checks the connection's client, calls the runtime and
// turns the runtime's answer into a JSON value or an error envelope.
#include <openssl/crypto.h>

#include "coordination/engine.hpp"
#include "coordination/records.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/coordination_requests.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/operations.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "runtime/hooks.hpp"
#include "runtime/runtime.hpp"
#include "server/service.hpp"
#include "workspace/records.hpp"

namespace tavrin::server {

using protocol::ErrorCode;
using runtime::RuntimeError;
using runtime::RuntimeResult;

namespace {

// The protect token file holds one UUID and a newline; anything much larger is not a token.
constexpr std::size_t kProtectTokenFileLimit = 4096;

// Turns one record into JSON. A record that cannot be converted becomes an internal error carrying
// the request's correlation id, so the methods below can pass on either outcome as it stands.
template <class T>
ServiceResult<Json> value_of(const T& record, const RequestContext& ctx) {
    auto value = json::try_to_value(record);
    if (!value) return unexpected(http_internal_error(std::move(value.error().message), ctx.correlation_id));
    return std::move(value).value();
}

// Converts the records in order and stops at the first that fails, dropping the part already
// built, so a caller gets a whole list or an error. An empty vector gives an empty array, not
// null.
template <class T>
ServiceResult<Json> array_of(const std::vector<T>& records, const RequestContext& ctx) {
    Json out = Json::array();
    for (const T& record : records) {
        auto value = value_of(record, ctx);
        // The failed result already has this function's return type and holds a finished envelope,
        // so it goes back without being wrapped again.
        if (!value) return value;
        out.push_back(std::move(value).value());
    }
    return out;
}

// Joins the two ways an operation can fail: a runtime error goes through map_err, and a record
// that will not convert goes through value_of. It suits calls whose result holds one convertible
// record; vectors need array_of and optional records need optional_answer.
template <class T>
ServiceResult<Json> answer(RuntimeResult<T> result, const RequestContext& ctx) {
    if (!result) return unexpected(map_err(result.error(), ctx.correlation_id));
    return value_of(*result, ctx);
}

// Serves the calls whose success carries nothing to convert, or whose value needs more work before
// it can be answered. The mapping is the same as in answer, so a given runtime error looks alike
// from either path.
ServiceResult<Json> failed(const RuntimeError& error, const RequestContext& ctx) {
    return unexpected(map_err(error, ctx.correlation_id));
}

// The client bound to the connection, for the operations that act for it without naming it.
ServiceResult<std::string> bound_client(const RequestContext& ctx, const AuthSnapshot& auth, std::string_view method) {
    // The method name goes into the error because the request itself is well formed: what is
    // missing is a registration on the connection.
    if (!auth.client_id) return unexpected(registration_required_error(method, ctx.correlation_id));
    // A revoked snapshot still holds its client id, so testing the id alone would let it through.
    // The id is checked against itself just to obtain the usual refusal, and the error is taken
    // without a test, which relies on check_client_binding refusing a revoked snapshot even when
    // the ids match.
    if (auth.revoked) {
        auto refused = check_client_binding(ctx.correlation_id, auth, *auth.client_id);
        return unexpected(std::move(refused).error());
    }
    return *auth.client_id;
}

// Reads a member of raw JSON parameters. A non-object, a missing member and a member of another
// type all give nullopt, so a caller reports {"client_id": 7} just as it reports an absent
// client_id. An empty string counts as present.
std::optional<std::string> string_member(const Json& params, const char* name) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(name);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A fixed ASCII set keeps trimming independent of the process locale, and avoids std::isspace,
// which is undefined for negative char values.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text without copying, so that text must outlive the result.
// Text made of white space alone gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

// Both guarded operations answer with this one envelope, whether the token file was unreadable, a
// token was empty or the texts differed. The caller therefore cannot tell these cases apart.
protocol::TavrinErrorEnvelope protect_token_refused(const RequestContext& ctx) {
    return protocol::make_error_envelope(ErrorCode::AuthorizationDenied, "protect token refused", false,
                                         ctx.correlation_id);
}

}  // namespace

// Reads the token file again on each call, so a token replaced on disk counts from the next
// request without a restart. A file that cannot be read refuses the caller, as a wrong token does.
bool protect_token_matches(const std::filesystem::path& data_dir, std::string_view presented) {
    auto stored = platform::read_file_limited(data_dir / "protect_token", kProtectTokenFileLimit);
    if (!stored) return false;
    // Trimming both sides lets a file holding "abc" and a newline match a presented "abc". The
    // view points into stored, which must stay alive until the digest has been taken.
    const std::string_view want = trimmed(*stored);
    const std::string_view got = trimmed(presented);
    // Without this test an empty token file would accept an empty presented token, because two
    // empty texts have equal digests.
    if (want.empty() || got.empty()) return false;
    // Comparing digests keeps the time independent of where, and of how long, the texts differ.
    platform::Sha256 a;
    a.update(want);
    platform::Sha256 b;
    b.update(got);
    const std::string da = a.final_bytes();
    const std::string db = b.final_bytes();
    // The two digests come from the same algorithm and so have equal length, which lets one size
    // bound both reads. CRYPTO_memcmp gives 0 for equal bytes and takes the same time wherever
    // they differ.
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// Shares ownership of the runtime, which the methods dereference without a null test, so it must
// not be null. The limits are kept for two uses: initialize reports them to clients, and the event
// methods take their page size in bytes from them.
RuntimeTavrinService::RuntimeTavrinService(std::shared_ptr<runtime::InProcessRuntime> runtime, TransportLimits limits)
    : runtime_(std::move(runtime)), limits_(limits) {}

// ---- Handshake and runtime views -----------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::initialize(const RequestContext& ctx, const AuthSnapshot& auth) {
    // The handshake works before registration: the snapshot is read to describe the connection and
    // does not lead to a refusal.
    protocol::InitializeResponse response;
    response.protocol_versions = {std::string(protocol::kProtocolVersion)};
    response.runtime_version = runtime_->runtime_version();
    response.connection_id = ctx.connection_id;
    response.capabilities = protocol::RuntimeCapabilities::current();
    response.transport_limits = limits_;
    // Both conditions are needed. A revoked client keeps its id in the snapshot but is reported as
    // anonymous, which agrees with bound_client turning it away.
    response.authentication_state = auth.client_id && !auth.revoked
                                        ? protocol::AuthenticationState::registered(*auth.client_id)
                                        : protocol::AuthenticationState::anonymous();
    // A runtime that is not yet ready still gets a successful handshake with this flag false, so a
    // client can connect first and ask for readiness later.
    response.ready = runtime_->is_ready();
    return value_of(response, ctx);
}

// Needs no registered client, so readiness can be asked before register_client. A runtime error
// here becomes an error envelope rather than a "not ready" value.
ServiceResult<Json> RuntimeTavrinService::runtime_ready(const RequestContext& ctx) {
    return answer(runtime_->ready_response(), ctx);
}

ServiceResult<Json> RuntimeTavrinService::runtime_identity(const RequestContext& ctx) {
    auto identity = runtime_->identity();
    // A runtime without an identity answers null as a success, so callers must expect null as well
    // as an object.
    if (!identity) return Json(nullptr);
    return value_of(*identity, ctx);
}

// Gives the same capability record that initialize embeds in its response, for callers that want
// it without repeating the handshake.
ServiceResult<Json> RuntimeTavrinService::runtime_capabilities(const RequestContext& ctx) {
    return value_of(protocol::RuntimeCapabilities::current(), ctx);
}

ServiceResult<Json> RuntimeTavrinService::recovery_summary(const RequestContext& ctx) {
    auto summary = runtime_->recovery_summary();
    // No summary is a normal state, answered with null rather than an error, as for the identity.
    if (!summary) return Json(nullptr);
    return value_of(*summary, ctx);
}

// ---- Clients -------------------------------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::register_client(const RequestContext& ctx, ConnectionAuth& auth,
                                                          const protocol::RegisterClientRequest& request) {
    const std::string& version = request.protocol_version;
    // Three spellings pass: an empty version, the short form "1", and the exact protocol version.
    // Any other text is refused before the runtime creates a client, so a mismatch leaves neither
    // a registration nor a binding behind.
    if (!version.empty() && version != "1" && version != protocol::kProtocolVersion) {
        return failed(RuntimeError::unsupported_protocol_version(version), ctx);
    }
    protocol::RegisterClientResponse response = runtime_->register_client(request);
    // The binding must follow the runtime call, since the client id comes from its response. From
    // here on, snapshots of this connection can satisfy check_client_binding for that id. It
    // precedes the conversion, so the connection is bound even if building the answer fails.
    auth.bind(response.client_id, request.client_instance_id);
    return value_of(response, ctx);
}

// Passes the end of a client's connection on to the runtime. There is no context and no result,
// because nobody is left to receive an answer.
void RuntimeTavrinService::client_disconnected(const std::string& client_id) { runtime_->client_left(client_id); }

// Follows the same path as register_client, but asks the runtime to take up an earlier client. The
// connection is bound to the id the runtime answers with, not to one taken from the request.
ServiceResult<Json> RuntimeTavrinService::resume_client(const RequestContext& ctx, ConnectionAuth& auth,
                                                        const protocol::RegisterClientRequest& request) {
    protocol::RegisterClientResponse response = runtime_->resume_client(request);
    // Counted once the runtime has answered and before the conversion, so the count does not
    // depend on whether the answer can be built.
    runtime_->metrics().count_client_resumed();
    auth.bind(response.client_id, request.client_instance_id);
    return value_of(response, ctx);
}

// ---- Sessions ------------------------------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::list_sessions(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const std::optional<std::string>& client_id) {
    // A request without a client id gets an empty list before any check, so a connection that has
    // not registered yet can ask without an error.
    if (!client_id) return Json::array();
    // The client id comes from the request, so it has to be matched with the connection before the
    // runtime acts on it. Otherwise one connection could name another's client. The methods below
    // that take a client id open with this same step.
    if (auto ok = check_client_binding(ctx.correlation_id, auth, *client_id); !ok) return unexpected(ok.error());
    return array_of(runtime_->list_sessions(client_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::get_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const std::string& client_id, const std::string& session_id) {
    // The binding check settles who is asking. Whether that client may see this session is a
    // separate question, which is why the runtime is given both ids.
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->get_session(client_id, session_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::create_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::CreateSessionRequestV1& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->create_session(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::close_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const std::string& client_id, const std::string& session_id) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    // Closing yields nothing to convert, so success is answered with the fixed ok value. The
    // detach and resize operations do the same.
    if (auto closed = runtime_->close_session(client_id, session_id); !closed) return failed(closed.error(), ctx);
    return protocol::ok_answer();
}

ServiceResult<Json> RuntimeTavrinService::session_activity(const RequestContext& ctx, const AuthSnapshot&) {
    return array_of(runtime_->list_agent_activity(), ctx);
}

ServiceResult<Json> RuntimeTavrinService::attach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::AttachSessionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    auto events = runtime_->attach(request);
    // The runtime's error is handled before the loop because the vector exists on success alone. A
    // session with no events to hand over gives an empty array.
    if (!events) return failed(events.error(), ctx);
    Json out = Json::array();
    // Events go through protocol::event_value instead of value_of, the same form replay_events
    // uses, so a client can read attached and replayed events with one decoder. There is no
    // conversion error to pass on here.
    for (const protocol::TavrinEvent& event : *events) out.push_back(protocol::event_value(event));
    return out;
}

ServiceResult<Json> RuntimeTavrinService::detach_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::DetachSessionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    if (auto detached = runtime_->detach(request); !detached) return failed(detached.error(), ctx);
    return protocol::ok_answer();
}

ServiceResult<Json> RuntimeTavrinService::resize_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::ResizeSessionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    if (auto resized = runtime_->resize_session(request); !resized) return failed(resized.error(), ctx);
    return protocol::ok_answer();
}

ServiceResult<Json> RuntimeTavrinService::write_input(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const protocol::WriteInputRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    if (auto written = runtime_->write_input(request); !written) return failed(written.error(), ctx);
    // The size answered is that of the request's own data. The runtime's result is tested for
    // failure and not asked for a count.
    return protocol::write_input_answer(request.data.bytes.size());
}

ServiceResult<Json> RuntimeTavrinService::report_usage(const RequestContext& ctx, const AuthSnapshot& auth,
                                                       const protocol::ReportTokenUsageRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->report_token_usage(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::report_facts(const RequestContext& ctx, const AuthSnapshot& auth,
                                                       const protocol::ReportSessionFactsRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->report_session_facts(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::recover_session(const RequestContext& ctx, const AuthSnapshot& auth,
                                                          const std::string& session_id) {
    // The request names a session but no client, so the client comes from the connection. An
    // unregistered or revoked connection stops here, before the runtime is asked about the
    // session.
    auto client = bound_client(ctx, auth, protocol::method::kSessionRecover);
    if (!client) return unexpected(std::move(client).error());
    // The recovery call is given the session id alone and cannot tell who asked, so the right to
    // attach must be settled first. Moving this check below the call would recover the session
    // even for a client that is then refused.
    if (auto allowed = runtime_->assert_action(*client, session_id, protocol::SessionAction::Attach); !allowed)
        return failed(allowed.error(), ctx);
    return answer(runtime_->recover_session(session_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::recovery_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                                          const std::string& session_id) {
    auto client = bound_client(ctx, auth, protocol::method::kSessionRecoveryStatus);
    if (!client) return unexpected(std::move(client).error());
    // Reading the recovery state changes nothing and asks for the metadata right, where
    // recover_session asks for the right to attach. As there, the runtime call that follows
    // carries no client, so the check belongs before it.
    if (auto allowed = runtime_->assert_action(*client, session_id, protocol::SessionAction::ReadMetadata); !allowed)
        return failed(allowed.error(), ctx);
    return answer(runtime_->session_recovery_info(session_id), ctx);
}

// ---- Executions ----------------------------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::start_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                          const protocol::ExecuteRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    // Besides the request, the runtime receives the context's caller_gone, which ties the
    // execution call to the caller that is waiting for it.
    return answer(runtime_->execute_with_terminal(request, ctx.caller_gone), ctx);
}

ServiceResult<Json> RuntimeTavrinService::get_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const std::string& execution_id) {
    auto client = bound_client(ctx, auth, protocol::method::kExecutionGet);
    if (!client) return unexpected(std::move(client).error());
    // The result has two layers: the call can fail, or it can succeed and hold no execution. They
    // are tested in that order because the inner optional exists only when the call succeeded.
    auto handle = runtime_->get_execution_for_client(*client, execution_id);
    if (!handle) return failed(handle.error(), ctx);
    // An empty optional becomes an unknown-execution error rather than the null that
    // optional_answer would give, because the caller asked for one execution by its id.
    if (!handle->has_value()) return failed(RuntimeError::unknown_execution(execution_id), ctx);
    // The first star opens the result and the second the optional. Both are known to hold a value
    // after the two tests above.
    return value_of(**handle, ctx);
}

ServiceResult<Json> RuntimeTavrinService::interrupt_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                              const protocol::InterruptExecutionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->interrupt(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::terminate_execution(const RequestContext& ctx, const AuthSnapshot& auth,
                                                              const protocol::TerminateExecutionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->terminate(request), ctx);
}

// ---- Events and checkpoints ----------------------------------------------------------------

ServiceResult<runtime::EventPage> RuntimeTavrinService::replay_page(const RequestContext& ctx, const AuthSnapshot& auth,
                                                                    const std::string& client_id,
                                                                    const std::string& session_id, std::uint64_t since,
                                                                    std::optional<std::uint64_t> limit,
                                                                    std::vector<protocol::TavrinEvent>* events) {
    // Common part of replay_events and replay_event_texts. The first passes a vector to be filled
    // with decoded events, while the second passes null and uses the page's texts, so both apply
    // the same checks and bounds.
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    // The binding proves which client is asking, and this proves that the client may read the
    // session's events. The runtime's replay_page receives no client id, so it cannot make this
    // check itself.
    if (auto allowed = runtime_->assert_action(client_id, session_id, protocol::SessionAction::ReadEvents); !allowed)
        return unexpected(map_err(allowed.error(), ctx.correlation_id));
    // Two bounds apply together: the caller's optional limit and a size in bytes from the
    // transport limits. The size bound holds even when the caller gives no limit, so leaving the
    // limit out does not ask for an unbounded page.
    const runtime::EventPageBounds bounds{limit, static_cast<std::size_t>(limits_.max_mcp_result_bytes.value)};
    auto page = runtime_->replay_page(session_id, since, bounds, events);
    if (!page) return unexpected(map_err(page.error(), ctx.correlation_id));
    return std::move(page).value();
}

ServiceResult<Json> RuntimeTavrinService::replay_events(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const std::string& client_id, const std::string& session_id,
                                                        std::uint64_t since, std::optional<std::uint64_t> limit) {
    // The events are wanted as structures here, so the runtime fills this vector. From the page
    // itself only the position and the truncation flag are used.
    std::vector<protocol::TavrinEvent> events;
    auto page = replay_page(ctx, auth, client_id, session_id, since, limit, &events);
    if (!page) return unexpected(std::move(page).error());
    Json out = Json::object();
    Json list = Json::array();
    for (const protocol::TavrinEvent& event : events) list.push_back(protocol::event_value(event));
    out["events"] = std::move(list);
    // The default TavrinService::replay_event_texts reads these members back by name, "events",
    // "next_since" and "truncated", so a renamed key must change in both places.
    out["next_since"] = page->next_since;
    out["truncated"] = page->truncated;
    return out;
}

ServiceResult<runtime::EventPage> RuntimeTavrinService::replay_event_texts(
    const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id, const std::string& session_id,
    std::uint64_t since, std::optional<std::uint64_t> limit) {
    // The null vector says that no decoded events are needed. Overriding the default this way
    // spares the trip through JSON, where each event would be built as a value, decoded and
    // written out again.
    return replay_page(ctx, auth, client_id, session_id, since, limit, nullptr);
}

// The decision and the page under one hold of the session's lock: a stream's poll otherwise
// waits for that lock three times, each time possibly behind a journal sync of new output.
ServiceResult<TavrinService::StreamPoll> RuntimeTavrinService::poll_event_stream(
    const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id, const std::string& session_id,
    std::uint64_t since, std::optional<std::uint64_t> limit) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    const runtime::EventPageBounds bounds{limit, static_cast<std::size_t>(limits_.max_mcp_result_bytes.value)};
    // The client id goes along because the runtime decides on the right to read and fetches the
    // page in this one call. That is why no assert_action precedes it, unlike in replay_page.
    auto read = runtime_->read_events_page(client_id, session_id, since, bounds);
    if (!read) return unexpected(map_err(read.error(), ctx.correlation_id));
    StreamPoll poll;
    // A refusal is a successful poll whose refusal field holds the decision, while errors are kept
    // for calls that failed. A caller must therefore look at refusal before it uses the page.
    if (!read->decision->allowed) {
        auto refusal = value_of(*read->decision, ctx);
        if (!refusal) return unexpected(std::move(refusal).error());
        poll.refusal = std::move(refusal).value();
        // Leaves before the page is moved over, so a refused poll carries the decision and no
        // events.
        return poll;
    }
    // Reached only with an allowed decision, so a poll carries either a refusal or a page.
    poll.page = std::move(read->page);
    return poll;
}

ServiceResult<Json> RuntimeTavrinService::create_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                            const Json& params) {
    // The parameters arrive as raw JSON, so the members are tested here. The client id has to be
    // read before the binding can be checked: {"session_id": "s1"} is answered with "client_id
    // required", whoever sends it.
    auto client_id = string_member(params, "client_id");
    if (!client_id) return unexpected(invalid_request_error("client_id required", ctx.correlation_id));
    auto session_id = string_member(params, "session_id");
    if (!session_id) return unexpected(invalid_request_error("session_id required", ctx.correlation_id));
    // Follows the parameter tests, so a request lacking a session id is reported as invalid even
    // when its client id would also have been refused.
    if (auto ok = check_client_binding(ctx.correlation_id, auth, *client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->checkpoint(*client_id, *session_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::resume_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                            const Json& params) {
    // Tested before the client, so a request without a checkpoint id gets the invalid-request
    // error even on an unregistered connection.
    auto checkpoint_id = string_member(params, "checkpoint_id");
    if (!checkpoint_id) return unexpected(invalid_request_error("checkpoint_id required", ctx.correlation_id));
    auto client = bound_client(ctx, auth, protocol::method::kCheckpointResume);
    if (!client) return unexpected(std::move(client).error());
    // The checkpoint is named by id alone, so the bound client is handed along and the runtime can
    // judge the resume for that client.
    return answer(runtime_->resume_for_client(*checkpoint_id, *client), ctx);
}

// ---- Grants and permissions ----------------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::list_grants(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const std::string& client_id, const std::string& session_id) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    auto grants = runtime_->list_session_grants(client_id, session_id);
    if (!grants) return failed(grants.error(), ctx);
    // The grants form a vector, so they are converted one by one through array_of. A single grant
    // that fails to convert turns the whole list into an error.
    return array_of(*grants, ctx);
}

ServiceResult<Json> RuntimeTavrinService::grant_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                                       const protocol::GrantSessionAccessRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->grant_session_access(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::revoke_access(const RequestContext& ctx, const AuthSnapshot& auth,
                                                        const protocol::RevokeSessionAccessRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->revoke_session_access(request), ctx);
}

ServiceResult<Json> RuntimeTavrinService::permissions(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const std::string& client_id, const std::string& session_id) {
    // Reports on the bound client itself: the id in the request must be the connection's own, so
    // this is not a way to look up what another client may do.
    if (auto ok = check_client_binding(ctx.correlation_id, auth, client_id); !ok) return unexpected(ok.error());
    return answer(runtime_->session_permissions(client_id, session_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::can(const RequestContext& ctx, const AuthSnapshot& auth,
                                              const protocol::CanActionRequest& request) {
    if (auto ok = check_client_binding(ctx.correlation_id, auth, request.client_id); !ok) return unexpected(ok.error());
    // The answer is the runtime's decision as a value. The default
    // TavrinService::poll_event_stream looks for a boolean "allowed" in what can returns, so that
    // member is part of the contract between the two.
    return answer(runtime_->authorize_session(request.client_id, request.session_id, request.action), ctx);
}

// ---- Protection guard ----------------------------------------------------------------------

ServiceResult<Json> RuntimeTavrinService::protect_list_sessions(const RequestContext& ctx,
                                                                const std::string& protect_token) {
    // The token takes the place of a client binding, which is why there is no AuthSnapshot here.
    // It is checked before the session list is fetched.
    if (!protect_token_matches(runtime_->data_dir(), protect_token)) return unexpected(protect_token_refused(ctx));
    Json out = Json::array();
    // The rows are JSON already, so no conversion can fail. They are moved out of the returned
    // container, which lives until the loop ends.
    for (Json& row : runtime_->list_all_sessions_for_protect()) out.push_back(std::move(row));
    return out;
}

ServiceResult<Json> RuntimeTavrinService::protect_close_session(const RequestContext& ctx,
                                                                const std::string& protect_token,
                                                                const std::string& session_id) {
    // The token must be checked before the close, which takes a session id and no client and so
    // leaves the runtime nobody to judge the request by.
    if (!protect_token_matches(runtime_->data_dir(), protect_token)) return unexpected(protect_token_refused(ctx));
    if (auto closed = runtime_->protect_force_close_session(session_id); !closed) return failed(closed.error(), ctx);
    // Repeats the session id next to the ok flag, so a caller closing several sessions can match
    // each answer to its request.
    return Json{{"ok", true}, {"session_id", session_id}};
}

}  // namespace tavrin::server

// ---- Workspaces --------------------------------------------------------------------------------

namespace tavrin::server {

namespace {

// The bound client, after checking a `client_id` the request names against it.
ServiceResult<std::string> workspace_client(const RequestContext& ctx, const AuthSnapshot& auth,
                                            const protocol::WorkspaceTarget& target, std::string_view method) {
    // The bound client comes first, so an unregistered connection is told to register even when
    // the request also names a client.
    auto client = bound_client(ctx, auth, method);
    if (!client) return client;
    // Naming a client is optional. On a connection bound to "c1", a request that names nobody acts
    // for "c1", one that names "c1" passes the check, and one that names "c2" is refused.
    if (target.client_id) {
        if (auto ok = check_client_binding(ctx.correlation_id, auth, *target.client_id); !ok)
            return unexpected(ok.error());
    }
    // The id returned is the connection's, not the request's, so later runtime calls use the
    // checked identity.
    return client;
}

// Keeps "no path given" apart from an empty path: a missing workspace gives nullopt, while an
// empty string gives an empty but present path.
std::optional<std::filesystem::path> workspace_path(const protocol::WorkspaceTarget& target) {
    if (!target.workspace) return std::nullopt;
    return std::filesystem::path(*target.workspace);
}

// Hands both ways of naming a workspace, the id and the path, to the runtime, either of which may
// be absent. Which one counts, and what happens with neither, is left to the runtime so that the
// operations agree.
RuntimeResult<std::string> resolve_workspace(runtime::InProcessRuntime& runtime,
                                             const protocol::WorkspaceTarget& target) {
    return runtime.resolve_workspace_id(target.workspace_id, workspace_path(target));
}

}  // namespace

ServiceResult<Json> RuntimeTavrinService::workspace_open(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::WorkspaceRequest& request) {
    auto client = workspace_client(ctx, auth, request.target, protocol::method::kWorkspaceOpen);
    if (!client) return unexpected(std::move(client).error());
    auto root = workspace_path(request.target);
    // Opening needs the path. A request that carries just a workspace id is refused here, although
    // the other workspace operations pass such an id to resolve_workspace.
    if (!root) return unexpected(invalid_request_error("workspace required", ctx.correlation_id));
    auto id = runtime_->workspace_open(*client, *root);
    if (!id) return failed(id.error(), ctx);
    // The root is read back by id because it may be spelled differently from the path in the
    // request. The two reads after the open each have their own error exit, so an answer is built
    // only when all three values are at hand.
    auto canonical = runtime_->workspace_canonical_root(*id);
    if (!canonical) return failed(canonical.error(), ctx);
    auto sequence = runtime_->workspace_sequence(*id);
    if (!sequence) return failed(sequence.error(), ctx);
    // A native path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so they
    // are replaced. Such a root is fit for display but may not lead back to the same directory;
    // the workspace id is the value to send in later requests.
    return Json{{"canonical_root", platform::from_utf8_lossy(canonical->native())},
                {"sequence", *sequence},
                {"workspace_id", *id}};
}

ServiceResult<Json> RuntimeTavrinService::workspace_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                                          const protocol::WorkspaceRequest& request) {
    auto client = workspace_client(ctx, auth, request.target, protocol::method::kWorkspaceState);
    if (!client) return unexpected(std::move(client).error());
    // The client is checked before the workspace is resolved, so a refused caller learns nothing
    // about whether the id or path exists.
    auto id = resolve_workspace(*runtime_, request.target);
    if (!id) return failed(id.error(), ctx);
    return answer(runtime_->workspace_state(*client, *id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::workspace_checkpoint(const RequestContext& ctx, const AuthSnapshot& auth,
                                                               const protocol::WorkspaceRequest& request) {
    auto client = workspace_client(ctx, auth, request.target, protocol::method::kWorkspaceCheckpoint);
    if (!client) return unexpected(std::move(client).error());
    auto id = resolve_workspace(*runtime_, request.target);
    if (!id) return failed(id.error(), ctx);
    // The checkpoint is taken for the bound client on the resolved id, so naming the workspace by
    // path or by id leads to the same call.
    return answer(runtime_->workspace_checkpoint(*client, *id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::workspace_diff_since(const RequestContext& ctx, const AuthSnapshot& auth,
                                                               const protocol::WorkspaceDiffRequest& request) {
    auto client = workspace_client(ctx, auth, request.target, protocol::method::kWorkspaceDiffSince);
    if (!client) return unexpected(std::move(client).error());
    // The starting point is either a sequence number or a checkpoint id. The typed zero selects
    // the number, so a request that gives neither asks for the changes since sequence 0.
    std::variant<std::uint64_t, std::string> since = std::uint64_t{0};
    if (request.checkpoint_id) {
        // A checkpoint id wins over since: with checkpoint_id "k" and since 5, the diff starts at
        // "k" and the 5 is not looked at.
        since = *request.checkpoint_id;
    } else if (request.has_since) {
        // A since that was sent but could not be read, such as -1, has has_since set and no value.
        // Reporting it matters because falling back to 0 would answer with a far larger diff than
        // the caller meant.
        if (!request.since)
            return unexpected(invalid_request_error("since must be a non-negative integer", ctx.correlation_id));
        since = *request.since;
    }
    auto id = resolve_workspace(*runtime_, request.target);
    if (!id) return failed(id.error(), ctx);
    return answer(runtime_->workspace_diff_since(*client, *id, since), ctx);
}

}  // namespace tavrin::server

// ---- Agent coordination --------------------------------------------------------------------

namespace tavrin::server {

namespace {

// The checked client and the workspace id of a coordination request.
struct CoordinationTarget {
    // The id bound to the connection, which a client id in the request can confirm but not
    // replace.
    std::string client;
    // The id the runtime resolved, so the operations do not need to know whether the request gave
    // an id or a path.
    std::string workspace_id;
};

// Common opening of the coordination, capsule and handoff operations: first the client, then the
// workspace. Its errors are finished envelopes that callers pass on unchanged, and they come
// before complaints about fields such as session_id.
ServiceResult<CoordinationTarget> coordination_target(runtime::InProcessRuntime& runtime, const RequestContext& ctx,
                                                      const AuthSnapshot& auth, const protocol::WorkspaceTarget& target,
                                                      std::string_view method) {
    auto client = workspace_client(ctx, auth, target, method);
    if (!client) return unexpected(std::move(client).error());
    auto id = resolve_workspace(runtime, target);
    if (!id) return unexpected(map_err(id.error(), ctx.correlation_id));
    return CoordinationTarget{*client, *id};
}

// Tests presence, not content, so an empty string passes and is left to the runtime. The name
// appears in the message as given and should match the request's field: "warning_id" gives
// "warning_id required".
ServiceResult<std::string> required(const std::optional<std::string>& value, const char* name,
                                    const RequestContext& ctx) {
    if (!value) return unexpected(invalid_request_error(std::string(name) + " required", ctx.correlation_id));
    return *value;
}

}  // namespace

ServiceResult<Json> RuntimeTavrinService::agent_sync(const RequestContext& ctx, const AuthSnapshot& auth,
                                                     const protocol::AgentSessionRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kAgentSync);
    if (!target) return unexpected(std::move(target).error());
    auto session = required(request.session_id, "session_id", ctx);
    if (!session) return unexpected(std::move(session).error());
    // Tested by hand because required handles strings. The test is for presence, so a sequence of
    // 0 is accepted. The checkpoint id, by contrast, is optional and goes on as it came.
    if (!request.sequence) return unexpected(invalid_request_error("sequence required", ctx.correlation_id));
    return answer(
        runtime_->agent_sync(target->client, target->workspace_id, *session, *request.sequence, request.checkpoint_id),
        ctx);
}

ServiceResult<Json> RuntimeTavrinService::agent_state(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const protocol::AgentSessionRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kAgentState);
    if (!target) return unexpected(std::move(target).error());
    // The session is the agent's key within the workspace, so the runtime call cannot be made
    // without it. The request type is shared with agent_sync, but its sequence is not needed here.
    auto session = required(request.session_id, "session_id", ctx);
    if (!session) return unexpected(std::move(session).error());
    return answer(runtime_->agent_state(target->client, target->workspace_id, *session), ctx);
}

ServiceResult<Json> RuntimeTavrinService::agent_diff_pending(const RequestContext& ctx, const AuthSnapshot& auth,
                                                             const protocol::AgentSessionRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kAgentDiffPending);
    if (!target) return unexpected(std::move(target).error());
    auto session = required(request.session_id, "session_id", ctx);
    if (!session) return unexpected(std::move(session).error());
    // Takes no starting point from the request. The runtime is given the session alone, unlike
    // workspace_diff_since, where the caller chooses where the diff begins.
    return answer(runtime_->agent_diff_pending(target->client, target->workspace_id, *session), ctx);
}

ServiceResult<Json> RuntimeTavrinService::coordination_status(const RequestContext& ctx, const AuthSnapshot& auth,
                                                              const protocol::WorkspaceRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kCoordinationStatus);
    if (!target) return unexpected(std::move(target).error());
    // Concerns the workspace as a whole, so the resolved target is enough and no session id is
    // asked for.
    return answer(runtime_->coordination_status(target->client, target->workspace_id), ctx);
}

ServiceResult<Json> RuntimeTavrinService::coordination_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                                                   const protocol::WarningAcknowledgeRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kCoordinationAcknowledge);
    if (!target) return unexpected(std::move(target).error());
    // A warning is acknowledged by its own id within the workspace, and a request without one is
    // refused before the runtime is called.
    auto warning = required(request.warning_id, "warning_id", ctx);
    if (!warning) return unexpected(std::move(warning).error());
    return answer(runtime_->coordination_acknowledge(target->client, target->workspace_id, *warning), ctx);
}

}  // namespace tavrin::server

// ---- Context capsules and handoff packets ---------------------------------------------------

namespace tavrin::server {

namespace {

// Picks the first value that is present. An empty string counts as present, so an empty a hides a
// filled b; only a missing a lets b through.
std::optional<std::string> first_of(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a ? a : b;
}

// The engine's request for "context/create"; "agent/sync_prepare" reads the session the other
// way round and no id lists.
coordination::CapsuleRequest capsule_request(const protocol::CapsuleCreateRequest& request, bool sync_prepare) {
    coordination::CapsuleRequest r;
    r.from_sequence = request.from_sequence;
    r.max_bytes = request.max_bytes;
    r.max_tokens = request.max_tokens;
    // With session_id "s1" and target_session "s2", context/create aims at "s2" and
    // agent/sync_prepare at "s1". When one is missing the other serves for both. With neither, the
    // engine gets an empty id and no error is raised here.
    r.target_session_id = (sync_prepare ? first_of(request.session_id, request.target_session)
                                        : first_of(request.target_session, request.session_id))
                              .value_or("");
    r.paths = request.paths;
    // For agent/sync_prepare the two lists stay empty even when the request fills them, and the
    // caller is not told that they were left out.
    if (!sync_prepare) {
        r.warning_ids = request.warning_ids;
        r.process_ids = request.process_ids;
    }
    r.target_harness = request.target_harness;
    r.checkpoint_id = request.checkpoint_id;
    r.tokenizer = request.tokenizer;
    r.request_id = request.request_id;
    return r;
}

// Separates three outcomes: a failed call gives an error, a call that found nothing gives null,
// and a found record is converted. The "latest" operations use it because having no record yet is
// a normal state.
template <class T>
ServiceResult<Json> optional_answer(RuntimeResult<std::optional<T>> result, const RequestContext& ctx) {
    if (!result) return unexpected(map_err(result.error(), ctx.correlation_id));
    if (!*result) return Json(nullptr);
    return value_of(**result, ctx);
}

}  // namespace

ServiceResult<Json> RuntimeTavrinService::context_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::CapsuleCreateRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kContextCreate);
    if (!target) return unexpected(std::move(target).error());
    // The false selects the reading order and the id lists of context/create; agent_sync_prepare
    // passes true to the same function.
    return answer(runtime_->context_create(target->client, target->workspace_id, capsule_request(request, false)), ctx);
}

ServiceResult<Json> RuntimeTavrinService::agent_sync_prepare(const RequestContext& ctx, const AuthSnapshot& auth,
                                                             const protocol::CapsuleCreateRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kAgentSyncPrepare);
    if (!target) return unexpected(std::move(target).error());
    auto result = runtime_->agent_sync_prepare(target->client, target->workspace_id, capsule_request(request, true));
    if (!result) return unexpected(map_err(result.error(), ctx.correlation_id));
    // Built by hand because the capsule is optional and needs its own conversion. The two
    // sequences let the caller compare what the session knows with where the workspace stands.
    Json out{{"known_through_sequence", result->known_through_sequence},
             {"pending", result->pending},
             {"workspace_sequence", result->workspace_sequence}};
    // Without a capsule the key is left out rather than set to null, so a client must test for the
    // key. This differs from context_latest, which answers null.
    if (result->capsule) {
        auto capsule = value_of(*result->capsule, ctx);
        if (!capsule) return capsule;
        out["capsule"] = std::move(capsule).value();
    }
    return out;
}

ServiceResult<Json> RuntimeTavrinService::context_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const protocol::CapsuleRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kContextGet);
    if (!target) return unexpected(std::move(target).error());
    // The capsule is looked up by id within the resolved workspace, so both the workspace and the
    // capsule id have to be given.
    auto capsule = required(request.capsule_id, "capsule_id", ctx);
    if (!capsule) return unexpected(std::move(capsule).error());
    return answer(runtime_->context_get(target->client, target->workspace_id, *capsule), ctx);
}

ServiceResult<Json> RuntimeTavrinService::context_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::CapsuleRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kContextLatest);
    if (!target) return unexpected(std::move(target).error());
    // The session may be absent: the empty optional goes to the runtime as it is. If both names
    // are sent, session_id is taken before target_session.
    return optional_answer(runtime_->context_latest(target->client, target->workspace_id,
                                                    first_of(request.session_id, request.target_session)),
                           ctx);
}

ServiceResult<Json> RuntimeTavrinService::context_acknowledge(const RequestContext& ctx, const AuthSnapshot& auth,
                                                              const protocol::CapsuleRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kContextAcknowledge);
    if (!target) return unexpected(std::move(target).error());
    auto capsule = required(request.capsule_id, "capsule_id", ctx);
    if (!capsule) return unexpected(std::move(capsule).error());
    // Accepts either name for the session, so required does not fit. The message mentions
    // session_id, but a request with target_session alone passes as well.
    auto session = first_of(request.session_id, request.target_session);
    if (!session) return unexpected(invalid_request_error("session_id required", ctx.correlation_id));
    auto result = runtime_->context_acknowledge(target->client, target->workspace_id, *capsule, *session);
    if (!result) return unexpected(map_err(result.error(), ctx.correlation_id));
    // The acknowledgement has already been made by now, so an error from either conversion says
    // that the answer could not be built, not that the acknowledgement was turned down.
    auto capsule_value = value_of(result->capsule, ctx);
    if (!capsule_value) return capsule_value;
    auto known = value_of(result->known_state, ctx);
    if (!known) return known;
    return Json{{"capsule", std::move(capsule_value).value()}, {"known_state", std::move(known).value()}};
}

ServiceResult<Json> RuntimeTavrinService::handoff_create(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::HandoffRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kHandoffCreate);
    if (!target) return unexpected(std::move(target).error());
    // The start is chosen in the order checkpoint_id, from_sequence, sequence, then 0. With
    // from_sequence 40 and sequence 55 the packet starts at 40; with sequence 55 alone it starts
    // at 55.
    std::variant<std::uint64_t, std::string> since = std::uint64_t{0};
    if (request.checkpoint_id) {
        since = *request.checkpoint_id;
    } else if (request.from_sequence) {
        since = *request.from_sequence;
    } else if (request.sequence) {
        since = *request.sequence;
    }
    // The source and destination sessions go to the runtime as they came, with no required test,
    // so it is the runtime that judges a missing one.
    return answer(runtime_->handoff_create(target->client, target->workspace_id, since, request.source_session_id,
                                           request.destination_session_id),
                  ctx);
}

ServiceResult<Json> RuntimeTavrinService::handoff_get(const RequestContext& ctx, const AuthSnapshot& auth,
                                                      const protocol::HandoffRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kHandoffGet);
    if (!target) return unexpected(std::move(target).error());
    // Fetching needs the packet's id; a caller that does not have one can use handoff_latest,
    // which takes the workspace alone.
    auto handoff = required(request.handoff_id, "handoff_id", ctx);
    if (!handoff) return unexpected(std::move(handoff).error());
    return answer(runtime_->handoff_get(target->client, target->workspace_id, *handoff), ctx);
}

ServiceResult<Json> RuntimeTavrinService::handoff_latest(const RequestContext& ctx, const AuthSnapshot& auth,
                                                         const protocol::WorkspaceRequest& request) {
    auto target = coordination_target(*runtime_, ctx, auth, request.target, protocol::method::kHandoffLatest);
    if (!target) return unexpected(std::move(target).error());
    // A workspace without a handoff packet answers null, not an error, while handoff_get passes on
    // whatever error the runtime gives.
    return optional_answer(runtime_->handoff_latest(target->client, target->workspace_id), ctx);
}

// ---- Event pages as texts (the default for other services) ----------------------------------

ServiceResult<TavrinService::StreamPoll> TavrinService::poll_event_stream(
    const RequestContext& ctx, const AuthSnapshot& auth, const std::string& client_id, const std::string& session_id,
    std::uint64_t since, std::optional<std::uint64_t> limit) {
    // The default works for any service that implements can and replay_events. It asks for the
    // decision first and the page second, as two separate calls, where RuntimeTavrinService does
    // both in one.
    protocol::CanActionRequest request;
    request.client_id = client_id;
    request.session_id = session_id;
    request.action = protocol::SessionAction::ReadEvents;
    auto verdict = can(ctx, auth, request);
    // An error from can ends the poll as an error. A plain denial arrives as a value and is dealt
    // with below.
    if (!verdict) return unexpected(std::move(verdict).error());
    StreamPoll poll;
    // Points into the verdict, so it has to be read before the verdict is moved. A verdict that is
    // not an object, or has no such member, leaves it null.
    const Json* allowed = verdict->is_object() && verdict->contains("allowed") ? &(*verdict)["allowed"] : nullptr;
    // Only a boolean true lets the poll go on. A missing member, the number 1 or the string "true"
    // count as a refusal, so an answer of unexpected shape does not open the stream.
    if (allowed == nullptr || !allowed->is_boolean() || !allowed->get<bool>()) {
        // The whole verdict is handed over, so any explanation it holds reaches the caller along
        // with the denial.
        poll.refusal = std::move(verdict).value();
        return poll;
    }
    // Goes through the overridable method, so a service that can produce texts directly is used as
    // such; otherwise the default below builds them from replay_events.
    auto page = replay_event_texts(ctx, auth, client_id, session_id, since, limit);
    if (!page) return unexpected(std::move(page).error());
    poll.page = std::move(page).value();
    return poll;
}

ServiceResult<runtime::EventPage> TavrinService::replay_event_texts(const RequestContext& ctx, const AuthSnapshot& auth,
                                                                    const std::string& client_id,
                                                                    const std::string& session_id, std::uint64_t since,
                                                                    std::optional<std::uint64_t> limit) {
    // Derives the texts from the JSON answer of replay_events. That answer has to be an object,
    // since its members are looked up by name.
    auto value = replay_events(ctx, auth, client_id, session_id, since, limit);
    if (!value) return unexpected(std::move(value).error());
    runtime::EventPage page;
    // When the answer has no next_since, the position stays at the caller's since: a call with
    // since 12 gives 12 back, so the next page starts from the same place and skips nothing. A
    // missing truncated counts as false.
    page.next_since = value->value("next_since", since);
    page.truncated = value->value("truncated", false);
    // An answer with no events array gives a page without items, which still carries the position
    // and the flag.
    if (auto it = value->find("events"); it != value->end() && it->is_array()) {
        for (const Json& item : *it) {
            // The sequence is read from the JSON rather than from the decoded event, so an item
            // that fails to decode still keeps its number. It stays 0 when the member is missing
            // or is not an unsigned number.
            std::uint64_t sequence = 0;
            if (auto seq = item.find("sequence"); seq != item.end() && seq->is_number_unsigned())
                sequence = seq->get<std::uint64_t>();
            auto event = protocol::decode_event(item);
            // An item that cannot be decoded is kept with an empty text instead of being dropped,
            // so the page has as many items as the array and users of the texts must expect an
            // empty one. The shared pointer lets several holders use a text without copying it.
            page.items.push_back(
                {sequence, std::make_shared<const std::string>(event ? protocol::event_text(*event) : std::string())});
        }
    }
    return page;
}

}  // namespace tavrin::server
