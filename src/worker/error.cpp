/*
 * Wrapping turns the old message into the first cause, ahead of its own causes, and text() joins
 * the chain into one string.
 */
#include "worker/error.hpp"

namespace tavrin::worker {

WorkerError WorkerError::wrap(std::string message, const WorkerError& cause) {
    WorkerError e{std::move(message), {cause.message}};
    // Wrapping "b" with cause "c" in "a" gives causes "b", "c", so text() yields "a: b: c".
    e.causes.insert(e.causes.end(), cause.causes.begin(), cause.causes.end());
    return e;
}

WorkerError WorkerError::wrap(std::string message, std::string cause) {
    return WorkerError{std::move(message), {std::move(cause)}};
}

std::string WorkerError::text() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace tavrin::worker
