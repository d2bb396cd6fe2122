/*
 * Keeps a client's identity in a JSON file and converts it between ClientIdentity and text.
 * load_or_create reads the file or, on first use, publishes a fresh identity through a hard link,
 * which cannot replace an existing file. save does replace it, by renaming a written temporary
 * over it. Both create the parent directory first.
 */
#include "client/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::client {
namespace {

// Mirrors ClientIdentity for the JSON codec. to_record and decode fill the two structs by
// position, so adding or reordering a member means changing both structs and both functions
// together.
struct IdentityRecord {
    std::uint32_t schema_version = 1;
    std::string client_instance_id;
    std::optional<std::string> client_id;
    std::string protocol_version;
    std::optional<platform::Timestamp> last_connected_at;

    static constexpr std::string_view json_name = "ClientIdentity";
    static const auto& json_fields() {
        using T = IdentityRecord;
        static const auto f =
            json::fields(json::field("schema_version", &T::schema_version),
                         json::field("client_instance_id", &T::client_instance_id),
                         json::field("client_id", &T::client_id), json::field("protocol_version", &T::protocol_version),
                         json::field("last_connected_at", &T::last_connected_at));
        return f;
    }
};

IdentityRecord to_record(const ClientIdentity& i) {
    return {i.schema_version, i.client_instance_id, i.client_id, i.protocol_version, i.last_connected_at};
}

Expected<void, std::string> make_parent(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name such as "id.json" has no parent part, so there is nothing to create.
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(platform::os_error_text(ec.value()));
    return {};
}

// write may take fewer bytes than asked, so the count taken is cut from the front: if 4 of 10 go
// out, the next round offers the other 6. Empty input succeeds without a call.
Expected<void, std::string> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size() > 2147483647 ? 2147483647 : bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(platform::os_error_text(errno));
        }
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) return unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The whole text of an identity file, or none when there is no file. It is opened without
// blocking and refused unless it is a regular file: a FIFO or a device in its place must not
// hold the client up. Every failure names the file.
Expected<std::optional<std::string>, std::string> read_identity_file(const std::filesystem::path& path) {
    const std::string named = "identity file " + path.string();
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because lstat may overwrite errno.
        const int err = errno;
        // A link to nothing is not a missing file: creating the file would meet the link.
        struct stat own {};
        // Reporting a dangling link as "no file" would make load_or_create spin: its link call
        // would meet EEXIST, and the next read would again find nothing.
        if (err == ENOENT && ::lstat(path.c_str(), &own) != 0) return std::optional<std::string>();
        return unexpected(named + ": " + platform::os_error_text(err));
    }
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the check applies to the very file
    // that is read below.
    if (::fstat(fd.get(), &st) != 0) return unexpected(named + ": " + platform::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(named + " is not a regular file");
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(named + ": " + platform::os_error_text(errno));
        }
        // End of file. An empty file therefore gives empty text rather than none, and
        // load_or_create tries to decode it instead of creating an identity.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

}  // namespace

// No client_id is set, so the first register_or_resume has nothing to compare with and reports
// Registered on success.
ClientIdentity ClientIdentity::fresh_reference() {
    ClientIdentity i;
    i.client_instance_id = "reference-client-" + platform::uuid_v4();
    i.protocol_version = std::string(kClientProtocolVersion);
    return i;
}

std::string ClientIdentity::encode() const {
    auto text = json::try_to_pretty(to_record(*this));
    return text ? *text : std::string();
}

nlohmann::json ClientIdentity::to_value() const { return json::to_value(to_record(*this)); }

// The stored protocol_version is not compared with the current one here; register_or_resume does
// that and refuses a mismatch.
Expected<ClientIdentity, std::string> ClientIdentity::decode(std::string_view text) {
    auto r = json::read_text<IdentityRecord>(text);
    if (!r) return unexpected(std::move(r.error().message));
    return ClientIdentity{r->schema_version, std::move(r->client_instance_id), std::move(r->client_id),
                          std::move(r->protocol_version), r->last_connected_at};
}

Expected<ClientIdentity, std::string> IdentityStore::load_or_create() const {
    if (auto made = make_parent(path_); !made) return unexpected(made.error());
    for (;;) {
        auto text = read_identity_file(path_);
        if (!text) return unexpected(std::move(text).error());
        if (*text) {
            const std::string named = "identity file " + path_.string() + ": ";
            if (!platform::is_valid_utf8(**text)) return unexpected(named + "stream did not contain valid UTF-8");
            auto decoded = ClientIdentity::decode(**text);
            if (!decoded) return unexpected(named + decoded.error());
            return decoded;
        }

        // First use: write the fresh identity beside the target and link it into place, so
        // that a racer or a crash never sees a partial file.
        const ClientIdentity fresh = ClientIdentity::fresh_reference();
        // The temporary shares the target's directory because a hard link cannot cross
        // filesystems, and its random part keeps racing processes from using the same name.
        std::filesystem::path temp = path_;
        temp += "." + platform::uuid_v4() + ".new";
        platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return unexpected(platform::os_error_text(errno));
        auto written = write_fd(fd.get(), fresh.encode());
        (void)::fchmod(fd.get(), 0600);
        fd.reset();
        if (!written) {
            ::unlink(temp.c_str());
            return unexpected(written.error());
        }
        // link fails with EEXIST when the target exists, whereas rename would overwrite the
        // identity that another process may already be using.
        const int rc = ::link(temp.c_str(), path_.c_str());
        // Saved before unlink, which may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        if (rc == 0) return fresh;
        if (err != EEXIST) return unexpected(platform::os_error_text(err));
        // Another process created it first: read theirs.
    }
}

Expected<void, std::string> IdentityStore::save(const ClientIdentity& identity) const {
    if (auto made = make_parent(path_); !made) return unexpected(made.error());
    std::filesystem::path temp = path_;
    temp.replace_extension("tmp");
    // Calls the encoder directly because encode() turns a failure into empty text. Doing so before
    // the temporary is opened means a failure leaves the stored file untouched.
    auto text = json::try_to_pretty(to_record(identity));
    if (!text) return unexpected(text.error().message);
    {
        platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return unexpected(platform::os_error_text(errno));
        if (auto w = write_fd(fd.get(), *text); !w) return unexpected(w.error());
    }
    (void)::chmod(temp.c_str(), 0600);
    // Replaces the target in one step; until then the path still leads to the previous identity.
    if (::rename(temp.c_str(), path_.c_str()) != 0) return unexpected(platform::os_error_text(errno));
    (void)::chmod(path_.c_str(), 0600);
    return {};
}

}  // namespace tavrin::client
