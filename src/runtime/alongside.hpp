// A job run on a thread of its own while the caller goes on: the workspace's notice of a start
// or an exit writes its files while the execution's own record syncs.
#pragma once
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::runtime {

/// The job has run once wait() returns, which throws what the job threw, as if it had run in the
/// caller's place; without a thread to spare it runs on the caller's.
class Alongside {
public:
    explicit Alongside(std::function<void()> job) : job_(std::move(job)) {
        try {
            thread_ = std::thread([this] {
                try {
                    job_();
                } catch (...) {
                    error_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            job_();
        }
    }
    ~Alongside() {
        if (thread_.joinable()) thread_.join();
    }
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;

    void wait() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::function<void()> job_;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace tavrin::runtime
