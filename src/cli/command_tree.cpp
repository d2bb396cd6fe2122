/*
 * Assembles the command line's root from the definitions in the command files. One table of
 * pointers fixes the order: top_level_commands() hands it out directly, while root_command()
 * copies the grammar out of each definition into contiguous storage and hangs that below the root.
 * Both views share their indices, so the subcommand at position i of the grammar belongs to the
 * definition at position i. The pointer table is constant data; the copy is built by the first
 * root_command() call.
 */
#include "cli/command_tree.hpp"

#include <array>

#include "cli/command.hpp"

namespace tavrin::cli {
namespace {

using enum ValueType;

// In the order of the root help and of the CliCommand variants.
constexpr const CommandDef* kTopLevel[] = {
    &commands::create,
    &commands::run,
    &commands::start,
    &commands::get,
    &commands::list,
    &commands::events,
    &commands::output,
    &commands::attach,
    &commands::compact,
    &commands::replay,
    &commands::cancel,
    &commands::input,
    &commands::close_input,
    &commands::resize,
    &commands::ping,
    &commands::ask,
    &commands::model,
    &commands::harness,
    &commands::exec,
    &commands::session,
    &commands::workspace,
    &commands::handoff,
    &commands::coordination,
    &commands::agent,
    &commands::context,
    &commands::execution,
    &commands::serve,
    &commands::http,
    &commands::transport,
    &commands::daemon,
    &commands::recovery,
    &commands::endpoint,
    &commands::capabilities,
    &commands::doctor,
    &commands::metrics,
    &commands::health,
    &commands::monitor,
    &commands::diagnose,
    &commands::top,
    &commands::benchmark,
    &commands::security_report,
    &commands::security,
    &commands::legal,
    &commands::version,
    &commands::init,
    &commands::upgrade,
    &commands::state,
    &commands::backup,
    &commands::uninstall,
    &commands::support,
    &commands::feedback,
    &commands::protect,
};
// Compares the counts only. Exchanging two entries, say `get` and `list`, still compiles, so the
// order has to be kept by hand.
static_assert(std::size(kTopLevel) == std::variant_size_v<CliCommand::Value>);

// The two defaults are independent strings: moving the data directory's default does not move the
// socket's along with it.
constexpr ArgSpec kRootArgs[] = {
    option("socket", Path).with_default(".tavrin/runtime.sock").with_env("TAVRIN_SOCKET"),
    option("data_dir", Path).with_default(".tavrin").with_env("TAVRIN_DATA_DIR"),
};

constexpr const char* kRootAbout = "Tavrin: local execution runtime for AI harnesses";

constexpr const char* kRootLongAbout =
    "Tavrin runs durable local executions (sessions, PTY/pipe, checkpoints, multi-client grants)\n"
    "and exposes them over tavrin.execution.v1 (Unix JSON-RPC, stdio, MCP, HTTP).\n"
    "\n"
    "Quick start:\n"
    "  tavrin daemon start\n"
    "  tavrin doctor --json\n"
    "  tavrin exec -- echo hello\n"
    "  tavrin health\n"
    "  tavrin metrics\n"
    "\n"
    "SDKs (C++: the client library in src/client): see README.md\n"
    "Discovery: TAVRIN_SOCKET, tavrin doctor, ~/.tavrin/integration.json\n"
    "Troubleshoot: tavrin doctor";

constexpr const char* kRootAfterHelp =
    "Examples:\n"
    "  tavrin daemon start\n"
    "  tavrin exec -- make test\n"
    "  tavrin session list\n"
    "  tavrin health --json\n"
    "  tavrin metrics --json\n"
    "\n"
    "Docs: README.md  docs/architecture.md";

// The parser walks a contiguous table of the top-level grammars; the definitions live in the
// command files, so the table is copied from them once, on first use.
struct RootTree {
    // The storage that `root.subcommands` views. A copied RootTree would still view the array of
    // the object it was copied from.
    std::array<CommandSpec, std::size(kTopLevel)> top_level;
    CommandSpec root;

    RootTree() {
        // A shallow copy: the arguments and nested subcommands remain views of the tables in the
        // command files.
        for (std::size_t i = 0; i < top_level.size(); ++i) top_level[i] = kTopLevel[i]->spec;
        root = CommandSpec{
            .name = "tavrin",
            .about = kRootAbout,
            .long_about = kRootLongAbout,
            .after_help = kRootAfterHelp,
            .args = kRootArgs,
            .subcommands = top_level,
            .rule = SubcommandRule::Required,
        };
    }
};

}  // namespace

std::span<const CommandDef* const> top_level_commands() { return kTopLevel; }

const CommandSpec& root_command() {
    // Built by the first call, with concurrent first callers waiting for it; the returned
    // reference stays valid until the program exits.
    static const RootTree tree;
    return tree.root;
}

}  // namespace tavrin::cli
