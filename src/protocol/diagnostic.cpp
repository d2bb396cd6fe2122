/*
 * Renders values as one-line diagnostic text. The leaf builders turn strings and floating-point
 * numbers into text, and the option, list, tuple and record builders only join texts that are
 * already rendered, so nesting works from the inside out. Nothing but diag_str escapes its input;
 * names and messages passed to the others appear as given.
 */
#include "protocol/diagnostic.hpp"

#include <cmath>

#include "platform/utf8.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::protocol {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_code_escape(std::string& out, unsigned cp) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned nibble = (cp >> shift) & 0xF;
        if (nibble == 0 && !started && shift > 0) continue;
        started = true;
        out += kLowerHex[nibble];
    }
    out += '}';
}

}  // namespace

std::string diag_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed
        // and would be taken for ASCII.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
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
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_code_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = platform::utf8_char_length(s, i);
        if (len == 0) {
            // Only this one byte is escaped, 0xFF as \xFF, and the scan resumes at the next, so
            // valid text after it is kept. The array has no terminating zero, hence the explicit
            // size.
            const char esc[] = {'\\', 'x', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
            out.append(esc, sizeof esc);
            ++i;
            continue;
        }
        // C1 control characters U+0080..U+009F are encoded as C2 80..C2 9F.
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c == 0xC2 && c1 <= 0x9F) {
            append_code_escape(out, c1);
        } else {
            out.append(s.data() + i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string diag_f64(double v) {
    // NaN and the infinities are settled here, so format_f64 gets finite values only. The sign of
    // a NaN is not shown.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return json::format_f64(v);
}

std::string diag_opt(const std::optional<std::string>& rendered) {
    if (!rendered) return "None";
    std::string out = "Some(";
    // Added without quotes; a string must have gone through diag_str first to appear as Some("x").
    out += *rendered;
    out += ')';
    return out;
}

std::string diag_list(const std::vector<std::string>& rendered) {
    std::string out = "[";
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        if (i > 0) out += ", ";
        out += rendered[i];
    }
    out += ']';
    return out;
}

std::string diag_tuple(std::string_view name, std::string_view field_text) {
    std::string out(name);
    out += '(';
    out += field_text;
    out += ')';
    return out;
}

std::string diag_record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    // Returns before the braces, so a record without fields reads the same as diag_unit.
    if (fields.size() == 0) return out;
    out += " { ";
    bool first = true;
    for (const auto& [field, text] : fields) {
        if (!first) out += ", ";
        first = false;
        out += field;
        out += ": ";
        out += text;
    }
    out += " }";
    return out;
}

std::string transition_error_message(std::string_view from_name, std::string_view to_name) {
    std::string out = "invalid session state transition: ";
    out += from_name;
    out += " -> ";
    out += to_name;
    return out;
}

std::string api_error_message(std::string_view code_name, std::string_view message) {
    std::string out(code_name);
    out += ": ";
    out += message;
    return out;
}

}  // namespace tavrin::protocol
