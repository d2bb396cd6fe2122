// The server-sent event stream of one session: opening (binding, refusals, the first page)
// and the following polls, as plain steps that yield the bytes to write. The connection runs
// each step on a blocking-work thread and waits between polls on its timer.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/reader.hpp"
#include "runtime/event_page.hpp"
#include "server/context.hpp"
#include "server/limits.hpp"

namespace tavrin::server {
class TavrinService;
}

namespace tavrin::http {

class HttpClientSessionStore;

struct StreamTiming {
    int max_polls = 150;
    std::chrono::milliseconds poll_interval{100};
};

class EventStream {
public:
    EventStream(server::TavrinService& service, server::ConnectionTracker& tracker, HttpClientSessionStore& sessions,
                std::shared_ptr<server::ConnectionAuth> auth, std::string connection_id);

    struct Step {
        std::string bytes;  // to write, in order
        bool done = false;  // the stream ends after these bytes
    };

    /// Binds a presented client session, checks the client, takes the stream permit, writes
    /// the head and the first page.
    Step open(const std::string& path, const HeaderMap& headers);
    /// One poll: heartbeat, the read permission, the events after the cursor.
    Step poll();

    std::uint64_t cursor() const { return cursor_; }
    /// The session the path names: its first segment longer than 4 bytes starting "sess_".
    static std::string session_filter(const std::string& path);

private:
    bool append_page(std::string& out, const runtime::EventPage& page, bool first);

    server::TavrinService& service_;
    server::ConnectionTracker& tracker_;
    HttpClientSessionStore& sessions_;
    std::shared_ptr<server::ConnectionAuth> auth_;
    std::string connection_id_;
    std::optional<server::RequestContext> ctx_;
    std::optional<server::ConnectionPermit> permit_;
    std::string client_id_;
    std::string session_id_;
    std::uint64_t cursor_ = 0;
    std::uint64_t queue_capacity_ = 1;
};

}  // namespace tavrin::http
