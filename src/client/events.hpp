// Turns overlapping event replays into one stream without repeats, flagging skipped sequences.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/events.hpp"

namespace tavrin::client {

struct IngestOutcome {
    std::vector<protocol::TavrinEvent> accepted;
    std::size_t duplicates = 0;
    bool gap_detected = false;
};

class EventConsumer {
public:
    static constexpr std::size_t kDefaultWindow = 4096;
    explicit EventConsumer(std::size_t window = kDefaultWindow) : window_(window) {}

    // Events must come in ascending sequence: one at or below the cursor is dropped, and counts as
    // a duplicate only while its id is still in the window.
    IngestOutcome ingest(std::vector<protocol::TavrinEvent> events);

    std::uint64_t cursor() const { return cursor_; }
    std::size_t duplicates() const { return duplicates_; }
    bool gap_detected() const { return gap_detected_; }

private:
    // Accepted ids, oldest first. It holds the same ids as seen_ids_, and its front is the next
    // one evicted when the window is full.
    std::deque<std::string> seen_order_;
    std::unordered_set<std::string> seen_ids_;
    std::uint64_t cursor_ = 0;
    std::size_t window_;
    std::size_t duplicates_ = 0;
    bool gap_detected_ = false;
};

}  // namespace tavrin::client
