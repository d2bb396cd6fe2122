// Requests that act on an existing session: write input, attach, detach, resize. The
// daemon only reads them; the client library writes them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

/// Bytes that travel as standard base64 text. Reading decodes strictly; a bad text fails
/// the whole request with the decoder's message.
struct Base64Bytes {
    std::string bytes;
    bool operator==(const Base64Bytes&) const = default;
};

/// The params of "session/write". `execution_id` is carried but no operation uses it.
struct WriteInputRequest {
    std::string client_id;
    std::string session_id;
    std::optional<std::string> execution_id;
    Base64Bytes data;

    bool operator==(const WriteInputRequest&) const = default;

    static constexpr std::string_view json_name = "WriteInputRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = WriteInputRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
                         json::field("execution_id", &T::execution_id), json::field("data", &T::data));
        return f;
    }
};

/// The params of "session/attach": the answer carries the events after `since` (none: 0).
struct AttachSessionRequest {
    std::string client_id;
    std::string session_id;
    std::optional<std::uint64_t> since;

    bool operator==(const AttachSessionRequest&) const = default;

    static constexpr std::string_view json_name = "AttachSessionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = AttachSessionRequest;
        static const auto f = json::fields(json::field("client_id", &T::client_id),
                                           json::field("session_id", &T::session_id), json::field("since", &T::since));
        return f;
    }
};

/// The params of "session/detach".
struct DetachSessionRequest {
    std::string client_id;
    std::string session_id;

    bool operator==(const DetachSessionRequest&) const = default;

    static constexpr std::string_view json_name = "DetachSessionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = DetachSessionRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id));
        return f;
    }
};

/// The params of "session/resize". The reader takes any u16; usable sizes are the runtime's.
struct ResizeSessionRequest {
    std::string client_id;
    std::string session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    bool operator==(const ResizeSessionRequest&) const = default;

    static constexpr std::string_view json_name = "ResizeSessionRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = ResizeSessionRequest;
        static const auto f =
            json::fields(json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
                         json::field("cols", &T::cols), json::field("rows", &T::rows));
        return f;
    }
};

/// {"bytes_accepted": <bytes written>, "ok": true}, the answer of "session/write".
nlohmann::json write_input_answer(std::uint64_t bytes_written);
/// {"ok": true}, the answer of "session/detach" and "session/resize".
nlohmann::json ok_answer();

}  // namespace tavrin::protocol

namespace tavrin::json {

template <>
struct Codec<protocol::Base64Bytes> {
    static std::string expected() { return "a string"; }
    static protocol::Base64Bytes read(Reader& r);
    static void write(Writer& w, const protocol::Base64Bytes& v);
    static nlohmann::json to_value(const protocol::Base64Bytes& v);
};

}  // namespace tavrin::json

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::WriteInputRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::AttachSessionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::DetachSessionRequest);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ResizeSessionRequest);
