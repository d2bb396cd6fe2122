// HTTP client sessions: 24-hour tokens that bind an HTTP request or stream to one client.
// Only the SHA-256 of a token is kept, in memory and in `http-client-sessions.json`; every
// revoke and resolve first merges the file, so servers on one data directory agree. The file
// is read again only when its stamp says it may have changed since the last read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "platform/file_stamp.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"
#include "server/errors.hpp"

namespace tavrin::http {

inline constexpr const char* kClientSessionsFileName = "http-client-sessions.json";

struct HttpClientSessionRecord {
    std::string http_session_id;
    std::string token_hash;
    std::string client_id;
    std::optional<std::string> client_instance_id;
    platform::Timestamp issued_at;
    platform::Timestamp expires_at;
    std::uint64_t revision = 1;
    bool revoked = false;
    std::string data_dir_fingerprint;

    bool operator==(const HttpClientSessionRecord&) const = default;

    static constexpr std::string_view json_name = "HttpClientSessionRecord";
    template <class = void>
    static const auto& json_fields() {
        using T = HttpClientSessionRecord;
        static const auto f =
            json::fields(json::field("http_session_id", &T::http_session_id), json::field("token_hash", &T::token_hash),
                         json::field("client_id", &T::client_id),
                         json::field("client_instance_id", &T::client_instance_id).null_when_none(),
                         json::field("issued_at", &T::issued_at), json::field("expires_at", &T::expires_at),
                         json::field("revision", &T::revision), json::field("revoked", &T::revoked),
                         json::field("data_dir_fingerprint", &T::data_dir_fingerprint));
        return f;
    }
};

struct IssuedHttpClientSession {
    std::string token;  // "tvcs_<uuid>", given out once
    HttpClientSessionRecord record;
};

/// SHA-256 of the data directory's path text (invalid UTF-8 read as U+FFFD), lower-case hex.
std::string fingerprint_data_dir(const std::filesystem::path& data_dir);
/// SHA-256 of the token, lower-case hex.
std::string hash_http_token(std::string_view token);

class HttpClientSessionStore {
public:
    /// Loads the file: missing or unparsable gives an empty store; unreadable is an error.
    static Result<std::shared_ptr<HttpClientSessionStore>> open(std::filesystem::path path,
                                                                std::string data_dir_fingerprint);

    /// A new live session for the client, written to the file after a merge. A write failure
    /// is returned; the record stays in memory and goes out with the next write.
    Result<IssuedHttpClientSession> issue(const std::string& client_id,
                                          const std::optional<std::string>& client_instance_id);
    /// Marks the session revoked and raises its revision. client_not_registered "unknown HTTP
    /// client session"; internal_error (retryable) when the file cannot be written, the
    /// revocation holding in memory all the same.
    server::ServiceResult<HttpClientSessionRecord> revoke(std::string_view token);
    /// The record of a live session of this data directory, or the refusal.
    server::ServiceResult<HttpClientSessionRecord> resolve(std::string_view token);

    std::size_t size() const;

private:
    HttpClientSessionStore(std::filesystem::path path, std::string fingerprint)
        : path_(std::move(path)), fingerprint_(std::move(fingerprint)) {}
    void load();
    Result<void> persist();

    std::filesystem::path path_;
    std::string fingerprint_;
    mutable std::mutex mu_;
    std::map<std::string, HttpClientSessionRecord> sessions_;  // by token_hash
    // The stamp of the file as last merged, kept only when it was settled then.
    std::optional<platform::FileStamp> merged_;
};

}  // namespace tavrin::http
