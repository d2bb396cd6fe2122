// A client's persisted identity: the daemon-assigned id kept across the client's restarts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/time.hpp"

namespace tavrin::client {

inline constexpr std::string_view kClientProtocolVersion = "tavrin.execution.v1";

struct ClientIdentity {
    std::uint32_t schema_version = 1;
    std::string client_instance_id;
    std::optional<std::string> client_id;
    std::string protocol_version;
    std::optional<platform::Timestamp> last_connected_at;

    bool operator==(const ClientIdentity&) const = default;

    /// Schema 1, "reference-client-<uuid4>", the client protocol, nothing registered yet.
    static ClientIdentity fresh_reference();
    /// The file form: pretty, members in field order, absent ones left out, no final line feed.
    std::string encode() const;
    /// The same members as a generic (key-sorted) value.
    nlohmann::json to_value() const;
    /// Reads the object form or the five-element array form; failures carry the reader's text.
    static Expected<ClientIdentity, std::string> decode(std::string_view text);
};

/// One identity file. Keeps no cache: every load reads the file, every save writes it.
class IdentityStore {
public:
    explicit IdentityStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    /// The identity in the file; a missing file is created with a fresh identity, which
    /// appears whole or not at all. An existing file is never rewritten here.
    Expected<ClientIdentity, std::string> load_or_create() const;
    /// Replaces the file through "<stem>.tmp" and a rename; mode 0600.
    Expected<void, std::string> save(const ClientIdentity& identity) const;

private:
    std::filesystem::path path_;
};

}  // namespace tavrin::client
