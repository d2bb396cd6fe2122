/*
 * Feeds one client a server-sent event stream, as chunks of bytes with a flag that says whether
 * the stream ends. open settles who the client is, takes a stream permit, picks the starting
 * sequence and sends the first page; each poll then sends a heartbeat and what has come since.
 * Both go through append_page, which moves the cursor that the next poll reads from. poll uses the
 * request context that open creates only once the permit is granted, so it must not follow an open
 * that returned done.
 */
#include "http/event_stream.hpp"

#include "http/client_sessions.hpp"
#include "http/response.hpp"
#include "http/rules.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "protocol/json/writer.hpp"
#include "server/params.hpp"
#include "server/service.hpp"

namespace tavrin::http {

namespace {

using Json = nlohmann::json;

std::string own_error(std::string code, std::string message) {
    return sse_error_frame(json::to_compact(Json{{"code", std::move(code)}, {"message", std::move(message)}}));
}

std::string envelope_frame(const protocol::TavrinErrorEnvelope& envelope) {
    return sse_error_frame(protocol::error_envelope_text(envelope));
}

const std::string* find_header(const HeaderMap& headers, std::string_view name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

}  // namespace

EventStream::EventStream(server::TavrinService& service, server::ConnectionTracker& tracker,
                         HttpClientSessionStore& sessions, std::shared_ptr<server::ConnectionAuth> auth,
                         std::string connection_id)
    : service_(service),
      tracker_(tracker),
      sessions_(sessions),
      auth_(std::move(auth)),
      connection_id_(std::move(connection_id)) {}

// Walks the path segment by segment and returns the first that starts with sess_, so
// /events/sess_a/sess_b gives sess_a. The result is empty when no segment matches.
std::string EventStream::session_filter(const std::string& path) {
    std::string_view rest = path;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.size() > 4 && segment.starts_with("sess_")) return std::string(segment);
        if (slash == std::string_view::npos) return {};
        rest.remove_prefix(slash + 1);
    }
}

EventStream::Step EventStream::open(const std::string& path, const HeaderMap& headers) {
    if (const std::string* token = find_header(headers, "x-tavrin-client-session")) {
        // A token that does not resolve is no error yet: the connection may already be bound, and
        // the snapshot below decides.
        if (auto record = sessions_.resolve(*token)) auth_->bind(record->client_id, record->client_instance_id);
    }
    session_id_ = session_filter(path);
    const std::string cors = cors_lines_for(headers);
    const std::optional<std::string> bound = auth_->snapshot().client_id;
    if (!bound) {
        return {sse_head(401, cors) +
                    own_error("client_not_registered",
                              "SSE requires X-Tavrin-Client-Session or a bound client on this connection"),
                true};
    }
    client_id_ = *bound;
    // The claimed id can only confirm the binding, never choose a client; a request without the
    // header passes.
    if (const std::string* claimed = find_header(headers, "x-tavrin-client-id"); claimed && *claimed != client_id_) {
        return {sse_head(403, cors) +
                    own_error("client_identity_mismatch", "X-Tavrin-Client-Id does not match connection binding"),
                true};
    }
    auto permit = tracker_.try_acquire_stream(server::client_key(client_id_, ""));
    if (!permit) return {sse_head(429, cors) + envelope_frame(permit.error()), true};
    permit_.emplace(std::move(permit).value());

    // Last-Event-ID wins over X-Tavrin-Since, even when its value does not parse; the cursor is
    // then 0.
    std::optional<std::string_view> resume;
    if (const std::string* last = find_header(headers, "last-event-id")) {
        resume = *last;
    } else if (const std::string* since = find_header(headers, "x-tavrin-since")) {
        resume = *since;
    }
    cursor_ = server::parse_since_value(resume).value_or(0);

    Step step;
    // From here on the status is 200, so a failed replay can only be reported as an error frame
    // inside the stream.
    step.bytes = sse_head(200, cors);
    ctx_.emplace(server::RequestContext::make(server::TransportKind::Http, connection_id_));
    const auto& limits = service_.limits();
    queue_capacity_ = std::max<std::uint64_t>(1, limits.outbound_queue_capacity.value);
    const std::uint64_t first_limit = std::min<std::uint64_t>(queue_capacity_, limits.max_sse_backlog_events.value);
    auto page = service_.replay_event_texts(*ctx_, auth_->snapshot(), client_id_, session_id_, cursor_, first_limit);
    if (!page) {
        step.bytes += envelope_frame(page.error());
        step.done = true;
        return step;
    }
    step.done = !append_page(step.bytes, *page, true);
    return step;
}

EventStream::Step EventStream::poll() {
    Step step;
    step.bytes = std::string(kSseHeartbeat);
    // Set in advance so that each early return below ends the stream; only a page that append_page
    // accepts clears it.
    step.done = true;
    // Taken anew at each poll, so that a revocation made after open is noticed.
    const server::AuthSnapshot snapshot = auth_->snapshot();
    if (snapshot.revoked) {
        step.bytes += own_error("client_identity_mismatch", "connection identity revoked");
        return step;
    }
    auto polled = service_.poll_event_stream(*ctx_, snapshot, client_id_, session_id_, cursor_, queue_capacity_);
    if (!polled) {
        step.bytes += envelope_frame(polled.error());
        return step;
    }
    if (const auto& verdict = polled->refusal) {
        // Only grant_expired and grant_revoked pass through as the code. Another reason, or a
        // verdict of another shape, becomes authorization_denied, with the full verdict still in
        // details.
        std::string code = "authorization_denied";
        if (verdict->is_object()) {
            auto it = verdict->find("reason_code");
            if (it != verdict->end() && it->is_string() && (*it == "grant_expired" || *it == "grant_revoked"))
                code = it->get<std::string>();
        }
        Json object{{"code", code}, {"details", *verdict}, {"message", "SSE authorization lost"}, {"retryable", false}};
        step.bytes += sse_error_frame(json::to_compact(object));
        return step;
    }
    step.done = !append_page(step.bytes, polled->page, false);
    return step;
}

bool EventStream::append_page(std::string& out, const runtime::EventPage& page, bool first) {
    const auto& events = page.items;
    // An oversized page is refused whole, with no event written and cursor_ unmoved: at a capacity
    // of 64, 64 events go out and 65 end the stream.
    if (events.size() > queue_capacity_) {
        if (first) {
            Json object{{"code", "slow_consumer"},
                        {"details", {{"backlog", events.size()}, {"outbound_queue_capacity", queue_capacity_}}},
                        {"message", "SSE backlog exceeded outbound queue capacity"},
                        {"retryable", true}};
            out += sse_error_frame(json::to_compact(object));
        } else {
            out += sse_error_frame(json::to_compact(
                Json{{"code", "slow_consumer"}, {"message", "slow SSE consumer disconnected"}, {"retryable", true}}));
        }
        return false;
    }
    // The events' kept texts go out as they are: one encoding serves every stream.
    for (const auto& event : events) {
        // Keeps a polled event from going out twice: with the cursor at 7, a page of 7, 8, 9 sends
        // 8 and 9 and leaves the cursor at 9. The first page is sent without this test.
        if (!first && event.sequence <= cursor_) continue;
        cursor_ = event.sequence;
        out += sse_event_frame(event.sequence, *event.text);
    }
    return true;
}

}  // namespace tavrin::http
