/*
 * Encodes base64 with an alphabet lookup and decodes it strictly with the inverse table, built at
 * compile time. Decoding has two stages: base64_decode_append first tries one pass that writes
 * straight into the caller's string, and on any doubt cuts the string back and gives the whole
 * text to decode_carefully, which yields either the bytes or the message. A rule changed in one
 * stage must therefore agree with the other. The non-appending functions only wrap the appending
 * ones around a fresh string.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrin::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Valid symbols map to 0 to 63, so bit 0x80 is set only in this marker; the fast path ORs several
// entries together and tests that one bit.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts the alphabet: 'A' gives 0 and '/' gives 63. '=' stays invalid, so padding has to be
// recognised before the lookup.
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

void base64_encode_append(std::string& out, std::string_view bytes) {
    const std::size_t at = out.size();
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols. The resize may move the
    // storage, so `bytes` must not view `out` itself.
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, o += 4) {
        // Three bytes become one 24-bit number cut into four 6-bit indexes: "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, hence "TWFu".
        const std::uint32_t v =
            static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[v >> 12 & 63];
        o[2] = kAlphabet[v >> 6 & 63];
        o[3] = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - whole;
    if (rest > 0) {
        // One byte left over gives two symbols and "==", two give three and "=". The absent bytes
        // count as zero, so the unused bits are zero as the decoder demands: "M" becomes "TQ==".
        std::uint32_t v = static_cast<std::uint32_t>(in[whole]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(in[whole + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[v >> 12 & 63];
        o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        o[3] = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_encode_append(out, bytes);
    return out;
}

namespace {

// Decodes whole quanta of symbols into `out` (3 bytes for every 4 symbols); false at the first
// symbol outside the alphabet, whose place the careful decoder below then reports.
bool decode_quanta(const unsigned char* in, std::size_t len, char* out) {
    // `len` must be a multiple of 4 and `out` must have room for len / 4 * 3 bytes. On failure the
    // bytes already written stay there for the caller to discard; a length of 0 succeeds.
    for (std::size_t i = 0; i < len; i += 4, out += 3) {
        const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) & 0x80) return false;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
    return true;
}

tavrin::Expected<std::string, std::string> decode_carefully(std::string_view text);

}  // namespace

tavrin::Expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string out;
    if (auto r = base64_decode_append(out, text); !r) return tavrin::unexpected(std::move(r).error());
    return out;
}

tavrin::Expected<void, std::string> base64_decode_append(std::string& out, std::string_view text) {
    // The common case, canonical text, in one pass; anything else is left to the careful
    // decoder, which names the first fault exactly.
    const std::size_t len = text.size();
    // Empty text also skips the fast path; the careful decoder turns it into zero bytes.
    if (len >= 4 && len % 4 == 0) {
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t at = out.size();
        const std::size_t body = len - 4;
        // Makes room for a full last quantum and trims it once the padding is known: 8 symbols
        // reserve 3 + 3 bytes.
        out.resize(at + body / 4 * 3 + 3);
        const unsigned char p2 = in[len - 2], p3 = in[len - 1];
        const std::uint8_t s0 = kTable[in[len - 4]], s1 = kTable[in[len - 3]];
        // Only the last two places may hold '=', which counts as zero bits. In the first two it
        // goes through the table and is refused, and tail_ok refuses '=' followed by a symbol.
        const std::uint8_t s2 = p2 == '=' ? 0 : kTable[p2], s3 = p3 == '=' ? 0 : kTable[p3];
        const bool tail_ok = ((s0 | s1 | s2 | s3) & 0x80) == 0 && !(p2 == '=' && p3 != '=');
        if (tail_ok && decode_quanta(in, body, out.data() + at)) {
            const std::uint32_t v = static_cast<std::uint32_t>(s0) << 18 | static_cast<std::uint32_t>(s1) << 12 |
                                    static_cast<std::uint32_t>(s2) << 6 | s3;
            char* o = out.data() + at + body / 4 * 3;
            // "TQ==" keeps 1 byte, "TWE=" keeps 2 and "TWFu" keeps 3.
            const std::size_t keep = p2 == '=' ? 1 : p3 == '=' ? 2 : 3;
            // The bits a padded quantum leaves unused must be zero.
            const bool clean = keep == 3 || (keep == 2 && (s2 & 3) == 0) || (keep == 1 && (s1 & 15) == 0);
            // "TR==" fails here: 'R' is 17 and 17 & 15 is 1. The careful decoder then reports
            // symbol 82 at offset 1.
            if (clean) {
                o[0] = static_cast<char>(v >> 16);
                if (keep > 1) o[1] = static_cast<char>(v >> 8);
                if (keep > 2) o[2] = static_cast<char>(v);
                out.resize(at + body / 4 * 3 + keep);
                return {};
            }
        }
        // Drops the reserved room and any partial output, so that a failure leaves `out` unchanged
        // and a later append starts at the old end.
        out.resize(at);
    }
    auto decoded = decode_carefully(text);
    if (!decoded) return tavrin::unexpected(std::move(decoded).error());
    out += *decoded;
    return {};
}

namespace {

// The checks run in a fixed order so that the reported offset and message are
// stable for every malformed text: a stray last byte of a 4n+1 text first, then
// the body in order, then the final quantum with its padding.
tavrin::Expected<std::string, std::string> decode_carefully(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // A stray byte such as a trailing newline is reported before any fault in the body. A '=' in
    // this place passes here and is refused by the tail loop, as in "AAAA=" at offset 4.
    if (rem == 1) {
        const unsigned char last = byte_at(len - 1);
        if (last != '=' && kTable[last] == kInvalid) return tavrin::unexpected(invalid_symbol(last, len - 1));
    }

    std::size_t body_len = len - rem;
    // Holds the final quantum back from the body because it may carry padding: lengths 6 and 8
    // both leave a body of 4.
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
            // A quantum needs at least two symbols to make a byte, so padding can start at its
            // third place at the earliest.
            if (i - body_len < 2) return tavrin::unexpected(invalid_symbol('=', i));
            if (padding++ == 0) first_pad = i;
            continue;
        }
        // A symbol after padding is blamed on the first '=': "AA=A" reports offset 2, not 3.
        if (padding > 0) return tavrin::unexpected(invalid_symbol('=', first_pad));
        const std::uint8_t s = kTable[c];
        if (s == kInvalid) return tavrin::unexpected(invalid_symbol(c, i));
        bits = bits << 6 | s;
        ++symbols;
        last_symbol = i;
    }

    // A lone symbol carries 6 bits, less than a byte: "AAAAA" gives length 4 + 1 = 5. Empty text
    // is exempt.
    if (len > 0 && symbols < 2)
        return tavrin::unexpected("Invalid input length: " + std::to_string(body_len + symbols));
    // Catches missing padding: "TQ" has two symbols and no '=', and 2 % 4 is not 0.
    if ((padding + symbols) % 4 != 0) return tavrin::unexpected(std::string("Invalid padding"));

    const std::size_t total_bits = symbols * 6;
    const std::size_t k = total_bits / 8;
    // Two symbols hold 12 bits, 1 byte and 4 unused; three hold 18, 2 bytes and 2 unused; four
    // hold 24 with none unused.
    const std::size_t unused = total_bits - k * 8;
    if (unused > 0 && (bits & ((1u << unused) - 1)) != 0) {
        return tavrin::unexpected("Invalid last symbol " + std::to_string(byte_at(last_symbol)) + ", offset " +
                                  std::to_string(last_symbol) + ".");
    }
    bits >>= unused;
    // Emits the highest byte first; for empty text k is 0 and nothing is added.
    for (std::size_t b = k; b > 0; --b) out.push_back(static_cast<char>(bits >> ((b - 1) * 8)));
    return out;
}

}  // namespace

}  // namespace tavrin::platform
