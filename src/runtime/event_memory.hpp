// The memory every session's log holds its events in, and the one budget they share.
//
// A log keeps its newest events (at most kEventLogCapacity) as their compact texts in pages of
// its own (KeptEvents), which go back to the system the moment they are let go. What all logs
// keep together is counted here; once it passes the budget, the runtime's relief lets the
// oldest go (relieve_event_memory, event_memory_relief.cpp): a journaled session's events are read back from its
// journal wherever an answer needs them, a session kept in memory only keeps at least its
// newest events within its share of the budget.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/pages.hpp"

namespace tavrin::runtime {

class EventMemory {
public:
    /// The newest 10,000 events of six sessions that each printed a 40 MB build log in 4 KiB
    /// chunks, or of hundreds of sessions of ordinary commands: a small part of a developer
    /// machine's memory, while what leaves it is read back from a journal at disk speed.
    static constexpr std::size_t kDefaultBudget = std::size_t{256} << 20;

    explicit EventMemory(std::size_t budget = kDefaultBudget) : budget_(budget == 0 ? 1 : budget) {}
    EventMemory(const EventMemory&) = delete;
    EventMemory& operator=(const EventMemory&) = delete;

    /// TAVRIN_EVENT_MEMORY_MIB when it is a whole number of MiB above 0, else the default.
    static std::size_t budget_from_environment();

    std::size_t budget() const { return budget_; }
    /// Bytes every log keeps together.
    std::size_t kept() const { return kept_.load(std::memory_order_relaxed); }
    bool over() const { return kept() > budget_; }
    /// What relief brings the logs down to, below the budget so that it is not run for every event.
    std::size_t low_water() const { return budget_ - budget_ / 8; }

    void add(std::size_t bytes) { kept_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(std::size_t bytes) { kept_.fetch_sub(bytes, std::memory_order_relaxed); }

    /// What lets events go when the logs hold more than the budget; set by the runtime, run with
    /// no session's lock held.
    void set_relief(std::function<void()> relief) { relief_ = std::move(relief); }
    /// Runs the relief when over the budget, unless another caller is running it.
    void relieve_if_over() {
        if (!over() || !relief_) return;
        std::unique_lock lk(relief_mu_, std::try_to_lock);
        if (lk.owns_lock()) relief_();
    }

    /// A counter that orders logs by when they last took an event.
    std::uint64_t tick() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

    /// A page run of kRunBytes whose events have all left, kept for the next log that needs one:
    /// its pages are written already, so that output flowing through full logs costs neither
    /// page faults nor the unmapping of each run. `touched` is how much of it was written.
    struct SpareRun {
        platform::PageRun pages;
        std::size_t touched = 0;
    };
    static constexpr std::size_t kRunBytes = std::size_t{1} << 20;
    std::optional<SpareRun> take_run();
    void give_run(SpareRun run);
    /// Gives the spare runs back to the system once none was taken for a while.
    void release_spare_runs();

private:
    const std::size_t budget_;
    std::atomic<std::size_t> kept_{0};
    std::atomic<std::uint64_t> clock_{0};
    std::function<void()> relief_;
    std::mutex relief_mu_;  // taken with no session's lock held; relief takes them one at a time under it
    std::mutex spare_mu_;   // a leaf
    std::vector<SpareRun> spare_;
    std::chrono::steady_clock::time_point spare_taken_at_{};
};

/// One session's events in memory, oldest first, each as its compact text (the event text, its
/// journal line without the line feed). The texts lie one after another: a small log's in a few
/// heap blocks growing from 2 KiB to 64 KiB, a larger one's in page runs of 1 MiB, each given up
/// as soon as every event in it has left (to the memory's spare runs, or back to the system),
/// whatever the heap holds.
class KeptEvents {
public:
    /// What an event costs besides its text: the entry that finds it.
    static constexpr std::size_t kEntryBytes = 32;

    KeptEvents() = default;
    ~KeptEvents() { clear(); }
    KeptEvents(KeptEvents&& other) noexcept;
    KeptEvents& operator=(KeptEvents&& other) noexcept;
    KeptEvents(const KeptEvents&) = delete;
    KeptEvents& operator=(const KeptEvents&) = delete;

    /// The budget the kept bytes count against (none: counted nowhere).
    void use_memory(EventMemory* memory);

    /// Keeps the text of the event `sequence`, which is above every sequence kept; false when
    /// no memory could be had for it (nothing is kept then).
    bool push(std::uint64_t sequence, std::string_view text);

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::uint64_t sequence(std::size_t index) const { return entries_[index].sequence; }
    /// Valid until the event is let go.
    std::string_view text(std::size_t index) const { return {entries_[index].text, entries_[index].length}; }
    /// The index of the first event above `sequence`.
    std::size_t after(std::uint64_t sequence) const;
    /// What the kept events cost: the room their texts take (a heap block whole, the pages of a
    /// run written so far) and an entry each.
    std::size_t bytes() const { return room_ + entries_.size() * kEntryBytes; }

    /// Lets the `count` oldest go.
    void drop_front(std::size_t count);
    void clear();

private:
    struct Entry {
        std::uint64_t sequence = 0;
        const char* text = nullptr;
        std::uint32_t length = 0;
    };
    struct Block {
        std::unique_ptr<char[]> heap;  // a small log's
        platform::PageRun pages;       // a larger one's
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t touched = 0;  // of a page run: how much of it has been written, by any log

        char* data() const { return heap ? heap.get() : pages.data(); }
        std::size_t room() const;
    };

    void give_up(Block& block);

    bool add_block(std::size_t at_least);
    // The memory's count follows bytes().
    void settle();

    std::deque<Entry> entries_;
    std::deque<Block> blocks_;
    std::size_t room_ = 0;
    std::size_t accounted_ = 0;
    EventMemory* memory_ = nullptr;
};

}  // namespace tavrin::runtime
