// A small table-driven command-line parser: commands and arguments are constant data
// (CommandSpec / ArgSpec), parsing yields a tree of Matches or an exit outcome (help or a
// usage error, already rendered), and decoders take typed values out of the Matches.
//
// Grammar: long options only ("--name value" or "--name=value"), "-h"/"--help" everywhere,
// a "help" subcommand on every command that has subcommands, "--" ends option parsing,
// and a list positional takes every remaining word, including words beginning with "-".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::cli {

enum class ValueType : std::uint8_t {
    Flag,    // no value; "true" when given, else its default ("false" unless stated)
    Text,    // valid UTF-8, may be empty
    Path,    // any bytes, not empty
    U16,     // +?[0-9]+ within 0..=65535
    U64,     // +?[0-9]+ within the unsigned 64-bit range
    Size,    // as U64, held as std::size_t
    Choice,  // one word of ArgSpec::choices, exact match
};

/// One argument of a command. Built with the constexpr helpers below so that a command's
/// argument table reads like a row per argument.
struct ArgSpec {
    const char* id = nullptr;  // snake_case identifier; also names the decoded field
    ValueType type = ValueType::Flag;
    bool positional = false;
    bool required = false;
    bool repeatable = false;          // an option that may be given more than once
    bool list = false;                // a positional taking every remaining word
    const char* long_name = nullptr;  // spelling after "--" when it is not the id with '-' for '_'
    const char* help = nullptr;
    const char* default_text = nullptr;     // run through the value parser as if typed
    const char* env = nullptr;              // fallback read before the default
    const char* required_unless = nullptr;  // id of an argument whose presence lifts `required`
    std::span<const std::string_view> choices{};

    constexpr ArgSpec req() const {
        ArgSpec a = *this;
        a.required = true;
        return a;
    }
    constexpr ArgSpec with_help(const char* text) const {
        ArgSpec a = *this;
        a.help = text;
        return a;
    }
    constexpr ArgSpec with_default(const char* text) const {
        ArgSpec a = *this;
        a.default_text = text;
        return a;
    }
    constexpr ArgSpec with_env(const char* name) const {
        ArgSpec a = *this;
        a.env = name;
        return a;
    }
    constexpr ArgSpec repeat() const {
        ArgSpec a = *this;
        a.repeatable = true;
        return a;
    }
    constexpr ArgSpec unless(const char* other) const {
        ArgSpec a = *this;
        a.required_unless = other;
        return a;
    }
    constexpr ArgSpec spelled(const char* name) const {
        ArgSpec a = *this;
        a.long_name = name;
        return a;
    }
};

/// The spelling of an option after "--": `long_name`, else the id with '-' for '_'.
std::string long_name(const ArgSpec& a);

constexpr ArgSpec flag(const char* id) {
    ArgSpec a;
    a.id = id;
    a.type = ValueType::Flag;
    return a;
}
constexpr ArgSpec option(const char* id, ValueType type) {
    ArgSpec a;
    a.id = id;
    a.type = type;
    return a;
}
constexpr ArgSpec choice(const char* id, std::span<const std::string_view> words) {
    ArgSpec a;
    a.id = id;
    a.type = ValueType::Choice;
    a.choices = words;
    return a;
}
constexpr ArgSpec positional(const char* id, ValueType type) {
    ArgSpec a;
    a.id = id;
    a.type = type;
    a.positional = true;
    return a;
}
constexpr ArgSpec trailing_list(const char* id) {
    ArgSpec a;
    a.id = id;
    a.type = ValueType::Text;
    a.positional = true;
    a.list = true;
    return a;
}

enum class SubcommandRule : std::uint8_t { None, Required, Optional };

struct CommandSpec {
    const char* name = nullptr;
    const char* about = nullptr;       // short description (-h, command lists)
    const char* long_about = nullptr;  // shown by --help and `help` in place of `about`
    const char* after_help = nullptr;  // shown below the lists by both forms
    std::span<const ArgSpec> args{};
    std::span<const CommandSpec> subcommands{};
    SubcommandRule rule = SubcommandRule::None;
};

/// The values matched for one command. Every argument of the command has an entry, in
/// definition order; a flag always holds "true" or "false"; defaults and environment
/// fallbacks are already applied and every value has passed its value parser.
class Matches {
public:
    struct Arg {
        const ArgSpec* spec = nullptr;
        std::vector<std::string> values;  // empty when absent
        bool taken = false;
    };
    struct Subcommand {
        std::string name;
        std::unique_ptr<Matches> matches;
    };

    Matches() = default;
    explicit Matches(const CommandSpec& spec);

    const CommandSpec* spec() const { return spec_; }
    Arg* find(std::string_view id);
    const Arg* find(std::string_view id) const;
    /// Sets (replacing) the values of `id`; for hand-built matches in tests and for the parser.
    void set(std::string_view id, std::vector<std::string> values);
    void set_subcommand(std::string name, Matches matches);
    bool has_subcommand() const { return sub_.has_value(); }

    /// Moves the chosen subcommand out, leaving none.
    std::optional<Subcommand> take_subcommand();
    /// Moves the values of `id` out; nullopt when the argument has none (or was taken).
    /// Stops the program when `id` is not defined on this command or is defined with
    /// another type than `expected`: that is a disagreement between tree and decoder.
    std::optional<std::vector<std::string>> take(std::string_view id, ValueType expected);

private:
    const CommandSpec* spec_ = nullptr;
    std::vector<Arg> args_;
    std::optional<Subcommand> sub_;
};

/// Help or a usage error, fully rendered: what to print on each stream and the exit status.
struct ParseExit {
    int exit_code = 0;
    std::string out;
    std::string err;
};

/// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment as an EnvLookup.
EnvLookup process_env();

/// Parses `words` (the arguments after the program name) against `root`. `bin` is the name
/// shown in usage lines.
Expected<Matches, ParseExit> parse_command_line(const CommandSpec& root, std::string_view bin,
                                                std::span<const std::string> words, const EnvLookup& env);

/// The usage line of the command reached by `path` (root first), without "Usage: ".
std::string render_usage(std::string_view bin, std::span<const CommandSpec* const> path);

/// The help text of the command reached by `path` (root first); `long_form` for --help.
std::string render_help(std::string_view bin, std::span<const CommandSpec* const> path, bool long_form,
                        const EnvLookup& env);

/// "error: <message>", the usage line and the closing hint, as a usage error prints them.
std::string render_usage_error(std::string_view message, std::string_view usage);

/// The name shown in usage lines: the last component of argv[0] when it is valid UTF-8
/// and not empty, else `fallback`.
std::string program_name(std::string_view argv0, std::string_view fallback);

bool is_valid_utf8(std::string_view text);

/// Reads the number form every integer argument accepts, "+?[0-9]+"; nullopt when the text
/// has another form or exceeds the unsigned 64-bit range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace tavrin::cli
