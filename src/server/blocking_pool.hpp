// Threads for work that blocks (disk, process table, a running execution), kept off the
// threads that serve sockets. Threads are started on demand up to a maximum and leave again
// after a while without work; jobs beyond the maximum wait in order.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tavrin::server {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    /// Lets the queued and running jobs finish, then returns.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Queues `job`; never blocks. A job that throws is stopped there and the pool goes on.
    void submit(std::function<void()> job);

    std::size_t thread_count() const;

private:
    struct State;
    static void worker(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::server
