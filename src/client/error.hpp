// Errors of the client library: a message with a chain of causes, and the one error type of
// every public operation.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tavrin::client {

/// A failure with its causes, outermost first. Retry and resend decisions look at the plain
/// text (the outermost message); printed errors show the full text.
struct ErrorChain {
    std::vector<std::string> links;

    ErrorChain() = default;
    explicit ErrorChain(std::string message) { links.push_back(std::move(message)); }

    /// A new outermost link in front of this chain.
    ErrorChain context(std::string message) const {
        ErrorChain c(std::move(message));
        c.links.insert(c.links.end(), links.begin(), links.end());
        return c;
    }
    const std::string& plain() const {
        static const std::string empty;
        return links.empty() ? empty : links.front();
    }
    std::string full() const {
        std::string out;
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (i > 0) out += ": ";
            out += links[i];
        }
        return out;
    }
};

struct DiscoverError;

/// What every public operation of the client library fails with.
struct ExecutionClientError {
    enum class Kind { Discover, ReadinessTimeout, Protocol, Registration, Other, Io, Json };
    Kind kind = Kind::Other;
    /// The rendered message and its causes; the wrapping kinds add no link of their own.
    ErrorChain chain;

    std::string message() const { return chain.plain(); }
    std::string full() const { return chain.full(); }

    static ExecutionClientError discover(const DiscoverError& e);
    static ExecutionClientError readiness_timeout(const std::string& socket) {
        return {Kind::ReadinessTimeout, ErrorChain("daemon readiness timeout at " + socket)};
    }
    static ExecutionClientError protocol(const std::string& text) {
        return {Kind::Protocol, ErrorChain("protocol rejected: " + text)};
    }
    static ExecutionClientError registration(const std::string& text) {
        return {Kind::Registration, ErrorChain("registration rejected: " + text)};
    }
    static ExecutionClientError other(ErrorChain c) { return {Kind::Other, std::move(c)}; }
    static ExecutionClientError io(std::string message) { return {Kind::Io, ErrorChain(std::move(message))}; }
    static ExecutionClientError json(std::string message) { return {Kind::Json, ErrorChain(std::move(message))}; }
};

}  // namespace tavrin::client
