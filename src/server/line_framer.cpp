/*
 * Each feed completes at most one line, so the caller passes the remaining data again from the
 * returned count. Once a line passes the limit its bytes are dropped, and the oversized event
 * comes at its line feed or at finish.
 */
#include "server/line_framer.hpp"

namespace tavrin::server {

std::pair<std::size_t, std::optional<LineFramer::Event>> LineFramer::feed(std::string_view data) {
    const std::size_t lf = data.find('\n');
    const std::size_t take = lf == std::string_view::npos ? data.size() : lf;
    const std::size_t used = lf == std::string_view::npos ? data.size() : lf + 1;

    if (!discarding_) {
        // With a limit of 4, "ab" then "cde\n" gives 2 + 3 = 5 and is oversized; exactly 4 bytes
        // pass.
        if (pending_.size() + take > max_) {
            pending_.clear();
            pending_.shrink_to_fit();
            discarding_ = true;
        } else {
            pending_.append(data.substr(0, take));
        }
    }
    if (lf == std::string_view::npos) return {used, std::nullopt};

    Event event;
    if (discarding_) {
        event.kind = Event::Kind::Oversized;
        discarding_ = false;
    } else {
        event.line = std::move(pending_);
        pending_.clear();
    }
    return {used, std::move(event)};
}

std::optional<LineFramer::Event> LineFramer::finish() {
    if (discarding_) {
        discarding_ = false;
        return Event{Event::Kind::Oversized, {}};
    }
    // Nothing pending means no last line, whereas feed reports a bare line feed as an empty line.
    if (pending_.empty()) return std::nullopt;
    Event event{Event::Kind::Line, std::move(pending_)};
    pending_.clear();
    return event;
}

}  // namespace tavrin::server
