/*
 * Counts the connections and streams held under a key and refuses a new one at the limit. A
 * successful acquire raises the counts and hands back a permit whose destruction lowers them
 * again, so a caller frees its place by dropping the permit. The tracker and its permits share the
 * counts through a shared pointer, and one mutex guards them.
 */
#include "server/limits.hpp"

#include <algorithm>

#include "server/errors.hpp"

namespace tavrin::server {

struct ConnectionPermit::Counts {
    struct PerKey {
        std::size_t connections = 0;
        std::size_t streams = 0;
    };
    mutable std::mutex mu;
    // A key has an entry only while it holds something; a missing key reads as zero.
    std::map<std::string, PerKey, std::less<>> by_key;
};

// The prefix keeps a client with id "a" ("client:a") from sharing counts with a peer whose
// fallback is "a" ("peer:a").
std::string client_key(const std::optional<std::string>& client_id, std::string_view fallback) {
    if (client_id) return "client:" + *client_id;
    return "peer:" + std::string(fallback);
}

// The moved-from permit is left with null counts, so its release does nothing and the place is
// given back once.
ConnectionPermit::ConnectionPermit(ConnectionPermit&& other) noexcept
    : counts_(std::move(other.counts_)), key_(std::move(other.key_)), stream_(other.stream_) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
    // Without this test a self-move would release the permit's own place.
    if (this != &other) {
        release();
        counts_ = std::move(other.counts_);
        key_ = std::move(other.key_);
        stream_ = other.stream_;
    }
    return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

void ConnectionPermit::release() {
    if (!counts_) return;
    {
        std::lock_guard lock(counts_->mu);
        auto it = counts_->by_key.find(key_);
        if (it != counts_->by_key.end()) {
            if (it->second.connections > 0) --it->second.connections;
            if (stream_ && it->second.streams > 0) --it->second.streams;
            if (it->second.connections == 0 && it->second.streams == 0) counts_->by_key.erase(it);
        }
    }
    // Dropped after the lock has gone, since this may be the last owner and would otherwise
    // destroy the mutex while it is held.
    counts_.reset();
}

ConnectionTracker::ConnectionTracker(std::size_t max_connections_per_client, std::size_t max_streams_per_client)
    : max_connections_(std::max<std::size_t>(1, max_connections_per_client)),
      max_streams_(std::max<std::size_t>(1, max_streams_per_client)),
      counts_(std::make_shared<ConnectionPermit::Counts>()) {}

namespace {

protocol::TavrinErrorEnvelope connections_exceeded(const std::string& key, std::size_t limit) {
    return protocol::make_error_envelope(protocol::ErrorCode::RateLimited, "max_connections_per_client exceeded", true,
                                         random_correlation_id(),
                                         {{"client_key", key}, {"max_connections_per_client", limit}});
}

}  // namespace

Expected<ConnectionPermit, protocol::TavrinErrorEnvelope> ConnectionTracker::try_acquire_connection(
    const std::string& key) {
    // The check and the increment share one lock, so two threads cannot both take the last place.
    std::lock_guard lock(counts_->mu);
    auto& entry = counts_->by_key[key];
    if (entry.connections >= max_connections_) {
        if (entry.connections == 0 && entry.streams == 0) counts_->by_key.erase(key);
        return unexpected(connections_exceeded(key, max_connections_));
    }
    ++entry.connections;
    return ConnectionPermit(counts_, key, false);
}

// Both limits are tested before either count rises, so a refusal changes no count. With limits of
// 3 connections and 2 streams, two open streams leave both counts at 2: a third stream is refused,
// but a plain connection still fits.
Expected<ConnectionPermit, protocol::TavrinErrorEnvelope> ConnectionTracker::try_acquire_stream(
    const std::string& key) {
    std::lock_guard lock(counts_->mu);
    auto& entry = counts_->by_key[key];
    if (entry.streams >= max_streams_) {
        return unexpected(protocol::make_error_envelope(
            protocol::ErrorCode::RateLimited, "max_streams_per_client exceeded", true, random_correlation_id(),
            {{"client_key", key}, {"max_streams_per_client", max_streams_}}));
    }
    if (entry.connections >= max_connections_) return unexpected(connections_exceeded(key, max_connections_));
    ++entry.connections;
    ++entry.streams;
    return ConnectionPermit(counts_, key, true);
}

std::size_t ConnectionTracker::open_connections(const std::string& key) const {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->by_key.find(key);
    return it == counts_->by_key.end() ? 0 : it->second.connections;
}

std::size_t ConnectionTracker::open_streams(const std::string& key) const {
    std::lock_guard lock(counts_->mu);
    auto it = counts_->by_key.find(key);
    return it == counts_->by_key.end() ? 0 : it->second.streams;
}

}  // namespace tavrin::server
