/*
 * Runs a real daemon as a child process under a throwaway directory and talks to it over its Unix
 * socket with JSON-RPC lines, so that tests can kill it, starve it or make its system calls fail.
 * Daemon::start spawns it with an environment naming that directory, and the same entries later
 * let kill_leftovers find processes that outlived it. A Client must register or resume before its
 * other helpers, because they send the client id that this stores. Helpers report failure through
 * empty optionals, empty strings or zero. DaemonTest ties the parts together: it registers once,
 * then resumes the same instance after each restart.
 */
#include "fault/fault_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol/events.hpp"

extern char** environ;

namespace tavrin::fault {

namespace {

// Start of the environment entry that start() gives the daemon and kill_leftovers() looks for; the
// root path follows it, so daemons of different roots stay apart.
constexpr const char* kMarker = "TAVRIN_FAULT_ROOT=";

// Follows the shell's convention: the exit code for a normal end, 128 plus the signal for a killed
// process, so SIGKILL (9) gives 137.
std::optional<int> reap(pid_t pid, bool wait) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    // With WNOHANG, waitpid answers 0 while the child runs; that becomes an empty result, which
    // alive() reads as still running.
    if (r != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long v = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number: "123" passes, while "self" or "12a" leaves strtol short
        // of the terminator.
        if (end != e->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    return pids;
}

// The environ file separates entries with NUL bytes, so each is compared whole: HOME=/tmp/a/home
// does not match HOME=/tmp/a/home2. A process that has gone or may not be read gives an empty text
// and so false.
bool environ_has(pid_t pid, const std::string& entry) {
    const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::size_t pos = 0;
    while (pos < env.size()) {
        const std::size_t end = env.find('\0', pos);
        const std::string_view item(env.data() + pos, (end == std::string::npos ? env.size() : end) - pos);
        if (item == entry) return true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return false;
}

// A killed process keeps its /proc entry until its parent reaps it, so the state has to be looked
// at as well as the entry's existence.
bool is_zombie_or_gone(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the search is
    // for the last one. In "12 (a) b) Z 1" the state is two characters after it.
    const auto rp = stat.rfind(')');
    return rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z';
}

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file; the /proc readers
// here count on that when a process vanishes between listing and reading.
std::string slurp(const fs::path& p) {
    // Read with plain reads: a /proc file of a process that ends meanwhile fails its read
    // (ESRCH), which a stream would throw on; what was read by then is the answer.
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return out;
}

Scratch::Scratch() {
    std::string tmpl = "/tmp/tvf-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real path only after the
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

Scratch::~Scratch() {
    // With an error code remove_all reports a failed removal instead of throwing it out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------------------

Daemon::Daemon(fs::path root, std::vector<std::string> extra_env)
    : root_(std::move(root)), extra_env_(std::move(extra_env)) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "ws");
}

Daemon::~Daemon() {
    // The daemon goes first, so that it cannot start further workers while the leftovers are
    // hunted; kill_leftovers itself passes over the daemon's pid.
    kill9();
    kill_leftovers();
}

// True once the ready line shows up in this run's log; false if the spawn fails, the process ends
// early or the time runs out. After a timeout the process is still running and is left to kill9(),
// a later start() or the destructor.
bool Daemon::start(std::chrono::milliseconds timeout) {
    if (pid_ > 0 && !status_) kill9();
    // Each run writes its own numbered log, so the ready line of an earlier run cannot be taken
    // for this one's.
    ++starts_;
    const fs::path err = root_ / ("daemon." + std::to_string(starts_) + ".err");
    std::vector<std::string> args = {TAVRIN_BIN_PATH, "--data-dir", data_dir().string(), "serve", "--unix"};
    if (descriptor_limit_) {
        // The shell sets both limits and becomes the daemon, which keeps the pid.
        const std::string limit = std::to_string(*descriptor_limit_);
        // With sh -c the first word after the script becomes $0 and the rest $@, so the inserted
        // words turn the binary's path into $0 and exec runs the command line unchanged.
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n " + limit + " && exec \"$0\" \"$@\""});
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                                    "TAVRIN_ALLOW_SECONDARY_DAEMON=1", kMarker + root_.string()};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, and below of env, so neither vector may change
    // before posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    // A positive pid_ with an empty status_ means a child not yet reaped; kill9(), stop() and
    // alive() all decide by this pair.
    status_.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("tavrin runtime ready on ") != std::string::npos) return true;
        if (!alive()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits until the process is gone. Once status_ is set the pid may belong to another process, so a
// second call sends nothing.
void Daemon::kill9() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    status_ = reap(pid_, true);
}

// Asks with SIGTERM and polls for the grace period; a daemon still there after it is killed, so
// none is left running on return.
void Daemon::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) return;
        std::this_thread::sleep_for(10ms);
    }
    kill9();
}

// Also reaps: the call that finds the child ended stores its status, which is why this cannot be
// const.
bool Daemon::alive() {
    if (pid_ <= 0 || status_) return false;
    status_ = reap(pid_, false);
    return !status_;
}

std::string Daemon::log() const { return slurp(root_ / ("daemon." + std::to_string(starts_) + ".err")); }

long Daemon::rss_kib() const {
    std::istringstream in(slurp("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "VmRSS:   5120 kB"; the 6 skips the label, and strtol passes the
        // blanks and stops before the unit. A process that has ended has no such line and counts
        // as 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

int Daemon::fd_count() const {
    int n = 0;
    std::error_code ec;
    // The error code keeps a process ending during the walk from throwing; the count is then what
    // was seen so far, or 0.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

std::vector<pid_t> Daemon::worker_pids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_dir() / "workers", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // 14 is the length of ".identity.json".
        if (name.size() < 14 || name.compare(name.size() - 14, 14, ".identity.json") != 0) continue;
        // Parsing without exceptions turns a missing or half-written file into a discarded value,
        // which the object check below skips.
        const Json identity = Json::parse(slurp(it->path()), nullptr, false);
        if (!identity.is_object() || !identity.contains("worker_pid") || !identity["worker_pid"].is_number_unsigned())
            continue;
        const pid_t pid = identity["worker_pid"].get<pid_t>();
        // A worker's own identity file and its session's name the same worker.
        if (std::find(pids.begin(), pids.end(), pid) != pids.end()) continue;
        // An identity file can outlive its worker and the number can be reused, so the command
        // line has to confirm that the pid is a session worker.
        const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find("--session-worker") != std::string::npos && !is_zombie_or_gone(pid)) pids.push_back(pid);
    }
    return pids;
}

// Searches the running processes instead of the identity files, so it also finds workers that no
// file names; HOME under this root tells them from another daemon's.
std::vector<pid_t> Daemon::all_worker_pids() const {
    std::vector<pid_t> pids;
    const std::string home = "HOME=" + (root_ / "home").string();
    for (pid_t pid : all_pids()) {
        const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find("--session-worker") == std::string::npos || !environ_has(pid, home)) continue;
        if (!is_zombie_or_gone(pid)) pids.push_back(pid);
    }
    return pids;
}

// Signals without waiting, so a process may still be ending on return. Workers named by identity
// files go first, then whatever carries this root in its environment.
void Daemon::kill_leftovers() const {
    for (pid_t pid : worker_pids()) ::kill(pid, SIGKILL);
    // Children get a resolved environment that may keep only HOME and PATH of the daemon's,
    // so HOME (under this root) marks them as well as the marker does.
    const std::string marker = kMarker + root_.string();
    const std::string home = "HOME=" + (root_ / "home").string();
    const pid_t self = ::getpid();
    for (pid_t pid : all_pids()) {
        if (pid == self || pid == pid_) continue;
        if (environ_has(pid, marker) || environ_has(pid, home)) ::kill(pid, SIGKILL);
    }
}

// ---------------------------------------------------------------------------------------

bool Client::send_draining(std::string_view bytes, std::size_t* lines) {
    // Reads while it writes: if the peer blocked on answers nobody takes, it would stop reading
    // and both sides would hang. What arrives is thrown away, only its newlines being added to
    // *lines, and answers still on their way on return are not counted.
    if (fd() < 0) return false;
    std::size_t off = 0;
    char chunk[65536];
    while (off < bytes.size()) {
        pollfd p{fd(), POLLIN | POLLOUT, 0};
        // The 30 seconds bound each wait for the socket, not the whole transfer.
        if (::poll(&p, 1, 30000) <= 0) return false;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n > 0 && lines) *lines += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
        }
        if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
            // the test. A short send moves off by what was taken, and the next round goes on from
            // there.
            const ssize_t n = ::send(fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (n > 0) off += static_cast<std::size_t>(n);
        }
        // After a hang-up, input still waiting is read first; the recv that answers 0 then ends
        // the loop.
        if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) return false;
    }
    return true;
}

// An error answer is returned like any other, for result_of to tell apart; empty means that
// sending failed, no line came in time or the line was not JSON.
std::optional<Json> Client::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
    const int id = next_id_++;
    const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!send_raw(request.dump() + "\n")) return std::nullopt;
    // Answers come in order on one connection; anything else (a late answer of an earlier
    // request that timed out here) is skipped.
    for (;;) {
        // The timeout starts anew for each line, so skipped lines can make the call last longer
        // than it.
        auto line = read_line(timeout);
        if (!line) return std::nullopt;
        Json reply = Json::parse(*line, nullptr, false);
        if (reply.is_discarded()) return std::nullopt;
        if (reply.contains("id") && reply["id"] == id) return reply;
    }
}

std::string Client::register_client(const std::string& name) {
    static std::atomic<int> instance{0};
    // The pid and the counter keep instance ids apart between test processes and within one. The
    // id is kept because resume_client needs it on a later connection.
    instance_id_ = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(instance++);
    auto r = result_of(call(
        "client/register",
        {{"protocol_version", "tavrin.execution.v1"}, {"client_name", name}, {"client_instance_id", instance_id_}}));
    client_id_ = r ? r->value("client_id", "") : "";
    return client_id_;
}

std::string Client::resume_client(const std::string& instance_id, const std::string& name) {
    instance_id_ = instance_id;
    auto r = result_of(call(
        "client/resume",
        {{"protocol_version", "tavrin.execution.v1"}, {"client_name", name}, {"client_instance_id", instance_id}}));
    client_id_ = r ? r->value("client_id", "") : "";
    return client_id_;
}

std::string Client::create_session(const fs::path& workspace) {
    static std::atomic<int> n{0};
    auto r = result_of(call("session/create", {{"client_id", client_id_},
                                               {"correlation_id", "corr_fault_s" + std::to_string(n++)},
                                               {"workspace", workspace.string()},
                                               {"persistence", "persistent"}}));
    return r ? r->value("session_id", "") : "";
}

std::optional<Json> Client::start(const fs::path& workspace, const Json& fields, std::chrono::milliseconds timeout) {
    static std::atomic<int> n{0};
    Json params = {{"protocol_version", "tavrin.execution.v1"},
                   {"client_id", client_id_},
                   {"correlation_id", "corr_fault_e" + std::to_string(n++)},
                   {"workspace", workspace.string()},
                   {"args", Json::array()},
                   {"terminal_mode", "pipe"}};
    // Given fields replace the defaults above: "terminal_mode" set to "pty" overrides "pipe", and
    // new keys are added.
    for (auto it = fields.begin(); it != fields.end(); ++it) params[it.key()] = it.value();
    return call("execution/start", params, timeout);
}

// Follows next_since for as long as pages come back truncated. If any page fails the whole result
// is empty, so a partial replay is never taken for a full one.
std::optional<std::vector<Json>> Client::replay_all(const std::string& session_id, std::uint64_t since) {
    std::vector<Json> events;
    for (int pages = 0; pages < 100000; ++pages) {
        auto page =
            result_of(call("events/replay", {{"client_id", client_id_}, {"session_id", session_id}, {"since", since}}));
        if (!page || !page->contains("events")) return std::nullopt;
        const Json& got = (*page)["events"];
        for (const auto& e : got) events.push_back(e);
        const std::uint64_t next = page->value("next_since", since);
        // An empty page ends the replay even when marked truncated, as for a session whose events
        // are no longer held; what was gathered so far is the answer.
        if (got.empty() || !page->value("truncated", false)) return events;
        if (next == since) return std::nullopt;  // a truncated page that does not move on
        since = next;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------

std::optional<Json> result_of(const std::optional<Json>& reply, std::string* why) {
    // *why is written only on failure: "no answer" for a missing reply, otherwise the whole reply
    // as text.
    if (!reply) {
        if (why) *why = "no answer";
        return std::nullopt;
    }
    if (reply->contains("result")) return (*reply)["result"];
    if (why) *why = reply->dump();
    return std::nullopt;
}

// Lines that do not parse as events are left out, and reported in bad if given, cut to 200
// characters; a half-written last line is treated the same way. Events pass through the protocol's
// own reader and writer, so they are not the raw JSON of the line.
std::vector<Json> read_journal(const fs::path& file, std::vector<std::string>* bad) {
    std::vector<Json> events;
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line)) {
        auto event = protocol::read_event_text(line);
        if (!event) {
            if (bad) bad->push_back(line.substr(0, 200) + ": " + event.error().message);
            continue;
        }
        events.push_back(protocol::event_value(*event));
    }
    return events;
}

fs::path journal_path(const fs::path& data_dir, const std::string& session_id) {
    return data_dir / "durable" / "events" / (session_id + ".jsonl");
}

// An empty result means success; otherwise it holds the compiler's messages.
std::optional<std::string> compile_c(const std::string& source, const fs::path& out,
                                     const std::vector<std::string>& args) {
    const fs::path src = out.string() + ".c";
    {
        // The inner scope closes the stream, so the source is on disk before cc reads it.
        std::ofstream f(src);
        f << source;
    }
    std::string cmd = "cc -O2 -o '" + out.string() + "' '" + src.string() + "'";
    // Extra arguments follow the source because linkers resolve libraries in order: -ldl has to
    // come after the code that uses it.
    for (const auto& a : args) cmd += " " + a;
    cmd += " 2>&1";
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int rc = ::pclose(p);
    if (rc != 0) return output.empty() ? std::string("cc failed") : output;
    return std::nullopt;
}

namespace {

// The shim's C text below spells this name out again, so the two must change together.
constexpr const char* kControlVariable = "TAVRIN_FAULT_CONTROL";

// Put before the wrappers given to build(), which can ask should_fail(fd). It reads the control
// file at each call, so faults can change while the process runs, and restores errno afterwards.
// An empty file fails nothing, "*" fails every descriptor, and other text fails those whose path
// contains it: "events" matches /data/events/s1.jsonl but not /data/workers/s1.
constexpr const char* kShimPrelude = R"C(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int should_fail(int fd) {
    const char* control = getenv("TAVRIN_FAULT_CONTROL");
    if (!control) return 0;
    int saved = errno;
    char pattern[512];
    int cfd = open(control, O_RDONLY | O_CLOEXEC);
    if (cfd < 0) { errno = saved; return 0; }
    ssize_t n = read(cfd, pattern, sizeof pattern - 1);
    close(cfd);
    errno = saved;
    if (n <= 0) return 0;
    pattern[n] = 0;
    while (n > 0 && (pattern[n - 1] == '\n' || pattern[n - 1] == ' ')) pattern[--n] = 0;
    if (n == 0) return 0;
    if (strcmp(pattern, "*") == 0) return 1;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t m = readlink(link, target, sizeof target - 1);
    if (m < 0) return 0;
    target[m] = 0;
    return strstr(target, pattern) != NULL;
}
)C";

}  // namespace

std::optional<std::string> FaultShim::build(const fs::path& dir, const std::string& name, std::string_view calls) {
    library_ = dir / (name + ".so");
    control_ = dir / (name + ".faults");
    // Creates the control file empty, so a process that loads the shim runs without faults until a
    // test sets some.
    set_faults("");
    return compile_c(std::string(kShimPrelude) + std::string(calls), library_, {"-shared", "-fPIC", "-ldl"});
}

std::vector<std::string> FaultShim::env() const {
    return {"LD_PRELOAD=" + library_.string(), std::string(kControlVariable) + "=" + control_.string()};
}

// The temporary stream closes at the end of the statement, so the pattern is in the file on return
// and counts from the next should_fail call.
void FaultShim::set_faults(const std::string& pattern) const { std::ofstream(control_, std::ios::trunc) << pattern; }

// ---------------------------------------------------------------------------------------

void DaemonTest::SetUp() {
    daemon = std::make_unique<Daemon>(scratch.path());
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect(true);
}

void DaemonTest::TearDown() {
    client.reset();
    daemon->kill9();
    daemon->kill_leftovers();
}

std::uint32_t test_seed() {
    // A fixed seed repeats a run; without the variable each call draws a new one, so a test should
    // call this once and keep the value.
    if (const char* s = std::getenv("TAVRIN_FAULT_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

int test_rounds(int otherwise) {
    // At least one round is run: "0" or text that is not a number gives 1.
    if (const char* s = std::getenv("TAVRIN_FAULT_ROUNDS")) return std::max(1, std::atoi(s));
    return otherwise;
}

// Kills without a graceful stop, so the new daemon has only what the old one had already stored.
void DaemonTest::restart() {
    client.reset();
    daemon->kill9();
    // A failed ASSERT leaves only this function, so after a failed start the caller goes on with
    // client still empty.
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
}

void DaemonTest::connect(bool first) {
    client = std::make_unique<Client>(daemon->socket());
    // The first connection registers and keeps the instance id; later ones resume it, so the
    // daemon sees the same client again.
    if (first) {
        ASSERT_FALSE(client->register_client().empty());
        instance = client->instance_id();
    } else {
        ASSERT_FALSE(client->resume_client(instance).empty());
    }
}

}  // namespace tavrin::fault
