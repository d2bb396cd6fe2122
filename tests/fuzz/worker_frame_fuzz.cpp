// libFuzzer target: bytes as they arrive on a worker connection, through the frame reader on a
// real socket (so end of stream inside a frame is exercised), then each frame read both as a
// daemon request and as a worker message. A frame that reads is written back, and the
// written text must read again and be a fixed point of writing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/events.hpp"
#include "protocol/worker_wire.hpp"
#include "worker/frame.hpp"

namespace {

using namespace tavrin;

void check_frame(const std::string& frame) {
    if (frame.size() > worker::kMaxFrameBytes || frame.find('\n') != std::string::npos) __builtin_trap();

    if (auto request = protocol::read_client_request(frame)) {
        const std::string text = protocol::client_request_text(*request);
        auto again = protocol::read_client_request(text);
        if (!again || protocol::client_request_text(*again) != text) __builtin_trap();
        if (auto* input = std::get_if<protocol::WorkerInput>(&*request)) (void)protocol::input_bytes(*input);
    }

    // The link's reader, which reads the worker's output frames in place, agrees with the
    // general reader on every frame.
    {
        auto general = protocol::read_server_message(frame);
        auto link = protocol::read_worker_message(frame);
        if (general.has_value() != link.has_value()) __builtin_trap();
        if (general) {
            const auto* output = std::get_if<protocol::WorkerOutput>(&*general);
            if (link->bytes != (output ? protocol::output_bytes(*output) : std::nullopt)) __builtin_trap();
            if (!(*general == link->message)) {
                const auto* in_place = std::get_if<protocol::WorkerOutput>(&link->message);
                if (!output || !in_place || !in_place->event.payload.empty() || output->event.payload.size() != 4)
                    __builtin_trap();
                protocol::WorkerOutput a = *output, b = *in_place;
                a.event.payload = b.event.payload;
                a.data.clear();
                b.data.clear();
                if (!(a == b)) __builtin_trap();
            }
        }
    }

    if (auto message = protocol::read_server_message(frame)) {
        auto text = protocol::server_message_text(*message);
        if (text) {
            auto again = protocol::read_server_message(*text);
            if (!again) __builtin_trap();
            auto text2 = protocol::server_message_text(*again);
            if (!text2 || *text2 != *text) __builtin_trap();
        }
        if (auto* out = std::get_if<protocol::WorkerOutput>(&*message)) (void)protocol::output_bytes(*out);
        if (auto* ev = std::get_if<protocol::WorkerEventMessage>(&*message)) {
            // What ingestion does with a worker event: its session event kind and payload.
            (void)protocol::worker_event_kind(ev->event.type, ev->event.payload);
            (void)protocol::worker_event_payload(ev->event.payload, ev->event.sequence);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The input is small (libFuzzer's -max_len) next to the socket buffer: one write, then
    // end of stream.
    std::size_t off = 0;
    while (off < size) {
        const ssize_t n = ::write(fds[1], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);

    std::string pending;
    for (int frames = 0; frames < 100000; ++frames) {
        auto read = worker::read_worker_frame(fds[0], pending);
        if (!read) break;  // "truncated worker frame", oversize, or a read error
        if (read->kind != worker::FrameRead::Kind::Frame) break;
        check_frame(read->frame);
    }
    ::close(fds[0]);
    return 0;
}
