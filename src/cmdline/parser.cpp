/*
 * Turns the words of a command line into Matches for a tree of CommandSpec tables, or into a
 * ParseExit that holds finished help or error text. Parser reads the words from left to right and
 * calls itself for a subcommand, so the first problem met decides the outcome. A level whose words
 * were all accepted ends in finish, which checks what is required and only then fills gaps from
 * the environment and the defaults. Usage and help are rendered from the same tables. Callers read
 * the values with Matches::take, which hands each one out once.
 */
#include "cmdline/parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.hpp"

namespace tavrin::cli {
namespace {

// Must stay a whole string literal: kHelpCommand passes its data() on as a C string, which needs
// the terminating NUL.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

constexpr ArgSpec kHelpCommandArgs[] = {
    trailing_list("command").with_help("Print help for the subcommand(s)"),
};
// The parser's own `help` subcommand, only ever rendered (`tavrin help help`).
constexpr CommandSpec kHelpCommand{
    .name = "help",
    .about = kHelpCommandAbout.data(),
    .args = kHelpCommandArgs,
};

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Length of the UTF-8 sequence at the start of `text`, or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text) {
    // The text must not be empty; both callers loop only while bytes remain.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t length;
    std::uint32_t min;
    std::uint32_t cp;
    // The high bits of the first byte give the length, and min is the smallest code point that
    // needs that many bytes.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above the Unicode range. C0 AF decodes to
    // 0x2F, which is below 0x80 and so overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// `text` with each invalid sequence replaced by U+FFFD, for echoing a refused argument.
std::string lossy(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t n = utf8_sequence_length(text);
        // Only one byte is skipped for each replacement, so a cut-off E2 82 at the end becomes two
        // U+FFFD.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out += text.substr(0, n);
        }
        text.remove_prefix(n);
    }
    return out;
}

// Built from the id even when the argument has its own long name: "session_id" gives "SESSION_ID".
std::string value_name(const ArgSpec& a) { return platform::ascii_upper(a.id); }

// How an argument is named in error messages: "--to <TO>", "--json", "<SESSION_ID>", "<COMMAND>...".
std::string display(const ArgSpec& a) {
    if (a.positional) return "<" + value_name(a) + ">" + (a.list ? "..." : "");
    if (a.type == ValueType::Flag) return "--" + long_name(a);
    return "--" + long_name(a) + " <" + value_name(a) + ">";
}

// An argument that another one can stand in for is shown as optional, since the usage line has no
// form for the condition. finish enforces it.
bool shows_as_required(const ArgSpec& a) { return a.required && a.required_unless == nullptr; }

// How an argument appears in a usage line.
std::string usage_fragment(const ArgSpec& a) {
    if (a.positional) {
        const std::string name = value_name(a);
        std::string text = shows_as_required(a) ? "<" + name + ">" : "[" + name + "]";
        return a.list ? text + "..." : text;
    }
    if (shows_as_required(a)) return display(a);
    // An optional, repeatable option "to" reads "[--to <TO>]...".
    return "[" + display(a) + "]" + (a.repeatable ? "..." : "");
}

std::string join(std::span<const std::string_view> words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

// Starts at 1 because path[0] is the root command, which is shown under the name the program was
// called by.
std::string command_path(std::string_view bin, std::span<const CommandSpec* const> path) {
    std::string out(bin);
    for (std::size_t i = 1; i < path.size(); ++i) {
        out += ' ';
        out += path[i]->name;
    }
    return out;
}

// Checks a value against its argument's type; the complete error message when refused.
std::optional<std::string> check_value(const ArgSpec& a, std::string_view raw) {
    switch (a.type) {
        case ValueType::Flag:
            return std::nullopt;
        // A path may hold bytes that are not UTF-8, so only the empty one is refused.
        case ValueType::Path:
            if (raw.empty()) return "a value is required for '" + display(a) + "' but none was supplied";
            return std::nullopt;
        // An empty text is accepted, so "--name=" sets an empty value where a path or a number
        // would be refused.
        case ValueType::Text:
            if (!is_valid_utf8(raw)) return std::string("invalid UTF-8 was detected in one or more arguments");
            return std::nullopt;
        case ValueType::Choice:
            for (std::string_view word : a.choices) {
                if (raw == word) return std::nullopt;
            }
            // The value has not been checked for UTF-8 at this point, so it is echoed through
            // lossy.
            return "invalid value '" + lossy(raw) + "' for '" + display(a) +
                   "'\n  [possible values: " + join(a.choices, ", ") + "]";
        case ValueType::U16:
        case ValueType::U64:
        case ValueType::Size: {
            // Checked before anything else because the messages below echo the raw value
            // unchanged.
            if (!is_valid_utf8(raw)) return std::string("invalid UTF-8 was detected in one or more arguments");
            const std::string head = "invalid value '" + std::string(raw) + "' for '" + display(a) + "': ";
            if (raw.empty()) return head + "cannot parse integer from empty string";
            std::string_view digits = raw;
            // One leading plus sign is allowed, so "+5" passes, while "+" alone leaves no digits
            // and is refused.
            if (digits.front() == '+') digits.remove_prefix(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return head + "invalid digit found in string";
            }
            // The digits are already known to be good, so a failure here can only mean more than
            // 64 bits.
            const std::optional<std::uint64_t> value = parse_unsigned(raw);
            if (!value) return head + "number too large to fit in target type";
            // The narrower types get their own limit: 70000 for a U16 parses but is refused as
            // "70000 is not in 0..=65535".
            const std::uint64_t max = a.type == ValueType::U16    ? std::numeric_limits<std::uint16_t>::max()
                                      : a.type == ValueType::Size ? std::numeric_limits<std::size_t>::max()
                                                                  : std::numeric_limits<std::uint64_t>::max();
            if (*value > max) return head + std::to_string(*value) + " is not in 0..=" + std::to_string(max);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

const char* type_name(ValueType type) {
    switch (type) {
        case ValueType::Flag:
            return "flag";
        case ValueType::Text:
            return "text";
        case ValueType::Path:
            return "path";
        case ValueType::U16:
            return "unsigned 16-bit integer";
        case ValueType::U64:
            return "unsigned 64-bit integer";
        case ValueType::Size:
            return "unsigned size";
        case ValueType::Choice:
            return "word";
    }
    return "value";
}

// A decoder that reads an argument differently from its definition is a programming error:
// stop at once, like a failed assertion, naming the argument.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view reason) {
    std::string text =
        "Mismatch between definition and access of `" + std::string(id) + "`. " + std::string(reason) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::abort();
}

// Good for one command line, since pos_ and path_ move on and are not reset. path_ runs from the
// root to the command being read, and pos_ is shared by all levels of the recursion. The words and
// the environment lookup are borrowed and must outlive the parser.
class Parser {
public:
    Parser(std::string_view bin, std::span<const std::string> words, const EnvLookup& env)
        : bin_(bin), words_(words), env_(env) {}

    Expected<Matches, ParseExit> parse(const CommandSpec& root) {
        path_.push_back(&root);
        return parse_level();
    }

private:
    // Refusals carry 2 with their text in the last field; requested help carries 0 with its text
    // in the middle one. The usage line is taken from path_, so it describes the deepest command
    // reached.
    ParseExit usage_error(std::string_view message) const {
        return {2, "", render_usage_error(message, render_usage(bin_, path_))};
    }
    ParseExit help(bool long_form) const { return {0, render_help(bin_, path_, long_form, env_), ""}; }

    Expected<Matches, ParseExit> parse_level();
    ParseExit help_command(std::size_t first);
    std::optional<ParseExit> finish(Matches& m, const std::vector<bool>& given);

    std::string bin_;
    std::span<const std::string> words_;
    const EnvLookup& env_;
    std::vector<const CommandSpec*> path_;
    std::size_t pos_ = 0;
};

Expected<Matches, ParseExit> Parser::parse_level() {
    const CommandSpec& spec = *path_.back();
    Matches m(spec);
    // Records what the command line itself supplied, which finish needs to tell apart from values
    // that come from the environment or a default.
    std::vector<bool> given(spec.args.size(), false);
    std::vector<std::size_t> positionals;
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        if (spec.args[i].positional) positionals.push_back(i);
    }
    std::size_t next_positional = 0;
    const ArgSpec* trailing = nullptr;  // the list positional once it has its first word
    bool escaped = false;

    // A bare group shows its own help, as an error.
    if (pos_ == words_.size() && spec.rule == SubcommandRule::Required) {
        // Applies only when no word is left at all. A group given options but no subcommand gets
        // as far as finish, which lists the subcommand names instead.
        return unexpected(ParseExit{2, "", render_help(bin_, path_, false, env_)});
    }

    // Lets a list positional begin with an unknown dashed word: if the list is next, "-x" becomes
    // its first word instead of an error.
    auto next_takes_hyphen_words = [&] {
        return next_positional < positionals.size() && spec.args[positionals[next_positional]].list;
    };

    while (pos_ < words_.size()) {
        const std::string& word = words_[pos_];
        // Once the list has begun, every later word belongs to it as it stands, even "--",
        // "--help" or a known option. Options of this command must therefore come before the list.
        if (trailing != nullptr) {
            m.find(trailing->id)->values.push_back(word);
            ++pos_;
            continue;
        }
        bool as_word = escaped;
        if (!escaped) {
            // The first "--" is dropped, and the words after it are no longer read as options.
            if (word == "--") {
                escaped = true;
                ++pos_;
                continue;
            }
            if (starts_with(word, "--")) {
                // Only the first equals sign splits: "--to=a=b" gives the name "to" and the value
                // "a=b".
                const std::size_t eq = word.find('=');
                const std::string_view name =
                    std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                const bool attached = eq != std::string::npos;
                const ArgSpec* arg = nullptr;
                std::size_t index = 0;
                for (; index < spec.args.size(); ++index) {
                    const ArgSpec& a = spec.args[index];
                    if (!a.positional && long_name(a) == name) {
                        arg = &a;
                        break;
                    }
                }
                // Answered before the unknown-option check and before finish runs, so help works
                // even when required arguments are missing.
                if (name == "help") {
                    if (attached) {
                        return unexpected(usage_error("unexpected value '" + lossy(word.substr(eq + 1)) +
                                                      "' for '--help' found; no more were expected"));
                    }
                    return unexpected(help(true));
                }
                // The word is not a known option, so it is either the start of a list or a
                // mistake.
                if (arg == nullptr) {
                    if (!next_takes_hyphen_words()) {
                        return unexpected(usage_error("unexpected argument '" + lossy(word) + "' found"));
                    }
                    as_word = true;
                } else {
                    if (given[index] && !arg->repeatable) {
                        return unexpected(
                            usage_error("the argument '" + display(*arg) + "' cannot be used multiple times"));
                    }
                    given[index] = true;
                    if (arg->type == ValueType::Flag) {
                        if (attached) {
                            return unexpected(usage_error("unexpected value '" + lossy(word.substr(eq + 1)) +
                                                          "' for '" + display(*arg) +
                                                          "' found; no more were expected"));
                        }
                        // Flags are kept as text like other values. Assigning instead of appending
                        // leaves a single entry if the flag is repeated.
                        m.find(arg->id)->values = {"true"};
                        ++pos_;
                        continue;
                    }
                    std::string value;
                    if (attached) {
                        value = word.substr(eq + 1);
                        ++pos_;
                    } else {
                        // A following word that begins with "-" is never taken as the value.
                        const bool has_next = pos_ + 1 < words_.size();
                        const std::string* next = has_next ? &words_[pos_ + 1] : nullptr;
                        // A lone "-" still counts as a value, because only longer words are
                        // tested. A value such as "-5" has to be attached, as in "--to=-5".
                        if (next == nullptr || (next->size() > 1 && (*next)[0] == '-')) {
                            // A short option after "--to" is dealt with in its own right: "--to
                            // -h" prints the short help and "--to -x" reports "-x". A following
                            // "--" word, even "--help", is reported as a missing value.
                            if (next != nullptr && !starts_with(*next, "--")) {
                                if (next->find_first_not_of('h', 1) == std::string::npos) {
                                    return unexpected(help(false));
                                }
                                return unexpected(usage_error("unexpected argument '" + lossy(*next) + "' found"));
                            }
                            return unexpected(
                                usage_error("a value is required for '" + display(*arg) + "' but none was supplied"));
                        }
                        value = *next;
                        pos_ += 2;
                    }
                    if (auto refused = check_value(*arg, value)) return unexpected(usage_error(*refused));
                    m.find(arg->id)->values.push_back(std::move(value));
                    continue;
                }
            } else if (word.size() > 1 && word[0] == '-') {
                // Any run of the letter counts, so "-hh" asks for the short help as "-h" does.
                if (word.find_first_not_of('h', 1) == std::string::npos) return unexpected(help(false));
                if (!next_takes_hyphen_words()) {
                    return unexpected(usage_error("unexpected argument '" + lossy(word) + "' found"));
                }
                as_word = true;
            } else {
                as_word = true;
            }
        }
        if (!as_word) continue;

        // A command with subcommands takes its first plain word as a subcommand name, not as a
        // positional, and accepts none after "--".
        if (!spec.subcommands.empty()) {
            if (escaped) return unexpected(usage_error("unexpected argument '" + lossy(word) + "' found"));
            // Tested before the table is searched, so a declared subcommand named "help" would not
            // be reached.
            if (word == "help") return unexpected(help_command(pos_ + 1));
            const CommandSpec* sub = nullptr;
            for (const CommandSpec& candidate : spec.subcommands) {
                if (word == candidate.name) sub = &candidate;
            }
            if (sub == nullptr) return unexpected(usage_error("unrecognized subcommand '" + lossy(word) + "'"));
            ++pos_;
            path_.push_back(sub);
            // The nested level reads all the remaining words, which is why this loop ends after
            // it. Its failures are returned before this command's own required arguments are
            // looked at.
            Expected<Matches, ParseExit> nested = parse_level();
            if (!nested) return nested;
            // Must happen before finish, which takes its command from the end of path_. After a
            // failure it no longer matters, as the error text is already rendered.
            path_.pop_back();
            m.set_subcommand(word, std::move(*nested));
            break;
        }

        if (next_positional >= positionals.size()) {
            return unexpected(usage_error("unexpected argument '" + lossy(word) + "' found"));
        }
        const std::size_t index = positionals[next_positional];
        const ArgSpec& arg = spec.args[index];
        if (auto refused = check_value(arg, word)) return unexpected(usage_error(*refused));
        given[index] = true;
        m.find(arg.id)->values.push_back(word);
        // From here on the list collects the words, so the positional index stays where it is.
        if (arg.list) {
            trailing = &arg;
        } else {
            ++next_positional;
        }
        ++pos_;
    }

    if (auto failure = finish(m, given)) return unexpected(std::move(*failure));
    return m;
}

// After the words of one command: the subcommand rule, required arguments, then the
// environment fallbacks and defaults of everything not given.
std::optional<ParseExit> Parser::finish(Matches& m, const std::vector<bool>& given) {
    const CommandSpec& spec = *path_.back();
    if (spec.rule == SubcommandRule::Required && !m.has_subcommand()) {
        std::vector<std::string_view> names;
        for (const CommandSpec& sub : spec.subcommands) names.emplace_back(sub.name);
        names.emplace_back("help");
        return usage_error("'" + command_path(bin_, path_) +
                           "' requires a subcommand but one was not provided\n  [subcommands: " + join(names, ", ") +
                           "]");
    }
    std::string missing;
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        const ArgSpec& a = spec.args[i];
        // Tested against the command line alone, so an environment value does not satisfy a
        // required argument.
        if (!a.required || given[i]) continue;
        // Must run before the fallbacks below. At this point the other argument has values only if
        // it was typed; after them, even the "false" of an absent flag would lift the requirement.
        if (a.required_unless != nullptr) {
            const Matches::Arg* other = m.find(a.required_unless);
            if (other != nullptr && !other->values.empty()) continue;
        }
        // Collected rather than returned at the first, so one message names all the missing
        // arguments.
        missing += "\n  " + display(a);
    }
    if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);

    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        const ArgSpec& a = spec.args[i];
        if (given[i]) continue;
        // The lookup cannot fail, because the Matches was built with a slot for every argument of
        // this command.
        Matches::Arg& slot = *m.find(a.id);
        if (a.env != nullptr) {
            // A variable that is set but empty counts as unset.
            std::optional<std::string> value = env_ ? env_(a.env) : std::nullopt;
            if (value && !value->empty()) {
                // A bad environment value is refused with the same message as a typed one, but
                // only if the argument was not typed.
                if (auto refused = check_value(a, *value)) return usage_error(*refused);
                slot.values = {std::move(*value)};
                continue;
            }
        }
        // Default texts are stored without a check, so the table has to hold valid ones. An option
        // with no default keeps an empty slot, which take reports as absent.
        if (a.default_text != nullptr) {
            slot.values = {a.default_text};
        } else if (a.type == ValueType::Flag) {
            slot.values = {"false"};
        }
    }
    return std::nullopt;
}

// `help [COMMAND]...`: the long help of the command that the words name, below the current one.
ParseExit Parser::help_command(std::size_t first) {
    // Starts from the current command, so "help" without further words shows the help of the group
    // it was typed in.
    std::vector<const CommandSpec*> target = path_;
    for (std::size_t i = first; i < words_.size(); ++i) {
        const std::string& word = words_[i];
        if (word.size() > 1 && word[0] == '-') {
            std::vector<const CommandSpec*> help_path = path_;
            help_path.push_back(&kHelpCommand);
            return {
                2, "",
                render_usage_error("unexpected argument '" + lossy(word) + "' found", render_usage(bin_, help_path))};
        }
        const CommandSpec* current = target.back();
        const CommandSpec* sub = nullptr;
        for (const CommandSpec& candidate : current->subcommands) {
            if (word == candidate.name) sub = &candidate;
        }
        // The "help" entry exists only where there are subcommands, matching the row that
        // render_help adds. A declared subcommand of that name wins here.
        if (sub == nullptr && word == "help" && !current->subcommands.empty()) sub = &kHelpCommand;
        if (sub == nullptr) {
            return {2, "",
                    render_usage_error("unrecognized subcommand '" + lossy(word) + "'", render_usage(bin_, target))};
        }
        target.push_back(sub);
    }
    return {0, render_help(bin_, target, true, env_), ""};
}

// One line of a help section. The left part includes its indentation, so its size is the full
// column width.
struct Row {
    std::string left;
    std::string right;
};

// Builds the right column from the help text and the bracketed notes. The environment note shows
// the current value, so a variable that is not set reads "[env: NAME=]".
std::string decorations(const ArgSpec& a, const EnvLookup& env) {
    std::string out = a.help != nullptr ? a.help : "";
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    if (a.env != nullptr) {
        std::optional<std::string> value = env ? env(a.env) : std::nullopt;
        add("[env: " + std::string(a.env) + "=" + lossy(value.value_or("")) + "]");
    }
    if (a.default_text != nullptr && a.type != ValueType::Flag) add("[default: " + std::string(a.default_text) + "]");
    if (!a.choices.empty()) add("[possible values: " + join(a.choices, ", ") + "]");
    return out;
}

// The width must be at least that of the longest left part, or the unsigned subtraction would
// wrap. With a width of 12, a left part of 6 characters is followed by 8 spaces.
void append_section(std::string& out, const char* heading, const std::vector<Row>& rows, std::size_t width) {
    if (rows.empty()) return;
    out += '\n';
    out += heading;
    out += '\n';
    for (const Row& row : rows) {
        out += row.left;
        if (!row.right.empty()) {
            out.append(width - row.left.size() + 2, ' ');
            out += row.right;
        }
        out += '\n';
    }
}

}  // namespace

// Without a name of its own, an option is spelled from its id with hyphens: "session_id" becomes
// "session-id".
std::string long_name(const ArgSpec& a) {
    if (a.long_name != nullptr) return a.long_name;
    std::string name = a.id;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Keeps pointers to the command and its arguments, so the tables must outlive the Matches.
Matches::Matches(const CommandSpec& spec) : spec_(&spec) {
    args_.reserve(spec.args.size());
    for (const ArgSpec& a : spec.args) args_.push_back(Arg{&a, {}, false});
}

// Returns null for an unknown id. The pointer leads into args_, so it lasts only as long as this
// object keeps that vector.
Matches::Arg* Matches::find(std::string_view id) {
    for (Arg& a : args_) {
        if (a.spec->id == id) return &a;
    }
    return nullptr;
}

const Matches::Arg* Matches::find(std::string_view id) const {
    for (const Arg& a : args_) {
        if (a.spec->id == id) return &a;
    }
    return nullptr;
}

// An unknown id is ignored. Clearing the taken mark lets the new values be read even if the old
// ones were already handed out.
void Matches::set(std::string_view id, std::vector<std::string> values) {
    if (Arg* a = find(id)) {
        a->values = std::move(values);
        a->taken = false;
    }
}

void Matches::set_subcommand(std::string name, Matches matches) {
    // Held through a pointer because a Matches cannot contain another Matches directly.
    sub_ = Subcommand{std::move(name), std::make_unique<Matches>(std::move(matches))};
}

std::optional<Matches::Subcommand> Matches::take_subcommand() {
    std::optional<Subcommand> out = std::move(sub_);
    // A moved-from optional still counts as filled, so without the reset a second call would
    // return a hollow subcommand instead of nothing.
    sub_.reset();
    return out;
}

// Each value can be read once: a second call gives nothing, just like an argument that was never
// set. An unknown id or a type other than the declared one aborts the program.
std::optional<std::vector<std::string>> Matches::take(std::string_view id, ValueType expected) {
    Arg* a = find(id);
    if (a == nullptr) {
        definition_mismatch(
            id,
            "Unknown argument or group id.  Make sure you are using the argument id and not the short or long flags");
    }
    if (a->spec->type != expected) {
        definition_mismatch(id, std::string("Could not read it as ") + type_name(expected) + ", it is defined as " +
                                    type_name(a->spec->type));
    }
    if (a->taken || a->values.empty()) return std::nullopt;
    a->taken = true;
    return std::move(a->values);
}

// The value is copied because a later change to the environment can invalidate the pointer from
// getenv. A variable that is set but empty comes back as an empty string, not as unset.
EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// The words and the lookup are needed only during the call, but the result points into root, which
// must outlive it.
Expected<Matches, ParseExit> parse_command_line(const CommandSpec& root, std::string_view bin,
                                                std::span<const std::string> words, const EnvLookup& env) {
    Parser parser(bin, words, env);
    return parser.parse(root);
}

// The path must hold at least the root, since the last entry is the command described.
std::string render_usage(std::string_view bin, std::span<const CommandSpec* const> path) {
    std::string out = command_path(bin, path);
    const CommandSpec& spec = *path.back();
    for (const ArgSpec& a : spec.args) {
        out += ' ';
        out += usage_fragment(a);
    }
    if (spec.rule == SubcommandRule::Required) out += " <COMMAND>";
    if (spec.rule == SubcommandRule::Optional) out += " [COMMAND]";
    return out;
}

std::string render_help(std::string_view bin, std::span<const CommandSpec* const> path, bool long_form,
                        const EnvLookup& env) {
    const CommandSpec& spec = *path.back();
    std::string out;
    // The long form falls back to the short text when the command has no long one.
    const char* about = long_form && spec.long_about != nullptr ? spec.long_about : spec.about;
    if (about != nullptr) {
        out += about;
        out += "\n\n";
    }
    out += "Usage: " + render_usage(bin, path) + "\n";

    std::vector<Row> commands;
    std::vector<Row> arguments;
    std::vector<Row> options;
    for (const CommandSpec& sub : spec.subcommands) {
        commands.push_back({"  " + std::string(sub.name), sub.about != nullptr ? sub.about : ""});
    }
    if (!spec.subcommands.empty()) commands.push_back({"  help", std::string(kHelpCommandAbout)});
    for (const ArgSpec& a : spec.args) {
        if (a.positional) {
            arguments.push_back({"  " + usage_fragment(a), decorations(a, env)});
        } else {
            // Six spaces line the option up with "--help" in the row "  -h, --help" below.
            options.push_back({"      " + display(a), decorations(a, env)});
        }
    }
    const bool has_more = !long_form && spec.long_about != nullptr;
    // The parser's own `help` command takes no options.
    if (&spec != &kHelpCommand) {
        options.push_back({"  -h, --help", has_more ? "Print help (see more with '--help')" : "Print help"});
    }

    // One width is shared by all three sections, so their right columns line up with each other.
    std::size_t width = 0;
    for (const auto* rows : {&commands, &arguments, &options}) {
        for (const Row& row : *rows) width = std::max(width, row.left.size());
    }
    append_section(out, "Commands:", commands, width);
    append_section(out, "Arguments:", arguments, width);
    append_section(out, "Options:", options, width);
    if (spec.after_help != nullptr) {
        out += '\n';
        out += spec.after_help;
        out += '\n';
    }
    return out;
}

std::string render_usage_error(std::string_view message, std::string_view usage) {
    std::string out = "error: ";
    out += message;
    out += "\n\nUsage: ";
    out += usage;
    out += "\n\nFor more information, try '--help'.\n";
    return out;
}

// "/usr/bin/tavrin" gives "tavrin". A path that ends in a slash leaves nothing and yields the
// fallback, as does a name that is not valid UTF-8, since the name is printed in usage texts.
std::string program_name(std::string_view argv0, std::string_view fallback) {
    const std::size_t slash = argv0.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (last.empty() || !is_valid_utf8(last)) return std::string(fallback);
    return std::string(last);
}

// An empty text is valid.
bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

// Accepts decimal digits after at most one plus sign; a minus sign, a space or an empty text gives
// nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value never wraps. At 1844674407370955161 a next digit
        // of 5 just reaches the 64-bit maximum and passes, while for 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tavrin::cli
