// The daemon identity record: durable/daemon_identity.json.
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

DurableResult<void> DurableStore::save_daemon_identity(const protocol::DaemonIdentity& identity) const {
    if (auto ok = check_directories(daemon_identity_path()); !ok) return ok;
    return write_record_atomic(daemon_identity_path(), identity);
}

// An absent file gives an empty optional, while a file that exists but holds no readable identity
// is an error, so callers can tell a first start from damage.
DurableResult<std::optional<protocol::DaemonIdentity>> DurableStore::load_daemon_identity() const {
    const fs::path path = daemon_identity_path();
    if (!path_exists(path)) return std::optional<protocol::DaemonIdentity>();
    auto text = read_text_file(path);
    if (!text) return unexpected(std::move(text).error());
    std::string_view trimmed = *text;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = trimmed.find_first_not_of(kSpace);
    // Also covers a file of nothing but whitespace, and guarantees that the search from the end
    // below finds a character.
    if (first == std::string_view::npos) return unexpected(DurableError::corrupt(path, "empty file"));
    // For " {}\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. The
    // view points into text, which must outlive it.
    trimmed = trimmed.substr(first, trimmed.find_last_not_of(kSpace) - first + 1);
    auto identity = json::read_text<protocol::DaemonIdentity>(trimmed);
    if (!identity) return unexpected(DurableError::corrupt(path, std::move(identity).error().message));
    return std::optional<protocol::DaemonIdentity>(std::move(identity).value());
}

}  // namespace tavrin::runtime::durable
