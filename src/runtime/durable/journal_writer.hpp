// JournalWriter: group commit for the session event journals of one store.
//
// Producers hand over complete journal lines and wait; whoever finds the file idle writes
// everything gathered so far with one write() and one fdatasync(), and releases every producer
// whose lines that sync covered. Lines leave in the order producers handed them over, so lines
// handed over in sequence order stay in sequence order. A failed write or sync fails the
// producers of that batch only: the file is cut back to where the batch began and reopened, so
// a later sync never stands for lines whose own sync failed.
//
// Thread-safe. One descriptor stays open per journal in use, at most `max_open` of them; the
// least recently used idle one is closed first.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

class JournalWriter {
public:
    struct Options {
        std::size_t max_open = 64;
        /// A journal nobody appended to for this long is closed by close_idle().
        std::chrono::milliseconds idle_after{5000};
        /// The data sync; a test may put a failing one in its place.
        int (*sync)(int fd) = nullptr;
    };

    explicit JournalWriter(DurableStore store) : JournalWriter(std::move(store), Options{}) {}
    JournalWriter(DurableStore store, Options options);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    /// Appends `lines` (whole lines, each ending in a line feed) to the journal of
    /// `session_id`; returns once a sync covering them has returned, or with its failure.
    /// The bytes are written from where they lie: they must stay put until the call returns.
    /// With `offset`, tells where in the file `lines` begin.
    DurableResult<void> append(std::string_view session_id, std::string_view lines, std::uint64_t* offset = nullptr);

    /// Lines handed to a journal whose sync is still to be waited for.
    class Pending {
    public:
        Pending() = default;
        /// Whether their batch is over (synced or failed); never waits.
        bool done() const;
        /// Once done(): the failure of their batch, if any, and where the lines begin.
        struct Outcome {
            std::optional<DurableError> error;
            std::uint64_t offset = 0;
        };
        Outcome outcome() const;

    private:
        friend class JournalWriter;
        struct State;
        std::shared_ptr<State> state_;
    };
    /// append() in two steps: hands `lines` to the journal's next batch at once, in the order
    /// of the calls, so a caller may hand lines over under a lock and wait without it. The
    /// bytes must stay put until wait() has returned, and wait() must be called.
    Pending submit(std::string_view session_id, std::string_view lines);
    /// Returns once a sync covering the lines has returned (writing them itself when nobody
    /// else is), or with the failure of their batch. Batches of a journal end in the order they
    /// were gathered: when this returns, every batch handed over before it is over too.
    DurableResult<void> wait(Pending& pending, std::uint64_t* offset = nullptr);
    /// Closes the journal's descriptor once no batch is under way; the next append reopens it.
    void close(std::string_view session_id);
    /// Closes every descriptor idle for longer than `idle_after`.
    void close_idle();
    /// How many descriptors are open now.
    std::size_t open_count() const;
    /// How many write-and-sync rounds have run (for tests and benchmarks).
    std::uint64_t batches() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::runtime::durable
