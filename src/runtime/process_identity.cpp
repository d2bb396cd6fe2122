/*
 * Records which process a pid stands for and later decides whether that pid still stands for it.
 * Building an identity samples the live executable and start time; classifying one reads the same
 * facts again and compares them, with the start time deciding alone when both sides have it and
 * the executable path used only otherwise. Facts that cannot be read count as no evidence, so they
 * never produce a mismatch. Nothing is cached between calls.
 */
#include "runtime/process_identity.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime {

namespace {

// The parts are views into the string that was split, so that string must outlive this struct.
struct PathParts {
    bool rooted = false;
    std::vector<std::string_view> parts;
};

// Component split: empty and "." components vanish except a leading ".", as a path library
// that compares by components does it.
PathParts split_components(std::string_view p) {
    PathParts out;
    out.rooted = !p.empty() && p.front() == '/';
    if (!out.rooted && (p == "." || p.starts_with("./"))) out.parts.push_back(".");
    std::size_t i = 0;
    // Runs once more at i == size, which covers an empty path and a trailing slash; the empty part
    // found there is dropped. "/usr//bin/./sh" gives rooted with usr, bin, sh, while "./a" keeps
    // its leading "." and gives ".", "a".
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        const std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") out.parts.push_back(part);
        i = j + 1;
    }
    return out;
}

// The last component when it is a plain name (not ".." and not the root); empty otherwise.
std::string_view file_name(std::string_view p) {
    const PathParts parts = split_components(p);
    if (parts.parts.empty()) return {};
    const std::string_view last = parts.parts.back();
    if (last == ".." || last == ".") return {};
    return last;
}

bool is_shell(std::string_view name) { return name == "sh" || name == "bash" || name == "dash" || name == "zsh"; }

// An overlong or non-UTF-8 path is reported like an unreadable one, so callers have a single "not
// known" case.
std::optional<std::string> live_executable(std::uint32_t pid) {
    auto exe = platform::process_executable(static_cast<pid_t>(pid));
    if (!exe || exe->size() > 4096 || !platform::is_valid_utf8(*exe)) return std::nullopt;
    return exe;
}

std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
    auto t = platform::process_start_time_secs(static_cast<pid_t>(pid));
    // A negative time would wrap to a huge unsigned value in the cast.
    if (!t || *t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

}  // namespace

std::string_view ProcessIdentityClass::mismatch_text() const {
    switch (kind) {
        case Kind::PidReused:
            return "process start time mismatch";
        case Kind::ExecutableMismatch:
            return "executable path mismatch";
        default:
            return {};
    }
}

// Purely textual: "/usr/bin/" equals "/usr//bin", but ".." and symbolic links are not resolved, so
// "/a/../b" differs from "/b".
bool same_path_components(std::string_view a, std::string_view b) {
    const PathParts pa = split_components(a);
    const PathParts pb = split_components(b);
    return pa.rooted == pb.rooted && pa.parts == pb.parts;
}

ProcessIdentityClass classify_process_identity(const protocol::ProcessIdentity& identity) {
    using K = ProcessIdentityClass::Kind;
    // A zombie answers signal 0, but nothing runs there any more.
    if (!platform::send_signal(identity.pid, 0) || platform::process_ended(static_cast<pid_t>(identity.pid)))
        return {K::NotRunning};
    // If either start time is missing, the decision falls through to the executable below.
    if (identity.start_time) {
        if (auto live = start_time_of(identity.pid)) {
            if (*live != *identity.start_time) return {K::PidReused};
            // The pid and its start time name the process that was recorded, whatever program it
            // runs by now: a wrapper, a shim or a script through env replaces its own image.
            return {K::Alive};
        }
    }
    const std::string& recorded = identity.executable.native();
    if (recorded == "unknown") return {K::Alive};
    const auto live = live_executable(identity.pid);
    if (!live) return {K::Alive};
    if (same_path_components(*live, recorded)) return {K::Alive};
    const std::string_view live_name = file_name(*live);
    const std::string_view recorded_name = platform::is_valid_utf8(recorded) ? file_name(recorded) : std::string_view();
    // A record may hold just the requested name: "python3" matches a live "/usr/bin/python3". The
    // empty check keeps two paths without a usable name from matching each other.
    if (!live_name.empty() && live_name == recorded_name) return {K::Alive};
    // A shell name is often a link to another shell: "sh" may be recorded while "/usr/bin/dash" is
    // what runs.
    if (is_shell(live_name) && is_shell(recorded_name)) return {K::Alive};
    return {K::ExecutableMismatch};
}

bool verify_process_identity(const protocol::ProcessIdentity& identity) {
    return classify_process_identity(identity).kind == ProcessIdentityClass::Kind::Alive;
}

namespace {

// Polls until the executable is no longer this program's own: between fork and exec the child
// still shows the parent's.
std::optional<std::string> executable_after_exec(std::uint32_t pid) {
    const std::optional<std::string> own = live_executable(static_cast<std::uint32_t>(::getpid()));
    std::optional<std::filesystem::path> own_canonical;
    if (own) {
        std::error_code ec;
        auto c = std::filesystem::canonical(*own, ec);
        if (!ec) own_canonical = std::move(c);
    }
    const auto not_own = [&](const std::string& read) {
        // With its own path unreadable there is nothing to compare, so the first readable path is
        // accepted.
        if (!own) return true;
        if (same_path_components(read, *own)) return false;
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(read, ec);
        const bool same_canonical = !ec && own_canonical && canonical == *own_canonical;
        const std::string_view a = file_name(read);
        const std::string_view b = file_name(*own);
        const bool same_name = (a.empty() && b.empty()) || (!a.empty() && a == b);
        // Both tests must fail to match. When a path cannot be canonicalized, the file name alone
        // decides.
        return !same_canonical && !same_name;
    };

    // At most 40 tries 5 ms apart, about 200 ms, after which the caller uses its fallback. An
    // unreadable path is retried while the process still runs.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const auto read = live_executable(pid);
        if (read && not_own(*read)) return read;
        if (!read && !platform::process_running(static_cast<pid_t>(pid))) break;  // nothing left to wait for
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace

protocol::ProcessIdentity build_process_identity(std::uint32_t pid, std::optional<std::uint32_t> process_group_id,
                                                 std::string_view fallback_executable, ExecKnown exec) {
    // After a known exec one read suffices; otherwise an early read could record the parent's
    // image as the child's.
    const std::optional<std::string> accepted =
        exec == ExecKnown::Done ? live_executable(pid) : executable_after_exec(pid);

    protocol::ProcessIdentity id;
    id.pid = pid;
    id.executable =
        accepted ? std::filesystem::path(*accepted) : std::filesystem::path(std::string(fallback_executable));
    // Exec does not change the start time, so it needs no polling. It may stay empty, which leaves
    // later checks to the executable.
    id.start_time = start_time_of(pid);
    id.process_group_id = process_group_id;
    return id;
}

}  // namespace tavrin::runtime
