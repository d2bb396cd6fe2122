/*
 * Checks the command tree inside the test process, without starting the program. One test compares
 * the top-level names with a fixed list and with the size of the command variant. Another walks
 * the tree, builds the shortest valid command line for each command that can run, and passes it
 * through parsing and decoding, so a mismatch between tree and decoders shows up under the
 * command's name. The last reads the subcommand lists back from the help text that the parser
 * produces.
 */
#include "cli/command_tree.hpp"

#include "cli/decode.hpp"
#include "cli/dispatch.hpp"

namespace tavrin::cli {
namespace {

// Answers every lookup with nothing, so variables set on the machine running the tests cannot
// influence parsing.
EnvLookup no_env() {
    return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// The top-level commands of the root help, in order.
const std::vector<std::string> kTopLevelOrder = {
    "create",          "run",       "start",    "get",     "list",        "events",   "output",       "attach",
    "compact",         "replay",    "cancel",   "input",   "close-input", "resize",   "ping",         "ask",
    "model",           "harness",   "exec",     "session", "workspace",   "handoff",  "coordination", "agent",
    "context",         "execution", "serve",    "http",    "transport",   "daemon",   "recovery",     "endpoint",
    "capabilities",    "doctor",    "metrics",  "health",  "monitor",     "diagnose", "top",          "benchmark",
    "security-report", "security",  "legal",    "version", "init",        "upgrade",  "state",        "backup",
    "uninstall",       "support",   "feedback", "protect",
};

TEST(CommandTree, TopLevelCommandsFollowTheVariantOrder) {
    std::vector<std::string> names;
    for (const CommandSpec& c : root_command().subcommands) names.emplace_back(c.name);
    EXPECT_EQ(names, kTopLevelOrder);
    // A command added to the tree alone, or to the variant alone, makes these two counts differ.
    EXPECT_EQ(names.size(), std::variant_size_v<CliCommand::Value>);
}

// A command line that satisfies every required argument of the command at `path`.
std::vector<std::string> minimal_words(const std::vector<const CommandSpec*>& path) {
    // The path starts at the root, which the program name stands for, so the loop below begins at
    // index 1.
    std::vector<std::string> words = {"tavrin"};
    for (std::size_t i = 1; i < path.size(); ++i) words.emplace_back(path[i]->name);
    for (const ArgSpec& a : path.back()->args) {
        if (!a.required) continue;
        // A choice accepts nothing but its listed values, so the first one is used. For the
        // remaining types "1" serves both as a number and as plain text.
        const std::string value = a.type == ValueType::Choice ? std::string(a.choices.front()) : "1";
        if (a.positional) {
            words.push_back(value);
        } else {
            // An option needs its name and its value as two words: one called cols would add
            // --cols 1. A positional argument adds its value alone.
            words.push_back("--" + long_name(a));
            words.push_back(value);
        }
    }
    return words;
}

// Depth-first walk that shares one `path`: each child is pushed, visited and popped again, so the
// caller gets the path back unchanged. It must not be empty on entry. `out` receives copies, since
// the shared path keeps changing.
void collect_leaves(std::vector<const CommandSpec*>& path, std::vector<std::vector<const CommandSpec*>>& out) {
    const CommandSpec& spec = *path.back();
    // A command whose subcommands are optional can run by itself, so it is recorded here and its
    // children are still visited below.
    if (spec.rule != SubcommandRule::Required) out.push_back(path);
    for (const CommandSpec& sub : spec.subcommands) {
        path.push_back(&sub);
        collect_leaves(path, out);
        path.pop_back();
    }
}

// Every runnable command of the tree parses and decodes into the variant of its top-level
// word: the decoders agree with the tree on every name and every argument.
TEST(CommandTree, EveryRunnableCommandDecodes) {
    std::vector<const CommandSpec*> path = {&root_command()};
    std::vector<std::vector<const CommandSpec*>> leaves;
    // Starting at the top-level commands keeps the root itself out of the list, so each leaf has
    // at least two elements and leaf[1] is its top-level word.
    for (const CommandSpec& top : root_command().subcommands) {
        path.push_back(&top);
        collect_leaves(path, leaves);
        path.pop_back();
    }
    // Without a lower bound, a walk that found nothing would let the loop below pass without
    // testing anything.
    EXPECT_GT(leaves.size(), 100u);
    for (const auto& leaf : leaves) {
        const std::vector<std::string> words = minimal_words(leaf);
        std::string line;
        for (const std::string& w : words) line += w + " ";
        SCOPED_TRACE(line);
        Expected<Args, ParseExit> parsed = parse_args(words, no_env());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
        // Nested commands are compared by their top-level word: for `tavrin session list` that is
        // "session".
        EXPECT_EQ(command_word(parsed->command), leaf[1]->name);
    }
}

TEST(CommandTree, EveryGroupListsItsSubcommandsThenHelp) {
    // `tavrin help <group>` shows the subcommands in declared order, then the parser's `help`.
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"daemon", {"start", "status", "stop", "install", "uninstall", "help"}},
        {"session",
         {"create", "list", "activity", "attach", "detach", "write", "resize", "events", "close", "grants", "grant",
          "revoke", "permissions", "can", "help"}},
        {"security",
         {"status", "policy", "check", "audit", "evidence", "verify-checkpoint", "verify-backup", "qualify", "help"}},
        {"agent", {"state", "sync", "diff-pending", "sync-prepare", "sync-ack", "help"}},
        {"diagnose", {"compare", "help"}},
    };
    for (const auto& [group, expected] : groups) {
        SCOPED_TRACE(group);
        // Help is delivered through the error side of the result: there is no command to run, and
        // ParseExit carries the page in `out`.
        Expected<Args, ParseExit> parsed = parse_args({"tavrin", "help", group}, no_env());
        ASSERT_FALSE(parsed.has_value());
        const std::string& out = parsed.error().out;
        const std::size_t start = out.find("Commands:\n");
        ASSERT_NE(start, std::string::npos);
        std::vector<std::string> names;
        // Skips the 10 characters of "Commands:\n"; the loop then reads one entry per line until
        // the empty line. "  install     Install..." loses its two-space indent and is cut at the
        // first space, leaving "install".
        std::size_t line = start + 10;
        while (line < out.size() && out[line] != '\n') {
            const std::size_t end = out.find('\n', line);
            const std::string text = out.substr(line + 2, end - line - 2);
            names.push_back(text.substr(0, text.find(' ')));
            line = end + 1;
        }
        EXPECT_EQ(names, expected);
    }
}

}  // namespace
}  // namespace tavrin::cli
