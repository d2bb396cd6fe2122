// The session worker's error: a message and the chain of causes behind it, outermost first.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::worker {

struct WorkerError {
    std::string message;
    std::vector<std::string> causes;

    /// `message` wrapping `cause` (and the causes behind it).
    static WorkerError wrap(std::string message, const WorkerError& cause);
    static WorkerError wrap(std::string message, std::string cause);

    /// The message followed by ": " and each cause, for logs and test assertions.
    std::string text() const;
};

template <class T>
using WorkerResult = Expected<T, WorkerError>;

inline Unexpected<WorkerError> fail(std::string message) { return unexpected(WorkerError{std::move(message), {}}); }
inline Unexpected<WorkerError> fail(WorkerError e) { return unexpected(std::move(e)); }
inline Unexpected<WorkerError> fail_os(const Error& e) { return unexpected(WorkerError{e.message, {}}); }

}  // namespace tavrin::worker
