/*
 * Changes ASCII case and escapes text byte by byte, so the locale plays no part and UTF-8
 * sequences pass through whole. The string functions apply the single-character overloads from the
 * header to a copy, and the comparison lower-cases both sides as it goes without building strings.
 */
#include "platform/text.hpp"

namespace tavrin::platform {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

void append_debug_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Read as unsigned: with a signed char, UTF-8 bytes would be negative and fall into the c <
    // 0x20 test below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace tavrin::platform
