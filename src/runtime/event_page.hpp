// One page of a session's events for replay: each event's compact text (the form its journal
// line and the event stream carry), kept by the session's log so that pages and streams splice
// it instead of encoding the event again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::protocol {
struct TavrinEvent;
}

namespace tavrin::runtime {

struct EventPageItem {
    std::uint64_t sequence = 0;
    std::shared_ptr<const std::string> text;
};

struct EventPage {
    std::vector<EventPageItem> items;
    std::uint64_t next_since = 0;  // the last sequence given, or the cursor asked from
    bool truncated = false;
};

/// What a page may hold: at most `limit` events, then events while the running total of their
/// text lengths stays within `byte_budget` (the first event always goes in).
struct EventPageBounds {
    std::optional<std::uint64_t> limit;
    std::size_t byte_budget = SIZE_MAX;
};

}  // namespace tavrin::runtime
