/*
 * Checks the decisions made before a tavrin command does its work: where the data directory lies,
 * which serve mode wins, and which commands lack a handler. The functions are called directly with
 * plain values, HOME included, so neither a daemon nor a particular environment is needed.
 */
#include "cli/dispatch.hpp"

namespace tavrin::cli {
namespace {

TEST(ResolveDataDir, OnlyTheExactDefaultIsPlacedUnderHome) {
    struct Case {
        std::string given;
        std::optional<std::string> home;
        std::string expected;
    };
    // The comparison is textual: ".tavrin/" and "./.tavrin" name the same directory but stay as
    // given. An empty HOME counts as none.
    const std::vector<Case> cases = {
        {".tavrin", "/home/u", "/home/u/.tavrin"},
        {".tavrin", std::nullopt, "./.tavrin"},
        {".tavrin", "", "./.tavrin"},
        {"./.tavrin", "/home/u", "./.tavrin"},
        {".tavrin/", "/home/u", ".tavrin/"},
        {"/var/tmp/d", "/home/u", "/var/tmp/d"},
        {"rel/dir", "/home/u", "rel/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(resolve_data_dir(c.given, c.home).native(), c.expected);
    }
}

TEST(SelectServeMode, UnixThenMcpThenStdioThenHttp) {
    struct Case {
        bool stdio, mcp, unix, http;
        std::optional<ServeMode> expected;
    };
    const std::vector<Case> cases = {
        {false, false, false, false, std::nullopt},   {false, false, true, true, ServeMode::Unix},
        {true, true, false, false, ServeMode::Mcp},   {true, false, false, true, ServeMode::Stdio},
        {false, false, false, true, ServeMode::Http}, {true, true, true, true, ServeMode::Unix},
    };
    for (const Case& c : cases) {
        CliCommand::Serve serve;
        serve.stdio = c.stdio;
        serve.mcp = c.mcp;
        serve.unix = c.unix;
        serve.http = c.http;
        // An unusable address must not matter, since choosing the mode does not look at it, even
        // for Http.
        serve.http_bind = "not an address";
        Result<ServeMode> mode = select_serve_mode(serve);
        if (c.expected) {
            ASSERT_TRUE(mode.has_value());
            EXPECT_EQ(*mode, *c.expected);
        } else {
            ASSERT_FALSE(mode.has_value());
            EXPECT_EQ(mode.error().message, "specify --stdio, --mcp, --unix, or --http");
        }
    }
}

TEST(RunCommand, ServeModeIsChosenBeforeAnyHandler) {
    Args args{".tavrin/runtime.sock", ".tavrin", CliCommand{CliCommand::Serve{}}};
    // No flag is set, so the call must fail on the mode before it needs the null second argument.
    CommandResult result = run_command(args, nullptr, "0.0.0");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "specify --stdio, --mcp, --unix, or --http");
}

TEST(UnavailableCommands, TheDaemonClientCommandsHaveHandlers) {
    const std::vector<std::string> missing = unavailable_commands();
    for (const char* built : {"exec", "session", "execution", "daemon", "recovery", "endpoint", "capabilities",
                              "serve --unix", "serve --stdio"}) {
        // Reaching the end of the list means the command is not reported as missing.
        EXPECT_EQ(std::find(missing.begin(), missing.end(), built), missing.end()) << built;
    }
}

}  // namespace
}  // namespace tavrin::cli
