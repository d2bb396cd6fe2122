// The `tavrin` program: session-worker mode, or one command of the command tree.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/decode.hpp"
#include "cli/dispatch.hpp"
#include "platform/digest.hpp"
#include "platform/version.hpp"
#include "protocol/error_report.hpp"
#include "worker/entry.hpp"

namespace {

// Takes the process from start to exit status. Crypto set-up runs first, then either the session
// worker takes over or the arguments are parsed and one command is run. Parse exits and command
// failures arrive as returned values, and main turns them into stream output and a status.
void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int fail(std::string_view message, const std::vector<std::string>& causes = {}) {
    write_all(stderr, tavrin::protocol::format_error_report(message, causes));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::platform::init_crypto_for_process();
    std::vector<std::string> arguments(argv, argv + argc);

    // A session worker is started with this flag anywhere in its arguments and parses
    // nothing else.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--session-worker") return tavrin::worker::run_session_worker(argc, argv);
    }

    const tavrin::cli::EnvLookup env = tavrin::cli::process_env();
    auto parsed = tavrin::cli::parse_args(arguments, env);
    if (!parsed) {
        // A parse exit brings its own text for both streams and its own status, so it bypasses
        // fail, which returns 1 whatever the message.
        const tavrin::cli::ParseExit& exit = parsed.error();
        write_all(stdout, exit.out);
        write_all(stderr, exit.err);
        return exit.exit_code;
    }

    tavrin::cli::CommandResult result =
        tavrin::cli::run_command(*parsed, env, std::string(tavrin::platform::kProgramVersion));
    if (!result) return fail(result.error().message, result.error().causes);
    // On success the result holds the exit status, handed on unchanged.
    return *result;
}
