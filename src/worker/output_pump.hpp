// Reads the child's terminal on a thread of its own, so that the program keeps printing while
// the worker's loop encodes, spools and sends what came before. A terminal holds only a few KiB
// before the program's writes block: a reader that stops for a sync or a send stops the program.
//
// Output is cut into chunks of at most 8192 bytes. At most `capacity` complete chunks wait; then
// the pump stops reading, the terminal fills and the program is held back, so nothing is lost
// however long the loop takes.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "worker/pty.hpp"

namespace tavrin::worker {

class OutputPump {
public:
    static constexpr std::size_t kChunkBytes = 8192;

    OutputPump(PtyReader reader, std::size_t capacity);
    /// Stops the thread; the terminal is not read any further.
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    /// Readable when a chunk is complete, when the terminal has hung up, and, while partial
    /// chunks are wanted, when any output is waiting. Drained by take().
    int ready_fd() const { return ready_.get(); }

    /// Takes up to `max` chunks, oldest first; with `partial` also the one still being filled.
    std::vector<std::string> take(std::size_t max, bool partial);
    /// Drains ready_fd() without taking anything; it is signalled again for what is waiting
    /// or comes next.
    void acknowledge();
    /// Whether take() with `partial` would return anything.
    bool has_output(bool partial) const;
    /// True once the terminal has hung up (or failed) and every chunk has been taken.
    bool finished() const;
    /// Whether ready_fd() is signalled for a chunk still being filled.
    void want_partial(bool wanted);
    /// How many complete chunks may wait before the pump stops reading.
    void set_capacity(std::size_t chunks);
    /// Waits until output is waiting (as has_output(true)), the terminal hung up, or `until`.
    void wait_for_output(std::chrono::steady_clock::time_point until) const;
    /// When the terminal last gave output.
    std::chrono::steady_clock::time_point last_output() const;
    /// Since when the output now waiting has waited (its oldest byte); meaningful while
    /// has_output(true).
    std::chrono::steady_clock::time_point waiting_since() const;

private:
    void run();
    void signal_locked();
    void acknowledge_locked();

    PtyReader reader_;
    platform::UniqueFd ready_;
    platform::UniqueFd stop_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<std::string> chunks_;  // complete, oldest first
    std::string filling_;
    std::chrono::steady_clock::time_point last_output_{};
    std::chrono::steady_clock::time_point waiting_since_{};
    std::size_t capacity_;
    bool want_partial_ = true;
    bool signalled_ = false;  // ready_ is readable
    bool ended_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrin::worker
