// Transport limits and the per-client connection and stream counts that enforce two of them.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "protocol/client.hpp"
#include "protocol/jsonrpc.hpp"

namespace tavrin::server {

/// The eight limits every transport applies (defaults: TransportLimits::defaults()).
using TransportLimits = protocol::TransportLimits;

/// The key connections and streams are counted under: "client:<id>", or "peer:<fallback>"
/// when the connection has no client.
std::string client_key(const std::optional<std::string>& client_id, std::string_view fallback);

class ConnectionTracker;

/// Held for the life of one connection or stream; destroying it lowers the counts it raised.
/// Move-only. It keeps the tracker's counts alive, so it may outlive the tracker's owner.
class ConnectionPermit {
public:
    ConnectionPermit(ConnectionPermit&& other) noexcept;
    ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;
    ~ConnectionPermit();

    const std::string& key() const { return key_; }

private:
    friend class ConnectionTracker;
    struct Counts;
    ConnectionPermit(std::shared_ptr<Counts> counts, std::string key, bool stream)
        : counts_(std::move(counts)), key_(std::move(key)), stream_(stream) {}
    void release();

    std::shared_ptr<Counts> counts_;
    std::string key_;
    bool stream_ = false;
};

/// Per-client counts of open connections and streams under one mutex. A stream counts as a
/// connection too. Limits below 1 are raised to 1.
class ConnectionTracker {
public:
    ConnectionTracker(std::size_t max_connections_per_client, std::size_t max_streams_per_client);

    std::size_t max_connections_per_client() const { return max_connections_; }
    std::size_t max_streams_per_client() const { return max_streams_; }

    /// rate_limited "max_connections_per_client exceeded" when `key` already holds the limit.
    Expected<ConnectionPermit, protocol::TavrinErrorEnvelope> try_acquire_connection(const std::string& key);
    /// rate_limited "max_streams_per_client exceeded" or "max_connections_per_client exceeded".
    Expected<ConnectionPermit, protocol::TavrinErrorEnvelope> try_acquire_stream(const std::string& key);

    std::size_t open_connections(const std::string& key) const;
    std::size_t open_streams(const std::string& key) const;

private:
    std::size_t max_connections_;
    std::size_t max_streams_;
    std::shared_ptr<ConnectionPermit::Counts> counts_;
};

}  // namespace tavrin::server
