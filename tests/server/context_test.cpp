/*
 * Checks what the server knows about a request and its connection: the ids it hands out, the
 * client a connection is bound to, and the number of connections and streams a client may hold.
 * Binding is tested through snapshots of the connection's state, which are compared with the
 * client id a request claims. The limits are tested through permits, where holding the object
 * keeps the place and destroying it gives the place back. Refusals are compared field by field,
 * including whether a retry makes sense.
 */
#include "server/context.hpp"

#include <gtest/gtest.h>

#include "server/limits.hpp"

namespace tavrin::server {
namespace {

TEST(RequestContext, IdsCarryTheirPrefixesAndTheCorrelationIdIsUnixNanoseconds) {
    RequestContext ctx = RequestContext::make(TransportKind::Http, "conn_x");
    EXPECT_EQ(ctx.connection_id, "conn_x");
    EXPECT_EQ(ctx.transport, TransportKind::Http);
    EXPECT_FALSE(ctx.client_id.has_value());
    // The id follows from the time of receipt alone, so computing it again from the same time
    // gives the same text.
    EXPECT_EQ(ctx.correlation_id, new_correlation_id(ctx.received_at));

    // Seconds and nanoseconds are joined as 1 * 1000000000 + 5. A time before 1970, or one too
    // large for the nanosecond count, becomes 0 rather than wrapping round.
    EXPECT_EQ(new_correlation_id({1, 5}), "corr_1000000005");
    EXPECT_EQ(new_correlation_id({-1, 0}), "corr_0");
    EXPECT_EQ(new_correlation_id({INT64_MAX, 0}), "corr_0");

    const std::string id = new_connection_id();
    EXPECT_EQ(id.rfind("conn_", 0), 0u);
    EXPECT_EQ(id.size(), 5u + 36u);
    EXPECT_NE(id, new_connection_id());
}

TEST(CheckClientBinding, PassesOnlyForTheBoundClient) {
    ConnectionAuth auth;
    auth.bind("cli_a", "inst");
    EXPECT_TRUE(check_client_binding("corr_1", auth.snapshot(), "cli_a").has_value());

    // Each snapshot is checked against a request from "cli_a". The revoked case has the right id
    // and is refused all the same, and "cli_a2" shows that the whole id has to match, not just its
    // beginning.
    struct Case {
        const char* name;
        AuthSnapshot snapshot;
        const char* code;
        const char* message;
        nlohmann::json authenticated;
    } cases[] = {
        {"unbound", {}, "client_not_registered", "client registration required on this connection", nullptr},
        {"other client",
         {"cli_b", std::nullopt, false},
         "client_identity_mismatch",
         "request client_id does not match connection identity",
         "cli_b"},
        {"revoked",
         {"cli_a", std::nullopt, true},
         "client_identity_mismatch",
         "client registration revoked on this connection",
         "cli_a"},
        {"prefix only",
         {"cli_a2", std::nullopt, false},
         "client_identity_mismatch",
         "request client_id does not match connection identity",
         "cli_a2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = check_client_binding("corr_1", c.snapshot, "cli_a");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().message, c.message);
        // Repeating the request on the same connection would meet the same binding, so the client
        // is told not to retry.
        EXPECT_FALSE(refused.error().retryable);
        EXPECT_EQ(refused.error().correlation_id, "corr_1");
        // A connection without a client reports null here, not an empty string.
        EXPECT_EQ(refused.error().details,
                  (nlohmann::json{{"authenticated_client_id", c.authenticated}, {"requested_client_id", "cli_a"}}));
    }
}

TEST(ConnectionAuth, BindingAgainClearsTheRevokedMark) {
    ConnectionAuth auth;
    auth.bind("cli_a", std::nullopt);
    auth.revoke();
    EXPECT_TRUE(auth.snapshot().revoked);
    auth.bind("cli_b", "inst_b");
    // The whole snapshot is compared, so the new binding must replace both the id and the instance
    // as well as clear the mark.
    EXPECT_EQ(auth.snapshot(), (AuthSnapshot{"cli_b", "inst_b", false}));
}

TEST(ConnectionTracker, LimitsConnectionsPerKeyAndReleasesWithThePermit) {
    ConnectionTracker tracker(2, 1);
    const std::string key = client_key("cli_a", "ignored");
    EXPECT_EQ(key, "client:cli_a");
    EXPECT_EQ(client_key(std::nullopt, "127.0.0.1:5"), "peer:127.0.0.1:5");

    // Both results stay in scope because each owns a permit; if they were discarded, the third
    // attempt would succeed.
    auto first = tracker.try_acquire_connection(key);
    auto second = tracker.try_acquire_connection(key);
    ASSERT_TRUE(first && second);
    auto third = tracker.try_acquire_connection(key);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code, "rate_limited");
    EXPECT_EQ(third.error().message, "max_connections_per_client exceeded");
    EXPECT_TRUE(third.error().retryable);
    EXPECT_EQ(third.error().correlation_id.rfind("corr_", 0), 0u);
    EXPECT_EQ(third.error().details, (nlohmann::json{{"client_key", key}, {"max_connections_per_client", 2}}));
    // Places are counted per key, so a full client does not hold back another.
    EXPECT_TRUE(tracker.try_acquire_connection("client:other").has_value());

    { auto dropped = std::move(*first); }
    // The permit was moved into a variable that ended with its block, which freed one place. The
    // emptied original must not free a second one when it goes.
    EXPECT_EQ(tracker.open_connections(key), 1u);
    EXPECT_TRUE(tracker.try_acquire_connection(key).has_value());
}

TEST(ConnectionTracker, StreamsCountAgainstBothLimits) {
    ConnectionTracker tracker(2, 1);
    auto stream = tracker.try_acquire_stream("k");
    ASSERT_TRUE(stream);
    // A connection place is still free here, so it is the stream limit of 1 that refuses.
    auto second_stream = tracker.try_acquire_stream("k");
    ASSERT_FALSE(second_stream);
    EXPECT_EQ(second_stream.error().message, "max_streams_per_client exceeded");
    EXPECT_EQ(second_stream.error().details, (nlohmann::json{{"client_key", "k"}, {"max_streams_per_client", 1}}));

    auto connection = tracker.try_acquire_connection("k");
    ASSERT_TRUE(connection);  // one stream + one connection = the limit of 2
    EXPECT_FALSE(tracker.try_acquire_connection("k"));

    { auto released = std::move(*stream); }
    EXPECT_EQ(tracker.open_streams("k"), 0u);
    // Releasing the stream must leave the plain connection counted.
    EXPECT_EQ(tracker.open_connections("k"), 1u);
}

// A limit of zero would lock every client out, so one place always remains.
TEST(ConnectionTracker, LimitsBelowOneAreRaisedToOne) {
    ConnectionTracker tracker(0, 0);
    EXPECT_EQ(tracker.max_connections_per_client(), 1u);
    EXPECT_EQ(tracker.max_streams_per_client(), 1u);
    auto only = tracker.try_acquire_connection("k");
    EXPECT_TRUE(only);
    EXPECT_FALSE(tracker.try_acquire_connection("k"));
}

}  // namespace
}  // namespace tavrin::server
