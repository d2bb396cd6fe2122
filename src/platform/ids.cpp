/*
 * Turns bytes from OpenSSL's generator into lower-case text identifiers: sixteen bytes are drawn,
 * the UUID's fixed bits are set, the rest is written as hex with dashes, and a prefix may go in
 * front.
 */
#include "platform/ids.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tavrin::platform {

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        // RAND_bytes takes its length as an int, so a larger request is filled in several chunks.
        const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
        // Ids, tokens and secrets all come from here; carrying on with
        // predictable bytes would be worse than stopping.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
            std::abort();
        }
        done += chunk;
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // The high nibble becomes the version: 0xA7 turns into 0x47, so the thirteenth digit is 4.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // The top two bits become 10, so the seventeenth digit is 8, 9, a or b: 0xFF turns into 0xBF.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    const std::string h = hex_lower(b);
    std::string out;
    out.reserve(36);
    out.append(h, 0, 8).push_back('-');
    out.append(h, 8, 4).push_back('-');
    out.append(h, 12, 4).push_back('-');
    out.append(h, 16, 4).push_back('-');
    out.append(h, 20, 12);
    return out;
}

std::string new_id(std::string_view prefix) {
    std::string out(prefix);
    out += uuid_v4();
    return out;
}

}  // namespace tavrin::platform
