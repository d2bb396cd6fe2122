// One program running on its own pseudo-terminal.
//
// The child leads a new session with the terminal as its controlling terminal, its standard
// streams are the terminal, and its environment is exactly the one given. The object is shared
// between the worker's loop and the thread that waits for the child: each of the master (resize),
// writer, child (wait) and killer (kill) sits behind its own lock, so a kill or resize never
// waits behind a blocked wait. Releasing the object closes the master; it never signals the child.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "worker/error.hpp"

namespace tavrin::worker {

/// Reads the child's terminal output. The descriptor is non-blocking: callers poll it.
class PtyReader {
public:
    explicit PtyReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    enum class Status { Data, WouldBlock, End };
    struct Chunk {
        Status status = Status::WouldBlock;
        std::string bytes;
    };

    int fd() const { return fd_.get(); }
    /// One read of at most `max` bytes without waiting. End of stream is EOF or EIO: the
    /// terminal hung up because every holder of its slave side has gone.
    Result<Chunk> read_some(std::size_t max = 8192);
    /// Like read_some, but reads again while the terminal has more at once, up to `max`
    /// bytes in all. The line discipline hands out a few KiB per read; gathering what is
    /// already there makes fewer, larger chunks without waiting for any.
    Result<Chunk> read_available(std::size_t max = 8192);
    /// Waits up to `timeout_ms` (-1: no limit) for bytes, then reads what is available;
    /// WouldBlock when the time ran out.
    Result<Chunk> read_wait(int timeout_ms, std::size_t max = 8192);

private:
    platform::UniqueFd fd_;
};

class PtyProcess {
public:
    /// Starts `program` with `args` in `cwd` on a new terminal of `rows` x `cols`. A program
    /// name without a slash is looked up along the PATH of `env`.
    static WorkerResult<std::shared_ptr<PtyProcess>> spawn(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& cwd,
                                                           const std::map<std::string, std::string>& env,
                                                           std::uint16_t rows, std::uint16_t cols);

    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess() = default;

    std::optional<std::uint32_t> pid() const { return pid_; }

    /// The reader, the first time only.
    std::optional<PtyReader> take_reader();

    /// Sends SIGHUP to the child (not its group) and returns at once.
    WorkerResult<void> kill();

    /// Blocks until the child has ended, leaving it unreaped: until wait() reaps it, its pid
    /// and its group still name it and nobody else.
    void wait_until_ended();
    /// Blocks until the child ends: its exit status, or 1 when a signal ended it. Reaps it.
    WorkerResult<std::uint32_t> wait();
    /// Once wait() has returned: the signal that ended the child, 0 when it exited by itself.
    int exit_signal() const { return exit_signal_.load(); }

    WorkerResult<void> resize(std::uint16_t rows, std::uint16_t cols);

    /// Writes every byte to the terminal under the writer lock.
    WorkerResult<void> write_all(std::string_view bytes);

    /// Writes what the terminal accepts now (possibly nothing) under the writer lock.
    WorkerResult<std::size_t> write_some(std::string_view bytes);

    /// The writer's descriptor, for polling writability.
    int writer_fd() const { return writer_.get(); }

private:
    PtyProcess() = default;

    std::optional<std::uint32_t> pid_;
    mutable std::mutex master_mu_;
    platform::UniqueFd master_;
    std::mutex writer_mu_;
    platform::UniqueFd writer_;
    std::mutex child_mu_;
    bool reaped_ = false;
    std::atomic<int> exit_signal_{0};
    std::mutex killer_mu_;
    platform::UniqueFd pidfd_;  // invalid when the kernel has no pidfd support
    std::mutex reader_mu_;
    std::optional<PtyReader> reader_;
};

}  // namespace tavrin::worker
