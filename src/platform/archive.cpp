/*
 * Packs a directory tree into a gzip-compressed tar on an open descriptor, lists such an archive,
 * and unpacks it below a directory. Writing recurses through add_entry, which emits a header, then
 * file data, then the sorted children. Listing and extraction both start in open_reader, which
 * goes back to the start of the descriptor, so the same one can serve both in turn. Smart pointers
 * own the libarchive handles, and error text is copied out before a handle is freed. The
 * descriptors passed in stay the caller's to close.
 */
#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/fs.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// libarchive frees readers and writers with different functions, hence one deleter for each kind
// of handle.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
// On an early error return this also closes the unfinished archive, and its result is dropped. The
// success path therefore closes explicitly first.
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ReadArchive = std::unique_ptr<archive, ReadCloser>;
using WriteArchive = std::unique_ptr<archive, WriteCloser>;

// The text belongs to the handle, so it is copied before the handle goes away. It may be null,
// which gets a general message.
Error archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return Error{text != nullptr ? std::string(text) : std::string("archive error")};
}

// Needs a seekable descriptor; a pipe fails here.
Result<void> rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(Error{os_error_text(errno)});
    return {};
}

// Enables only the gzip filter and the tar format, so libarchive does not try its other formats on
// the input.
Result<ReadArchive> open_reader(int fd) {
    if (auto r = rewind(fd); !r) return unexpected(std::move(r).error());
    ReadArchive a(archive_read_new());
    if (!a) return unexpected(Error{"out of memory"});
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) return unexpected(archive_error(a.get()));
    return a;
}

Result<void> add_file_data(archive* a, const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since add_entry looked
    // at it.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return unexpected(Error{os_error_text(errno)});
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        // A read interrupted by a signal before any data arrived is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(Error{os_error_text(errno)});
        if (n == 0) return {};
        if (archive_write_data(a, buf, static_cast<std::size_t>(n)) < 0) return unexpected(archive_error(a));
    }
}

// The name of a directory must end in "/", because child names are appended to it directly: "./"
// and "sub" give "./sub/", and a file "a" in it becomes "./sub/a".
Result<void> add_entry(archive* a, const fs::path& path, const std::string& name) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a symbolic link fails the type check
    // below and ends the whole write with an error.
    if (::lstat(path.c_str(), &st) != 0) return unexpected(Error{os_error_text(errno)});
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return unexpected(Error{"not a directory or regular file: " + path.string()});
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), name.c_str());
    // The user and group names are left empty; the numeric ids copied from the stat data remain.
    archive_entry_set_uname(entry.get(), "");
    archive_entry_set_gname(entry.get(), "");
    // File systems report a size for directories, but no data follows their header, so the size
    // must be 0.
    if (S_ISDIR(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return unexpected(archive_error(a));
    if (S_ISREG(st.st_mode)) {
        if (auto r = add_file_data(a, path); !r) return r;
    }
    if (!S_ISDIR(st.st_mode)) return {};

    // All names are collected before descending. Sorting makes the order of entries independent of
    // the file system, and the directory iterator is closed before the recursion, so deep trees do
    // not pile up open directories.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // An iteration error ends the loop just as the last entry does, so only this check tells a
    // partial list from a full one.
    if (ec) return unexpected(Error{ec.message()});
    std::sort(names.begin(), names.end());
    for (const std::string& child : names) {
        const fs::path child_path = path / child;
        struct stat cst {};
        // The type is needed here just for the trailing slash; the recursive call examines the
        // child again.
        if (::lstat(child_path.c_str(), &cst) != 0) return unexpected(Error{os_error_text(errno)});
        const std::string child_name = name + child + (S_ISDIR(cst.st_mode) ? "/" : "");
        if (auto r = add_entry(a, child_path, child_name); !r) return r;
    }
    return {};
}

}  // namespace

// Writes from the current position of the descriptor, without rewinding it. The filter and format
// have to be set before the archive is opened.
Result<void> write_tar_gz(int fd, const fs::path& root) {
    WriteArchive a(archive_write_new());
    if (!a) return unexpected(Error{"out of memory"});
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK)
        return unexpected(archive_error(a.get()));
    if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) return unexpected(archive_error(a.get()));
    if (auto r = add_entry(a.get(), root, "./"); !r) return r;
    // Closing writes the end of the tar and the rest of the compressed data, so an error such as a
    // full disk may show up only here.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return unexpected(archive_error(a.get()));
    return {};
}

Result<std::vector<TarEntry>> list_tar_gz(int fd) {
    auto a = open_reader(fd);
    if (!a) return unexpected(std::move(a).error());
    std::vector<TarEntry> out;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Anything but a clean header counts as failure, libarchive's warnings included.
        if (r != ARCHIVE_OK) return unexpected(archive_error(a->get()));
        TarEntry item;
        const char* name = archive_entry_pathname(entry);
        item.name = name != nullptr ? name : "";
        const auto type = archive_entry_filetype(entry);
        // Tested before the file type, since a hard link may also carry the type of a regular
        // file. A type that matches no branch leaves the kind that TarEntry starts with.
        if (archive_entry_hardlink(entry) != nullptr) {
            item.kind = TarEntry::Kind::Other;
        } else if (type == AE_IFDIR) {
            item.kind = TarEntry::Kind::Directory;
        } else if (type == AE_IFREG) {
            item.kind = TarEntry::Kind::Regular;
        }
        out.push_back(std::move(item));
        // Reads past the file's data, so damage in it fails the listing at this entry.
        if (archive_read_data_skip(a->get()) != ARCHIVE_OK) return unexpected(archive_error(a->get()));
    }
    return out;
}

// The destination must already exist as a real directory. The modes stored in the archive are not
// applied: new directories ask for 0700 and new files for 0600. An error stops at once and leaves
// what was unpacked before it.
Result<void> extract_tar_gz(int fd, const fs::path& dest) {
    auto a = open_reader(fd);
    if (!a) return unexpected(std::move(a).error());
    UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!root) return unexpected(Error{os_error_text(errno)});
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return unexpected(archive_error(a->get()));
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG))
            return unexpected(Error{"unexpected archive entry type"});
        const char* raw = archive_entry_pathname(entry);
        std::vector<std::string> parts;
        // Reduces the name to its real steps: "./sub/a" gives "sub" and "a", "./" gives none, and
        // "/x/y" gives "x" and "y" below the destination. A ".." anywhere is an error, even where
        // it would stay inside.
        for (const fs::path& part : fs::path(raw != nullptr ? raw : "")) {
            const std::string text = part.string();
            if (text.empty() || text == "." || text == "/") continue;
            if (text == "..") return unexpected(Error{"archive entry leaves the destination"});
            parts.push_back(text);
        }
        // Every step is taken with openat from the directory above it and never follows a
        // symbolic link, so nothing can be written outside `dest`.
        UniqueFd dir(::dup(root.get()));
        // The walk starts on a duplicate because each step closes the descriptor before it, while
        // the root must stay open for the next entry.
        if (!dir) return unexpected(Error{os_error_text(errno)});
        // A directory entry walks all its parts, a file all but the last: "sub/a" gives 1. The
        // inner test keeps 0 - 1 from wrapping around for an empty name, which is refused only on
        // the next line.
        const std::size_t dirs = type == AE_IFDIR ? parts.size() : parts.size() - (parts.empty() ? 0 : 1);
        if (type == AE_IFREG && parts.empty()) return unexpected(Error{"archive entry without a name"});
        for (std::size_t i = 0; i < dirs; ++i) {
            // Missing parents are created, so a file may come before its directory entry. EEXIST
            // is accepted because the openat below fails if the existing thing is not a real
            // directory.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
                return unexpected(Error{os_error_text(errno)});
            UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!next) return unexpected(Error{os_error_text(errno)});
            dir = std::move(next);
        }
        if (type == AE_IFDIR) continue;
        // A name that occurs twice is truncated and written again, so the last entry wins.
        UniqueFd out(
            ::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return unexpected(Error{os_error_text(errno)});
        char buf[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a->get(), buf, sizeof buf);
            if (n < 0) return unexpected(archive_error(a->get()));
            if (n == 0) break;
            if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
        }
        // Each file is synced before the next header is read, so a late disk error is returned and
        // not lost.
        if (::fsync(out.get()) != 0) return unexpected(Error{os_error_text(errno)});
    }
    return {};
}

}  // namespace tavrin::platform
