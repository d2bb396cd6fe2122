// JSON text writers: the compact form, the pretty file form, and writing of generic values.
//
// Strings are escaped minimally (quotation mark, backslash, U+0000..U+001F); numbers follow
// format_f64 / decimal integers. A Writer is driven by events; records stream their members
// through it in declaration order, values (nlohmann::json) come out with keys in byte order.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tavrin::json {

/// Thrown by writers and sinks on a failure (bad path, failed write); the codec layer
/// turns it into an error value.
struct WriteFailure {
    std::string message;
};

/// The shortest text that reads back to `v`: plain decimal with at least one digit after
/// the point when the decimal exponent lies in -5..15, else d[.ddd]e(+|-)N; non-finite is null.
std::string format_f64(double v);

/// Appends `s` as a quoted JSON string with minimal escaping.
void append_quoted(std::string& out, std::string_view s);

/// Where written bytes go.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view bytes) = 0;  // throws WriteFailure
    /// The string the sink appends to, for writers that can put bytes there directly.
    virtual std::string* target() { return nullptr; }
};

/// Collects into a string (starts with a small reserve, grows as written).
class StringSink final : public Sink {
public:
    StringSink() { out.reserve(128); }
    void write(std::string_view bytes) override { out.append(bytes); }
    std::string* target() override { return &out; }
    std::string out;
};

/// Appends to a caller's string, so a text streams into a buffer without an intermediate copy.
class AppendSink final : public Sink {
public:
    explicit AppendSink(std::string& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }
    std::string* target() override { return &out_; }

private:
    std::string& out_;
};

/// Writes to a file descriptor piece by piece: EINTR is retried, a write accepting no
/// bytes fails with "failed to write whole buffer", any other error with the system text
/// and number ("<strerror> (os error N)").
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(std::string_view bytes) override;

private:
    int fd_;
};

/// Event-driven writer. Misuse (a value where a key is due) is a programming error.
class Writer {
public:
    enum class Layout { Compact, Pretty };
    Writer(Sink& sink, Layout layout) : sink_(sink), layout_(layout) {}

    void begin_object();
    void key(std::string_view name);  // then exactly one value or container
    void end_object();
    void begin_array();
    void end_array();

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void string(std::string_view s);
    /// A string that must be valid UTF-8, else WriteFailure "path contains invalid UTF-8 characters".
    void path(std::string_view p);

    void value(const nlohmann::json& v);          // keys in byte order
    void value(const nlohmann::ordered_json& v);  // keys in insertion order

private:
    void before_value();
    void newline_indent(int depth);
    Sink& sink_;
    Layout layout_;
    // Per open container: whether it has had a member/element yet.
    std::string stack_;  // 'o'/'a' per level, upper-case once non-empty
    bool after_key_ = false;
    std::string buf_;
};

/// Convenience: the compact / pretty text of a generic value. Pretty has no trailing line feed.
std::string to_compact(const nlohmann::json& v);
std::string to_compact(const nlohmann::ordered_json& v);
std::string to_pretty(const nlohmann::json& v);
std::string to_pretty(const nlohmann::ordered_json& v);

}  // namespace tavrin::json
