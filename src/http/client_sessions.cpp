/*
 * Issues, revokes and checks client tokens against a map keyed by token hash, with a JSON file as
 * its lasting copy. Each of these operations takes the mutex, merges the file with load and then
 * works on the map; issue and revoke end by writing the whole map back with persist. Between two
 * copies of one record the revision decides, which is how a revocation reaches another process.
 * load and persist take no lock themselves and rely on the caller holding it.
 */
#include "http/client_sessions.hpp"

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/jsonrpc.hpp"

namespace tavrin::http {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSessionSeconds = 86400;

protocol::TavrinErrorEnvelope session_error(protocol::ErrorCode code, std::string message) {
    return protocol::make_error_envelope(code, std::move(message), false, server::random_correlation_id());
}

std::optional<std::vector<HttpClientSessionRecord>> parse_records(std::string_view text) {
    auto records = json::read_text<std::vector<HttpClientSessionRecord>>(text);
    if (!records) return std::nullopt;
    return std::move(records).value();
}

}  // namespace

// The path is hashed as spelled, without resolving it, so /data and /data/ give different
// fingerprints, and a session made under one is refused under the other.
std::string fingerprint_data_dir(const fs::path& data_dir) {
    return platform::sha256_hex(platform::from_utf8_lossy(data_dir.native()));
}

std::string hash_http_token(std::string_view token) { return platform::sha256_hex(token); }

Result<std::shared_ptr<HttpClientSessionStore>> HttpClientSessionStore::open(fs::path path, std::string fingerprint) {
    std::shared_ptr<HttpClientSessionStore> store(new HttpClientSessionStore(std::move(path), std::move(fingerprint)));
    auto text = platform::read_file_if_exists(store->path_);
    if (!text) return unexpected(Error{"read " + store->path_.string() + ": " + text.error().message});
    if (*text) {
        if (auto records = parse_records(**text)) {
            // std::move is only a cast, so the key is copied into the map before the assignment
            // empties the record. When two records share a hash, the later one stays.
            for (auto& record : *records) store->sessions_[record.token_hash] = std::move(record);
        }
    }
    return store;
}

void HttpClientSessionStore::load() {
    const timespec began = platform::wall_clock_now();
    const std::optional<platform::FileStamp> stamp = platform::file_stamp(path_);
    // A merge of the same file again would change nothing.
    if (stamp && merged_ == stamp) return;
    // Forgotten before the read, so that a failed read leaves no stamp behind and the next call
    // tries again.
    merged_.reset();
    auto text = platform::read_file_if_exists(path_);
    // A read failure is not reported: the caller goes on with the sessions in memory, as it does
    // when the file is missing or unparsable.
    if (!text) return;
    // Taken before the read, the stamp is at least as old as what was read: a change in
    // between shows as a new stamp next time.
    if (stamp && stamp->settled(began)) merged_ = stamp;
    if (!*text) return;
    auto records = parse_records(**text);
    if (!records) return;
    for (auto& record : *records) {
        auto it = sessions_.find(record.token_hash);
        if (it == sessions_.end()) {
            sessions_.emplace(record.token_hash, std::move(record));
        } else if (record.revision >= it->second.revision) {
            // Equal revisions take the file's copy. With revision 1 here and 2 in the file, the
            // file's record replaces ours; with 2 here and 1 there, ours stays, which keeps a
            // revocation whose write failed.
            it->second = std::move(record);
        }
    }
}

Result<void> HttpClientSessionStore::persist() {
    std::vector<HttpClientSessionRecord> records;
    records.reserve(sessions_.size());
    // Revoked records are written too, because other processes learn of a revocation from them.
    for (const auto& [hash, record] : sessions_) records.push_back(record);
    auto text = json::try_to_pretty(records);
    if (!text) return unexpected(std::move(text).error());
    // The file is about to change, so the next load must read it again, whether or not the write
    // succeeds.
    merged_.reset();
    if (auto written = platform::write_file_atomic(path_, *text, 0600); !written)
        return unexpected(Error{"write " + path_.string() + ": " + written.error().message});
    return {};
}

Result<IssuedHttpClientSession> HttpClientSessionStore::issue(const std::string& client_id,
                                                              const std::optional<std::string>& client_instance_id) {
    IssuedHttpClientSession issued;
    issued.token = platform::new_id("tvcs_");
    HttpClientSessionRecord& record = issued.record;
    record.token_hash = hash_http_token(issued.token);
    record.issued_at = platform::now_utc();
    record.http_session_id = platform::new_id("httpsess_");
    record.expires_at = platform::Timestamp{record.issued_at.seconds + kSessionSeconds, record.issued_at.nanos};
    record.client_id = client_id;
    record.client_instance_id = client_instance_id;
    record.revision = 1;
    record.revoked = false;
    record.data_dir_fingerprint = fingerprint_;

    std::lock_guard lock(mu_);
    // Merge first: a revocation written by another process must not be overwritten.
    load();
    sessions_[record.token_hash] = record;
    if (auto written = persist(); !written) return unexpected(std::move(written).error());
    return issued;
}

server::ServiceResult<HttpClientSessionRecord> HttpClientSessionStore::revoke(std::string_view token) {
    const std::string hash = hash_http_token(token);
    std::lock_guard lock(mu_);
    load();
    auto it = sessions_.find(hash);
    if (it == sessions_.end())
        return unexpected(session_error(protocol::ErrorCode::ClientNotRegistered, "unknown HTTP client session"));
    it->second.revoked = true;
    // The higher revision makes other processes prefer this copy when they merge. At the maximum
    // it stays put, since wrapping to 0 would rank the revocation below older copies.
    if (it->second.revision != UINT64_MAX) ++it->second.revision;
    if (auto written = persist(); !written)
        return unexpected(protocol::make_error_envelope(protocol::ErrorCode::InternalError, written.error().message,
                                                        true, server::random_correlation_id()));
    return it->second;
}

server::ServiceResult<HttpClientSessionRecord> HttpClientSessionStore::resolve(std::string_view token) {
    const std::string hash = hash_http_token(token);
    std::lock_guard lock(mu_);
    load();
    auto it = sessions_.find(hash);
    if (it == sessions_.end())
        return unexpected(
            session_error(protocol::ErrorCode::ClientNotRegistered, "unknown or missing HTTP client session"));
    const HttpClientSessionRecord& record = it->second;
    // The order of the checks fixes which refusal is given: a session both revoked and expired is
    // reported as revoked.
    if (record.revoked)
        return unexpected(session_error(protocol::ErrorCode::ClientIdentityMismatch, "HTTP client session revoked"));
    // The end is exclusive: a session issued at second 1000 is refused from second 87400 on, at
    // the same nanosecond.
    if (!(platform::now_utc() < record.expires_at))
        return unexpected(session_error(protocol::ErrorCode::ClientIdentityMismatch, "HTTP client session expired"));
    if (record.data_dir_fingerprint != fingerprint_)
        return unexpected(session_error(protocol::ErrorCode::ClientIdentityMismatch,
                                        "HTTP client session from another data directory"));
    return record;
}

std::size_t HttpClientSessionStore::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

}  // namespace tavrin::http
