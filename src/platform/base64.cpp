#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrin::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The checks run in a fixed order so that the reported offset and message are
// stable for every malformed text: a stray last byte of a 4n+1 text first, then
// the body in order, then the final quantum with its padding.
tavrin::Expected<std::string, std::string> base64_decode(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    if (rem == 1) {
        const unsigned char last = byte_at(len - 1);
        if (last != '=' && kTable[last] == kInvalid) return tavrin::unexpected(invalid_symbol(last, len - 1));
    }

    std::size_t body_len = len - rem;
    if (rem == 0) body_len = body_len >= 4 ? body_len - 4 : 0;

    std::string out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body_len; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            const std::uint8_t s = kTable[byte_at(j)];
            if (s == kInvalid) return tavrin::unexpected(invalid_symbol(byte_at(j), j));
            v = v << 6 | s;
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
    }

    std::uint32_t bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_pad = 0;
    std::size_t last_symbol = 0;
    for (std::size_t i = body_len; i < len; ++i) {
        const unsigned char c = byte_at(i);
        if (c == '=') {
            if (i - body_len < 2) return tavrin::unexpected(invalid_symbol('=', i));
            if (padding++ == 0) first_pad = i;
            continue;
        }
        if (padding > 0) return tavrin::unexpected(invalid_symbol('=', first_pad));
        const std::uint8_t s = kTable[c];
        if (s == kInvalid) return tavrin::unexpected(invalid_symbol(c, i));
        bits = bits << 6 | s;
        ++symbols;
        last_symbol = i;
    }

    if (len > 0 && symbols < 2) return tavrin::unexpected("Invalid input length: " + std::to_string(body_len + symbols));
    if ((padding + symbols) % 4 != 0) return tavrin::unexpected(std::string("Invalid padding"));

    const std::size_t total_bits = symbols * 6;
    const std::size_t k = total_bits / 8;
    const std::size_t unused = total_bits - k * 8;
    if (unused > 0 && (bits & ((1u << unused) - 1)) != 0) {
        return tavrin::unexpected("Invalid last symbol " + std::to_string(byte_at(last_symbol)) + ", offset " +
                                  std::to_string(last_symbol) + ".");
    }
    bits >>= unused;
    for (std::size_t b = k; b > 0; --b) out.push_back(static_cast<char>(bits >> ((b - 1) * 8)));
    return out;
}

}  // namespace tavrin::platform
