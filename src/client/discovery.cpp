/*
 * Locates the daemon's Unix socket by trying sources in a fixed order: environment variables, the
 * main program's own JSON reports, then integration descriptor files on disk. Each path found goes
 * through the same ownership and type check before it is returned, and a connection attempt helps
 * decide whether a daemon is running. The first two steps fall through silently when they yield
 * nothing, though a main program that cannot be found ends the search; the descriptor step keeps
 * the reason of the last failure as the answer. A child-process runner serves the program step,
 * and the result can be turned into JSON.
 */
#include "client/discovery.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client/identity.hpp"
#include "platform/fs.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

extern char** environ;

namespace tavrin::client {
namespace {

DiscoverError make(DiscoverError::Kind kind, std::string text) { return DiscoverError{kind, std::move(text), {}, {}}; }
DiscoverError untrusted(std::string text) { return make(DiscoverError::Kind::UntrustedSocket, std::move(text)); }

std::string home_dir() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string(".");
}

// Tests whether a whitespace character starts at byte `i`, which must be below s.size(), and
// reports its UTF-8 length. `len` is written only when the answer is true, so callers must not
// read it otherwise.
bool is_unicode_whitespace_at(std::string_view s, std::size_t i, std::size_t& len) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        len = 1;
        return true;
    }
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    static const char* const wide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                       "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const char* w : wide) {
        const std::string_view ws(w);
        if (s.substr(i, ws.size()) == ws) {
            len = ws.size();
            return true;
        }
    }
    if (s.size() >= i + 3 && s.compare(i, 2, "\xe2\x80") == 0 && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
        len = 3;
        return true;
    }
    return false;
}

// Trims by whole characters so that a multi-byte space is not split. For the bytes C2 A0 2F 61 20,
// the front scan moves two bytes past U+00A0, the back scan drops the final space, and "/a"
// remains.
std::string trim_unicode(std::string_view s) {
    std::size_t start = 0, len = 0;
    while (start < s.size() && is_unicode_whitespace_at(s, start, len)) start += len;
    std::size_t end = s.size();
    while (end > start) {
        // step back one character
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) --b;
        // The match must reach exactly to `end`: with a space followed by a stray continuation
        // byte, `b` lands on the space but `len` is 1, so nothing is cut.
        if (is_unicode_whitespace_at(s, b, len) && b + len == end)
            end = b;
        else
            break;
    }
    return std::string(s.substr(start, end - start));
}

std::vector<std::string> protocol_list(const nlohmann::json& v) {
    std::vector<std::string> out;
    if (!v.is_object()) return out;
    auto it = v.find("protocol_versions");
    if (it == v.end() || !it->is_array()) return out;
    // Non-string elements are skipped rather than failing the list; a missing or malformed list
    // comes back empty, which the version check then rejects.
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Looks up a JSON pointer without letting an exception out: a malformed pointer or an unfit
// container on the way reads as absent. The result points into `v` and is valid only while `v` is
// unchanged.
const nlohmann::json* at_pointer(const nlohmann::json& v, const char* pointer) {
    try {
        const nlohmann::json::json_pointer p(pointer);
        if (!v.contains(p)) return nullptr;
        return &v.at(p);
    } catch (...) {
        return nullptr;
    }
}

std::vector<std::string> data_dir_args(const std::optional<std::filesystem::path>& data_dir,
                                       std::initializer_list<const char*> rest) {
    std::vector<std::string> args;
    if (data_dir) {
        // The option goes ahead of the subcommand: a data directory of /d with {"doctor",
        // "--json"} gives --data-dir /d doctor --json.
        args.push_back("--data-dir");
        args.push_back(data_dir->string());
    }
    for (const char* r : rest) args.push_back(r);
    return args;
}

// Runs a discovery command and parses its output: nothing when any step fails.
std::optional<nlohmann::json> command_json(const std::filesystem::path& bin, const std::vector<std::string>& args) {
    auto run = run_child(bin, args, true);
    if (!run || !run->success()) return std::nullopt;
    auto parsed = json::parse(run->out);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Builds an endpoint from the `doctor` report. The socket is read from a top-level "socket"
// string, else from /endpoints/unix_socket. No socket text, an incompatible protocol list or a
// failed socket check all give nothing, so the caller moves on to its next source.
std::optional<DiscoveredEndpoint> from_doctor(const std::filesystem::path& bin,
                                              const std::optional<std::filesystem::path>& data_dir) {
    auto v = command_json(bin, data_dir_args(data_dir, {"doctor", "--json"}));
    if (!v) return std::nullopt;
    std::string socket;
    if (v->is_object() && v->contains("socket") && (*v)["socket"].is_string()) {
        socket = (*v)["socket"].get<std::string>();
    } else if (const auto* p = at_pointer(*v, "/endpoints/unix_socket"); p && p->is_string()) {
        socket = p->get<std::string>();
    } else {
        return std::nullopt;
    }
    auto versions = protocol_list(*v);
    if (!check_protocol_versions(versions)) return std::nullopt;
    const std::filesystem::path path(socket);
    if (!validate_client_socket(path)) return std::nullopt;
    // Evidence of a running daemon is taken in order: a socket that accepts, then a true
    // /ready/ready, then /daemon/running. The report can only raise the answer, since it is
    // consulted only while `running` is false.
    bool running = socket_accepts_connections(path);
    if (!running) {
        if (const auto* r = at_pointer(*v, "/ready/ready"); r && r->is_boolean() && r->get<bool>()) running = true;
    }
    if (!running) {
        if (const auto* d = at_pointer(*v, "/daemon/running"); d && d->is_boolean()) running = d->get<bool>();
    }
    std::optional<std::string> version;
    const nlohmann::json* rv = at_pointer(*v, "/ready/runtime_version");
    if (!rv && v->is_object() && v->contains("runtime_version")) rv = &(*v)["runtime_version"];
    if (rv && rv->is_string()) version = rv->get<std::string>();
    return DiscoveredEndpoint{path, version, std::move(versions), running, "doctor"};
}

std::optional<DiscoveredEndpoint> from_endpoint(const std::filesystem::path& bin,
                                                const std::optional<std::filesystem::path>& data_dir) {
    auto v = command_json(bin, data_dir_args(data_dir, {"endpoint", "--json"}));
    if (!v || !v->is_object() || !v->contains("unix_socket") || !(*v)["unix_socket"].is_string()) return std::nullopt;
    const std::filesystem::path path((*v)["unix_socket"].get<std::string>());
    if (!validate_client_socket(path)) return std::nullopt;
    return DiscoveredEndpoint{
        path, std::nullopt, {std::string(kClientProtocolVersion)}, socket_accepts_connections(path), "endpoint"};
}

// "<entry>/<name>" for each PATH entry; an empty entry is the working directory.
std::vector<std::filesystem::path> path_candidates(std::string_view search, const std::string& name) {
    std::vector<std::filesystem::path> out;
    for (;;) {
        const auto colon = search.find(':');
        // With no colon left, find returns npos and substr takes the rest, so the last entry is
        // handled before the loop ends. "/a::/b" yields /a/name, ./name and /b/name; an empty
        // search string yields ./name.
        const std::string entry(search.substr(0, colon));
        out.push_back(entry.empty() ? std::filesystem::path(".") / name : std::filesystem::path(entry) / name);
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

std::string DiscoverError::message() const {
    switch (kind) {
        case Kind::BinaryMissing:
            return "Tavrin binary not found: " + detail;
        case Kind::CommandFailed:
            return "discovery command failed: " + detail;
        case Kind::ProtocolIncompatible: {
            std::string list = "[";
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (i > 0) list += ", ";
                json::append_quoted(list, got[i]);
            }
            list += "]";
            return "protocol incompatible: wanted " + wanted + ", got " + list;
        }
        case Kind::StaleEndpoint:
            return "stale or missing endpoint: " + detail;
        case Kind::UntrustedSocket:
            return "untrusted socket path: " + detail;
        case Kind::Io:
        case Kind::Json:
            return detail;
    }
    return detail;
}

Expected<std::string, std::string> DiscoveredEndpoint::serialize() const {
    // Paths are raw bytes on Linux, but JSON strings must be UTF-8 and the library by default
    // throws when it dumps anything else, so the check has to precede the writer.
    if (!platform::is_valid_utf8(unix_socket.native()))
        return unexpected(std::string("path contains invalid UTF-8 characters"));
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["unix_socket"] = unix_socket.native();
    o["runtime_version"] = runtime_version ? nlohmann::ordered_json(*runtime_version) : nlohmann::ordered_json(nullptr);
    o["protocol_versions"] = protocol_versions;
    o["daemon_running"] = daemon_running;
    o["source"] = source;
    return json::to_pretty(o);
}

Expected<nlohmann::json, std::string> DiscoveredEndpoint::to_value() const {
    if (!platform::is_valid_utf8(unix_socket.native()))
        return unexpected(std::string("path contains invalid UTF-8 characters"));
    nlohmann::json o = nlohmann::json::object();
    o["unix_socket"] = unix_socket.native();
    o["runtime_version"] = runtime_version ? nlohmann::json(*runtime_version) : nlohmann::json(nullptr);
    o["protocol_versions"] = protocol_versions;
    o["daemon_running"] = daemon_running;
    o["source"] = source;
    return o;
}

// Accepts a path that is absent, or that is a socket owned by the current real user. Because
// absence passes, success does not mean that anything exists there; socket_accepts_connections()
// settles that.
Expected<void, DiscoverError> validate_client_socket(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link to a socket reaches the symlink refusal below
    // instead of being judged by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(make(DiscoverError::Kind::Io, platform::os_error_text(errno)));
    }
    const std::string shown = path.string();
    if (S_ISSOCK(st.st_mode)) {
        const uid_t me = ::getuid();
        if (st.st_uid == me) return {};
        return unexpected(untrusted("socket " + shown + " owned by uid " + std::to_string(st.st_uid) + ", expected " +
                                    std::to_string(me)));
    }
    if (S_ISLNK(st.st_mode)) return unexpected(untrusted("refusing symlink socket " + shown));
    struct stat followed {};
    if (::stat(path.c_str(), &followed) != 0) return {};  // vanished in between
    return unexpected(untrusted("path " + shown + " is not a unix socket"));
}

bool socket_accepts_connections(const std::filesystem::path& path) {
    // The check comes first so that a socket found to belong to another user is not connected to.
    return validate_client_socket(path) && platform::connect_unix_socket(path).has_value();
}

std::filesystem::path expand_home(const std::string& text) {
    if (text == "~") return home_dir();
    // Only a lone "~" or a leading "~/" is expanded; "~name/s" comes back unchanged. With
    // HOME=/home/u, "~/run/s" becomes /home/u/run/s.
    if (text.rfind("~/", 0) == 0) return std::filesystem::path(home_dir()) / text.substr(2);
    return text;
}

Expected<void, DiscoverError> check_protocol_versions(const std::vector<std::string>& versions) {
    for (const auto& v : versions)
        if (v == kClientProtocolVersion) return {};
    DiscoverError e = make(DiscoverError::Kind::ProtocolIncompatible, {});
    e.wanted = std::string(kClientProtocolVersion);
    e.got = versions;
    return unexpected(std::move(e));
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// `code` holds an exit status or a signal number depending on `exited`: 1 prints as "exit status:
// 1", signal 9 as "signal: 9 (SIGKILL)". sigabbrev_np returns null for an unknown number, and the
// name is then left out.
std::string ChildOutcome::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    const char* abbrev = ::sigabbrev_np(code);
    std::string out = "signal: " + std::to_string(code);
    if (abbrev) out += std::string(" (SIG") + abbrev + ")";
    return out;
}

// Spawns `program`, waits for it and returns how it ended, with its output collected when
// `capture` is set. An error means that the child could not be set up, started or waited for; a
// nonzero exit or a fatal signal is still a value, so callers must look at the outcome.
Expected<ChildOutcome, std::string> run_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, bool capture) {
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 actions below make
    // copies on 1 and 2 that stay open. If the second pipe fails, the first pair is already open,
    // and the -1 entries tell the cleanup what to skip.
    if (capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        const int e = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return unexpected(platform::os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child gets default signal dispositions (this program ignores SIGPIPE).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    // A blocked-signal mask survives exec, so it is emptied as well; neither setting takes effect
    // without the flags below.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argv_text is complete, since growth could move the strings and
    // leave them dangling. The spawn call needs the trailing null.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or the reads below would never see end-of-file.
    if (capture) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
    }
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        if (capture) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
        }
        return unexpected(platform::os_error_text(rc));
    }
    ChildOutcome outcome;
    if (capture) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&outcome.out, &outcome.err};
        int open_count = 2;
        // Both pipes are drained together: reading one to its end first could block forever while
        // the child waits on the other, full pipe. The loop ends when each has reached end-of-file
        // or failed, or when poll itself fails.
        while (open_count > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[8192];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    ::close(fds[i].fd);
                    // poll ignores negative descriptors, and the cleanup after the loop skips
                    // them.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    // Waiting comes after draining because a child blocked on a full pipe would not exit. It also
    // reaps the child, so no zombie stays.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return unexpected(platform::os_error_text(errno));
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(status);
    } else {
        outcome.code = WTERMSIG(status);
    }
    return outcome;
}

Expected<DiscoveredEndpoint, DiscoverError> discover_endpoint(const std::optional<std::filesystem::path>& tavrin_bin,
                                                              const std::optional<std::filesystem::path>& data_dir,
                                                              DiscoveryUse use) {
    // 1. Environment, only without a data directory.
    if (!data_dir) {
        for (const char* name : {"TAVRIN_SOCKET", "TAVRIN_UNIX_SOCKET", "TAVRIN_ENDPOINT"}) {
            const char* raw = std::getenv(name);
            if (!raw || !platform::is_valid_utf8(raw)) continue;
            const std::string value = trim_unicode(raw);
            if (value.empty()) continue;
            const auto path = expand_home(value);
            // A path that does not exist yet also passes, giving an endpoint whose daemon_running
            // is false. One that fails the check ends this step without an error, and the search
            // goes on with the main program.
            if (validate_client_socket(path)) {
                return DiscoveredEndpoint{path,
                                          std::nullopt,
                                          {std::string(kClientProtocolVersion)},
                                          socket_accepts_connections(path),
                                          std::string("env:") + name};
            }
            break;  // the first non-empty variable decides this step
        }
    }

    // 2. The main program.
    std::filesystem::path bin;
    // "tavrin" is searched for on PATH, while "./tavrin" or an absolute path is only checked for
    // existence. In either case a miss is final and the later steps are not tried.
    if (tavrin_bin && tavrin_bin->native().find('/') == std::string::npos) {
        // A bare name is the one a start would find on PATH.
        bool found = false;
        if (const char* path_env = std::getenv("PATH")) {
            for (const auto& candidate : path_candidates(path_env, tavrin_bin->native())) {
                struct stat st {};
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    bin = candidate;
                    found = true;
                    break;
                }
            }
        }
        if (!found) return unexpected(make(DiscoverError::Kind::BinaryMissing, tavrin_bin->string()));
    } else if (tavrin_bin) {
        struct stat st {};
        if (::stat(tavrin_bin->c_str(), &st) != 0)
            return unexpected(make(DiscoverError::Kind::BinaryMissing, tavrin_bin->string()));
        bin = *tavrin_bin;
    } else {
        bool found = false;
        if (auto exe = current_executable(); exe && exe->has_parent_path()) {
            const auto beside = exe->parent_path() / "tavrin";
            struct stat st {};
            if (::stat(beside.c_str(), &st) == 0) {
                bin = beside;
                found = true;
            }
        }
        if (!found) {
            if (const char* path_env = std::getenv("PATH")) {
                for (const auto& candidate : path_candidates(path_env, "tavrin")) {
                    struct stat st {};
                    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                        bin = candidate;
                        found = true;
                        break;
                    }
                }
            }
        }
        if (!found) return unexpected(make(DiscoverError::Kind::BinaryMissing, "tavrin"));
    }

    // 3, 4. Ask the main program. Only looking, `doctor` is asked once `endpoint` shows a
    // daemon that answers, since a doctor that finds none starts one.
    if (use == DiscoveryUse::MayStartDaemon) {
        if (auto e = from_doctor(bin, data_dir)) return std::move(*e);
    }
    if (auto e = from_endpoint(bin, data_dir)) {
        if (use == DiscoveryUse::LookOnly && e->daemon_running) {
            // A doctor report is preferred when it can be had, as it may carry the runtime
            // version; if it fails, the endpoint report still stands.
            if (auto d = from_doctor(bin, data_dir)) return std::move(*d);
        }
        return std::move(*e);
    }

    // 5. Integration descriptors; the last candidate's failure is the answer.
    std::vector<std::filesystem::path> candidates;
    auto add = [&](const std::filesystem::path& p) {
        for (const auto& c : candidates)
            if (c.lexically_normal() == p.lexically_normal() || c == p) return;
        candidates.push_back(p);
    };
    if (data_dir) candidates.push_back(*data_dir / "integration.json");
    if (const char* env_dir = std::getenv("TAVRIN_DATA_DIR"); env_dir && platform::is_valid_utf8(env_dir))
        add(std::filesystem::path(env_dir) / "integration.json");
    candidates.push_back(std::filesystem::path(home_dir()) / ".tavrin" / "integration.json");

    // The empty text never gets out: the home candidate is always present, and each pass of the
    // loop either returns or sets `last`.
    DiscoverError last = make(DiscoverError::Kind::Io, "");
    for (const auto& candidate : candidates) {
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a symlink, which is
        // what the error branch tests for.
        platform::UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            last = errno == ELOOP ? untrusted("refusing symlink integration.json " + candidate.string())
                                  : make(DiscoverError::Kind::Io, platform::os_error_text(errno));
            continue;
        }
        std::string text;
        bool read_failed = false;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                last = make(DiscoverError::Kind::Io, platform::os_error_text(errno));
                read_failed = true;
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // A `continue` inside the read loop would only restart that loop, so the flag carries the
        // failure out to the candidate loop.
        if (read_failed) continue;
        if (!platform::is_valid_utf8(text)) {
            last = make(DiscoverError::Kind::Io, "stream did not contain valid UTF-8");
            continue;
        }
        auto parsed = json::parse(text);
        if (!parsed) {
            last = make(DiscoverError::Kind::Json, parsed.error().message);
            continue;
        }
        // Versions are checked before the socket, so a descriptor that fails on both reports the
        // protocol mismatch.
        auto versions = protocol_list(*parsed);
        if (auto ok = check_protocol_versions(versions); !ok) {
            last = ok.error();
            continue;
        }
        const auto* socket = at_pointer(*parsed, "/transports/unix_socket/path");
        if (!socket || !socket->is_string()) {
            last = make(DiscoverError::Kind::StaleEndpoint, "integration.json missing unix socket");
            continue;
        }
        const auto path = expand_home(socket->get<std::string>());
        if (auto ok = validate_client_socket(path); !ok) {
            last = ok.error();
            continue;
        }
        // Returning here leaves later candidates unread even when nothing answers on the socket;
        // daemon_running tells the caller which case it is.
        return DiscoveredEndpoint{path, std::nullopt, std::move(versions), socket_accepts_connections(path),
                                  "integration.json"};
    }
    return unexpected(std::move(last));
}

}  // namespace tavrin::client
