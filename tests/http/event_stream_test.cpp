/*
 * Drives the SSE event stream through its opening request and later polls, against a mock service
 * that pages a made-up log of numbered events. The mock reads the fixture's `events` count at each
 * call, so raising it makes new events appear to an open stream. Every stream is opened before it
 * is polled, and the tests judge the raw bytes and the done flag that a step returns. To make a
 * stream end, a test revokes the shared connection identity or replaces the mock's permission or
 * replay answer.
 */
#include "http/event_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client_sessions.hpp"
#include "http/response.hpp"
#include "protocol/events.hpp"
#include "server/mock_service.hpp"
#include "support/scratch.hpp"

namespace tavrin::http {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Json = nlohmann::json;

// Sequence 3 gets the event id `evt_3`, while the tests expect a bare 3 on the frame's `id: `
// line, so the resume point is the sequence and not the event id.
Json event_value(std::uint64_t sequence) {
    protocol::TavrinEvent event;
    event.event_id = "evt_" + std::to_string(sequence);
    event.sequence = sequence;
    event.session_id = "sess_1";
    return protocol::event_value(event);
}

// The session's events 1..count, paged as the service pages them.
Json page_after(std::uint64_t since, std::uint64_t count, std::optional<std::uint64_t> limit) {
    // Stops at `count` or at `limit`, whichever comes first: since 2 and count 4 give 3 and 4, and
    // a limit of 1 leaves just 3. `next_since` repeats the argument, not the last sequence on the
    // page.
    Json events = Json::array();
    for (std::uint64_t s = since + 1; s <= count && (!limit || events.size() < *limit); ++s)
        events.push_back(event_value(s));
    return Json{{"events", events}, {"next_since", since}, {"truncated", false}};
}

class Stream : public ::testing::Test {
protected:
    Stream() : tracker(64, 8) {
        store = HttpClientSessionStore::open(scratch / kClientSessionsFileName, fingerprint_data_dir(scratch.path()))
                    .value();
        // The lambda captures the fixture, not a copy of `events`, so a change made in mid-test
        // shows at the next poll. A later ON_CALL in a test takes precedence over this one.
        ON_CALL(service, replay_events(_, _, _, _, _, _))
            .WillByDefault([this](auto&, auto&, auto&, auto&, std::uint64_t since, std::optional<std::uint64_t> limit) {
                return page_after(since, events, limit);
            });
        ON_CALL(service, can(_, _, _)).WillByDefault(Return(Json{{"allowed", true}, {"reason_code", "owner"}}));
    }

    // The identity is shared with the caller, so a test that keeps its pointer can revoke it under
    // an open stream.
    std::unique_ptr<EventStream> stream(std::shared_ptr<server::ConnectionAuth> auth) {
        return std::make_unique<EventStream>(service, tracker, *store, std::move(auth), "conn_s");
    }
    std::shared_ptr<server::ConnectionAuth> bound(const std::string& client) {
        auto auth = std::make_shared<server::ConnectionAuth>();
        auth->bind(client, std::nullopt);
        return auth;
    }

    // Declared first and so destroyed last, after the store whose file lies in this directory.
    testkit::ScratchDir scratch;
    NiceMock<server::testing::MockService> service;
    server::ConnectionTracker tracker;
    std::shared_ptr<HttpClientSessionStore> store;
    std::uint64_t events = 4;
};

std::vector<std::string> ids_in(const std::string& bytes) {
    std::vector<std::string> out;
    // For "id: 12\n" at offset 0 the newline is at 6, so the length is 6 - 0 - 4 = 2. Compact JSON
    // such as `"event_id":"evt_1"` has no space after the colon and does not match.
    for (std::size_t at = bytes.find("id: "); at != std::string::npos; at = bytes.find("id: ", at + 1))
        out.push_back(bytes.substr(at + 4, bytes.find('\n', at) - at - 4));
    return out;
}

TEST_F(Stream, RefusalsAtOpening) {
    // A client id header alone does not identify an unbound connection.
    auto none = stream(std::make_shared<server::ConnectionAuth>())
                    ->open("/events/stream/sess_1", {{"x-tavrin-client-id", "c1"}});
    EXPECT_TRUE(none.done);
    EXPECT_EQ(none.bytes, std::string(sse_head(401)) +
                              "event: error\ndata: {\"code\":\"client_not_registered\",\"message\":\"SSE requires "
                              "X-Tavrin-Client-Session or a bound client on this connection\"}\n\n");

    auto other = stream(bound("c1"))->open("/events/stream/sess_1", {{"x-tavrin-client-id", "c2"}});
    EXPECT_TRUE(other.bytes.starts_with(sse_head(403)));
    EXPECT_NE(other.bytes.find("X-Tavrin-Client-Id does not match connection binding"), std::string::npos);

    // The vector keeps all eight streams alive; as temporaries they would return their permits at
    // once and the ninth would open. The ninth sends no client id, so the limit counts the bound
    // client.
    std::vector<std::unique_ptr<EventStream>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(stream(bound("c1")));
        auto step = open.back()->open("/events/stream/sess_1", {{"x-tavrin-client-id", "c1"}});
        ASSERT_TRUE(step.bytes.starts_with(sse_head(200))) << i;
    }
    auto ninth = stream(bound("c1"))->open("/events/stream/sess_1", {});
    EXPECT_TRUE(ninth.bytes.starts_with(sse_head(429)));
    EXPECT_NE(ninth.bytes.find("\"message\":\"max_streams_per_client exceeded\""), std::string::npos);
    EXPECT_NE(ninth.bytes.find("{\"code\":\"rate_limited\",\"message\""), std::string::npos);  // envelope order
    open.pop_back();  // a closed stream gives its permit back
    EXPECT_TRUE(stream(bound("c1"))->open("/events/stream/sess_1", {}).bytes.starts_with(sse_head(200)));
}

TEST_F(Stream, HeadsNameAnAllowedOrigin) {
    const std::string lines = "Access-Control-Allow-Origin: http://127.0.0.1:3000\r\nVary: Origin\r\n";
    const HeaderMap allowed = {{"origin", "http://127.0.0.1:3000"}};
    auto opened = stream(bound("c1"))->open("/events/stream/sess_1", allowed);
    EXPECT_TRUE(opened.bytes.starts_with(sse_head(200, lines))) << opened.bytes;
    auto refused = stream(std::make_shared<server::ConnectionAuth>())->open("/events/stream/sess_1", allowed);
    EXPECT_TRUE(refused.bytes.starts_with(sse_head(401, lines))) << refused.bytes;
    // An origin that is not allowed does not refuse the stream; the head just lacks the two origin
    // lines.
    auto foreign = stream(bound("c1"))->open("/events/stream/sess_1", {{"origin", "http://127.0.0.2:3000"}});
    EXPECT_TRUE(foreign.bytes.starts_with(sse_head(200))) << foreign.bytes;
}

TEST_F(Stream, ClientSessionHeaderBindsTheStream) {
    auto issued = store->issue("c7", std::nullopt).value();
    auto auth = std::make_shared<server::ConnectionAuth>();
    // Revoked beforehand, so the 200 and the new snapshot show that a valid client session rebinds
    // even a revoked identity, with the flag cleared.
    auth->revoke();
    auto step = stream(auth)->open("/v1/events/stream/sess_1?x=1", {{"x-tavrin-client-session", issued.token}});
    EXPECT_TRUE(step.bytes.starts_with(sse_head(200)));
    EXPECT_EQ(auth->snapshot(), (server::AuthSnapshot{std::string("c7"), std::nullopt, false}));
}

TEST_F(Stream, ResumePointAndFollowing) {
    struct Case {
        HeaderMap headers;
        std::vector<std::string> ids;
    };
    // The third case shows that an unreadable `last-event-id` replays from the start and does not
    // fall back to `x-tavrin-since`. The fourth accepts a leading plus sign.
    const std::vector<Case> cases = {
        {{}, {"1", "2", "3", "4"}},
        {{{"last-event-id", "2"}}, {"3", "4"}},
        {{{"last-event-id", "x"}, {"x-tavrin-since", "3"}}, {"1", "2", "3", "4"}},
        {{{"x-tavrin-since", "+3"}}, {"4"}},
    };
    for (const Case& c : cases) {
        auto s = stream(bound("c1"));
        auto step = s->open("/events/stream/sess_1", c.headers);
        EXPECT_FALSE(step.done);
        EXPECT_EQ(ids_in(step.bytes), c.ids);
    }
    auto s = stream(bound("c1"));
    const auto opened = s->open("/events/stream/sess_1", {});
    const std::string frame_data = opened.bytes.substr(opened.bytes.find("data: ") + 6);
    EXPECT_TRUE(frame_data.starts_with("{\"protocol_version\":")) << frame_data;  // declaration order
    auto quiet = s->poll();
    EXPECT_EQ(quiet.bytes, kSseHeartbeat);
    events = 6;
    auto more = s->poll();
    EXPECT_TRUE(more.bytes.starts_with(kSseHeartbeat));
    EXPECT_EQ(ids_in(more.bytes), (std::vector<std::string>{"5", "6"}));
    EXPECT_EQ(s->cursor(), 6u);
}

TEST_F(Stream, PollEndsOnLostPermissionRevocationAndSlowConsumers) {
    auto auth = bound("c1");
    auto s = stream(auth);
    s->open("/events/stream/sess_1", {});
    // Two WillOnce actions allow exactly two calls, one for each of the next two polls. A third
    // call would fail the test, so neither the revoked poll nor the later opening for c2 may ask
    // for permission.
    EXPECT_CALL(service, can(_, _, _))
        .WillOnce(Return(Json{{"allowed", false}, {"reason_code", "grant_expired"}}))
        .WillOnce(Return(Json{{"allowed", false}, {"reason_code", "not_owner"}}));
    auto lost = s->poll();
    EXPECT_TRUE(lost.done);
    EXPECT_EQ(lost.bytes, std::string(kSseHeartbeat) +
                              "event: error\ndata: {\"code\":\"grant_expired\",\"details\":{\"allowed\":false,"
                              "\"reason_code\":\"grant_expired\"},\"message\":\"SSE authorization lost\","
                              "\"retryable\":false}\n\n");
    // The reason `grant_expired` was passed on as the error code, whereas `not_owner` becomes the
    // general `authorization_denied`.
    EXPECT_NE(s->poll().bytes.find("\"code\":\"authorization_denied\""), std::string::npos);

    auth->revoke();
    auto revoked = s->poll();
    EXPECT_TRUE(revoked.done);
    EXPECT_NE(revoked.bytes.find("connection identity revoked"), std::string::npos);

    // A service that returns more than asked for ends the stream.
    ON_CALL(service, replay_events(_, _, _, _, _, _))
        .WillByDefault(
            [](auto&, auto&, auto&, auto&, std::uint64_t since, auto) { return page_after(since, 300, std::nullopt); });
    // This replay ignores the limit and returns 1..300, more than the queue capacity of 256, so
    // the stream ends during opening and marks the error as retryable.
    auto first = stream(bound("c2"))->open("/events/stream/sess_1", {});
    EXPECT_TRUE(first.done);
    EXPECT_NE(
        first.bytes.find("{\"code\":\"slow_consumer\",\"details\":{\"backlog\":300,\"outbound_queue_capacity\":256},"
                         "\"message\":\"SSE backlog exceeded outbound queue capacity\",\"retryable\":true}"),
        std::string::npos);
}

TEST(StreamFilter, FirstSessSegment) {
    EXPECT_EQ(EventStream::session_filter("/events/stream/sess_1234"), "sess_1234");
    // The segment `sess` lacks the underscore and is passed over; the query string stays part of
    // the result.
    EXPECT_EQ(EventStream::session_filter("/v1/sess/events/stream/sess_ab?x"), "sess_ab?x");
    EXPECT_EQ(EventStream::session_filter("/events/stream"), "");
}

}  // namespace
}  // namespace tavrin::http
