// `tavrin init`: first-run onboarding: the data directory, its integration descriptor and,
// unless told otherwise, a started daemon.
#include "cli/commands/init.hpp"

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/ops.hpp"
#include "platform/build_info.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Prepares the data directory for first use and then reports what to do next. The steps run in a
// fixed order: create the directory, write the state metadata, write the integration descriptor if
// possible, and start the daemon unless that was declined. A failure in any step but the
// descriptor ends the command before the ready message, which is printed as JSON or as a text
// guide.
constexpr ArgSpec kInitArgs[] = {flag("start_daemon").with_default("true"), flag("no_start_daemon"), kJson};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;
using namespace ops;

namespace {

Result<void> decode_init(ArgReader& r, CliCommand& out) {
    return store(out, InitCommand{r.flag("start_daemon"), r.flag("no_start_daemon"), r.flag("json")});
}

CommandResult init_command(CliCommand& command, const RunContext& context) {
    const auto& init = std::get<CliCommand::Init>(command.value);
    // start_daemon defaults to true, so the negative flag normally decides. With no flags this is
    // true && !false, which starts the daemon; with no_start_daemon it is true && !true, which
    // does not, even if both flags are given.
    const bool start = init.start_daemon && !init.no_start_daemon;
    const fs::path& data_dir = context.data_dir;
    std::error_code ec;
    // A directory that already exists is not an error here, so this step can be repeated. The
    // error_code overload reports filesystem failures through ec instead of throwing.
    fs::create_directories(data_dir, ec);
    if (ec) return unexpected(CommandError{"create " + data_dir.string(), {ec.message()}});
    // Needs the directory made above. The returned metadata is kept because the JSON report
    // includes it.
    auto state_meta = write_state_meta(data_dir);
    if (!state_meta) return unexpected(std::move(state_meta).error());
    // Beside a live daemon the runtime opens read-only and writes nothing.
    auto rt = runtime::InProcessRuntime::open(data_dir);
    // The descriptor is best effort: if the runtime does not open, or the write fails, init
    // carries on without a message.
    if (rt && !(*rt)->read_only()) (void)(*rt)->write_integration_descriptor();
    const fs::path socket = daemon_socket(data_dir);
    if (start) {
        // Returns the daemon's own error, so "ready" is not reported after a failed start.
        if (auto started = daemon_start(context); !started) return started;
    }
    if (init.json) {
        // daemon_started repeats the choice made above. True is reached only after daemon_start
        // succeeded; false means that no start was requested, not that no daemon is running.
        return print_json_pretty(
            Json{{"daemon_started", start},
                 {"data_dir", display_path(data_dir)},
                 {"next",
                  {"tavrin exec --jsonl -- echo hello", "See docs/quickstart.md for Rust / Python / TypeScript SDKs"}},
                 {"socket", display_path(socket)},
                 {"state_meta", *state_meta},
                 {"status", "ready"},
                 {"version", std::string(platform::kProgramVersion)}});
    }
    std::string guide = "Tavrin is ready.\n\n";
    guide += "Data directory: " + display_path(data_dir) + "\n";
    guide += "Socket:         " + display_path(socket) + "\n";
    guide += start ? "Daemon:         started\n" : "Daemon:         not started (run: tavrin daemon start)\n";
    guide += "\nNext:\n";
    guide += "  tavrin exec --jsonl -- echo hello\n";
    guide += "\nSDK quickstarts:\n";
    guide += "  Rust        cargo add tavrin-sdk   # or path dependency\n";
    guide += "  Python      pip install tavrin\n";
    guide += "  TypeScript  npm install tavrin\n";
    guide += "\nDocs: docs/quickstart.md  docs/first-run.md";
    return write_stdout(std::move(guide));
}

}  // namespace

constinit const CommandDef commands::init{
    grammar::leaf("init", "First-run onboarding (data dir, integration metadata, optional daemon start)",
                  grammar::kInitArgs),
    decode_init, init_command};

}  // namespace tavrin::cli
