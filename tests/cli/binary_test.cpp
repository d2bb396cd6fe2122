/*
 * Runs the built program as a child process and checks what a shell user would see: exit code,
 * standard output and standard error. The tests rest on one convention: help that was asked for
 * goes to standard output with exit 0, a malformed command line exits 2 with its text on standard
 * error, and a command that parses but cannot proceed exits 1. Several tests cut the printed help
 * apart to compare its command list and file names with what is expected, while others pin whole
 * help pages as text. No test here starts a daemon.
 */
#include <unistd.h>

#include <filesystem>

#include "run_tavrin.hpp"

namespace tavrin::cli {
namespace {

using test_support::run_program;
using test_support::run_tavrin;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The two runs are compared with each other rather than with a literal, so this test keeps holding
// when the wording of the help changes; what it fixes is the stream and the exit code.
TEST(Binary, AloneShowsTheShortRootHelpAsAUsageError) {
    const auto bare = run_tavrin({});
    const auto short_help = run_tavrin({"-h"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(short_help.exit_code, 0);
    EXPECT_EQ(short_help.err, "");
    EXPECT_EQ(bare.err, short_help.out);
}

// The two forms differ in their opening: -h begins with a one-line summary, --help with the longer
// introduction and quick start. The usage line, examples and document list appear in both.
TEST(Binary, ShortAndLongRootHelp) {
    const auto short_help = run_tavrin({"-h"});
    const auto long_help = run_tavrin({"--help"});
    ASSERT_EQ(long_help.exit_code, 0);
    EXPECT_EQ(long_help.err, "");

    EXPECT_THAT(short_help.out, StartsWith("Tavrin: local execution runtime for AI harnesses\n\nUsage: tavrin "));
    EXPECT_THAT(short_help.out, Not(HasSubstr("Quick start:")));
    EXPECT_THAT(
        long_help.out,
        StartsWith("Tavrin runs durable local executions (sessions, PTY/pipe, checkpoints, multi-client grants)\n"
                   "and exposes them over tavrin.execution.v1 (Unix JSON-RPC, stdio, MCP, HTTP).\n"
                   "\n"
                   "Quick start:\n"
                   "  tavrin daemon start\n"
                   "  tavrin doctor --json\n"
                   "  tavrin exec -- echo hello\n"
                   "  tavrin health\n"
                   "  tavrin metrics\n"
                   "\n"
                   "SDKs ("));
    EXPECT_THAT(long_help.out, HasSubstr("SDKs (C++: the client library in src/client): see README.md\n"
                                         "Discovery: TAVRIN_SOCKET, tavrin doctor, ~/.tavrin/integration.json\n"
                                         "Troubleshoot: tavrin doctor\n\nUsage: tavrin "));
    // Blank lines and indentation are part of the searched text, so the examples must stay a block
    // of their own, directly followed by the Docs line.
    for (const std::string& help : {short_help.out, long_help.out}) {
        EXPECT_THAT(help, HasSubstr("\n\nExamples:\n  tavrin daemon start\n  tavrin exec -- "));
        EXPECT_THAT(help, HasSubstr("\n  tavrin session list\n  tavrin health --json\n  tavrin metrics --json\n\n"
                                    "Docs: README.md  docs/architecture.md\n"));
    }
}

// What the root help points a reader at is in the project: every file it names, and the
// client library's folder.
TEST(Binary, RootHelpNamesOnlyWhatTheProjectHas) {
    // Three steps up from tests/cli/binary_test.cpp is the project root. This relies on __FILE__
    // being a path that still resolves when the test runs, so the sources must be present.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const std::string help = run_tavrin({"--help"}).out;
    std::vector<std::string> named;
    // Each marker comes right before a list of file names that runs to the end of its line.
    for (const std::string& marker : {std::string("): see "), std::string("\nDocs: ")}) {
        const std::size_t at = help.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        // The search for the line end starts at `at + 1` because the second marker itself begins
        // with a newline, which would otherwise be found at once. With that marker (7 characters)
        // at 0 and the line "README.md  docs/architecture.md", the next newline is at 38 and the
        // length is 38 - 0 - 7 = 31.
        std::string line = help.substr(at + marker.size(), help.find('\n', at + 1) - at - marker.size());
        for (std::size_t from = 0; from < line.size();) {
            // Names are separated by two spaces. In the line above, the first gap is at 9, giving
            // "README.md", and the next name starts at 11. For the last name `gap` is npos; substr
            // then clamps the huge length to the rest, and `from` moves to the end to stop the
            // loop.
            const std::size_t gap = line.find("  ", from);
            named.push_back(line.substr(from, gap - from));
            from = gap == std::string::npos ? line.size() : gap + 2;
        }
    }
    // The library folder stands in the middle of a sentence that the split above does not cover,
    // so it is added by hand; the next check ties that entry to the help text.
    named.emplace_back("src/client");
    EXPECT_THAT(help, HasSubstr("the client library in src/client"));
    for (const std::string& path : named) EXPECT_TRUE(std::filesystem::exists(root / path)) << path;
}

TEST(Binary, RootHelpListsTheCommandsInTableOrderThenHelp) {
    const auto help = run_tavrin({"-h"});
    // The list is read back from the printed text, so this covers the rendering as well as the
    // order of the commands.
    const std::size_t start = help.out.find("Commands:\n");
    ASSERT_NE(start, std::string::npos);
    std::vector<std::string> names;
    // "Commands:\n" is 10 characters long, so this is the start of the first entry. An empty line
    // ends the section.
    std::size_t line = start + 10;
    while (line < help.out.size() && help.out[line] != '\n') {
        const std::size_t end = help.out.find('\n', line);
        // Skips the two-space indent and leaves out the newline. "  exec  Structured..." becomes
        // "exec  Structured...", and the cut at the first space leaves "exec". An entry without a
        // description has no space, so find returns npos and the whole text is the name.
        const std::string text = help.out.substr(line + 2, end - line - 2);
        names.push_back(text.substr(0, text.find(' ')));
        line = end + 1;
    }
    // The same order that command_tree_test.cpp expects of the tree itself, plus the "help" entry
    // at the end. A new command has to be added to both lists.
    const std::vector<std::string> expected = {
        "create",          "run",       "start",    "get",     "list",        "events",   "output",       "attach",
        "compact",         "replay",    "cancel",   "input",   "close-input", "resize",   "ping",         "ask",
        "model",           "harness",   "exec",     "session", "workspace",   "handoff",  "coordination", "agent",
        "context",         "execution", "serve",    "http",    "transport",   "daemon",   "recovery",     "endpoint",
        "capabilities",    "doctor",    "metrics",  "health",  "monitor",     "diagnose", "top",          "benchmark",
        "security-report", "security",  "legal",    "version", "init",        "upgrade",  "state",        "backup",
        "uninstall",       "support",   "feedback", "protect", "help",
    };
    EXPECT_EQ(names, expected);
    // Commands without a description show their name alone; the others their text.
    EXPECT_THAT(help.out, HasSubstr("\n  create\n  run\n"));
    EXPECT_THAT(help.out, HasSubstr("  exec  "));
    // The em dash is written as an escape, so the match does not depend on the encoding of this
    // source.
    EXPECT_THAT(help.out, HasSubstr("Structured process execution (path B \u2014 AI harnesses use this protocol)\n"));
}

TEST(Binary, UsageErrorsExitTwoWithNothingOnStandardOutput) {
    // Each line breaks one rule: an option after the command word, an empty value, a missing
    // argument or subcommand, a repeated option, a value given to a flag, or a value outside its
    // choices or range. 65536 and 70000 are above the 16-bit maximum of 65535, and
    // 18446744073709551616 is 2^64, one more than 64 bits hold. "PTY" shows that choices are
    // case-sensitive, and "0x10" that hexadecimal is not read as a number.
    const std::vector<std::vector<std::string>> lines = {
        {"doctor", "--data-dir", "/tmp/x"},
        {"--data-dir=", "doctor"},
        {"exec"},
        {"exec", "--pty", "--pty", "ls"},
        {"exec", "--json=yes", "ls"},
        {"session"},
        {"session", "resize", "S", "--cols", "65536", "--rows", "1"},
        {"session", "grant", "S", "--to", "C", "--role", "admin"},
        {"create", "--mode", "PTY", "ls"},
        {"create", "--timeout", "0x10", "ls"},
        {"resize", "s1", "24", "70000"},
        {"events", "s1", "--after", "1", "--after", "2"},
        {"protect", "run", "--apply=false"},
        {"benchmark", "--tasks", "18446744073709551616"},
        {"diagnose", "compare", "a.json", "b.json", "--samples", "3"},
        {"security", "status", "--json", "--json"},
        {"state"},
    };
    for (const auto& line : lines) {
        std::string text;
        for (const std::string& w : line) text += w + " ";
        SCOPED_TRACE(text);
        const auto result = run_tavrin(line);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
    // A rejected choice has to tell the user what would have been accepted.
    const auto role = run_tavrin({"session", "grant", "S", "--to", "C", "--role", "admin"});
    EXPECT_THAT(role.err, HasSubstr("reader"));
    EXPECT_THAT(role.err, HasSubstr("controller"));
}

// `serve` alone is a valid command line, since its mode options are optional to the parser. The
// command itself notices that none was given, hence exit 1 and an "Error:" line instead of 2 and a
// usage text.
TEST(Binary, ServeWithoutAModeFailsAsACommand) {
    const auto result = run_tavrin({"serve"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: specify --stdio, --mcp, --unix, or --http\n");
}

TEST(Binary, DaemonHelpListsItsSubcommands) {
    const std::string expected =
        "Start/stop/status for the local Tavrin daemon (`tavrin daemon start`)\n"
        "\n"
        "Usage: tavrin daemon <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  start\n"
        "  status\n"
        "  stop\n"
        "  install     Install user-scoped service (LaunchAgent on macOS, systemd --user on Linux)\n"
        "  uninstall   Uninstall user-scoped service (preserves durable state)\n"
        "  help        Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    // Both spellings must give the same bytes, so neither can drift into a page of its own.
    for (const auto& line :
         {std::vector<std::string>{"help", "daemon"}, std::vector<std::string>{"daemon", "--help"}}) {
        const auto result = run_tavrin(line);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, expected);
    }
    // A group that needs a subcommand prints that same page when called without one, but on
    // standard error and with exit 2.
    const auto bare = run_tavrin({"daemon"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.err, expected);
}

TEST(Binary, ExactHelpOfExecAndProtectRun) {
    const auto exec = run_tavrin({"exec", "--help"});
    EXPECT_EQ(exec.exit_code, 0);
    // The full page is compared, so column widths count: the longest entry, "--session <SESSION>",
    // decides where "Print help" starts.
    EXPECT_EQ(exec.out,
              "Structured process execution (path B \u2014 AI harnesses use this protocol)\n"
              "\n"
              "Usage: tavrin exec [--json] [--jsonl] [--detach] [--pty] [--session <SESSION>] <COMMAND>...\n"
              "\n"
              "Arguments:\n"
              "  <COMMAND>...\n"
              "\n"
              "Options:\n"
              "      --json\n"
              "      --jsonl\n"
              "      --detach\n"
              "      --pty\n"
              "      --session <SESSION>\n"
              "  -h, --help               Print help\n");

    const auto run = run_tavrin({"protect", "run", "-h"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("\nUsage: tavrin protect run [--apply] [--alert-only] [--json]\n"));
    EXPECT_THAT(run.out, HasSubstr("      --alert-only  Report only \u2014 never throttle or close PTY\n"));
}

// With nothing on standard input the worker refuses to start; what matters here is that
// the flag is honoured wherever it stands and nothing else is parsed.
TEST(Binary, SessionWorkerFlagAnywhereSkipsParsing) {
    // In the second line the flag comes last, after words that normal parsing would reject with
    // exit 2. Exit 1 with the worker's own message shows that the flag was noticed before any of
    // them was judged.
    for (const auto& line : {std::vector<std::string>{"--session-worker"},
                             std::vector<std::string>{"not-a-command", "--bogus", "--session-worker"}}) {
        const auto result = run_tavrin(line);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: session worker spawn config is required on stdin\n");
    }
}

TEST(Binary, UsageLinesNameTheExecutableAsInvoked) {
    // The process id keeps test processes running at the same time from using one directory;
    // create_symlink throws if the link already exists.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-cli-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path link = dir / "tv-alias";
    std::filesystem::create_symlink(TAVRIN_BIN_PATH, link);
    // Started through the link, `exec` without a command gives a usage error, whose text must
    // carry the link's name and not the name of the binary it points to.
    const auto result = run_program(link.string(), {"exec"});
    // Cleaning up before the checks is possible because the result is already held in memory. Only
    // the link is removed, not its target.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr("Usage: tv-alias exec "));
}

}  // namespace
}  // namespace tavrin::cli
