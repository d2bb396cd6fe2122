/*
 * Stores a record as a JSON file that is replaced in one step, and reads such files back whole. A
 * write renders the record in memory, fills a temporary sibling, then renames it over the target,
 * and the syncs around the rename decide what outlives a power loss. The readers share one path:
 * load the text, check its UTF-8, turn down blank text, then parse. Failures come back as
 * DurableError values, and no state is kept between calls.
 */
#include "runtime/durable/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/spare_files.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

// 32 lower-case hex digits: a version 4 UUID without its hyphens.
std::string temp_suffix() {
    std::string uuid = platform::uuid_v4();
    std::erase(uuid, '-');
    return uuid;
}

// An interrupted close counts as done: on Linux the descriptor is already gone by then, and
// closing it again could hit one that another thread has just opened.
int close_fd(int fd) {
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

}  // namespace

// Codes of these two categories are errno values on POSIX, so the number is kept; a code of
// another category has a meaning of its own, and just its message is carried over.
DurableError io_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return DurableError::io_errno(ec.value());
    }
    return DurableError::io(ec.message());
}

DurableResult<std::vector<fs::path>> list_json_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return unexpected(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return unexpected(io_error(ec));
        const fs::path& p = it->path();
        // "x.json" has the extension "json"; ".json" has none.
        if (p.extension() == ".json" && p.stem() != "") out.push_back(p);
    }
    // A failed increment turns the iterator into the end value, so the loop stops as it does after
    // the last entry. This check tells a listing cut short from a complete one.
    if (ec) return unexpected(io_error(ec));
    return out;
}

// A dangling link counts as absent, and so does a path whose stat fails for another reason, such
// as a denied directory.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Walks up to the nearest existing ancestor, then creates downwards. With only "a" present,
// "a/b/c" collects "a/b/c" and "a/b", and the reverse pass makes "a/b" first, as mkdir needs an
// existing parent.
DurableResult<void> create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return unexpected(DurableError::io_errno(ENOTDIR));
            break;
        }
        if (errno != ENOENT) return unexpected(DurableError::io_errno(errno));
        missing.push_back(p);
        // The parent of a root path is that path itself, so the walk would not end without this
        // stop.
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may create the same directory between the stat above and this call, so
        // EEXIST is no failure.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return unexpected(DurableError::io_errno(errno));
    }
    return {};
}

DurableResult<void> write_record_atomic_with(const fs::path& target, const RecordRenderer& render, bool synced) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (auto made = create_private_dirs(parent); !made) return made;
    }

    // Rendered before the file exists so that a record that cannot be written leaves nothing behind.
    json::StringSink sink;
    try {
        json::Writer w(sink, json::Writer::Layout::Pretty);
        render(w);
    } catch (json::WriteFailure& f) {
        return unexpected(DurableError::json(std::move(f.message)));
    }

    fs::path temp = target;
    // "s1.json" becomes "s1.tmp-<hex>", which list_json_files skips. Staying in the target's
    // directory keeps both names on one file system, which rename requires.
    temp.replace_extension("tmp-" + temp_suffix());
    // A file made ahead takes the temporary's name; where none can be made or named, the
    // temporary is created here.
    platform::UniqueFd fd;
    if (platform::UniqueFd spare = platform::take_unnamed_file(parent)) {
        if (auto named = platform::name_unnamed_file(std::move(spare), temp)) fd = std::move(named).value();
    }
    if (!fd) {
        auto opened = platform::open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
        fd.reset(*opened);
    }

    if (auto w = platform::write_all(fd.get(), sink.out); !w) {
        return unexpected(DurableError::json(std::move(w).error().message));
    }
    if (auto w = platform::write_all(fd.get(), "\n"); !w) {
        return unexpected(DurableError::io(std::move(w).error().message));
    }
    // Must come before the rename: otherwise a power loss could leave the target's name on a file
    // whose contents never reached the disk.
    if (synced && ::fsync(fd.get()) != 0) return unexpected(DurableError::io_errno(errno));
    // The umask may have narrowed the creation mode; the file is meant to be exactly 0600.
    (void)::fchmod(fd.get(), 0600);
    // Some file systems report a failed write as late as close, so the result is checked while the
    // target still holds the old record. Ownership is released first so that the descriptor is not
    // closed twice.
    if (int err = close_fd(fd.release()); err != 0) return unexpected(DurableError::io_errno(err));

    // The record replaced is let go of later: freeing its blocks is no part of this write.
    platform::UniqueFd old = platform::hold_file(target);
    if (::rename(temp.c_str(), target.c_str()) != 0) return unexpected(DurableError::io_errno(errno));
    platform::release_later(std::move(old));
    if (!synced) return {};
    // The rename is a change to the directory, which needs a sync of its own; a bare file name has
    // an empty parent and lives in ".". An error from here on is returned although the target
    // already holds the new record.
    if (auto dir = platform::fsync_dir(parent.empty() ? fs::path(".") : parent); !dir) {
        return unexpected(DurableError::io(std::move(dir).error().message));
    }
    return {};
}

DurableResult<std::string> read_text_file(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return unexpected(DurableError::io(std::move(text).error().message));
    if (!platform::is_valid_utf8(*text)) return unexpected(DurableError::io("stream did not contain valid UTF-8"));
    return std::move(text).value();
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

DurableResult<nlohmann::json> read_json_record_file(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return unexpected(std::move(text).error());
    // Tested before parsing so that a blank file is reported as empty, not as a syntax error at
    // some position.
    if (is_blank(*text)) return unexpected(DurableError::corrupt(path, "empty file"));
    auto parsed = json::parse(*text);
    if (!parsed) return unexpected(DurableError::corrupt(path, std::move(parsed).error().message));
    return std::move(parsed).value();
}

}  // namespace tavrin::runtime::durable
