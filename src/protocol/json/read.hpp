// The strict JSON readers. One interface, two sources: text (one pass over the bytes, with
// line/column positions and a nesting limit) and an already parsed generic value. Record
// decoders in codec.hpp are written once against `Reader` and behave alike on both, except
// that failures read from text carry " at line L column C".
//
// Failures inside a reader are thrown as `ReadFailure` and caught at the public entry points
// (read_text / decode in codec.hpp), which hand them out as values.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::json {

struct ReadFailure {
    std::string message;
};

/// A number as the reader found it: unsigned when non-negative and fitting 64 bits,
/// signed when negative and fitting, otherwise (or with a fraction or exponent) a float.
struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

/// "integer `5`", "floating point `1.5`".
std::string describe(const Number& n);
/// "string \"5\"" with backslash escapes for quotes, backslashes and control characters.
std::string describe_string(std::string_view s);
/// Describes a generic value: "null", "boolean `true`", "sequence", "map", ...
std::string describe(const nlohmann::json& v);
/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; an empty list gives "there are no fields"
/// (never used by a real record).
std::string expected_list(std::span<const std::string_view> names);

class Reader {
public:
    enum class Next { Null, Bool, Number, String, Array, Object, End, Other };
    enum class Form { Object, Array };

    virtual ~Reader() = default;

    /// What the next value is, without consuming it.
    virtual Next peek() = 0;

    // Scalars. `expected` is the text after "expected" in an invalid-type failure.
    virtual std::string string(std::string_view expected) = 0;
    virtual bool boolean(std::string_view expected) = 0;
    virtual Number number(std::string_view expected) = 0;
    /// Consumes a null and returns true; anything else is left in place.
    virtual bool null_if_present() = 0;

    // Sequences: begin (invalid type unless an array), then next_element() before each
    // element, then end_array() once next_element() said false or the caller has read
    // what it wants (extra elements then fail).
    virtual void begin_array(std::string_view expected) = 0;
    virtual bool next_element() = 0;
    virtual void end_array() = 0;

    // Maps: begin, next_key() until none, then end_object(). After a key exactly one value
    // is read or skipped.
    virtual void begin_object(std::string_view expected) = 0;
    virtual std::optional<std::string> next_key() = 0;
    virtual void end_object() = 0;

    /// A record: object or array form; anything else fails with invalid type.
    virtual Form begin_record(std::string_view expected) = 0;

    /// The next value as a generic value (duplicate keys: the last wins).
    virtual nlohmann::json value() = 0;
    /// Consumes the next value; from text it must still be valid JSON.
    virtual void skip() = 0;

    /// Fails where the reader stands now.
    [[noreturn]] virtual void fail(std::string message) = 0;
    /// Fails as a syntax error about the next byte (from text, positioned just past it).
    [[noreturn]] virtual void fail_at_next(std::string message) = 0;
    /// Consumes the next value and fails with "invalid type: <found>, expected <expected>".
    [[noreturn]] virtual void invalid_type(std::string_view expected) = 0;

    /// Positions for resuming a read (used to look ahead for a union's tag).
    struct Mark {
        std::size_t a = 0;
        std::size_t b = 0;
        std::size_t c = 0;
        const void* p = nullptr;
        nlohmann::json::const_iterator it{};
    };
    virtual Mark mark() = 0;
    virtual void reset(const Mark& m) = 0;

    virtual bool is_text() const = 0;
};

/// Reads one JSON text. `finish()` checks that only whitespace follows the value.
class TextReader final : public Reader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    Next peek() override;
    std::string string(std::string_view expected) override;
    bool boolean(std::string_view expected) override;
    Number number(std::string_view expected) override;
    bool null_if_present() override;
    void begin_array(std::string_view expected) override;
    bool next_element() override;
    void end_array() override;
    void begin_object(std::string_view expected) override;
    std::optional<std::string> next_key() override;
    void end_object() override;
    Form begin_record(std::string_view expected) override;
    nlohmann::json value() override;
    void skip() override;
    [[noreturn]] void fail(std::string message) override;
    [[noreturn]] void fail_at_next(std::string message) override;
    [[noreturn]] void invalid_type(std::string_view expected) override;
    Mark mark() override;
    void reset(const Mark& m) override;
    bool is_text() const override { return true; }

    void finish();

private:
    int ws();  // skips whitespace; the next byte or -1 at the end
    void colon();
    [[noreturn]] void fail_at(std::size_t index, std::string_view message);
    [[noreturn]] void error(std::string_view message) { fail_at(i_, message); }
    [[noreturn]] void peek_error(std::string_view message);
    void enter();  // nesting limit, checked before the bracket is consumed
    void leave() { ++remaining_depth_; }
    void ident(std::string_view rest);
    Number parse_number(bool positive);
    std::string parse_string();  // after the opening quote
    std::uint16_t hex4();
    void skip_string();
    void skip_number();
    nlohmann::json parse_value();
    std::string describe_and_consume();

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
    bool pending_colon_ = false;
    std::vector<bool> first_;  // per open container: no element/member read yet
};

/// Decodes from a generic value.
class ValueReader final : public Reader {
public:
    explicit ValueReader(const nlohmann::json& root) : cur_(&root) {}

    Next peek() override;
    std::string string(std::string_view expected) override;
    bool boolean(std::string_view expected) override;
    Number number(std::string_view expected) override;
    bool null_if_present() override;
    void begin_array(std::string_view expected) override;
    bool next_element() override;
    void end_array() override;
    void begin_object(std::string_view expected) override;
    std::optional<std::string> next_key() override;
    void end_object() override;
    Form begin_record(std::string_view expected) override;
    nlohmann::json value() override;
    void skip() override;
    [[noreturn]] void fail(std::string message) override;
    [[noreturn]] void fail_at_next(std::string message) override { fail(std::move(message)); }
    [[noreturn]] void invalid_type(std::string_view expected) override;
    Mark mark() override;
    void reset(const Mark& m) override;
    bool is_text() const override { return false; }

private:
    const nlohmann::json& take();
    struct Frame {
        const nlohmann::json* node;
        std::size_t index;
        nlohmann::json::const_iterator it;
    };
    const nlohmann::json* cur_;
    std::vector<Frame> stack_;
};

}  // namespace tavrin::json
