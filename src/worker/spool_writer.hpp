// Appends batches of spool records on a thread of its own, so that the worker's loop reads and
// encodes the next batch while the previous one is being synced. One batch at a time: the loop
// hands a batch over only once the one before it is on disk.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/fs.hpp"
#include "worker/spool.hpp"

namespace tavrin::worker {

class SpoolWriter {
public:
    explicit SpoolWriter(Spool spool);
    /// Waits for the batch under way; one that keeps failing is given up.
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    /// Starts appending `lines` (whole lines); the bytes must stay put until wait() returns.
    /// A spool that cannot take them (a full disk) is tried again with a growing delay up to
    /// 1 s, for as long as it takes. Only while idle.
    void start(std::string_view lines);
    /// True from start() until wait() has returned.
    bool busy() const { return busy_; }
    /// Readable once the batch under way is on disk.
    int done_fd() const { return done_.get(); }
    /// Returns once the batch under way is on disk; at once when idle.
    void wait();

    const Spool& spool() const { return spool_; }

private:
    void run();

    Spool spool_;
    platform::UniqueFd done_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string_view job_;
    bool has_job_ = false;  // guarded by mu_: set by start(), cleared once on disk
    bool stop_ = false;
    bool busy_ = false;  // the loop's own view
    std::thread thread_;
};

}  // namespace tavrin::worker
