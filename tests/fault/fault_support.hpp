// Drives the real daemon for crash and fault tests: a scratch root, a daemon that can be killed
// and started again on the same data directory, a line client, and what the tests read back
// (journals, records, process figures). Everything a test starts is ended by the objects here.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/line_client.hpp"

namespace tavrin::fault {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

/// A temporary directory under /tmp, removed with its contents. Short, for socket paths.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// `tavrin serve --unix` on `<root>/d`, with HOME at `<root>/home` and a marker variable
/// naming the root. Leftovers (detached children, the programs of session workers) are found
/// by either in their environment, session workers through their identity files. The
/// destructor kills the daemon and all of these.
class Daemon {
public:
    explicit Daemon(fs::path root, std::vector<std::string> extra_env = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    /// Later starts run the daemon with this soft and hard RLIMIT_NOFILE.
    void limit_descriptors(unsigned limit) { descriptor_limit_ = limit; }

    /// Starts the daemon and waits for its ready line. False (the log says why) if it ended
    /// or did not get ready in time.
    bool start(std::chrono::milliseconds timeout = 20s);
    /// SIGKILL and reap; the socket and files stay as a crash leaves them.
    void kill9();
    /// SIGTERM, then SIGKILL after `grace`; reaps.
    void stop(std::chrono::milliseconds grace = 10s);
    /// Whether the daemon started last is still running (reaps it when it has ended).
    bool alive();
    /// The exit code (or 128 + signal) once it has ended.
    std::optional<int> exit_status() const { return status_; }

    pid_t pid() const { return pid_; }
    const fs::path& root() const { return root_; }
    fs::path data_dir() const { return root_ / "d"; }
    fs::path socket() const { return data_dir() / "runtime.sock"; }
    /// Standard error of the daemon started last.
    std::string log() const;

    /// Resident set size of the daemon in KiB (0 when unknown).
    long rss_kib() const;
    /// Open descriptors of the daemon.
    int fd_count() const;

    /// Pids of the running session workers that this data directory's identity files name, each once.
    std::vector<pid_t> worker_pids() const;
    /// Pids of every running session worker started under this root, found by the HOME they
    /// inherit: a session's identity file names only its latest worker.
    std::vector<pid_t> all_worker_pids() const;
    /// Kills every process whose environment names this root, and every session worker.
    void kill_leftovers() const;

private:
    fs::path root_;
    std::vector<std::string> extra_env_;
    pid_t pid_ = -1;
    int starts_ = 0;
    std::optional<int> status_;
    std::optional<unsigned> descriptor_limit_;
};

/// A blocking JSON-RPC line client.
class Client : public testkit::LineClient {
public:
    explicit Client(const fs::path& socket) : LineClient(socket) {}

    /// Sends while reading (and dropping) whatever comes back, so a peer that answers every
    /// line never blocks on a full socket; the answers' line feeds are counted in `lines`.
    bool send_draining(std::string_view bytes, std::size_t* lines = nullptr);

    /// Sends one request and returns its whole answer (result or error member).
    std::optional<Json> call(const std::string& method, const Json& params = nullptr,
                             std::chrono::milliseconds timeout = 30s);

    /// client/register; the client id, empty on failure. Later helpers use it.
    std::string register_client(const std::string& name = "fault");
    const std::string& client_id() const { return client_id_; }
    const std::string& instance_id() const { return instance_id_; }
    /// client/resume of an earlier registration (after a restart, on a new connection).
    std::string resume_client(const std::string& instance_id, const std::string& name = "fault");

    /// session/create of a persistent session in `workspace`; the session id or empty.
    std::string create_session(const fs::path& workspace);

    /// execution/start with the request's required members filled in; `fields` adds to
    /// (or overrides) them.
    std::optional<Json> start(const fs::path& workspace, const Json& fields, std::chrono::milliseconds timeout = 60s);

    /// events/replay from `since`, paged until the end; none when a page failed.
    std::optional<std::vector<Json>> replay_all(const std::string& session_id, std::uint64_t since = 0);

private:
    int next_id_ = 1;
    std::string client_id_;
    std::string instance_id_;
};

/// The result member, or none with the failure in `why`.
std::optional<Json> result_of(const std::optional<Json>& reply, std::string* why = nullptr);

/// Each line of a journal file, read strictly as a session event. Lines that fail to read
/// are reported in `bad`.
std::vector<Json> read_journal(const fs::path& file, std::vector<std::string>* bad = nullptr);

/// The journal of a session under a data directory.
fs::path journal_path(const fs::path& data_dir, const std::string& session_id);

/// Runs `cc` on a C source into `out` with extra arguments; the compiler's output on failure.
std::optional<std::string> compile_c(const std::string& source, const fs::path& out,
                                     const std::vector<std::string>& args = {});

/// A shim the daemon preloads, whose faults a test switches on and off while the daemon runs
/// through a control file read on every intercepted call: empty means no fault, "*" every
/// descriptor, anything else a text that the descriptor's path must contain.
class FaultShim {
public:
    /// Compiles `<dir>/<name>.so` from `calls`, the C source of the intercepted calls, which
    /// ask `should_fail(fd)`; starts without a fault. The compiler's output on failure.
    std::optional<std::string> build(const fs::path& dir, const std::string& name, std::string_view calls);
    /// LD_PRELOAD and the control file, for the daemon's environment.
    std::vector<std::string> env() const;
    void set_faults(const std::string& pattern) const;

private:
    fs::path library_;
    fs::path control_;
};

/// Whether a file is readable and holds text.
std::string slurp(const fs::path& p);

/// Asks `condition` every 20 ms until it holds or `limit` has passed; then its last answer.
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(20ms);
    }
}

/// A daemon on a scratch root with one registered client; the daemon and everything it left
/// running are killed at the end.
/// The seed of a fault round: TAVRIN_FAULT_SEED when set (to replay a round), else a random one.
std::uint32_t test_seed();
/// TAVRIN_FAULT_ROUNDS when set, else `otherwise`.
int test_rounds(int otherwise);

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// A new connection: the first registers, later ones resume that client.
    void connect(bool first = false);
    /// The daemon SIGKILLed and started again, and the client connected anew.
    void restart();
    fs::path ws() const { return daemon->root() / "ws"; }

    Scratch scratch;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Client> client;
    std::string instance;
};

}  // namespace tavrin::fault
