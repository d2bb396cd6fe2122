/*
 * Turns writer events into JSON text, composing each piece in buf_ and passing it to a sink.
 * stack_ records the open containers and whether each has content, which decides commas and line
 * breaks; after_key_ tells a value that its separator is already out. Generic JSON trees are
 * replayed through the same events, so both routes share number formatting and escaping. Events
 * must nest properly, with one value after each key, which asserts check.
 */
#include "protocol/json/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void append_int(std::string& out, Int v) {
    // The longest 64-bit decimals, such as -9223372036854775808, take 20 characters. to_chars adds
    // no terminator, so its end pointer gives the length.
    char tmp[24];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, res.ptr);
}

// Gets the shortest digits from to_chars in scientific form, then splits them into bare digits and
// an exponent and lays these out again in one of three shapes.
void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Scientific form without a precision yields the shortest round-trip digits.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    assert(res.ec == std::errc());
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    // The sign goes out first so that the layouts below deal with the magnitude alone. Negative
    // zero keeps its sign and becomes -0.0.
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t epos = s.find('e');
    assert(epos != std::string_view::npos);

    // A shortest round-trip double has at most 17 significant digits, so they fit.
    char digits[24];
    std::size_t n = 0;
    for (char c : s.substr(0, epos)) {
        if (c != '.') digits[n++] = c;
    }
    std::string_view exp_text = s.substr(epos + 1);
    const bool exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // to_chars always writes a sign
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;

    if (exp >= 0 && exp <= 15) {
        const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        // 1500 arrives as 1.5e+03: digits 15, int_len 4, so two zeros and ".0" are added, giving
        // 1500.0. For 12.5, digits 125 with int_len 2 take the other branch and are split after
        // the 2.
        if (n <= int_len) {
            out.append(digits, n);
            out.append(int_len - n, '0');
            out += ".0";
        } else {
            out.append(digits, int_len);
            out += '.';
            out.append(digits + int_len, n - int_len);
        }
    } else if (exp < 0 && exp >= -5) {
        // 0.00123 arrives as 1.23e-03, so two zeros go between the point and the digits 123.
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, n);
    } else {
        // 1e16 comes out as 1e+16, and 0.00000015 as 1.5e-7.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        out += exp_negative ? '-' : '+';
        append_int(out, exp_negative ? -exp : exp);  // to_chars pads to two digits; this does not
    }
}

// Replays a tree as writer events, one recursive call per child, so stack use grows with nesting
// depth. The template serves both the sorted and the insertion-ordered JSON type.
template <class J>
void write_value(Writer& w, const J& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            w.null();
            break;
        case T::boolean:
            w.boolean(v.template get<bool>());
            break;
        case T::number_unsigned:
            w.u64(v.template get<std::uint64_t>());
            break;
        case T::number_integer:
            w.i64(v.template get<std::int64_t>());
            break;
        case T::number_float:
            w.f64(v.template get<double>());
            break;
        case T::string:
            w.string(v.template get_ref<const typename J::string_t&>());
            break;
        case T::array:
            w.begin_array();
            for (const auto& e : v) write_value(w, e);
            w.end_array();
            break;
        case T::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_value(w, it.value());
            }
            w.end_object();
            break;
        case T::binary:
            // JSON has no byte type, so binary data becomes an array of numbers from 0 to 255 and
            // its subtype is not written.
            w.begin_array();
            for (auto b : v.get_binary()) w.u64(b);
            w.end_array();
            break;
    }
}

template <class J>
std::string render(const J& v, Writer::Layout layout) {
    StringSink sink;
    Writer w(sink, layout);
    w.value(v);
    // The string can be moved out because the writer, which still refers to the sink, is not used
    // again.
    return std::move(sink.out);
}

}  // namespace

std::string format_f64(double v) {
    std::string out;
    append_f64(out, v);
    return out;
}

namespace {

// The character after the backslash for each byte that must be escaped ('u' for \u00XX), 0 for
// every other byte.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> t{};
    // Must run before the assignments below, which replace 'u' with the short form for the five
    // control characters that have one.
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Whether any of the eight bytes must be escaped: one below 0x20, a quotation mark or a backslash.
inline bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    // Each test raises the top bit of a matching byte: a quotation mark XORs to 0, and 0 - 1 sets
    // that bit. Masking with the inverted word keeps bytes from 0x80 up, as in UTF-8 text, from
    // matching. A borrow can mark a neighbouring byte wrongly, but only above a real match, so the
    // yes/no answer holds.
    const std::uint64_t below = (w - ones * 0x20) & ~w;
    return ((below | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & high) != 0;
}

}  // namespace

// Writes through a raw pointer into a string sized ahead, with `at` as the write position, and
// trims the excess at the end. `s` must not view into `out`, since resizing may move the buffer.
void append_quoted(std::string& out, std::string_view s) {
    const std::size_t n = s.size();
    const char* in = s.data();
    std::size_t at = out.size();
    // Room for the text, its quotes and a few escapes; more as escapes need it. Eight bytes
    // at most are taken per round, which write at most 48.
    out.resize(at + n + n / 8 + 64);
    char* o = out.data();
    o[at++] = '"';
    std::size_t i = 0;
    while (i < n) {
        // A round starting with 64 free bytes leaves at least 16, which also covers the closing
        // quote. The pointer is fetched again because growth may reallocate.
        if (out.size() - at < 64) {
            out.resize(out.size() + (n - i) + (n - i) / 4 + 64);
            o = out.data();
        }
        if (i + 8 <= n) {
            std::uint64_t w;
            // memcpy loads the word without any alignment requirement on the input.
            std::memcpy(&w, in + i, 8);
            if (!word_needs_escape(w)) {
                std::memcpy(o + at, in + i, 8);
                at += 8;
                i += 8;
                continue;
            }
        }
        // Handles a tail shorter than eight bytes, or one group with something to escape. It stops
        // after eight bytes so that the next round can try the fast copy again.
        for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
            const auto c = static_cast<unsigned char>(in[i]);
            const char e = kEscapes[c];
            if (e == 0) {
                o[at++] = static_cast<char>(c);
                continue;
            }
            o[at++] = '\\';
            o[at++] = e;
            if (e == 'u') {
                o[at++] = '0';
                o[at++] = '0';
                o[at++] = kHex[c >> 4];
                o[at++] = kHex[c & 0xF];
            }
        }
    }
    o[at++] = '"';
    out.resize(at);
}

// write may accept only part of the bytes, so the loop continues from where it stopped. When it
// throws, earlier bytes may already have reached the descriptor.
void FdSink::write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw WriteFailure{platform::os_error_text(errno)};
        }
        if (n == 0) throw WriteFailure{"failed to write whole buffer"};
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Each event composes its piece (separator, indent, key or value) in buf_ and hands it to
// the sink in one write.

void Writer::newline_indent(int depth) {
    buf_ += '\n';
    buf_.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Starts every value and container by resetting buf_ and adding the separator that is due. After a
// key there is none, as key wrote the comma and indent. In [1,2] the first element turns 'a' into
// 'A' without a comma, and the second finds 'A' and adds one.
void Writer::before_value() {
    buf_.clear();
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    char& top = stack_.back();
    assert((top == 'a' || top == 'A') && "a value inside an object needs a key first");
    if (top == 'A') {
        buf_ += ',';
    } else {
        top = 'A';
    }
    if (layout_ == Layout::Pretty) newline_indent(static_cast<int>(stack_.size()));
}

void Writer::begin_object() {
    // Must come before the push, so that the separator is worked out for the enclosing container
    // and not for the new one.
    before_value();
    buf_ += '{';
    stack_ += 'o';
    sink_.write(buf_);
}

void Writer::key(std::string_view name) {
    assert(!stack_.empty() && !after_key_);
    char& top = stack_.back();
    assert((top == 'o' || top == 'O') && "a key outside an object");
    buf_.clear();
    if (top == 'O') {
        buf_ += ',';
    } else {
        top = 'O';
    }
    if (layout_ == Layout::Pretty) newline_indent(static_cast<int>(stack_.size()));
    append_quoted(buf_, name);
    buf_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
    sink_.write(buf_);
}

void Writer::end_object() {
    assert(!stack_.empty() && !after_key_);
    const char top = stack_.back();
    assert(top == 'o' || top == 'O');
    buf_.clear();
    // The closing brace lines up with the line that opened the object, one level less than its
    // members. An empty object stays {} even in the pretty layout.
    if (top == 'O' && layout_ == Layout::Pretty) newline_indent(static_cast<int>(stack_.size()) - 1);
    buf_ += '}';
    stack_.pop_back();
    sink_.write(buf_);
}

void Writer::begin_array() {
    before_value();
    buf_ += '[';
    stack_ += 'a';
    sink_.write(buf_);
}

void Writer::end_array() {
    assert(!stack_.empty() && !after_key_);
    const char top = stack_.back();
    assert(top == 'a' || top == 'A');
    buf_.clear();
    if (top == 'A' && layout_ == Layout::Pretty) newline_indent(static_cast<int>(stack_.size()) - 1);
    buf_ += ']';
    stack_.pop_back();
    sink_.write(buf_);
}

void Writer::null() {
    before_value();
    buf_ += "null";
    sink_.write(buf_);
}

void Writer::boolean(bool b) {
    before_value();
    buf_ += b ? "true" : "false";
    sink_.write(buf_);
}

void Writer::u64(std::uint64_t v) {
    before_value();
    append_int(buf_, v);
    sink_.write(buf_);
}

void Writer::i64(std::int64_t v) {
    before_value();
    append_int(buf_, v);
    sink_.write(buf_);
}

void Writer::f64(double v) {
    before_value();
    append_f64(buf_, v);
    sink_.write(buf_);
}

void Writer::string(std::string_view s) {
    before_value();
    // Escaped straight into a string sink: a long text is not copied twice.
    if (std::string* target = sink_.target()) {
        // The pending separator and indent in buf_ must go in ahead of the text, because this path
        // bypasses the sink's write.
        target->append(buf_);
        append_quoted(*target, s);
        return;
    }
    append_quoted(buf_, s);
    sink_.write(buf_);
}

void Writer::path(std::string_view p) {
    // Checked before anything of this value is written, though a preceding key has already gone to
    // the sink.
    if (!platform::is_valid_utf8(p)) throw WriteFailure{"path contains invalid UTF-8 characters"};
    string(p);
}

// Since it goes through the ordinary events, a tree can stand wherever a single value is due, and
// it is indented to the current depth.
void Writer::value(const nlohmann::json& v) { write_value(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_value(*this, v); }

std::string to_compact(const nlohmann::json& v) { return render(v, Writer::Layout::Compact); }
std::string to_compact(const nlohmann::ordered_json& v) { return render(v, Writer::Layout::Compact); }
// {"a":[]} gives three lines: the opening brace, "a": [] indented by two spaces, and the closing
// brace.
std::string to_pretty(const nlohmann::json& v) { return render(v, Writer::Layout::Pretty); }
std::string to_pretty(const nlohmann::ordered_json& v) { return render(v, Writer::Layout::Pretty); }

}  // namespace tavrin::json
