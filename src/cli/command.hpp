// What one top-level command of `tavrin` is made of, each in its own file under commands/ (the
// fifteen of the older session API under legacy/): its grammar, the decoder that turns its
// parsed words into its value (declared in the command's header), and its handler. Changing a
// command, or adding a subcommand, touches that command's header and source only.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/dispatch.hpp"
#include "cmdline/parser.hpp"

namespace tavrin::cli {

/// Takes typed values out of one command's matches. The first field without a value is
/// remembered as the decoding error; later reads still run but their results are dropped.
class ArgReader {
public:
    explicit ArgReader(Matches& m) : m_(m) {}

    Matches& matches() { return m_; }
    const std::optional<std::string>& error() const { return error_; }

    bool flag(const char* id);
    std::string text(const char* id);
    std::optional<std::string> opt_text(const char* id);
    Path path(const char* id);
    std::optional<Path> opt_path(const char* id);
    std::uint64_t u64(const char* id);
    std::optional<std::uint64_t> opt_u64(const char* id);
    std::uint16_t u16(const char* id);
    std::size_t size(const char* id);
    std::optional<std::size_t> opt_size(const char* id);
    /// The word given for a choice argument (empty when missing).
    std::string choice(const char* id);
    std::optional<std::string> opt_choice(const char* id);
    std::vector<std::string> list(const char* id);

private:
    std::optional<std::string> optional(const char* id, ValueType type);
    std::optional<std::string> required(const char* id, ValueType type);

    Matches& m_;
    std::optional<std::string> error_;
};

/// "a subcommand is required but one was not provided".
Unexpected<Error> missing_subcommand();
/// "the subcommand '<name>' wasn't recognized".
Unexpected<Error> unrecognized(std::string_view name);

/// Takes the chosen subcommand out of `m` and lets `decode_variant(name, reader)` build the
/// value; fails on a missing subcommand, or on the first field that had no value.
template <class T, class F>
Result<T> decode_nested(Matches& m, F&& decode_variant) {
    std::optional<Matches::Subcommand> sub = m.take_subcommand();
    if (!sub) return missing_subcommand();
    ArgReader r(*sub->matches);
    Result<T> out = decode_variant(sub->name, r);
    if (!out) return out;
    if (r.error()) return unexpected(Error{*r.error()});
    return out;
}

/// Wraps a decoded nested value into the variant `V` of `Outer`.
template <class Outer, class V, class T>
Result<Outer> wrap(Result<T> inner) {
    if (!inner) return unexpected(std::move(inner).error());
    return Outer{V{std::move(*inner)}};
}

namespace detail {
template <class V, class... Ts>
consteval std::size_t alternative_index(const std::variant<Ts...>*) {
    constexpr bool same[] = {std::is_same_v<V, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
}
/// Moves `*value`, of the variant's alternative `index`, into `out`.
void store_alternative(CliCommand& out, std::size_t index, void* value);
}  // namespace detail

/// Makes `value`, one of the CliCommand variants, the decoded command. The variant's own
/// operations are compiled once, in decode.cpp: instantiated in every command's file, its
/// fifty-odd alternatives would double the build time of the command line.
template <class V>
Result<void> store(CliCommand& out, V value) {
    constexpr std::size_t index = detail::alternative_index<V>(static_cast<const CliCommand::Value*>(nullptr));
    static_assert(index < std::variant_size_v<CliCommand::Value>, "not a CliCommand variant");
    detail::store_alternative(out, index, &value);
    return {};
}

/// A group's value `T`, decoded from the subcommand chosen under the reader's command, stored
/// as the top-level variant `V`.
template <class V, class T, class F>
Result<void> decode_group(ArgReader& r, CliCommand& out, F&& decode_variant) {
    Result<T> inner = decode_nested<T>(r.matches(), std::forward<F>(decode_variant));
    if (!inner) return unexpected(std::move(inner).error());
    return store(out, V{std::move(*inner)});
}

/// A top-level command: its grammar, its decoder and its handler.
struct CommandDef {
    CommandSpec spec;
    /// Builds the command's value into `out` from the matches under `reader` (the top-level
    /// command's).
    Result<void> (*decode)(ArgReader& reader, CliCommand& out);
    /// Null: not available in this build.
    CommandHandler run;
};

/// The top-level commands in the order of the root help, which is also the order of the
/// CliCommand variants.
std::span<const CommandDef* const> top_level_commands();

// Grammar pieces that several commands share.
namespace grammar {

using enum ValueType;

constexpr CommandSpec leaf(const char* name, const char* about, std::span<const ArgSpec> args = {}) {
    CommandSpec c;
    c.name = name;
    c.about = about;
    c.args = args;
    return c;
}

constexpr CommandSpec group(const char* name, const char* about, std::span<const CommandSpec> subcommands) {
    CommandSpec c;
    c.name = name;
    c.about = about;
    c.subcommands = subcommands;
    c.rule = SubcommandRule::Required;
    return c;
}

inline constexpr ArgSpec kJson = flag("json");
inline constexpr ArgSpec kWorkspaceDir = option("workspace", Path);
inline constexpr ArgSpec kRequiredSession = option("session", Text).req();

inline constexpr ArgSpec kJsonOnly[] = {kJson};
inline constexpr ArgSpec kJsonWorkspace[] = {kJson, kWorkspaceDir};
inline constexpr ArgSpec kOutputOnly[] = {option("output", Path)};
inline constexpr ArgSpec kSessionIdOnly[] = {positional("session_id", Text).req()};
inline constexpr ArgSpec kSessionIdJsonArgs[] = {positional("session_id", Text).req(), kJson};
// `context acknowledge` and its alias `agent sync-ack`.
inline constexpr ArgSpec kCapsuleAckArgs[] = {positional("capsule_id", Text).req(), kRequiredSession, kJson,
                                              kWorkspaceDir};

}  // namespace grammar

// One definition per top-level command, each in the command's own file.
namespace commands {
// The older session API (legacy/commands.cpp).
extern const CommandDef create, run, start, get, list, events, output, attach, compact, replay, cancel, input,
    close_input, resize, ping;
extern const CommandDef ask, model, harness, exec, session, workspace, handoff, coordination, agent, context, execution,
    serve, http, transport, daemon, recovery, endpoint, capabilities, doctor, metrics, health, monitor, diagnose, top,
    benchmark, security_report, security, legal, version, init, upgrade, state, backup, uninstall, support, feedback,
    protect;
}  // namespace commands

}  // namespace tavrin::cli
