/*
 * Reads JSON text by moving one cursor forward: the public value methods first settle a pending
 * colon and whitespace, look at one byte, then consume the value or fail. The cursor, the stack of
 * first-member flags and the remaining depth are shared state, so a begin call needs its matching
 * end call. Scalars go through the number and string parsers, generic values recurse, and skipping
 * checks the text without building anything. Failures leave as exceptions whose line and column
 * are worked out only then, from the cursor. A mark saves the shared state so that a caller can
 * read an object twice.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/utf8.hpp"
#include "protocol/json/read.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Callers pass no surrogates, since the escape parser rejects or combines them first. For example,
// 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Keeps the integer kinds as integers, because going through a double would lose precision above
// 2^53.
nlohmann::json number_value(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            return nlohmann::json(n.u);
        case Number::Kind::I64:
            return nlohmann::json(n.i);
        case Number::Kind::F64:
            break;
    }
    return nlohmann::json(n.f);
}

}  // namespace

void TextReader::fail_at(std::size_t index, std::string_view message) {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::string m(message);
    m += " at line ";
    m += std::to_string(line);
    m += " column ";
    m += std::to_string(index - line_start);
    throw ReadFailure{std::move(m)};
}

// Reports the unconsumed next byte as if it had been read. At the end of input there is no such
// byte, so the position is clamped to the text size.
void TextReader::peek_error(std::string_view message) { fail_at(std::min(s_.size(), i_ + 1), message); }

void TextReader::fail(std::string message) { fail_at(i_, message); }

void TextReader::fail_at_next(std::string message) {
    // A missing colon is thrown from here and takes precedence over the caller's message.
    colon();
    ws();
    peek_error(message);
}

int TextReader::ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i_;
        } else {
            // The unsigned cast keeps bytes from 0x80 up positive, so none of them can be mistaken
            // for the -1 that means end of input.
            return static_cast<unsigned char>(c);
        }
    }
    return -1;
}

// Consumes the colon that next_key() left owing. Methods that start a value call this first;
// without a pending key it does nothing, so calling it again, as string() does through
// invalid_type(), is harmless.
void TextReader::colon() {
    if (!pending_colon_) return;
    pending_colon_ = false;
    int c = ws();
    if (c == ':') {
        ++i_;
        return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
}

void TextReader::enter() {
    // The count starts at 128 and reaching 0 fails, so 127 containers may be open and the 128th is
    // refused. Callers have not yet consumed the bracket, which makes the reported position the
    // bracket itself.
    if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed before failing, so the position names that byte. What follows the literal is left for
// the next call to judge.
void TextReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) error("EOF while parsing a value");
        char c = s_[i_++];
        if (c != expected) error("expected ident");
    }
}

// Decides from the first byte alone, so a misspelt literal such as `nope` still reports Null and
// fails only when read. The pending colon and whitespace are consumed; the value is not.
Reader::Next TextReader::peek() {
    colon();
    int c = ws();
    switch (c) {
        case -1:
            return Next::End;
        case 'n':
            return Next::Null;
        case 't':
        case 'f':
            return Next::Bool;
        case '"':
            return Next::String;
        case '[':
            return Next::Array;
        case '{':
            return Next::Object;
        default:
            return (c == '-' || is_digit(c)) ? Next::Number : Next::Other;
    }
}

Number TextReader::parse_number(bool positive) {
    // For a negative number the caller has already consumed the minus sign, so the start steps
    // back one byte to include it in the text given to strtod.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) error("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
        // A leading zero must stand alone: `01` fails at the 1, while `0`, `0.5` and `0e1` go on.
        if (i_ < s_.size() && is_digit(s_[i_])) peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (i_ < s_.size() && is_digit(s_[i_])) {
            auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // Tests before multiplying, so sig never wraps. With sig at 1844674407370955161, a
            // next digit of 5 still fits and gives UINT64_MAX, but 6 makes the limit
            // 1844674407370955160 and sets overflow. The remaining digits are then only stepped
            // over.
            if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) sig = sig * 10 + d;
            ++i_;
        }
    } else {
        error("invalid number");
    }
    // An integer too large for 64 bits is not an error; it is read again from its text as a float.
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        std::size_t digits = 0;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            ++i_;
            ++digits;
        }
        // At least one digit must follow the point, so `1.` and `1.e5` both fail.
        if (digits == 0) {
            if (i_ < s_.size()) peek_error("invalid number");
            peek_error("EOF while parsing a value");
        }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a value");
        if (!is_digit(s_[i_++])) error("invalid number");
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    Number n;
    if (!is_float) {
        if (positive) {
            n.kind = Number::Kind::U64;
            n.u = sig;
        } else if (sig == 0) {
            // Integers have no negative zero, so `-0` becomes a float to keep its sign.
            n.kind = Number::Kind::F64;
            n.f = -0.0;
        } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            // The limit is 2^63, the magnitude of INT64_MIN. Subtracting from zero while still
            // unsigned avoids signed overflow: 5 wraps to 2^64 - 5, which converts to -5.
            n.kind = Number::Kind::I64;
            n.i = static_cast<std::int64_t>(0 - sig);
        } else {
            // The magnitude fits 64 unsigned bits but its negative does not fit a signed integer,
            // so it becomes a rounded double.
            n.kind = Number::Kind::F64;
            n.f = -static_cast<double>(sig);
        }
        return n;
    }
    // strtod needs a terminating null, which a string_view does not promise, hence the copy.
    std::string text(s_.substr(start, i_ - start));
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    // A magnitude beyond double, such as `1e400`, comes back as infinity and is refused. One too
    // small is accepted as whatever strtod returns, possibly zero.
    if (std::isinf(v)) error("number out of range");
    n.kind = Number::Kind::F64;
    n.f = v;
    return n;
}

std::uint16_t TextReader::hex4() {
    if (i_ + 4 > s_.size()) {
        // Moving to the end makes the failure point at the end of the text, not at the start of
        // the cut-off escape.
        i_ = s_.size();
        error("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_val(static_cast<unsigned char>(s_[i_++]));
        if (v < 0) error("invalid escape");
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

std::string TextReader::parse_string() {
    std::string out;
    // Marks the start of the raw bytes not yet copied. Plain runs are appended in one piece when
    // an escape or the closing quote is met, which is cheaper than copying byte by byte.
    std::size_t start = i_;
    // Grown once to at least the bytes before the next quotation mark, not doubled up to it.
    if (const auto* quote = static_cast<const char*>(std::memchr(s_.data() + i_, '"', s_.size() - i_)))
        out.reserve(static_cast<std::size_t>(quote - (s_.data() + i_)));
    for (;;) {
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) error("EOF while parsing a string");
        char c = s_[i_];
        if (c == '"') {
            out.append(s_.substr(start, i_ - start));
            ++i_;
            // Bytes from 0x80 up pass the scan unchecked, so UTF-8 is validated once on the
            // decoded result. A failure is therefore positioned after the closing quote, not at
            // the bad byte.
            if (!platform::is_valid_utf8(out)) error("invalid unicode code point");
            return out;
        }
        if (c != '\\') {
            ++i_;
            error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t n = hex4();
                // This range is the second half of a surrogate pair and cannot come first.
                if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
                if (n >= 0xD800 && n <= 0xDBFF) {
                    if (i_ >= s_.size()) error("EOF while parsing a string");
                    if (s_[i_++] != '\\') error("unexpected end of hex escape");
                    if (i_ >= s_.size()) error("EOF while parsing a string");
                    if (s_[i_++] != 'u') error("unexpected end of hex escape");
                    std::uint32_t n2 = hex4();
                    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
                    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
                }
                push_utf8(out, n);
                break;
            }
            default:
                error("invalid escape");
        }
        // The next raw run begins after the escape; otherwise the escape's own bytes would be
        // copied too.
        start = i_;
    }
}

// Names the value found, for an invalid-type message. Scalars are consumed, so the failure is
// positioned after them, and a malformed scalar throws its own syntax error instead. Arrays and
// objects are named from the bracket without being entered, leaving the cursor in front of it.
std::string TextReader::describe_and_consume() {
    // End of input maps to 0, which matches no case and ends as "expected value".
    int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
    switch (c) {
        case 'n':
            ++i_;
            ident("ull");
            return "null";
        case 't':
            ++i_;
            ident("rue");
            return "boolean `true`";
        case 'f':
            ++i_;
            ident("alse");
            return "boolean `false`";
        case '-':
            ++i_;
            return describe(parse_number(false));
        case '"':
            ++i_;
            return describe_string(parse_string());
        case '[':
            return "sequence";
        case '{':
            return "map";
        default:
            if (is_digit(c)) return describe(parse_number(true));
            peek_error("expected value");
    }
}

void TextReader::invalid_type(std::string_view expected) {
    colon();
    ws();
    std::string found = describe_and_consume();
    error("invalid type: " + found + ", expected " + std::string(expected));
}

// End of input is tested before the type, so a cut-off text is reported as such and not as an
// invalid type. The other typed readers keep the same order.
std::string TextReader::string(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c != '"') invalid_type(expected);
    ++i_;
    return parse_string();
}

bool TextReader::boolean(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == 't') {
        ++i_;
        ident("rue");
        return true;
    }
    if (c == 'f') {
        ++i_;
        ident("alse");
        return false;
    }
    invalid_type(expected);
}

Number TextReader::number(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == '-') {
        ++i_;
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    invalid_type(expected);
}

// An `n` commits to null, so a misspelling fails here and does not return false. On false the
// colon has already been consumed, and the read that follows finds none pending.
bool TextReader::null_if_present() {
    colon();
    if (ws() != 'n') return false;
    ++i_;
    ident("ull");
    return true;
}

void TextReader::begin_array(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c != '[') invalid_type(expected);
    // The depth check comes before the bracket is consumed and before the flag is pushed;
    // end_array() undoes both.
    enter();
    ++i_;
    first_.push_back(true);
}

bool TextReader::next_element() {
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a list");
    // The bracket stays in place for end_array(), so asking again after false gives false again.
    if (c == ']') return false;
    // No comma is due before the first element. In `[,1]` this returns true and the element read
    // then fails on the comma.
    if (first_.back()) {
        first_.back() = false;
        return true;
    }
    if (c != ',') peek_error("expected `,` or `]`");
    ++i_;
    c = ws();
    if (c == ']') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    return true;
}

// May be called before next_element() has returned false. If elements remain, the comma in front
// of them leads to "trailing characters", which is how an array with too many elements is
// rejected.
void TextReader::end_array() {
    first_.pop_back();
    leave();
    int c = ws();
    if (c == ']') {
        ++i_;
        return;
    }
    if (c == ',') {
        ++i_;
        if (ws() == ']') peek_error("trailing comma");
        peek_error("trailing characters");
    }
    if (c < 0) peek_error("EOF while parsing a list");
    peek_error("trailing characters");
}

void TextReader::begin_object(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c != '{') invalid_type(expected);
    enter();
    ++i_;
    first_.push_back(true);
}

std::optional<std::string> TextReader::next_key() {
    int c = ws();
    // The brace stays in place for end_object(), and no colon is left pending.
    if (c == '}') return std::nullopt;
    if (c < 0) peek_error("EOF while parsing an object");
    if (first_.back()) {
        first_.back() = false;
    } else {
        if (c != ',') peek_error("expected `,` or `}`");
        ++i_;
        c = ws();
    }
    if (c == '"') {
        ++i_;
        std::string key = parse_string();
        // The colon is only noted, so its absence is reported when the value is read. The caller
        // must read or skip that value before asking for another key, or the next call would meet
        // the colon where a comma belongs.
        pending_colon_ = true;
        return key;
    }
    if (c == '}') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    peek_error("key must be a string");
}

void TextReader::end_object() {
    first_.pop_back();
    leave();
    int c = ws();
    if (c == '}') {
        ++i_;
        return;
    }
    if (c == ',') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("trailing characters");
}

// Opens either form with the same bookkeeping; the returned form tells the caller whether to
// continue with keys or elements and which end call closes it.
Reader::Form TextReader::begin_record(std::string_view expected) {
    colon();
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c != '[' && c != '{') invalid_type(expected);
    enter();
    ++i_;
    first_.push_back(true);
    return c == '{' ? Form::Object : Form::Array;
}

// Expects any colon to be already consumed, which value() and the object branch do. Its recursion
// is bounded because enter() runs before each nested level.
nlohmann::json TextReader::parse_value() {
    int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    switch (c) {
        case 'n':
            ++i_;
            ident("ull");
            return nullptr;
        case 't':
            ++i_;
            ident("rue");
            return true;
        case 'f':
            ++i_;
            ident("alse");
            return false;
        case '-':
            ++i_;
            return number_value(parse_number(false));
        case '"':
            ++i_;
            return parse_string();
        case '[': {
            enter();
            ++i_;
            auto arr = nlohmann::json::array();
            first_.push_back(true);
            while (next_element()) arr.push_back(parse_value());
            end_array();
            return arr;
        }
        case '{': {
            enter();
            ++i_;
            auto obj = nlohmann::json::object();
            first_.push_back(true);
            while (auto key = next_key()) {
                colon();
                // Assignment overwrites, so `{"a":1,"a":2}` yields 2 for a.
                obj[*key] = parse_value();
            }
            end_object();
            return obj;
        }
        default:
            if (is_digit(c)) return number_value(parse_number(true));
            peek_error("expected value");
    }
}

nlohmann::json TextReader::value() {
    colon();
    return parse_value();
}

// Checks the quotes, control characters and escape shapes but decodes nothing, so surrogate
// pairing and UTF-8 validity are not examined for a skipped string.
void TextReader::skip_string() {
    for (;;) {
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= s_.size()) error("EOF while parsing a string");
        char c = s_[i_];
        if (c == '"') {
            ++i_;
            return;
        }
        if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
        ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                hex4();
                break;
            default:
                error("invalid escape");
        }
    }
}

// Follows the grammar of parse_number() without computing a value, so there is no range check:
// `1e400` can be skipped but not read. Unlike there, the minus sign is consumed here.
void TextReader::skip_number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) error("EOF while parsing a value");
    char c = s_[i_++];
    if (c == '0') {
        if (i_ < s_.size() && is_digit(s_[i_])) peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
        error("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        std::size_t digits = 0;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            ++i_;
            ++digits;
        }
        if (digits == 0) {
            if (i_ < s_.size()) peek_error("invalid number");
            peek_error("EOF while parsing a value");
        }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a value");
        if (!is_digit(s_[i_++])) error("invalid number");
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
}

// Skipping has no nesting limit and keeps its own stack, so hostile input cannot
// exhaust the call stack.
void TextReader::skip() {
    colon();
    // Holds the opening byte of each container entered by this call. The reader's flags and depth
    // are untouched, so nothing has to be restored on return.
    std::string frames;
    for (;;) {
        int c = ws();
        if (c < 0) peek_error("EOF while parsing a value");
        bool opened = false;
        switch (c) {
            case 'n':
                ++i_;
                ident("ull");
                break;
            case 't':
                ++i_;
                ident("rue");
                break;
            case 'f':
                ++i_;
                ident("alse");
                break;
            case '"':
                ++i_;
                skip_string();
                break;
            case '[':
            case '{':
                frames.push_back(static_cast<char>(c));
                ++i_;
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    skip_number();
                    break;
                }
                peek_error("expected value");
        }
        // Right after an opening bracket no comma may come yet, but the container may close at
        // once.
        bool accept_comma = !opened;
        // A lone scalar ends here. A comma or bracket after it belongs to the enclosing container
        // and is left for its next call.
        if (frames.empty()) return;
        // Closes as many containers as end here, then moves to the next value. For `[1,{}]` the
        // comma after 1 leaves this loop, the object is pushed and popped, and the last bracket
        // empties the stack and returns.
        for (;;) {
            char frame = frames.back();
            int d = ws();
            if (d == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++i_;
                frames.pop_back();
                if (frames.empty()) return;
                accept_comma = true;
                continue;
            }
            if (d < 0) peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            // Only a container just opened gets here, and its first member is judged by the code
            // that reads it.
            break;
        }
        // Consumes the key and colon of the next member, so the top of the outer loop always
        // stands before a value.
        if (frames.back() == '{') {
            int d = ws();
            if (d < 0) peek_error("EOF while parsing an object");
            if (d != '"') peek_error("key must be a string");
            ++i_;
            skip_string();
            d = ws();
            if (d < 0) peek_error("EOF while parsing an object");
            if (d != ':') peek_error("expected `:`");
            ++i_;
        }
    }
}

Reader::Mark TextReader::mark() {
    Mark m;
    m.a = i_;
    m.b = first_.size();
    // Packs the depth above two flag bits. Just inside a top-level object the depth is 127, no
    // colon is pending and the first flag is set: 127 << 2 is 508, plus 1 gives 509. The outer
    // containers' flags need no saving because they cannot change while an inner one is open.
    m.c = (static_cast<std::size_t>(remaining_depth_) << 2) | (pending_colon_ ? 2u : 0u) |
          ((!first_.empty() && first_.back()) ? 1u : 0u);
    return m;
}

// Valid only while the containers open at the mark are still open, so call it before their end
// calls. Shrinking the stack drops any opened since, and 509 unpacks to depth 127, no pending
// colon and a set first flag.
void TextReader::reset(const Mark& m) {
    i_ = m.a;
    first_.resize(m.b);
    if (!first_.empty()) first_.back() = (m.c & 1u) != 0;
    pending_colon_ = (m.c & 2u) != 0;
    remaining_depth_ = static_cast<int>(m.c >> 2);
}

// Call it after the top-level value; without it `1 2` would be accepted as 1.
void TextReader::finish() {
    if (ws() >= 0) peek_error("trailing characters");
}

}  // namespace tavrin::json
