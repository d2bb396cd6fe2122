/*
 * Derives a workspace's id from its resolved root directory and reads the git state beneath that
 * root, partly from the .git files and partly by running git. Head and branch come from HEAD and
 * the loose ref it points to; git then runs twice, first to list the configured filter drivers and
 * then for the status with those drivers overridden. Both runs go through one helper that spawns
 * the child, collects its output up to a deadline and waits for it. They share one time limit: a
 * timeout in either discards the whole reading, while other failures keep the head and branch.
 */
#include "workspace/identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "workspace/paths.hpp"

extern char** environ;

namespace tavrin::workspace {

namespace fs = std::filesystem;

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

// HEAD and loose refs are a few dozen bytes; anything bigger is not one.
constexpr std::size_t kRefFileLimit = 4096;

std::optional<std::string> read_trimmed(const fs::path& p) {
    auto text = platform::read_file_limited(p, kRefFileLimit);
    if (!text) return std::nullopt;
    // The trimmed view points into a temporary string, so it is copied into a string of its own
    // before the statement ends. Trimming drops the newline that ends HEAD and ref files.
    return std::string(trim(platform::from_utf8_lossy(*text)));
}

// A ref name that stays inside the git directory: relative, no ".." component.
bool is_safe_ref(std::string_view ref) {
    if (ref.empty() || ref.front() == '/') return false;
    std::size_t i = 0;
    // The bound is <= so that the last component is tested too, even an empty one after a trailing
    // slash. Whole components are compared: "refs/../x" is refused, "refs/a..b" passes.
    while (i <= ref.size()) {
        std::size_t j = ref.find('/', i);
        if (j == std::string_view::npos) j = ref.size();
        if (ref.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

// A git that could not be started counts as finished with exit_status -1, so callers must test
// both fields: finished for a timeout, exit_status for success.
struct GitRun {
    bool finished = false;  // false: timed out
    int exit_status = -1;   // the exit code, or -1 for a signal or a failed start
    std::string output;
};

// The environment git runs with: ours without GIT_* variables, never prompting.
std::map<std::string, std::string> git_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(entry.substr(0, eq));
        // Variables such as GIT_DIR or GIT_WORK_TREE would point git at another repository than
        // the one named with -C.
        if (name.rfind("GIT_", 0) == 0) continue;
        env.emplace(std::move(name), std::string(entry.substr(eq + 1)));
    }
    env["GIT_TERMINAL_PROMPT"] = "0";
    return env;
}

std::optional<std::string> find_git(const std::map<std::string, std::string>& env) {
    auto it = env.find("PATH");
    // The fallback list serves an environment without PATH; a PATH that is set but empty is passed
    // on as it is.
    const std::string search = it == env.end() ? "/usr/local/bin:/usr/bin:/bin" : it->second;
    for (const std::string& candidate : platform::search_path_candidates("git", search)) {
        struct stat st {};
        // A directory can pass the X_OK test as well, hence the check for a regular file.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Runs git with `args` in a process group of its own, standard input empty, standard error
// discarded; kills the group and reaps it when `limit` runs out.
GitRun run_git(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    GitRun run;
    // Set before anything can fail, so that the early returns below read as "finished, exit status
    // -1" and not as a timeout.
    run.finished = true;
    const auto env = git_environment();
    auto git = find_git(env);
    if (!git) return run;

    platform::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::UniqueFd null_err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    platform::Pipe out;
    if (!null_in || !null_err || !platform::make_pipe(out)) return run;

    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The plan holds bare pointers into git, argv_c and envp, and descriptor numbers owned by the
    // locals above, so these must stay alive until spawn_program returns.
    const platform::CStringArray argv_c(std::move(argv));
    const platform::CStringArray envp = platform::environment_block(env);
    platform::SpawnPlan plan;
    plan.path = git->c_str();
    plan.argv = argv_c.get();
    plan.envp = envp.get();
    plan.stdin_fd = null_in.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = null_err.get();
    plan.new_session = true;
    auto spawned = platform::spawn_program(plan);
    // The parent's copy of the write end has to go: while it is open, the read below would not see
    // end of file after git exits.
    out.write.reset();
    if (!spawned) return run;
    const pid_t pid = *spawned;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    char buffer[65536];
    while (true) {
        // Less than a whole millisecond left rounds down to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out.read.get(), POLLIN, 0};
        // Waits at most a second at a time, which also keeps the value within poll's int. Nothing
        // ready, or an interrupted call, leads back to the deadline test above.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    // Closed before the wait, so a child still writing gets an error instead of blocking on a full
    // pipe.
    out.read.reset();

    int status = 0;
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    } else {
        // Output ended; the process is about to exit. Wait for it, within what is left.
        while (true) {
            // WNOHANG keeps this wait under the same deadline: a child may close its output and
            // still go on running.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                break;
            }
            ::usleep(1000);
        }
    }
    if (timed_out) {
        // The child has been sent SIGKILL, so this wait blocks without a deadline; it collects the
        // exit status so that no zombie stays behind.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.finished = false;
        return run;
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

Expected<WorkspaceIdentity, IdentityError> workspace_id_for(const fs::path& root) {
    const std::string shown = platform::from_utf8_lossy(root.native());
    struct stat st {};
    // An empty root and one that stat cannot reach, for whatever reason, are both reported as
    // Missing. stat follows links, so a link to a directory is accepted.
    if (root.empty() || ::stat(root.c_str(), &st) != 0)
        return unexpected(IdentityError{IdentityError::Kind::Missing, shown, {}});
    if (!S_ISDIR(st.st_mode)) return unexpected(IdentityError{IdentityError::Kind::NotDirectory, shown, {}});
    auto canonical = canonical_path(root);
    if (!canonical) return unexpected(IdentityError{IdentityError::Kind::Canonicalize, shown, canonical.error()});
    const std::string text = platform::from_utf8_lossy(canonical->native());
    // Hashing the canonical text gives one id to a root reached through different links or
    // spellings. 16 hex digits after the 3-character prefix make the 19 characters that
    // is_workspace_id expects.
    return WorkspaceIdentity{"ws_" + platform::sha256_hex(text).substr(0, 16), *canonical};
}

bool is_workspace_id(std::string_view id) {
    if (id.size() != 19 || id.substr(0, 3) != "ws_") return false;
    return std::all_of(id.begin() + 3, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> parse_porcelain(std::string_view output) {
    const std::string text = platform::from_utf8_lossy(output);
    std::vector<std::string> paths;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A usable line has two status characters, a space and at least one character of path: " M
        // a.txt" gives "a.txt" from offset 3.
        if (line.size() < 4) continue;
        std::string_view path;
        // A rename is listed as "R  old -> new", and the path after the last arrow is the one
        // recorded.
        if (auto arrow = line.rfind(" -> "); arrow != std::string_view::npos) {
            path = trim(line.substr(arrow + 4));
        } else {
            path = trim(line.substr(3));
            while (!path.empty() && path.front() == '"') path.remove_prefix(1);
            while (!path.empty() && path.back() == '"') path.remove_suffix(1);
        }
        if (!path.empty()) paths.emplace_back(path);
    }
    // Sorting first brings equal paths together, which std::unique needs to drop the repeats.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::vector<std::string> filter_driver_names(std::string_view output) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < output.size()) {
        std::size_t end = output.find('\0', i);
        if (end == std::string_view::npos) end = output.size();
        std::string_view key = output.substr(i, end - i);
        i = end + 1;
        // filter.<name>.<key>; the name may itself hold dots, the key never does.
        if (key.substr(0, 7) != "filter.") continue;
        const std::size_t last_dot = key.rfind('.');
        // The dot at index 6 ends "filter.", so a name needs a last dot beyond index 7.
        // "filter.lfs.clean" has it at 10 and gives "lfs"; "filter.a.b.clean" gives "a.b";
        // "filter.clean" has no name and is skipped.
        if (last_dot == std::string_view::npos || last_dot <= 7) continue;
        std::string name(key.substr(7, last_dot - 7));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::optional<GitState> read_git_state(const fs::path& root, std::chrono::milliseconds limit) {
    GitState state;
    const fs::path git_dir = root / ".git";
    struct stat st {};
    // Without a .git entry the default state is returned and git is not run. The entry may also be
    // a plain file, as in a linked worktree; HEAD is then not read here, but the status still is.
    if (::stat(git_dir.c_str(), &st) != 0) return state;

    const std::optional<std::string> head_text = read_trimmed(git_dir / "HEAD");
    if (head_text) {
        state.head = *head_text;
        constexpr std::string_view kBranchPrefix = "ref: refs/heads/";
        // The rest of the name is kept with its slashes: "ref: refs/heads/feature/x" gives the
        // branch "feature/x". A detached HEAD holds a commit id and leaves the branch unset.
        if (head_text->size() >= kBranchPrefix.size() &&
            head_text->compare(0, kBranchPrefix.size(), kBranchPrefix) == 0)
            state.branch = head_text->substr(kBranchPrefix.size());
    }
    if (S_ISDIR(st.st_mode) && head_text) {
        const std::string& h = *head_text;
        if (h.size() >= 5 && h.compare(0, 5, "ref: ") == 0) {
            const std::string ref = h.substr(5);
            if (is_safe_ref(ref)) {
                // The loose ref's content replaces the "ref: ..." text in head. A ref without a
                // readable loose file, such as a packed one, leaves that text in place.
                if (auto target = read_trimmed(git_dir / ref)) state.head = *target;
            }
        } else if (h.size() >= 7) {
            state.head = h;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    const std::string root_text = root.native();
    GitRun config = run_git({"-C", root_text, "config", "--null", "--name-only", "--get-regexp", "^filter\\."}, limit);
    if (!config.finished) return std::nullopt;
    // Settings given with -c override the repository's own. --no-optional-locks keeps status from
    // taking the index lock just to refresh it, and core.quotePath=false leaves non-ASCII names
    // unescaped for parse_porcelain.
    std::vector<std::string> args{"--no-optional-locks",      "-c", "core.fsmonitor=false", "-c",
                                  "core.hooksPath=/dev/null", "-c", "core.quotePath=false"};
    // git config exits with 1 when no key matches, and then there is no driver to override.
    if (config.exit_status == 0) {
        for (const std::string& name : filter_driver_names(config.output)) {
            // "-c" splits at the first "=": a driver whose name holds one cannot be switched off,
            // so status is not run at all.
            if (name.find('=') != std::string::npos) return state;
            // Empty commands turn the driver into a pass-through, and required=false keeps git
            // from treating the missing filter as an error.
            for (const char* key : {".clean=", ".smudge=", ".process=", ".required=false"}) {
                args.push_back("-c");
                args.push_back("filter." + name + key);
            }
        }
    }
    for (const char* a : {"-C"}) args.push_back(a);
    args.push_back(root_text);
    // These follow the global options, since git takes -c and -C before the subcommand. -uall
    // lists the files inside untracked directories one by one, and submodules are not searched for
    // local changes.
    for (const char* a : {"status", "--porcelain", "-uall", "--ignore-submodules=dirty"}) args.push_back(a);

    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The status run gets what the config run left over: with a limit of 10 s and 300 ms spent,
    // 9.7 s. The floor of 1 ms avoids passing a zero or negative limit.
    GitRun status = run_git(args, limit > spent ? limit - spent : std::chrono::milliseconds(1));
    if (!status.finished) return std::nullopt;
    if (status.exit_status != 0) return state;
    state.changed_paths = parse_porcelain(status.output);
    state.dirty = !state.changed_paths.empty();
    return state;
}

}  // namespace tavrin::workspace
