/*
 * Builds the paths a session worker uses, reads and replaces its identity file, and decides
 * whether a recorded worker is still running. Path functions go through one helper that refuses
 * links and prepares the directory, so asking for a path also touches the disk. Identity records
 * are written to a temporary file and renamed into place, and loading checks the text, the schema
 * and the session id before a record is returned. The liveness check then compares such a record
 * with what the system reports for its pid.
 */
#include "worker/identity.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"

namespace tavrin::worker {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

// lstat and O_NOFOLLOW resolve a final symbolic link when the path ends in a separator, so
// every look is made on the name itself.
std::string without_trailing_separators(const fs::path& p) {
    // Stops at one character so that the root stays "/": "a/b//" becomes "a/b".
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Also false when the name is empty or lstat fails, so an entry that does not exist yet passes, as
// callers need for files and directories they are about to create.
bool is_symlink_entry(const fs::path& p) {
    struct stat st {};
    const std::string s = without_trailing_separators(p);
    return !s.empty() && ::lstat(s.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int chmod_retry(const fs::path& p, mode_t mode) {
    for (;;) {
        if (::chmod(p.c_str(), mode) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

WorkerResult<fs::path> private_dir(const fs::path& data_dir, const char* name, const char* link_message) {
    // Both link checks come before create_directories, which accepts an existing link to a
    // directory and would let the later chmod act on the link's target.
    if (is_symlink_entry(data_dir)) return fail("data directory must not be a symbolic link");
    fs::path dir = data_dir / name;
    if (is_symlink_entry(dir)) return fail(link_message);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // Runs on every call because the directory may already exist with a wider mode, and a new one
    // gets its mode from the umask.
    if (int err = chmod_retry(dir, 0700)) return fail(os_error_text(err));
    return dir;
}

// None for an empty path or when a part of it is missing or cannot be searched, since realpath
// needs the whole path to exist. With a null buffer realpath allocates the result, hence the free.
std::optional<std::string> resolve(const fs::path& p) {
    if (p.empty()) return std::nullopt;
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    ::free(r);
    return out;
}

// Path components without empty and "." parts, with a mark for an absolute path, so that
// doubled or trailing separators compare equal.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    std::size_t i = 0;
    // The bound includes p.size() so that the step past the last separator ends the loop normally;
    // an empty last part is dropped. "/a//b/" gives "/", "a", "b", and a "." survives only as the
    // first part of a relative path.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

// The final plain name of a path; none for an empty path, a root or "..".
std::optional<std::string> final_name(const std::string& p) {
    auto parts = components(p);
    if (parts.empty()) return std::nullopt;
    const std::string& last = parts.back();
    if (last == "/" || last == ".." || last == ".") return std::nullopt;
    return last;
}

}  // namespace

bool valid_session_id(std::string_view id) {
    std::size_t prefix = 0;
    if (id.starts_with("sess_"))
        prefix = 5;
    else if (id.starts_with("ses_"))
        prefix = 4;
    else
        return false;
    // The length counts the prefix, so "sess_" leaves room for 1 to 74 more characters and "ses_"
    // for 1 to 75.
    if (id.size() <= prefix || id.size() > 79) return false;
    // Neither '/' nor '.' is allowed, so an accepted id stays a single path component when the
    // path functions append their suffixes to it.
    for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

WorkerResult<fs::path> workers_dir(const fs::path& data_dir) {
    return private_dir(data_dir, "workers", "workers directory must not be a symbolic link");
}

WorkerResult<fs::path> worker_socket_dir(const fs::path& data_dir) {
    return private_dir(data_dir, "w", "worker socket directory must not be a symbolic link");
}

std::optional<std::string> socket_name(std::string_view generation) {
    std::string name;
    // "3f2a-9c10-77be-01" yields "3f2a9c1077be" and stops at the twelfth digit, while "worker-1"
    // holds only "e" and "1" and yields none.
    for (char c : generation) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) continue;
        name.push_back(c);
        if (name.size() == 12) break;
    }
    if (name.size() < 8) return std::nullopt;
    return name;
}

WorkerResult<fs::path> socket_path(const fs::path& data_dir, std::string_view generation) {
    auto name = socket_name(generation);
    // Checked before the directory is prepared, so a generation that is too short creates nothing
    // on disk.
    if (!name) return fail("worker generation is too short for a socket name");
    auto dir = worker_socket_dir(data_dir);
    if (!dir) return fail(std::move(dir).error());
    return *dir / (*name + ".s");
}

WorkerResult<fs::path> spool_path(const fs::path& data_dir, std::string_view session_id) {
    auto dir = workers_dir(data_dir);
    if (!dir) return fail(std::move(dir).error());
    return *dir / (std::string(session_id) + ".spool.jsonl");
}

WorkerResult<fs::path> identity_path(const fs::path& data_dir, std::string_view session_id) {
    auto dir = workers_dir(data_dir);
    if (!dir) return fail(std::move(dir).error());
    return *dir / (std::string(session_id) + ".identity.json");
}

WorkerResult<fs::path> generation_identity_path(const fs::path& data_dir, std::string_view session_id,
                                                std::string_view generation) {
    auto name = socket_name(generation);
    if (!name) return fail("worker generation is too short for a socket name");
    auto dir = workers_dir(data_dir);
    if (!dir) return fail(std::move(dir).error());
    // Uses the same shortened name as the socket, so generations that share their first 12
    // hexadecimal digits share this file within a session.
    return *dir / (std::string(session_id) + "." + *name + ".identity.json");
}

std::string worker_log_marker(std::string_view socket_name) {
    return "session worker " + std::string(socket_name) + ":\n";
}

WorkerResult<void> path_under_socket_dir(const fs::path& data_dir, const fs::path& socket) {
    auto dir = worker_socket_dir(data_dir);
    if (!dir) return fail(std::move(dir).error());
    // Falls back to the plain path when realpath fails. The "w" here has to match the name used in
    // worker_socket_dir.
    const std::string expected = resolve(*dir).value_or((data_dir / "w").native());

    const std::string s = without_trailing_separators(socket);
    if (s.empty() || s == "/") return fail("worker socket has no parent");
    const std::size_t slash = s.rfind('/');
    // For "/x.s" the parent is "/", not an empty string. A bare name such as "x.s" has an empty
    // parent, which matches no directory and is refused below.
    std::string parent = slash == std::string::npos ? std::string() : s.substr(0, slash == 0 ? 1 : slash);
    const std::string resolved_parent = resolve(parent).value_or(parent);
    // Only the parent is resolved, so the socket itself need not exist. Comparing whole components
    // requires the socket to lie directly in the directory: "w/sub/x.s" fails.
    if (components(resolved_parent) != components(expected)) {
        return fail("worker socket is outside the worker socket directory");
    }
    if (is_symlink_entry(socket)) return fail("refusing to use a symbolic-link worker socket");
    return {};
}

WorkerResult<void> write_identity_file(const fs::path& path, const protocol::WorkerIdentity& identity) {
    fs::path tmp = path;
    // Only the last extension is replaced: "a.identity.json" becomes "a.identity.json.tmp", in the
    // same directory as the target.
    tmp.replace_extension("json.tmp");
    return write_identity_file(path, identity, tmp);
}

// Readers see the old record or the complete new one, because the target name changes only in the
// final rename. The temporary must be on the target's file system, since rename cannot cross file
// systems. A failure before the rename leaves the old record in place.
WorkerResult<void> write_identity_file(const fs::path& path, const protocol::WorkerIdentity& identity,
                                       const fs::path& tmp) {
    if (is_symlink_entry(path)) return fail("refusing to replace a symbolic-link identity file");
    if (is_symlink_entry(tmp)) return fail("refusing to write through a symbolic-link temp file");

    auto text = protocol::worker_identity_text(identity);
    // The text is produced before anything is opened, so a record that cannot be written out
    // leaves the temporary file untouched.
    if (!text) return fail(text.error().message);

    auto opened = platform::open_nofollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!opened) return fail(WorkerError::wrap("open " + tmp.string(), opened.error().message));
    UniqueFd fd(*opened);
    for (;;) {
        // The mode given to open applies only to a file it creates, so a temporary left over from
        // an earlier run would otherwise keep its old mode.
        if (::fchmod(fd.get(), 0600) == 0) break;
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    *text += '\n';
    if (auto w = platform::write_all(fd.get(), *text); !w) return fail(w.error().message);
    for (;;) {
        // Flushed before the rename, so that after a crash the new name does not point at content
        // that never reached the disk.
        if (::fsync(fd.get()) == 0) break;
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    // Ownership is released first so that the guard does not close the same number again. EINTR
    // counts as success because Linux has already freed the descriptor by then.
    int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) return fail(os_error_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
    if (int err = chmod_retry(path, 0600)) return fail(os_error_text(err));
    return {};
}

WorkerResult<protocol::WorkerIdentity> load_identity(const fs::path& path) {
    if (is_symlink_entry(path)) return fail("identity file must not be a symbolic link");
    auto opened = platform::open_nofollow(path, O_RDONLY);
    if (!opened) return fail(WorkerError::wrap("read worker identity", opened.error().message));
    UniqueFd fd(*opened);
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
    }
    // The checks go from the raw bytes inwards: encoding, record syntax, schema, session id. The
    // id is checked here because callers may form paths from it, and the path functions do not
    // check it themselves.
    if (!platform::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    auto identity = protocol::read_worker_identity_text(text);
    if (!identity) return fail(WorkerError::wrap("parse worker identity", identity.error().message));
    if (identity->schema != protocol::kWorkerSchema) {
        return fail("unsupported worker identity schema " + identity->schema);
    }
    if (!valid_session_id(identity->session_id)) return fail("worker identity has an invalid session id");
    return std::move(*identity);
}

// None when the pid may not be signalled or the time is unreadable or negative, which also keeps
// the cast to unsigned from turning a negative value into a huge one.
std::optional<std::uint64_t> capture_start_time(std::uint32_t pid) {
    if (!platform::is_signalable_pid(pid)) return std::nullopt;
    auto t = platform::process_start_time_secs(static_cast<pid_t>(pid));
    if (!t || *t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

// Paths that are not valid UTF-8 count as unreadable, so identity_matches_live_worker treats them
// as unknown and not as a mismatch.
std::optional<fs::path> capture_executable(std::uint32_t pid) {
    if (!platform::is_signalable_pid(pid)) return std::nullopt;
    auto exe = platform::process_executable(static_cast<pid_t>(pid));
    if (!exe || exe->empty() || !platform::is_valid_utf8(*exe)) return std::nullopt;
    return fs::path(*exe);
}

// A missing process, a zombie or a differing value gives false, but a start time or executable
// that cannot be read does not count against the worker.
bool identity_matches_live_worker(const protocol::WorkerIdentity& identity) {
    // The pid guard refuses 0, 1 and anything that kill() would read as a process group.
    if (!platform::send_signal(identity.worker_pid, 0)) return false;
    // A zombie answers signal 0 but runs nothing.
    if (platform::process_ended(static_cast<pid_t>(identity.worker_pid))) return false;
    // Pids are reused, so a process answering under the same number may be a newer one; its start
    // time then differs from the recorded one.
    if (identity.worker_start_time) {
        auto live = capture_start_time(identity.worker_pid);
        if (live && *live != *identity.worker_start_time) return false;
    }
    if (identity.worker_executable.native() == "unknown") return true;
    auto live_exe = capture_executable(identity.worker_pid);
    if (!live_exe) return true;
    // Directories are ignored: "/opt/a/worker" and "/usr/bin/worker" match.
    return final_name(live_exe->native()) == final_name(identity.worker_executable.native());
}

}  // namespace tavrin::worker
