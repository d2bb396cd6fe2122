// libFuzzer target: bytes as a client sends them on the daemon's socket. The first byte picks
// the read size, so lines are split across reads at every place; each line the framer gives
// goes through the dispatcher exactly as the Unix server hands it over (request reading, the
// method table, the registration rule, params decoding), against a service that answers
// every operation with an empty value.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/dispatcher.hpp"
#include "server/line_framer.hpp"
#include "server/mock_service.hpp"

namespace {

using namespace tavrin::server;

constexpr std::size_t kMaxLine = 4096;

JsonRpcDispatcher& dispatcher() {
    static auto service = std::make_shared<::testing::NiceMock<tavrin::server::testing::MockService>>();
    static JsonRpcDispatcher d(service);
    return d;
}

void check_reply(const std::optional<std::string>& reply) {
    if (!reply) return;
    // Every answer is one line of JSON.
    if (reply->find('\n') != std::string::npos) __builtin_trap();
    if (!nlohmann::json::accept(*reply)) __builtin_trap();
}

void handle(JsonRpcConnection& conn, const LineFramer::Event& event) {
    if (event.kind == LineFramer::Event::Kind::Oversized) {
        check_reply(dispatcher().oversized_line_reply(conn));
        return;
    }
    if (event.line.size() > kMaxLine) __builtin_trap();
    check_reply(dispatcher().handle_line(conn, event.line).reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Half of the runs on a connection that has registered, so params decoding of every
    // method is reached.
    JsonRpcConnection conn;
    if (data[0] & 0x80) conn.auth->bind("cli_fuzz", std::string("inst_fuzz"));

    LineFramer framer(kMaxLine);
    while (!rest.empty()) {
        std::string_view chunk = rest.substr(0, step);
        rest.remove_prefix(chunk.size());
        while (!chunk.empty()) {
            auto [used, event] = framer.feed(chunk);
            if (used == 0 || used > chunk.size()) __builtin_trap();
            chunk.remove_prefix(used);
            if (framer.pending_bytes() > kMaxLine) __builtin_trap();
            if (event) handle(conn, *event);
        }
    }
    if (auto last = framer.finish()) handle(conn, *last);
    return 0;
}
