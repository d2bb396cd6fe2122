// Shared helpers of the worker tests: scratch directories, a worker run in a child process,
// and a minimal daemon-side client of the worker socket.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/worker_wire.hpp"
#include "worker/spawn_config.hpp"

namespace tavrin::worker::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// A configuration running `argv` (program first) in `data_dir` with PATH and a short generation.
WorkerSpawnConfig make_config(const std::filesystem::path& data_dir, std::vector<std::string> argv,
                              std::string session_id = "sess_test");

/// A session worker running `run_session_worker` in a forked child, fed `input` on standard
/// input, its standard error captured. Killed and reaped on destruction if still running.
class WorkerRun {
public:
    explicit WorkerRun(const std::string& input);
    explicit WorkerRun(const WorkerSpawnConfig& config);
    ~WorkerRun();
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    pid_t pid() const { return pid_; }
    /// The exit status, or -1 when the worker did not end within `limit` (it is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// What the worker wrote to standard error.
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path stderr_path_;
};

/// Waits until `p` exists (a socket the worker binds), up to `limit`.
bool wait_for_path(const std::filesystem::path& p, std::chrono::milliseconds limit = std::chrono::seconds(5));

/// A daemon-side connection to a worker socket.
class Client {
public:
    explicit Client(const std::filesystem::path& socket);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send_line(const std::string& json);
    void send(const protocol::ClientRequest& request) { send_line(protocol::client_request_text(request)); }
    /// The next frame's text; none at end of stream or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<protocol::ServerMessage> read_message(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Reads messages until an event of `type` arrives (inclusive); all of them, or what was read
    /// before end of stream or the limit.
    std::vector<protocol::ServerMessage> read_until_event(const std::string& type,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// True when the worker closed the connection (end of stream) within `limit`.
    bool reads_end_of_stream(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_ = -1;
    std::string pending_;
};

/// The event inside an event or output message.
const protocol::ExecutionEvent* event_of(const protocol::ServerMessage& m);
/// Every record in the spool file, as parsed messages (fails the test on a parse error).
std::vector<protocol::ServerMessage> read_spool(const std::filesystem::path& path);
/// Event types in order.
std::vector<std::string> types_of(const std::vector<protocol::ServerMessage>& records);
/// The decoded raw bytes of every output record, concatenated.
std::string output_of(const std::vector<protocol::ServerMessage>& records);

}  // namespace tavrin::worker::testing
