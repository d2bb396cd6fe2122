/*
 * Filters replay batches through a sequence cursor and a bounded set of recent event ids,
 * accepting only unseen ids above the cursor.
 */
#include "client/events.hpp"

namespace tavrin::client {

IngestOutcome EventConsumer::ingest(std::vector<protocol::TavrinEvent> events) {
    IngestOutcome out;
    for (auto& event : events) {
        if (event.sequence > cursor_) {
            // A cursor of 0 means nothing was accepted yet, so a first event at 7 is no gap; after
            // 7, a new event at 9 sets the flag and is still accepted.
            if (cursor_ != 0 && event.sequence > cursor_ + 1) {
                gap_detected_ = true;
                out.gap_detected = true;
            }
            if (seen_ids_.contains(event.event_id)) {
                ++out.duplicates;
                continue;
            }
            if (seen_order_.size() >= window_ && !seen_order_.empty()) {
                seen_ids_.erase(seen_order_.front());
                seen_order_.pop_front();
            }
            seen_ids_.insert(event.event_id);
            seen_order_.push_back(event.event_id);
            cursor_ = event.sequence;
            out.accepted.push_back(std::move(event));
        } else if (seen_ids_.contains(event.event_id)) {
            ++out.duplicates;
        }
    }
    duplicates_ += out.duplicates;
    return out;
}

}  // namespace tavrin::client
