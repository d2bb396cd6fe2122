// `tavrin harness`, which only says where harness selection went.
#include "cli/commands/harness.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Answers every harness subcommand with the same notice, prefixed by the command as it was typed.
// The grammar still accepts the old subcommands and their required arguments, the decoder stores
// them in a HarnessCommand, and harness_command turns that value back into text. The handler
// touches neither the daemon nor the context.
constexpr ArgSpec kHarnessIdArgs[] = {positional("id", Text).req()};
constexpr ArgSpec kHarnessRegisterArgs[] = {positional("manifest", Path).req()};
// The argument is typed as "for" but keeps the key for_request, which is the name the decoder must
// ask for.
constexpr ArgSpec kHarnessSelectArgs[] = {option("for_request", Text).spelled("for").req()};
constexpr CommandSpec kHarnessCommands[] = {
    leaf("list", nullptr),
    leaf("discover", nullptr),
    leaf("status", nullptr, kHarnessIdArgs),
    leaf("doctor", nullptr, kHarnessIdArgs),
    leaf("capabilities", nullptr, kHarnessIdArgs),
    leaf("register", nullptr, kHarnessRegisterArgs),
    leaf("unregister", nullptr, kHarnessIdArgs),
    leaf("select", nullptr, kHarnessSelectArgs),
};

}  // namespace
}  // namespace grammar

namespace {

Result<void> decode_harness(ArgReader& r, CliCommand& out) {
    using H = HarnessCommand;
    return decode_group<CliCommand::Harness, H>(r, out, [](const std::string& name, ArgReader& r) -> Result<H> {
        if (name == "list") return H{H::List{}};
        if (name == "discover") return H{H::Discover{}};
        // The four subcommands that share kHarnessIdArgs all read the key "id" and differ only in
        // the type they build.
        if (name == "status") return H{H::Status{r.text("id")}};
        if (name == "doctor") return H{H::Doctor{r.text("id")}};
        if (name == "capabilities") return H{H::Capabilities{r.text("id")}};
        // The manifest is decoded as a path, but the handler only displays it and does not open
        // the file.
        if (name == "register") return H{H::Register{r.path("manifest")}};
        if (name == "unregister") return H{H::Unregister{r.text("id")}};
        if (name == "select") return H{H::Select{r.text("for_request")}};
        return unrecognized(name);
    });
}

// Starts in lower case because it is printed after a "harness ...: " prefix.
constexpr std::string_view kHarnessNotice =
    "harness registry and selection are no longer part of Tavrin; connect a harness via MCP, JSON-RPC, Unix "
    "socket, or HTTP, or run work with `tavrin exec`";

CommandResult harness_command(CliCommand& command, const RunContext&) {
    const HarnessCommand& harness = std::get<CliCommand::Harness>(command.value).command;
    // Rebuilds the typed words from the decoded value. For `harness status abc` this gives "status
    // abc", and the output then begins "harness status abc: ".
    const std::string typed = std::visit(
        [](const auto& sub) -> std::string {
            using S = std::decay_t<decltype(sub)>;
            // Several alternatives have identical fields, so the type alone tells which subcommand
            // was used. The final else relies on Select being the only type left and reads its
            // for_request field.
            if constexpr (std::is_same_v<S, HarnessCommand::List>)
                return "list";
            else if constexpr (std::is_same_v<S, HarnessCommand::Discover>)
                return "discover";
            else if constexpr (std::is_same_v<S, HarnessCommand::Status>)
                return "status " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Doctor>)
                return "doctor " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Capabilities>)
                return "capabilities " + sub.id;
            else if constexpr (std::is_same_v<S, HarnessCommand::Register>)
                return "register " + display_path(sub.manifest);
            else if constexpr (std::is_same_v<S, HarnessCommand::Unregister>)
                return "unregister " + sub.id;
            else
                return "select --for " + sub.for_request;
        },
        harness.value);
    return write_stdout("harness " + typed + ": " + std::string(kHarnessNotice));
}

}  // namespace

constinit const CommandDef commands::harness{
    grammar::group("harness", "Legacy harness registry diagnostics (not used for AI harness selection)",
                   grammar::kHarnessCommands),
    decode_harness, harness_command};

}  // namespace tavrin::cli
