// The two polling loops of the legacy commands: `attach` (output out, standard input in) and
// the follower of `run`. Every poll is a fresh one-shot request.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "cli/legacy/api_client.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"

namespace tavrin::cli::legacy {
namespace {

using std::chrono::milliseconds;
namespace api = protocol::api;

// The most records asked for in one poll. A longer backlog is read over several polls, each
// continuing from the cursor.
constexpr std::uint64_t kPollLimit = 256;
constexpr milliseconds kAttachPause{20};
constexpr milliseconds kFollowPause{50};
// Raw bytes per read. Base64 turns 3 bytes into 4 characters, so a full piece of 4096 is sent as
// 5464.
constexpr std::size_t kInputPiece = 4096;

bool is_live(protocol::SessionStatus status) { return !protocol::is_final(status); }

api::ReadOutput read_output(const std::string& session_id, std::uint64_t after) {
    api::ReadOutput read;
    read.session_id = session_id;
    read.after_sequence = after;
    read.limit = kPollLimit;
    return read;
}

// Flushes on every call so that output appears at once and a failure held back by buffering is
// reported here. An empty view skips the write but still flushes.
ApiResult<void> write_stream(std::FILE* stream, std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        return unexpected(CommandError{platform::os_error_text(errno), {}});
    if (std::fflush(stream) != 0) return unexpected(CommandError{platform::os_error_text(errno), {}});
    return {};
}

/// Forwards standard input to the session until it ends, fails or is told to stop. It waits
/// on standard input and a wake-up descriptor together, so stopping never hangs on a read.
class StdinPump {
public:
    // The descriptor exists before the thread starts, because run polls it. The thread owns copies
    // of the client and the id, so it does not depend on the caller's objects.
    StdinPump(ApiClient client, std::string session_id) : wake_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this, client = std::move(client), id = std::move(session_id)] { run(client, id); });
    }
    // Writing a nonzero count makes the eventfd readable, which wakes the poll in run. The join
    // then waits for the thread, including a request already in flight, before the descriptor is
    // closed.
    ~StdinPump() {
        const std::uint64_t one = 1;
        if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }
    // The thread holds this object's address, so a copy could not take it over.
    StdinPump(const StdinPump&) = delete;
    StdinPump& operator=(const StdinPump&) = delete;

private:
    void run(const ApiClient& client, const std::string& session_id) {
        // Without the wake-up descriptor the thread could not be stopped while waiting, so it
        // forwards nothing.
        if (!wake_) return;
        char buffer[kInputPiece];
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before standard input, so a stop wins over input that is also waiting.
            if (fds[1].revents != 0) return;
            // Standard input is not an open descriptor. A hang-up is not tested here, because read
            // must still collect the remaining bytes and then see the end.
            if (fds[0].revents & POLLNVAL) return;
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // end of input or a read error: stop forwarding, quietly
            // Encoded because a piece can hold arbitrary bytes and may cut a multi-byte character
            // in two.
            api::WriteInput write{session_id, platform::base64_encode(std::string_view(buffer, n)), "base64"};
            // A refused write ends the forwarding only; the output loop runs on and makes its own
            // requests.
            if (!api_request_value(client, write)) return;
        }
    }

    platform::UniqueFd wake_;
    std::thread thread_;
};

/// Writes each chunk's decoded bytes and moves the cursor past it.
ApiResult<void> write_chunks(const std::vector<protocol::OutputChunk>& chunks, std::uint64_t& cursor) {
    for (const protocol::OutputChunk& chunk : chunks) {
        // The cursor belongs to the caller: after chunks 5, 6 and 7 it is 7, and the next read
        // asks for what follows.
        cursor = chunk.sequence;
        auto bytes = platform::base64_decode(chunk.data);
        if (!bytes) return unexpected(CommandError{std::move(bytes.error()), {}});
        if (auto written = write_stream(stdout, *bytes); !written) return written;
    }
    return {};
}

// Process output goes to standard output and other events become lines such as "[12] type" on
// standard error, so redirected output holds only the process's text. Write failures are ignored,
// and output without a string "text" prints nothing.
void handle_event(const protocol::ExecutionEvent& event) {
    if (event.type == "process.output") {
        if (event.payload.is_object()) {
            const auto text = event.payload.find("text");
            if (text != event.payload.end() && text->is_string()) (void)write_stream(stdout, text->get<std::string>());
        }
        return;
    }
    (void)write_stream(stderr, "[" + std::to_string(event.sequence) + "] " + event.type + "\n");
}

}  // namespace

ApiResult<void> attach_session_output(const ApiClient& client, const std::string& session_id, std::uint64_t after,
                                      bool read_only) {
    // Destroyed on every return below, which stops and joins the thread before the function ends.
    std::optional<StdinPump> pump;
    if (!read_only) pump.emplace(client, session_id);
    std::uint64_t cursor = after;
    for (;;) {
        // A failed output request is passed over; the status request that follows decides whether
        // the loop fails.
        if (auto chunks = api_request_output(client, read_output(session_id, cursor)); chunks) {
            if (auto written = write_chunks(*chunks, cursor); !written) return written;
        }
        auto session = api_get_session(client, session_id);
        if (!session) return unexpected(std::move(session).error());
        if (is_live(session->status)) {
            std::this_thread::sleep_for(kAttachPause);
            continue;
        }
        // Output recorded between the last poll and the final status is still shown.
        for (;;) {
            // Repeats because the backlog may exceed one poll's limit. An error ends the draining
            // just as an empty reply does, and attach still succeeds.
            auto chunks = api_request_output(client, read_output(session_id, cursor));
            if (!chunks || chunks->empty()) break;
            if (auto written = write_chunks(*chunks, cursor); !written) return written;
        }
        return {};
    }
}

ApiResult<void> follow_run_session(const ApiClient& client, const std::string& session_id) {
    std::uint64_t cursor = 0;
    // Moves the cursor as it prints, so both loops below continue from the last event handled.
    auto handle = [&](const std::vector<protocol::ExecutionEvent>& events) {
        for (const protocol::ExecutionEvent& event : events) {
            cursor = event.sequence;
            handle_event(event);
        }
    };
    for (;;) {
        auto events = api_request_events(client, session_id, cursor, kPollLimit);
        if (!events) return unexpected(std::move(events).error());
        handle(*events);
        auto session = api_get_session(client, session_id);
        if (!session) return unexpected(std::move(session).error());
        if (is_live(session->status)) {
            // Pauses only after an empty poll, so a backlog is read without delay.
            if (events->empty()) std::this_thread::sleep_for(kFollowPause);
            continue;
        }
        // Events recorded between the last poll and the final status are still shown.
        for (;;) {
            auto rest = api_request_events(client, session_id, cursor, kPollLimit);
            // Unlike attach, a failure while draining is returned, and the summary is then not
            // printed.
            if (!rest) return unexpected(std::move(rest).error());
            if (rest->empty()) break;
            handle(*rest);
        }
        // An exit code of 0 reads "Some(0)", and a session without one reads "None", which keeps
        // the two apart.
        const std::string exit =
            session->exit_code ? "Some(" + std::to_string(*session->exit_code) + ")" : std::string("None");
        (void)write_stream(stderr, "session " + session_id + ": " +
                                       std::string(protocol::variant_name(session->status)) + " (exit " + exit + ")\n");
        return {};
    }
}

}  // namespace tavrin::cli::legacy
