/*
 * Stores the texts of a log's events in blocks that grow with the log and keeps the shared byte
 * count in step with them. push() copies a text into the last block, adding a block when it does
 * not fit, and records an entry pointing at the copy; drop_front() and clear() remove entries and
 * give up the blocks no entry needs. Changes to the room end in settle(), which reports the
 * difference to the EventMemory. Emptied page runs of the standard size pass through its spare
 * list, under its own mutex, from one log to another.
 */
#include "runtime/event_memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tavrin::runtime {

namespace {

// Texts are laid one after another in blocks of the heap for a small log, doubling from the first
// to the largest, then in page runs; a text longer than a run gets one of its own.
constexpr std::size_t kFirstBlockBytes = std::size_t{2} << 10;
// Blocks starting at 2 KiB reach 64 KiB at the sixth; the next doubling, 128 KiB, is past this
// limit and becomes a page run.
constexpr std::size_t kLargestHeapBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kRunBytes = EventMemory::kRunBytes;
// Spare runs the memory keeps for the next log, and how long they are kept unused.
constexpr std::size_t kSpareRuns = 16;
constexpr auto kSpareIdle = std::chrono::seconds(2);

}  // namespace

std::size_t EventMemory::budget_from_environment() {
    const char* set = std::getenv("TAVRIN_EVENT_MEMORY_MIB");
    if (set == nullptr) return kDefaultBudget;
    const std::string_view text(set);
    std::size_t mib = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
    // The whole value must be a number: "64" is taken, while "64MB", "0" and an empty value fall
    // back to the default. The upper bound keeps the shift below from overflowing.
    if (ec != std::errc() || end != text.data() + text.size() || mib == 0 || mib > (SIZE_MAX >> 21))
        return kDefaultBudget;
    return mib << 20;
}

// Entries point into the blocks' storage, so both move together. The accounted bytes move along
// with the memory pointer, so the shared count needs no change.
KeptEvents::KeptEvents(KeptEvents&& other) noexcept
    : entries_(std::move(other.entries_)),
      blocks_(std::move(other.blocks_)),
      room_(std::exchange(other.room_, 0)),
      accounted_(std::exchange(other.accounted_, 0)),
      memory_(std::exchange(other.memory_, nullptr)) {
    // A moved-from deque has unspecified contents; emptying both keeps the other's destructor,
    // which runs clear(), from giving up blocks it no longer owns.
    other.entries_.clear();
    other.blocks_.clear();
}

KeptEvents& KeptEvents::operator=(KeptEvents&& other) noexcept {
    if (this != &other) {
        // Must come first: it returns this log's blocks and counted bytes to its old memory before
        // that pointer is overwritten.
        clear();
        entries_ = std::move(other.entries_);
        blocks_ = std::move(other.blocks_);
        room_ = std::exchange(other.room_, 0);
        accounted_ = std::exchange(other.accounted_, 0);
        memory_ = std::exchange(other.memory_, nullptr);
        other.entries_.clear();
        other.blocks_.clear();
    }
    return *this;
}

std::optional<EventMemory::SpareRun> EventMemory::take_run() {
    std::lock_guard lk(spare_mu_);
    // Noted even when no spare is found, so a failed request also restarts the idle time that
    // release_spare_runs() checks.
    spare_taken_at_ = std::chrono::steady_clock::now();
    if (spare_.empty()) return std::nullopt;
    SpareRun run = std::move(spare_.back());
    spare_.pop_back();
    return run;
}

void EventMemory::give_run(SpareRun run) {
    std::lock_guard lk(spare_mu_);
    // With 16 spares already held, the run is not stored and ends with the parameter.
    if (spare_.size() < kSpareRuns) spare_.push_back(std::move(run));
}

void EventMemory::release_spare_runs() {
    // Declared outside the locked scope so that the runs are destroyed after the mutex is
    // released.
    std::vector<SpareRun> gone;
    {
        std::lock_guard lk(spare_mu_);
        if (spare_.empty() || std::chrono::steady_clock::now() - spare_taken_at_ < kSpareIdle) return;
        gone.swap(spare_);
    }
}

std::size_t KeptEvents::Block::room() const {
    if (heap) return capacity;
    const std::size_t page = platform::page_size();
    // With 4 KiB pages, 5000 bytes used count as 8192; a reused run counts at least what was
    // written to it before.
    return std::max(touched, (used + page - 1) / page * page);
}

void KeptEvents::give_up(Block& block) {
    room_ -= block.room();
    // Runs larger than 1 MiB and heap blocks stay in the block and are freed when the caller
    // removes it.
    if (memory_ != nullptr && !block.heap && block.capacity == kRunBytes)
        memory_->give_run({std::move(block.pages), std::max(block.touched, block.used)});
}

// A first 10-byte text reports 2080 bytes (a 2 KiB block and a 32-byte entry); a second one
// reports just 32 more.
void KeptEvents::settle() {
    const std::size_t now = bytes();
    if (memory_ != nullptr && now != accounted_) {
        if (now > accounted_)
            memory_->add(now - accounted_);
        else
            memory_->remove(accounted_ - now);
    }
    accounted_ = now;
}

void KeptEvents::use_memory(EventMemory* memory) {
    if (memory == memory_) return;
    if (memory_ != nullptr) memory_->remove(accounted_);
    memory_ = memory;
    // From zero, settle() reports everything already kept to the new memory.
    accounted_ = 0;
    settle();
}

bool KeptEvents::add_block(std::size_t at_least) {
    // Each block twice the last, a log that keeps little paying for little.
    const std::size_t next = blocks_.empty() ? kFirstBlockBytes : std::min(2 * blocks_.back().capacity, kRunBytes);
    Block block;
    if (next <= kLargestHeapBlockBytes && at_least <= kLargestHeapBlockBytes) {
        block.capacity = std::max(next, at_least);
        // The nothrow form turns a failed allocation into false instead of an exception.
        block.heap.reset(new (std::nothrow) char[block.capacity]);
        if (!block.heap) return false;
        room_ += block.capacity;
    } else {
        std::optional<EventMemory::SpareRun> spare;
        if (memory_ != nullptr && at_least <= kRunBytes) spare = memory_->take_run();
        if (spare) {
            block.pages = std::move(spare->pages);
            block.touched = spare->touched;
            room_ += block.room();
        } else {
            auto pages = platform::PageRun::map(std::max(kRunBytes, at_least));
            if (!pages) return false;
            // No room is added for a fresh run: it counts page by page as push() writes to it.
            block.pages = std::move(*pages);
        }
        block.capacity = block.pages.size();
    }
    blocks_.push_back(std::move(block));
    return true;
}

bool KeptEvents::push(std::uint64_t sequence, std::string_view text) {
    if (text.size() > UINT32_MAX) return false;
    // A text is never split, so what is left at the end of the old block stays unused.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < text.size()) {
        if (!add_block(text.size())) return false;
    }
    Block& block = blocks_.back();
    char* at = block.data() + block.used;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    // Taken after add_block() has counted the block's initial room, so only growth is added:
    // nothing for a heap block.
    const std::size_t before = block.room();
    block.used += text.size();
    room_ += block.room() - before;
    entries_.push_back({sequence, at, static_cast<std::uint32_t>(text.size())});
    settle();
    return true;
}

std::size_t KeptEvents::after(std::uint64_t sequence) const {
    // Relies on ascending sequences. With 5, 6 and 9 kept, after(6) is 2 and after(9) is 3, the
    // size.
    auto it = std::partition_point(entries_.begin(), entries_.end(),
                                   [sequence](const Entry& e) { return e.sequence <= sequence; });
    return static_cast<std::size_t>(it - entries_.begin());
}

void KeptEvents::drop_front(std::size_t count) {
    count = std::min(count, entries_.size());
    if (count == 0) return;
    // Handled apart because the code below reads the front entry, which must exist.
    if (count == entries_.size()) {
        clear();
        return;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
    // Blocks before the one that holds the oldest text left are empty.
    const char* first = entries_.front().text;
    while (!blocks_.empty()) {
        Block& b = blocks_.front();
        // The end is included because an empty text may point just past the last byte used.
        if (first >= b.data() && first <= b.data() + b.used) break;
        give_up(b);
        blocks_.pop_front();
    }
    settle();
}

void KeptEvents::clear() {
    entries_.clear();
    // Blocks are given up before the deque is cleared, while their pages can still be handed on.
    for (Block& b : blocks_) give_up(b);
    blocks_.clear();
    room_ = 0;
    settle();
    // A log that once kept many events keeps no room for their entries.
    std::deque<Entry>().swap(entries_);
}

}  // namespace tavrin::runtime
