/*
 * Turns argv into Args, or into a ParseExit that carries the text and status to leave with.
 * parse_args has the words parsed into Matches, reads the root options through an ArgReader, then
 * lets decode_cli_command find the top-level definition whose decoder fills a CliCommand.
 * ArgReader takes values from the Matches as text and converts them. A missing required value
 * yields a placeholder and latches an error, so a caller has to look at error() before using what
 * it read.
 */
#include "cli/decode.hpp"

#include <array>
#include <utility>

#include "cli/command.hpp"
#include "cli/command_tree.hpp"

namespace tavrin::cli {

Unexpected<Error> missing_subcommand() {
    return unexpected(Error{"a subcommand is required but one was not provided"});
}

Unexpected<Error> unrecognized(std::string_view name) {
    return unexpected(Error{"the subcommand '" + std::string(name) + "' wasn't recognized"});
}

namespace {

// Absent text stays absent, so this chains onto either lookup and each caller picks its own
// fallback.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_unsigned(*text);
}

// Scans the command table for the definition with this name and hands its decoder an empty
// CliCommand to fill. A failed decode passes its error up and drops the half-filled value.
Result<CliCommand> decode_top_level(const std::string& name, ArgReader& r) {
    for (const CommandDef* def : top_level_commands()) {
        if (name != def->spec.name) continue;
        CliCommand out;
        if (Result<void> decoded = def->decode(r, out); !decoded) return unexpected(std::move(decoded).error());
        return out;
    }
    return unrecognized(name);
}

// The pointer must address an object of exactly alternative I, since the cast is unchecked. The
// object is moved from, not freed.
template <std::size_t I>
void store_at(CliCommand& out, void* value) {
    using V = std::variant_alternative_t<I, CliCommand::Value>;
    out.value.emplace<I>(std::move(*static_cast<V*>(value)));
}

// Expands to one function pointer per alternative, in variant order: three alternatives give
// {&store_at<0>, &store_at<1>, &store_at<2>}.
template <std::size_t... I>
constexpr auto store_table(std::index_sequence<I...>) {
    return std::array<void (*)(CliCommand&, void*), sizeof...(I)>{&store_at<I>...};
}

}  // namespace

// emplace needs its index at compile time, so a runtime index goes through a constant table of
// instantiations. The index isn't range-checked here and has to be below the variant's size.
void detail::store_alternative(CliCommand& out, std::size_t index, void* value) {
    static constexpr auto kStore = store_table(std::make_index_sequence<std::variant_size_v<CliCommand::Value>>{});
    kStore[index](out, value);
}

// Only the exact text "true" counts as set; a flag with no value at all reads as false and is
// recorded as an error.
bool ArgReader::flag(const char* id) {
    std::optional<std::string> v = required(id, ValueType::Flag);
    return v && *v == "true";
}

std::string ArgReader::text(const char* id) { return required(id, ValueType::Text).value_or(""); }

std::optional<std::string> ArgReader::opt_text(const char* id) { return optional(id, ValueType::Text); }

Path ArgReader::path(const char* id) { return Path(required(id, ValueType::Path).value_or("")); }

std::optional<Path> ArgReader::opt_path(const char* id) {
    std::optional<std::string> v = optional(id, ValueType::Path);
    if (!v) return std::nullopt;
    return Path(std::move(*v));
}

// A missing value gives 0 and records the error, so 0 alone doesn't tell whether the argument was
// given.
std::uint64_t ArgReader::u64(const char* id) { return number(required(id, ValueType::U64)).value_or(0); }

std::optional<std::uint64_t> ArgReader::opt_u64(const char* id) { return number(optional(id, ValueType::U64)); }

std::uint16_t ArgReader::u16(const char* id) {
    return static_cast<std::uint16_t>(number(required(id, ValueType::U16)).value_or(0));
}

std::size_t ArgReader::size(const char* id) {
    return static_cast<std::size_t>(number(required(id, ValueType::Size)).value_or(0));
}

std::optional<std::size_t> ArgReader::opt_size(const char* id) {
    std::optional<std::uint64_t> v = number(optional(id, ValueType::Size));
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
}

std::string ArgReader::choice(const char* id) { return required(id, ValueType::Choice).value_or(""); }

std::optional<std::string> ArgReader::opt_choice(const char* id) { return optional(id, ValueType::Choice); }

// Bypasses required(), so no occurrence gives an empty list and no error.
std::vector<std::string> ArgReader::list(const char* id) {
    std::optional<std::vector<std::string>> v = m_.take(id, ValueType::Text);
    return v ? std::move(*v) : std::vector<std::string>{};
}

std::optional<std::string> ArgReader::optional(const char* id, ValueType type) {
    std::optional<std::vector<std::string>> v = m_.take(id, type);
    if (!v) return std::nullopt;
    // The last of several values wins: {"a", "b"} gives "b". back() needs a non-empty vector, so a
    // present match must hold at least one value.
    return std::move(v->back());
}

std::optional<std::string> ArgReader::required(const char* id, ValueType type) {
    std::optional<std::string> v = optional(id, type);
    // Keeps the first missing id; later ones don't replace the message.
    if (!v && !error_) error_ = "the following required argument was not provided: " + std::string(id);
    return v;
}

Result<CliCommand> decode_cli_command(Matches& root) { return decode_nested<CliCommand>(root, decode_top_level); }

Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
    const std::string bin = program_name(argv.empty() ? std::string_view() : std::string_view(argv[0]), "tavrin");
    std::span<const std::string> words(argv);
    // Drops the program name. subspan(1) on an empty span would be undefined, hence the test.
    if (!words.empty()) words = words.subspan(1);
    const CommandSpec& root = root_command();

    Expected<Matches, ParseExit> parsed = parse_command_line(root, bin, words, env);
    if (!parsed) return unexpected(std::move(parsed).error());

    ArgReader r(*parsed);
    Path socket = r.path("socket");
    Path data_dir = r.path("data_dir");
    std::optional<std::string> error = r.error();
    std::optional<CliCommand> command;
    // With a root option missing the subcommand isn't decoded, so its error can't displace this
    // one.
    if (!error) {
        Result<CliCommand> decoded = decode_cli_command(*parsed);
        if (decoded) {
            command = std::move(*decoded);
        } else {
            error = std::move(decoded.error().message);
        }
    }
    if (error) {
        // Decoding errors show the root usage, whatever level they came from.
        const CommandSpec* path[] = {&root};
        return unexpected(ParseExit{2, "", render_usage_error(*error, render_usage(bin, path))});
    }
    // An empty error implies that command was set above, which is what makes this dereference
    // valid.
    return Args{std::move(socket), std::move(data_dir), std::move(*command)};
}

Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv) { return parse_args(argv, process_env()); }

// The build supplies the directory: a compiler cache may hand the compiler a relative source
// path, and __FILE__ with it.
std::string build_source_dir() {
#ifdef TAVRIN_CLI_SOURCE_DIR
    return TAVRIN_CLI_SOURCE_DIR;
#else
    return Path(__FILE__).parent_path().string();
#endif
}

}  // namespace tavrin::cli
