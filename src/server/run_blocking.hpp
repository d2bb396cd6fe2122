// The hand-off from a thread that serves sockets to the blocking pool and back: a coroutine
// awaits a job that runs on the pool and resumes on its own executor with the job's value.
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "server/blocking_pool.hpp"

namespace tavrin::server {

/// Runs `fn` on `pool`; the awaiting coroutine resumes on its associated executor (`fallback`
/// when it has none). An exception thrown by `fn` is rethrown in the coroutine.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, Executor fallback, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&pool, fallback](auto handler, F job) {
            auto ex = asio::get_associated_executor(handler, fallback);
            auto work = asio::make_work_guard(ex);
            using Handler = decltype(handler);
            struct Task {
                Handler handler;
                F job;
                decltype(work) guard;
            };
            auto task = std::make_shared<Task>(Task{std::move(handler), std::move(job), std::move(work)});
            pool.submit([task] {
                std::exception_ptr error;
                R value{};
                try {
                    value = task->job();
                } catch (...) {
                    error = std::current_exception();
                }
                auto target = task->guard.get_executor();
                asio::post(target, [task, error, value = std::move(value)]() mutable {
                    std::move(task->handler)(error, std::move(value));
                    task->guard.reset();
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace tavrin::server
