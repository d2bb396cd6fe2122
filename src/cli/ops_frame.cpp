// The operations commands' shared file helpers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/ops.hpp"
#include "platform/archive.hpp"
#include "platform/build_info.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::cli::ops {

namespace {

// Reads, writes, hashes, archives and copies files for the operations commands, turning most
// system errors into a CommandError that names the attempted step over the system's reason. JSON
// output goes through write_pretty_json, which write_state_meta uses to create the metadata file
// once. Hashing by path opens the file and leaves the reading to the descriptor version. Reading
// the state metadata reports no errors: problems there yield an empty object, which the schema
// functions then treat as having nothing recorded.
CommandError io_failure(std::string what, const std::string& cause) { return CommandError{std::move(what), {cause}}; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

CommandError failure(std::string message, std::string cause) {
    CommandError e{std::move(message), {}};
    // An empty cause adds no entry, so the report gets no blank cause.
    if (!cause.empty()) e.causes.push_back(std::move(cause));
    return e;
}

CliResult<void> write_pretty_json(const fs::path& path, const Json& value) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return unexpected(io_failure("create " + path.parent_path().string(), ec.message()));
    }
    std::string text;
    // Serializing can throw, and it happens before the file is touched, so a value that cannot be
    // written out leaves an existing file as it was.
    try {
        text = json::to_pretty(value);
    } catch (const std::exception& e) {
        return unexpected(io_failure("serialize " + path.string(), e.what()));
    }
    if (auto written = platform::write_file_atomic(path, text, 0600); !written)
        return unexpected(io_failure("write " + path.string(), written.error().message));
    return {};
}

CliResult<std::string> read_user_file(const fs::path& path) {
    constexpr std::size_t kLimit = 16u << 20;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(io_failure("read " + path.string(), platform::os_error_text(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal can interrupt a read before any data arrives; that is a retry, not a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(io_failure("read " + path.string(), platform::os_error_text(errno)));
        if (n == 0) return text;
        // Checked before appending, so the text never grows past the limit. Counting bytes as they
        // arrive also covers input whose size is not known beforehand, such as a pipe. Exactly
        // 16777216 bytes pass; one more is refused.
        if (text.size() + static_cast<std::size_t>(n) > kLimit)
            return unexpected(io_failure("read " + path.string(), "file exceeds " + std::to_string(kLimit) + " bytes"));
        text.append(buf, static_cast<std::size_t>(n));
    }
}

CliResult<std::string> sha256_fd_hex(int fd) {
    // The caller may have left the offset anywhere, for instance at the end after writing, and the
    // digest must cover the whole file. A descriptor that cannot seek, such as a pipe, fails here.
    // The offset is moved for the caller too.
    if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(io_failure("seek", platform::os_error_text(errno)));
    platform::Sha256 sha;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(io_failure("read", platform::os_error_text(errno)));
        if (n == 0) break;
        sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return sha.final_hex();
}

CliResult<std::string> sha256_file_hex(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(io_failure("open " + path.string(), platform::os_error_text(errno)));
    auto digest = sha256_fd_hex(fd.get());
    if (!digest) {
        // Puts the path on top of the descriptor version's error, which knows no path: "hash
        // <path>", then "read" or "seek", then the system's text.
        CommandError e{"hash " + path.string(), {digest.error().message}};
        e.causes.insert(e.causes.end(), digest.error().causes.begin(), digest.error().causes.end());
        return unexpected(std::move(e));
    }
    return digest;
}

Json read_state_meta(const fs::path& data_dir) {
    const fs::path path = data_dir / "state_meta.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return Json::object();
    auto text = platform::read_file_limited(path, 16u << 20);
    // A failed read is parsed as empty text, which is not valid JSON, so it ends in the same empty
    // object as a damaged file.
    auto parsed = json::parse(text ? *text : std::string());
    if (!parsed) return Json::object();
    return std::move(*parsed);
}

CliResult<Json> write_state_meta(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return unexpected(io_failure("create " + data_dir.string(), ec.message()));
    // An existing file that does not parse is also left alone, so the caller can get an empty
    // object as a success.
    if (path_exists(data_dir / "state_meta.json")) return read_state_meta(data_dir);
    Json meta = Json::object();
    meta["created_at"] = now_rfc3339();
    meta["durable_schema"] = platform::kDurableSchema;
    meta["schema_version"] = 1;
    meta["tavrin_version"] = std::string(platform::kProgramVersion);
    meta["updated_at"] = now_rfc3339();
    if (auto written = write_pretty_json(data_dir / "state_meta.json", meta); !written)
        return unexpected(std::move(written).error());
    return meta;
}

std::optional<std::uint32_t> recorded_durable_schema(const Json& state_meta) {
    if (!state_meta.is_object()) return std::nullopt;
    const auto it = state_meta.find("durable_schema");
    if (it == state_meta.end()) return std::nullopt;
    // The narrowing cast keeps the low 32 bits, so a stored 4294967297 is read as 1.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    // Parsed non-negative numbers are unsigned, but a value assigned in code from a signed integer
    // is stored as signed, so it needs this second test. A floating-point 2.0 passes neither.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    return std::nullopt;
}

std::uint32_t current_durable_schema(const Json& state_meta) {
    // Without a usable record, the data is taken to have the schema of this build.
    return recorded_durable_schema(state_meta).value_or(platform::kDurableSchema);
}

Result<void> write_tar_gz_file(const fs::path& archive, const fs::path& dir) {
    auto file = platform::AtomicFile::create(archive, 0600);
    if (!file) return unexpected(std::move(file).error());
    // Returning here skips the commit, so a half-written archive never takes the place of an
    // existing one.
    if (auto written = platform::write_tar_gz(file->fd(), dir); !written) return written;
    return file->commit();
}

CliResult<void> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(from, ec)) {
        fs::create_directories(to, ec);
        if (ec) return unexpected(io_failure("create " + to.string(), ec.message()));
        fs::directory_iterator it(from, ec);
        if (ec) return unexpected(io_failure("list " + from.string(), ec.message()));
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            const fs::path name = it->path().filename();
            const std::string text = name.string();
            // The test is on the name alone, so a directory called "x.lock" is left out with
            // everything in it.
            if (ends_with(text, ".sock") || ends_with(text, ".pid") || ends_with(text, ".lock")) continue;
            if (auto copied = copy_dir_recursive(from / name, to / name); !copied) return copied;
        }
        // A failed increment turns the iterator into the end iterator, which looks like a normal
        // finish. Without this check a partly listed directory would count as fully copied.
        if (ec) return unexpected(io_failure("list " + from.string(), ec.message()));
        return {};
    }
    // The error code is set when the status query itself fails; a socket or device leaves it clear
    // and gets the fixed text.
    if (!fs::is_regular_file(from, ec))
        return unexpected(io_failure("copy " + from.string(), ec ? ec.message() : "not a regular file"));
    if (to.has_parent_path()) {
        fs::create_directories(to.parent_path(), ec);
        if (ec) return unexpected(io_failure("create " + to.parent_path().string(), ec.message()));
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(io_failure("copy " + from.string() + " to " + to.string(), ec.message()));
    return {};
}

std::uint64_t unix_seconds_now() {
    const std::int64_t s = platform::now_utc().seconds;
    // Clamped before the cast, since a negative count would wrap to a huge unsigned value.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string now_rfc3339() { return platform::format_rfc3339(platform::now_utc(), platform::UtcSuffix::PlusZero); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    // A failed query, such as one through an unsearchable directory, counts as absent, and so does
    // a dangling symbolic link.
    return fs::exists(p, ec);
}

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec);
    return ec ? p : out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "Some(\"";
    platform::append_debug_escaped(out, text);
    out += "\")";
    return out;
}

}  // namespace tavrin::cli::ops
