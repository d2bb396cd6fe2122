/*
 * Feeds command lines to the argument parser and checks what comes out: a typed command value, a
 * usage error with status 2, or help text with status 0. The success cases pair a word list with a
 * hand-built CliCommand and compare whole values, so a changed default or a misplaced field shows
 * up as a mismatch. Errors and help both arrive through the error side of Expected, told apart by
 * exit code and by which of the two texts, out or err, is filled. The last tests go around the
 * parser and build Matches by hand, to reach decoder errors that a parsed command line does not
 * produce. Environment values are passed in as a lookup function, so the results do not depend on
 * the shell that runs the tests.
 */
#include "cli/command_tree.hpp"
#include "cli/decode.hpp"

namespace tavrin::cli {
namespace {

using C = CliCommand;

// Answers nullopt for whatever name is asked, so options with an environment fallback go straight
// to their defaults.
EnvLookup no_env() {
    return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// Puts a program path in front of the words, because parse_args expects the executable at index 0.
// Its file name is what the expected "Usage: tavrin" lines contain, so changing this path breaks
// them. The vector is taken by value because the insertion modifies it.
Expected<Args, ParseExit> parse(std::vector<std::string> words, const EnvLookup& env = no_env()) {
    words.insert(words.begin(), "/usr/local/bin/tavrin");
    return parse_args(words, env);
}

// ---- the decoding table ----

struct DecodeCase {
    // The words without the program name, which parse() adds.
    std::vector<std::string> words;
    CliCommand expected;
};

// Sets only the mode, the command and its arguments; the other fields keep the defaults of
// LegacyLaunch. Cases that need a cwd, a timeout or the shell flag set them on the returned value.
LegacyLaunch launch(ModeArg mode, std::string command, std::vector<std::string> arguments) {
    LegacyLaunch l;
    l.mode = mode;
    l.command = std::move(command);
    l.arguments = std::move(arguments);
    return l;
}

// Covers the plain exec cases. The detach and session fields stay at their defaults, so cases that
// use --detach or --session fill a C::Exec themselves.
C exec(std::vector<std::string> command, bool json = false, bool pty = false) {
    C::Exec e;
    e.json = json;
    e.pty = pty;
    e.command = std::move(command);
    return C{e};
}

// The values are positional, so reordering the fields of C::Diagnose means reordering them here
// too. Cases with options start from a fresh copy and change fields by name, which leaves the
// untouched defaults under test as well.
C::Diagnose diagnose_defaults() { return C::Diagnose{std::nullopt, false, false, std::nullopt, 1, 5000, 10}; }

// Builds the success table. Each expected value spells out defaults as well as the options given,
// so a new field or a changed default in a command has to be carried over here.
std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> cases;
    auto add = [&cases](std::vector<std::string> words, CliCommand expected) {
        cases.push_back({std::move(words), std::move(expected)});
    };
    // Legacy launch: options before the argument list are options; a hyphen word starts the list.
    add({"create", "ls"}, C{C::Create{launch(ModeArg::Subprocess, "ls", {})}});
    // The command word alone does not end option parsing: --mode after "ls" is still read as an
    // option and gives Pty.
    add({"create", "ls", "--mode", "pty"}, C{C::Create{launch(ModeArg::Pty, "ls", {})}});
    // "-l" is no option of create, so it opens the argument list. From there on words are data:
    // "--mode" and "pty" land in the arguments and the mode stays Subprocess.
    add({"create", "ls", "-l", "--mode", "pty"},
        C{C::Create{launch(ModeArg::Subprocess, "ls", {"-l", "--mode", "pty"})}});
    // The leading "--" is consumed and not stored, but it ends the options, so "--shell" becomes
    // an argument of ls instead of setting the shell flag.
    add({"create", "--", "ls", "--shell"}, C{C::Create{launch(ModeArg::Subprocess, "ls", {"--shell"})}});
    {
        // All options stand before "sh" here; "-c" then starts the list, giving the arguments "-c"
        // and "hi".
        LegacyLaunch l = launch(ModeArg::Pty, "sh", {"-c", "hi"});
        l.cwd = "/tmp";
        l.timeout = 30;
        l.shell = true;
        add({"run", "--mode", "pty", "--cwd", "/tmp", "--timeout", "30", "--shell", "sh", "-c", "hi"}, C{C::Run{l}});
        // An explicit 0 is a legal timeout and must come through as 0.
        LegacyLaunch zero = launch(ModeArg::Subprocess, "ls", {});
        zero.timeout = 0;
        add({"create", "--timeout", "0", "ls"}, C{C::Create{zero}});
        // Copies the zero case and changes only the timeout: a leading plus sign is accepted, so
        // "+7" decodes to 7. A minus sign is refused, as the usage error table shows for
        // --timeout=-5.
        LegacyLaunch plus = zero;
        plus.timeout = 7;
        add({"create", "--timeout=+7", "ls"}, C{C::Create{plus}});
    }
    add({"list"}, C{C::List{}});
    add({"ping"}, C{C::Ping{}});
    // Without --after the position defaults to 0.
    add({"events", "s1"}, C{C::Events{"s1", 0}});
    add({"output", "s1", "--after", "12"}, C{C::Output{"s1", 12}});
    add({"attach", "s1", "--read-only"}, C{C::Attach{"s1", 0, true}});
    add({"resize", "s1", "24", "80"}, C{C::Resize{"s1", 24, 80}});
    // Zero is inside the accepted range 0..=65535 for both rows and columns.
    add({"resize", "s1", "0", "0"}, C{C::Resize{"s1", 0, 0}});
    // An empty word still counts as a given value for text, so the data is "". Leaving the word
    // out is a usage error that names <DATA>.
    add({"input", "s1", ""}, C{C::Input{"s1", ""}});

    // exec: the first command word ends option parsing; "--" is optional before it.
    add({"exec", "--", "echo", "hello"}, exec({"echo", "hello"}));
    add({"exec", "echo", "hello"}, exec({"echo", "hello"}));
    // Only a "--" before the first command word is dropped. Here "echo" has already ended option
    // parsing, so the "--" is kept as one of the command's words.
    add({"exec", "echo", "--", "hello"}, exec({"echo", "--", "hello"}));
    add({"exec", "echo", "--json"}, exec({"echo", "--json"}));
    add({"exec", "--json", "--pty", "echo", "hello"}, exec({"echo", "hello"}, true, true));
    // --data-dir is a root option and exec does not know it, so it is taken as the first command
    // word and not reported as an error. The same word after doctor is refused.
    add({"exec", "--data-dir", "d", "ls"}, exec({"--data-dir", "d", "ls"}));
    add({"exec", "-la"}, exec({"-la"}));
    // Help is recognised only before the command word; after "ls" the --help belongs to ls. The
    // next case shows that "help" itself is an ordinary command word for exec, while groups such
    // as harness treat it as a request for help.
    add({"exec", "ls", "--help"}, exec({"ls", "--help"}));
    add({"exec", "help"}, exec({"help"}));
    {
        // The same Exec value serves two cases. That works because C{e} takes a copy, so clearing
        // detach and replacing the command afterwards leaves the first case as it was.
        C::Exec e;
        e.detach = true;
        e.session = "S1";
        e.command = {"ls", "-la"};
        add({"exec", "--session", "S1", "--detach", "--", "ls", "-la"}, C{e});
        e.detach = false;
        e.command = {"ls"};
        add({"exec", "--session=S1", "ls"}, C{e});
    }

    // session
    using S = SessionCommand;
    // The "--" is what lets data begin with a hyphen; without it "-x" is reported as an unexpected
    // argument.
    add({"session", "write", "S", "--", "-x"}, C{C::Session{S{S::Write{"S", "-x"}}}});
    // The C++ literal stands for four characters: a, backslash, n, b. Decoding passes the
    // backslash on and does not turn the pair into a newline.
    add({"session", "write", "S", "a\\nb"}, C{C::Session{S{S::Write{"S", "a\\nb"}}}});
    add({"session", "events", "S"}, C{C::Session{S{S::Events{"S", 0, false}}}});
    add({"session", "events", "S", "--since", "5", "--jsonl"}, C{C::Session{S{S::Events{"S", 5, true}}}});
    // S::Resize lists columns before rows, so rows=0 and cols=65535 appear as 65535, 0. The older
    // C::Resize above takes rows first: 24 rows, 80 columns. 65535 is the largest value accepted;
    // 65536 is in the usage error table.
    add({"session", "resize", "S", "--rows=0", "--cols", "65535"}, C{C::Session{S{S::Resize{"S", 65535, 0}}}});
    // Options may stand before the positional session id.
    add({"session", "grant", "--to", "C", "S"},
        C{C::Session{S{S::Grant{"S", "C", std::nullopt, std::nullopt, std::nullopt, false}}}});
    // The permissions text is carried over byte for byte, with its leading space and its empty
    // item between the two commas. Splitting or trimming it is not part of parsing.
    add({"session", "grant", "S", "--to", "C", "--role", "reader", "--permissions", " read_events,, write_input"},
        C{C::Session{S{S::Grant{"S", "C", RoleArg::Reader, " read_events,, write_input", std::nullopt, false}}}});
    add({"session", "can", "S", "write"}, C{C::Session{S{S::Can{"S", "write", false}}}});
    add({"session", "create", "--persistent", "--pty"}, C{C::Session{S{S::Create{false, true, true}}}});

    // security
    using Sec = SecurityCommand;
    // --command takes exactly one word, "git". The word "status" then opens the argument list, so
    // the later --json is an argument of the checked command and the check's own flag stays false.
    add({"security", "check", "--command", "git", "status", "--json"},
        C{C::Security{Sec{Sec::Check{"git", ".", false, {"status", "--json"}}}}});
    // The same words in another order: --json comes before the first argument and so sets the flag
    // of check itself.
    add({"security", "check", "--command", "git", "--json", "status"},
        C{C::Security{Sec{Sec::Check{"git", ".", true, {"status"}}}}});
    // "-rf" is not an option of check, so it opens the argument list just as a plain word would.
    add({"security", "check", "--command", "rm", "-rf", "build"},
        C{C::Security{Sec{Sec::Check{"rm", ".", false, {"-rf", "build"}}}}});
    add({"security", "audit"}, C{C::Security{Sec{Sec::Audit{50, false}}}});
    // This is 2^64 - 1, the largest unsigned 64-bit value, and must survive without truncation or
    // a sign change.
    add({"security", "audit", "--limit", "18446744073709551615"},
        C{C::Security{Sec{Sec::Audit{18446744073709551615ULL, false}}}});
    // The first field is filled by a default, since only --evidence is given on the command line.
    add({"security", "qualify", "--evidence", "e.json"},
        C{C::Security{Sec{Sec::Qualify{"tavrin-production-security-v1", "e.json", false}}}});
    add({"security", "policy", "inspect", "--json"},
        C{C::Security{Sec{Sec::Policy{PolicyCommand{PolicyCommand::Inspect{true}}}}}});
    add({"security", "evidence", "export"},
        C{C::Security{Sec{Sec::Evidence{EvidenceCommand{EvidenceCommand::Export{std::nullopt}}}}}});
    add({"security", "verify-checkpoint", "f.json", "--client-id", "c1", "--json"},
        C{C::Security{Sec{Sec::VerifyCheckpoint{"f.json", "c1", true}}}});

    // request and model commands
    add({"ask", "list my sessions"},
        C{C::Ask{"list my sessions", ".", "none", false, std::nullopt, false, false, false, false}});
    // With a request id the text may be left out and decodes to nullopt. A bare "ask" is refused
    // with a message that names <TEXT>.
    add({"ask", "--request-id", "R1", "--approve"},
        C{C::Ask{std::nullopt, ".", "none", true, "R1", false, false, false, false}});
    // Opposing flags are both recorded. Parsing neither rejects the pair nor picks a winner, so
    // that choice falls to whoever uses the value.
    add({"ask", "--harness", "auto", "--allow-fallback", "--no-fallback", "hello"},
        C{C::Ask{"hello", ".", "auto", false, std::nullopt, false, false, true, true}});
    add({"model", "verify"}, C{C::Model{ModelCommand{ModelCommand::Verify{}}}});
    add({"harness", "select", "--for", "R1"}, C{C::Harness{HarnessCommand{HarnessCommand::Select{"R1"}}}});
    add({"harness", "register", "./m.json"}, C{C::Harness{HarnessCommand{HarnessCommand::Register{"./m.json"}}}});

    // workspace, agent, context
    add({"workspace", "diff", "--since", "+7", "--checkpoint", "wscp_1"},
        C{C::Workspace{WorkspaceCommand{WorkspaceCommand::Diff{false, std::nullopt, "wscp_1", 7}}}});
    // Options may stand on either side of the positional id, and the relative path is kept as
    // written instead of being made absolute.
    add({"handoff", "get", "--json", "ho_1", "--workspace", "rel/dir"},
        C{C::Handoff{HandoffCommand{HandoffCommand::Get{"ho_1", true, Path("rel/dir")}}}});
    add({"coordination", "warnings"},
        C{C::Coordination{CoordinationCommand{CoordinationCommand::Warnings{false, std::nullopt}}}});
    add({"agent", "sync-prepare", "--session", "S", "--max-bytes", "+5"},
        C{C::Agent{AgentCommand{
            AgentCommand::SyncPrepare{"S", std::nullopt, 5, std::nullopt, std::nullopt, false, std::nullopt}}}});
    {
        // --path may be repeated, and its values keep their order and their duplicates: a, b, a.
        // Both the separate and the "=" spelling add to the same list. By contrast, a second
        // --session is a usage error.
        ContextCommand::Create create;
        create.session = "S";
        create.path = {"a", "b", "a"};
        add({"context", "create", "--path", "a", "--session", "S", "--path", "b", "--path=a"},
            C{C::Context{ContextCommand{create}}});
    }
    add({"context", "latest"},
        C{C::Context{ContextCommand{ContextCommand::Latest{std::nullopt, false, std::nullopt}}}});

    // execution, serve, daemon, ...
    add({"execution", "terminate", "exec_1"}, C{C::Execution{ExecutionCommand{ExecutionCommand::Terminate{"exec_1"}}}});
    add({"serve"}, C{C::Serve{false, false, false, false, "127.0.0.1:8790", std::nullopt, false}});
    // "--auth-token=" yields a present but empty string, which differs from the nullopt of a plain
    // serve. Path options such as --workspace refuse an empty value instead.
    add({"serve", "--http", "--http-bind", "127.0.0.1:0", "--auth-token="},
        C{C::Serve{false, false, false, true, "127.0.0.1:0", "", false}});
    add({"http", "token", "path"},
        C{C::Http{HttpCommand{HttpCommand::Token{HttpTokenCommand{HttpTokenCommand::Path{}}}}}});
    add({"daemon", "status", "--json"}, C{C::Daemon{DaemonCommand{DaemonCommand::Status{true}}}});
    add({"recovery", "status", "sess_1"}, C{C::Recovery{RecoveryCommand{RecoveryCommand::Status{"sess_1", false}}}});

    // metrics and diagnosis: explicit defaults, and the options of diagnose before compare
    add({"monitor"}, C{C::Monitor{1000, std::nullopt, true, false}});
    // --no-host sets a flag of its own, the last field; the third field stays true as in the
    // default case. "--iterations 0" is a present 0, not the nullopt that stands for an absent
    // option.
    add({"monitor", "--no-host", "--iterations", "0"}, C{C::Monitor{1000, 0, true, true}});
    add({"diagnose"}, C{diagnose_defaults()});
    {
        C::Diagnose d = diagnose_defaults();
        d.samples = 3;
        d.interval_ms = 250;
        d.top = 20;
        d.json = true;
        add({"diagnose", "--samples", "3", "--interval-ms=250", "--top", "20", "--json"}, C{d});
        // Starts again from the defaults so that samples, interval and top from the case above do
        // not leak in. The --json stands before compare, so it sets the flag of diagnose while
        // both flags inside Compare stay false.
        C::Diagnose with_compare = diagnose_defaults();
        with_compare.json = true;
        with_compare.command = DiagnoseCommand{DiagnoseCommand::Compare{"a.json", "b.json", false, false}};
        add({"diagnose", "--json", "compare", "a.json", "b.json"}, C{with_compare});
    }
    add({"top"}, C{C::Top{false, 2000, 10}});
    // The "10s" default is kept as text; no duration is computed while parsing.
    add({"benchmark"}, C{C::Benchmark{false, false, "10s", std::nullopt, 24, 8}});

    // administration, legal, protect
    add({"init", "--no-start-daemon", "--start-daemon"}, C{C::Init{true, true, false}});
    add({"backup", "restore", "x.tar.gz", "--overwrite"},
        C{C::Backup{BackupCommand{BackupCommand::Restore{"x.tar.gz", true}}}});
    add({"upgrade", "apply"}, C{C::Upgrade{UpgradeCommand{UpgradeCommand::Apply{std::nullopt}}}});
    add({"legal", "claim", "export", "--output", "out"},
        C{C::Legal{LegalCommand{LegalCommand::Claim{LegalClaimCommand{LegalClaimCommand::Export{Path("out")}}}}}});
    add({"legal", "compatibility", "check"}, C{C::Legal{LegalCommand{LegalCommand::Compatibility{
                                                 LegalCompatibilityCommand{LegalCompatibilityCommand::Check{}}}}}});
    // The first field is already true with no option given, so by itself it cannot tell whether an
    // option was used.
    add({"protect", "run"}, C{C::Protect{ProtectCommand{ProtectCommand::Run{true, false, false}}}});
    add({"protect", "run", "--json", "--alert-only", "--apply"},
        C{C::Protect{ProtectCommand{ProtectCommand::Run{true, true, true}}}});
    return cases;
}

// Brackets keep word boundaries and empty words visible in failure output: input, s1 and an empty
// word give "[input] [s1] []". The separator depends on out being empty, which holds only for the
// first word because each word adds at least its brackets.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + ("[" + w + "]");
    return out;
}

TEST(ParseArgs, DecodesEachCommandLineToItsTypedValue) {
    for (const DecodeCase& c : decode_cases()) {
        // Tags failures inside this iteration with the command line, as the assertions' own lines
        // are the same for all table entries.
        SCOPED_TRACE(joined(c.words));
        Expected<Args, ParseExit> parsed = parse(c.words);
        // A failed assertion leaves the whole test, so later cases do not run; going on would read
        // a value that is not there. The error text is only evaluated when the assertion fails.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
        // The index tells two kinds of mismatch apart: a different index than expected means the
        // wrong command was chosen, the same index means that a field differs.
        EXPECT_TRUE(parsed->command == c.expected) << "decoded to variant " << parsed->command.value.index();
    }
}

// ---- root options and their environment fallbacks ----

TEST(ParseArgs, RootOptionsTakeCommandLineThenEnvironmentThenDefault) {
    // Makes a lookup that knows one variable. The value is captured by copy because the returned
    // function outlives this call, and the name is wrapped in a string_view so that characters are
    // compared, not pointers.
    auto env_with = [](std::optional<std::string> data_dir) -> EnvLookup {
        return [data_dir](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TAVRIN_DATA_DIR") return data_dir;
            return std::nullopt;
        };
    };
    // Folds both outcomes into one string, so an unexpected parse failure appears in the
    // comparison as its error message.
    auto data_dir = [](const Expected<Args, ParseExit>& parsed) {
        return parsed ? parsed->data_dir.native() : "error: " + parsed.error().err;
    };
    // The command line wins over the environment when both give a value.
    EXPECT_EQ(data_dir(parse({"--data-dir", "/tmp/b", "doctor"}, env_with("/tmp/a"))), "/tmp/b");
    EXPECT_EQ(data_dir(parse({"doctor"}, env_with("/tmp/a"))), "/tmp/a");
    EXPECT_EQ(data_dir(parse({"doctor"}, env_with(std::nullopt))), ".tavrin");
    // An empty variable counts as unset and leads to the default. An empty value on the command
    // line is different: "--data-dir=" is a usage error.
    EXPECT_EQ(data_dir(parse({"doctor"}, env_with(""))), ".tavrin");
    EXPECT_EQ(data_dir(parse({"--data-dir=/x", "doctor"}, env_with(std::nullopt))), "/x");

    // Pins the default socket path for the case where neither the command line nor the environment
    // sets anything.
    Expected<Args, ParseExit> defaults = parse({"list"});
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->socket.native(), ".tavrin/runtime.sock");
}

// Path arguments pass through as raw bytes, since file names on POSIX systems need not be valid
// UTF-8, while text arguments are checked and refused with status 2.
TEST(ParseArgs, PathsKeepTheirBytesWhileTextMustBeUtf8) {
    // The byte 0xff cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex
    // digit.
    Expected<Args, ParseExit> path = parse({"backup", "restore", "x\xff.tar"});
    ASSERT_TRUE(path.has_value()) << path.error().err;
    const auto& restore = std::get<BackupCommand::Restore>(std::get<C::Backup>(path->command.value).command.value);
    EXPECT_EQ(restore.archive.native(), "x\xff.tar");

    // Three ways to be invalid: a lone 0xff; 0xc3, which needs a continuation byte but is followed
    // by 0x28; and ed a0 80, the encoded form of the surrogate U+D800, which UTF-8 forbids.
    for (std::vector<std::string> words : {std::vector<std::string>{"session", "attach", "s\xff"},
                                           std::vector<std::string>{"security", "check", "--command", "\xc3\x28"},
                                           std::vector<std::string>{"recovery", "status", "\xed\xa0\x80"}}) {
        Expected<Args, ParseExit> text = parse(words);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().exit_code, 2);
        EXPECT_THAT(text.error().err, ::testing::HasSubstr("invalid UTF-8"));
    }
}

// ---- usage errors ----

struct UsageErrorCase {
    std::vector<std::string> words;
    std::string says;  // a part of the message that names the fault
};

// Each refusal must give status 2, leave out empty and mention the fault in err. Only a part of
// the message is compared, so the remaining wording can change without touching the table.
TEST(ParseArgs, RefusesCommandLinesOutsideTheGrammar) {
    // Some entries work as pairs. "top --limit -1" fails as an unexpected argument because a
    // separate word with a hyphen is not taken as the option's value, while "--limit=-1" hands
    // "-1" to the number parser, which rejects the digit. Likewise "65536" is a readable number
    // outside its range, whereas 18446744073709551616 is 2^64 and already too large to read. Root
    // options are accepted only before the subcommand, and choice words are case sensitive.
    const std::vector<UsageErrorCase> cases = {
        {{}, "Usage: tavrin"},
        {{"--data-dir", "/tmp/x"}, "requires a subcommand"},
        {{"doctor", "--data-dir", "/tmp/x"}, "unexpected argument '--data-dir'"},
        {{"doctor", "--socket", "/tmp/s"}, "unexpected argument '--socket'"},
        {{"--data-dir=", "doctor"}, "a value is required for '--data-dir <DATA_DIR>'"},
        {{"--socket", "a", "--socket", "b", "list"}, "cannot be used multiple times"},
        {{"-V"}, "unexpected argument '-V'"},
        {{"--version"}, "unexpected argument '--version'"},
        {{"bogus"}, "unrecognized subcommand 'bogus'"},
        {{"exec"}, "<COMMAND>"},
        {{"exec", "--pty", "--pty", "ls"}, "'--pty' cannot be used multiple times"},
        {{"exec", "--json=yes", "ls"}, "unexpected value 'yes' for '--json'"},
        {{"exec", "--session"}, "a value is required for '--session <SESSION>'"},
        {{"exec", "--session", "--json", "ls"}, "a value is required for '--session <SESSION>'"},
        {{"session", "resize", "S", "--cols", "65536", "--rows", "1"}, "65536 is not in 0..=65535"},
        {{"session", "resize", "S", "--cols", "1"}, "--rows <ROWS>"},
        {{"session", "grant", "S", "--to", "C", "--role", "admin"}, "[possible values: reader, controller]"},
        {{"session", "grant", "S", "--to", "C", "--role", "Reader"}, "invalid value 'Reader'"},
        {{"session", "write", "S", "-x"}, "unexpected argument '-x'"},
        {{"session", "create", "--json", "--json"}, "cannot be used multiple times"},
        {{"session", "attach"}, "<SESSION_ID>"},
        {{"create", "--mode", "PTY", "ls"}, "[possible values: subprocess, pty]"},
        {{"create", "--mode=", "ls"}, "invalid value '' for '--mode <MODE>'"},
        {{"create", "--timeout", "0x10", "ls"}, "invalid digit found in string"},
        {{"create", "--timeout=-5", "ls"}, "invalid digit found in string"},
        {{"create", "--timeout", "1.5", "ls"}, "invalid digit found in string"},
        {{"create", "-x", "ls"}, "unexpected argument '-x'"},
        {{"resize", "s1", "24", "70000"}, "70000 is not in 0..=65535"},
        {{"resize", "s1", "-1", "80"}, "unexpected argument '-1'"},
        {{"resize", "s1", "24"}, "<COLS>"},
        {{"input", "s1"}, "<DATA>"},
        {{"list", "x"}, "unexpected argument 'x'"},
        {{"start", "s1", "s2"}, "unexpected argument 's2'"},
        {{"events", "s1", "--after", "1", "--after", "2"}, "'--after <AFTER>' cannot be used multiple times"},
        {{"ask"}, "<TEXT>"},
        {{"ask", "list", "my", "sessions"}, "unexpected argument 'my'"},
        {{"harness", "select", "R1"}, "unexpected argument 'R1'"},
        {{"harness", "register", ""}, "a value is required for '<MANIFEST>'"},
        {{"model", "check"}, "unrecognized subcommand 'check'"},
        {{"model", "verify", "extra"}, "unexpected argument 'extra'"},
        {{"agent", "sync", "--session", "S"}, "--sequence <SEQUENCE>"},
        {{"agent", "state"}, "--session <SESSION>"},
        {{"workspace", "state", "--workspace="}, "a value is required for '--workspace <WORKSPACE>'"},
        {{"workspace", "diff", "--since", "18446744073709551616"}, "number too large"},
        {{"context", "create", "--session", "S", "--session", "T"}, "cannot be used multiple times"},
        {{"execution", "interrupt"}, "<EXECUTION_ID>"},
        {{"daemon", "start", "--json"}, "unexpected argument '--json'"},
        {{"protect", "--json"}, "unexpected argument '--json'"},
        {{"protect", "status"}, "unrecognized subcommand 'status'"},
        {{"protect", "run", "extra"}, "unexpected argument 'extra'"},
        {{"protect", "run", "--apply=false"}, "unexpected value 'false' for '--apply'"},
        {{"benchmark", "--tasks", "18446744073709551616"}, "number too large"},
        {{"top", "--limit", "-1"}, "unexpected argument '-1'"},
        {{"top", "--limit=-1"}, "invalid digit"},
        {{"diagnose", "--output", ""}, "a value is required for '--output <OUTPUT>'"},
        {{"diagnose", "compare", "a.json"}, "<RIGHT>"},
        {{"diagnose", "compare", "a.json", "b.json", "--samples", "3"}, "unexpected argument '--samples'"},
        {{"diagnose", "compare", "a.json", "b.json", "c.json"}, "unexpected argument 'c.json'"},
        {{"diagnose", "slow"}, "unrecognized subcommand 'slow'"},
        {{"metrics", "--watch"}, "unexpected argument '--watch'"},
        {{"health", "--json", "--json"}, "cannot be used multiple times"},
        {{"security", "status", "--json", "--json"}, "cannot be used multiple times"},
        {{"security", "check", "--json"}, "--command <COMMAND>"},
        {{"security", "audit", "--limit", "1e3"}, "invalid digit"},
        {{"security", "audit", "--limit="}, "cannot parse integer from empty string"},
        {{"security", "policy", "check"}, "unrecognized subcommand 'check'"},
        {{"security", "qualify"}, "--evidence <EVIDENCE>"},
        {{"legal", "export"}, "unrecognized subcommand 'export'"},
        {{"legal", "compatibility", "check", "--output", "x"}, "unexpected argument '--output'"},
        {{"version", "--output", "x"}, "unexpected argument '--output'"},
        {{"backup", "restore"}, "<ARCHIVE>"},
        {{"feedback", "template", "--json", "--json"}, "cannot be used multiple times"},
        {{"help", "nope"}, "unrecognized subcommand 'nope'"},
        {{"help", "--all"}, "unexpected argument '--all'"},
    };
    for (const UsageErrorCase& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Expected<Args, ParseExit> parsed = parse(c.words);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().exit_code, 2);
        EXPECT_EQ(parsed.error().out, "");
        EXPECT_THAT(parsed.error().err, ::testing::HasSubstr(c.says));
    }
}

// Compares the complete message once, including blank lines and the final newline, where the table
// above looks only for fragments. The usage line must be that of the innermost command, session
// resize, and not that of the program or the session group.
TEST(ParseArgs, UsageErrorShowsTheUsageOfTheCommandConcerned) {
    Expected<Args, ParseExit> parsed = parse({"session", "resize", "S", "--cols", "x", "--rows", "1"});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().err,
              "error: invalid value 'x' for '--cols <COLS>': invalid digit found in string\n"
              "\n"
              "Usage: tavrin session resize <SESSION_ID> --cols <COLS> --rows <ROWS>\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(ParseArgs, GroupsWithoutSubcommandShowTheirHelpAsAnError) {
    // Commands that do something without a subcommand must stay out of this list; diagnose, for
    // example, has a subcommand but also decodes alone.
    for (const char* group : {"session", "model",     "harness", "workspace", "handoff", "coordination", "agent",
                              "context", "execution", "http",    "transport", "daemon",  "recovery",     "security",
                              "legal",   "upgrade",   "state",   "backup",    "support", "feedback",     "protect"}) {
        SCOPED_TRACE(group);
        Expected<Args, ParseExit> parsed = parse({group});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().exit_code, 2);
        EXPECT_EQ(parsed.error().out, "");
        EXPECT_THAT(parsed.error().err, ::testing::HasSubstr("Usage: tavrin " + std::string(group) + " <COMMAND>"));
        EXPECT_THAT(parsed.error().err, ::testing::HasSubstr("Commands:"));
    }
    // The same rule one level down. Each entry needs exactly two words, because the expected usage
    // line is built from nested[0] and nested[1].
    for (std::vector<std::string> nested :
         {std::vector<std::string>{"http", "token"}, std::vector<std::string>{"security", "policy"},
          std::vector<std::string>{"legal", "compatibility"}}) {
        Expected<Args, ParseExit> parsed = parse(nested);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().exit_code, 2);
        EXPECT_THAT(parsed.error().err,
                    ::testing::HasSubstr("Usage: tavrin " + nested[0] + " " + nested[1] + " <COMMAND>"));
    }
}

// ---- help ----

TEST(ParseArgs, HelpGoesToStandardOutputWithStatusZero) {
    struct HelpCase {
        std::vector<std::string> words;
        std::string heads;  // the usage line of the command whose help is shown
    };
    // Three spellings lead to the same kind of text: the option, a leading "help" with a command
    // path, and "help" inside a group. "session grant S --help" also shows that help takes
    // precedence over the check for the missing --to.
    const std::vector<HelpCase> cases = {
        {{"-h"}, "Usage: tavrin [--socket"},
        {{"help"}, "Usage: tavrin [--socket"},
        {{"help", "diagnose"}, "Usage: tavrin diagnose "},
        {{"help", "session", "grant"}, "Usage: tavrin session grant "},
        {{"harness", "help", "status"}, "Usage: tavrin harness status <ID>"},
        {{"protect", "help", "run"}, "Usage: tavrin protect run "},
        {{"protect", "help"}, "Usage: tavrin protect <COMMAND>"},
        {{"diagnose", "help", "compare"}, "Usage: tavrin diagnose compare <LEFT> <RIGHT>"},
        {{"exec", "--help"}, "Usage: tavrin exec "},
        {{"exec", "--json", "-h"}, "Usage: tavrin exec "},
        {{"session", "grant", "S", "--help"}, "Usage: tavrin session grant "},
        {{"security", "evidence", "help", "export"}, "Usage: tavrin security evidence export [--output <OUTPUT>]"},
        {{"workspace", "--help"}, "Usage: tavrin workspace <COMMAND>"},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(joined(c.words));
        Expected<Args, ParseExit> parsed = parse(c.words);
        // A help request produces no Args, so it comes back as an error value. A caller therefore
        // has to look at the exit code, and not just at has_value(), to tell help from a mistake.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().exit_code, 0);
        EXPECT_EQ(parsed.error().err, "");
        EXPECT_THAT(parsed.error().out, ::testing::HasSubstr(c.heads));
    }
}

TEST(ParseArgs, UsageNameIsTheExecutablesFileName) {
    // Calls parse_args directly because parse() fixes the program path. An unexpected success
    // gives an empty string, which then fails the substring checks.
    auto usage_of = [](const std::string& argv0) {
        Expected<Args, ParseExit> parsed = parse_args({argv0, "-h"}, no_env());
        return parsed ? std::string() : parsed.error().out;
    };
    EXPECT_THAT(usage_of("/opt/bin/tv"), ::testing::HasSubstr("Usage: tv [--socket"));
    EXPECT_THAT(usage_of("tv2"), ::testing::HasSubstr("Usage: tv2 [--socket"));
    // A file name that is not valid UTF-8 cannot be shown as text, so the usage line falls back to
    // "tavrin".
    EXPECT_THAT(usage_of("/opt/bin/t\xff"), ::testing::HasSubstr("Usage: tavrin [--socket"));
}

// The help lists the accepted words in the same order as the error message does, and puts a
// default, where there is one, before them.
TEST(ParseArgs, ChoiceArgumentsListTheirWordsInHelp) {
    Expected<Args, ParseExit> create = parse({"create", "--help"});
    ASSERT_FALSE(create.has_value());
    EXPECT_THAT(create.error().out, ::testing::HasSubstr("[default: subprocess] [possible values: subprocess, pty]"));
    Expected<Args, ParseExit> grant = parse({"session", "grant", "--help"});
    ASSERT_FALSE(grant.has_value());
    // The run of spaces is part of the expected text, so a change to the column layout of the help
    // for grant makes this fail.
    EXPECT_THAT(grant.error().out,
                ::testing::HasSubstr("--role <ROLE>                        [possible values: reader, controller]\n"));
}

// ---- decoding guards: matches that the tree never produces ----

const CommandSpec& top_level(std::string_view name) {
    // The result refers into the tree returned by root_command() and is not a copy, so it can be
    // used only as long as that tree exists.
    for (const CommandSpec& c : root_command().subcommands) {
        if (c.name == name) return c;
    }
    // An unknown name is a mistake in the test itself; the exception makes that test fail at once
    // instead of going on with a wrong command.
    throw std::logic_error("no such command");
}

// Searches direct children only, so deeper commands need one call for each level.
const CommandSpec& sub_of(const CommandSpec& parent, std::string_view name) {
    for (const CommandSpec& c : parent.subcommands) {
        if (c.name == name) return c;
    }
    throw std::logic_error("no such subcommand");
}

// Each block assembles Matches from the innermost command outwards, since a child is moved into
// its parent and must be complete by then. The messages are compared in full and name fields by
// their plain id, such as archive, not by the <ARCHIVE> form of the usage errors.
TEST(DecodeCliCommand, ReportsTheFixedDecodingMessages) {
    {
        Matches root(root_command());
        Result<CliCommand> decoded = decode_cli_command(root);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, "a subcommand is required but one was not provided");
    }
    {
        Matches root(root_command());
        // The name alone decides the outcome here; the attached Matches only fills the required
        // parameter.
        root.set_subcommand("bogus", Matches(root_command()));
        Result<CliCommand> decoded = decode_cli_command(root);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, "the subcommand 'bogus' wasn't recognized");
    }
    {
        // backup restore without its archive: the nested decoder's error passes through unchanged.
        const CommandSpec& backup = top_level("backup");
        Matches restore(sub_of(backup, "restore"));
        // Gives the optional flag a value so that the archive is the only thing missing.
        restore.set("overwrite", {"false"});
        Matches group(backup);
        group.set_subcommand("restore", std::move(restore));
        Matches root(root_command());
        root.set_subcommand("backup", std::move(group));
        Result<CliCommand> decoded = decode_cli_command(root);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, "the following required argument was not provided: archive");
    }
    {
        // The first missing field in declared order is the one reported.
        const CommandSpec& session = top_level("session");
        Matches grant(sub_of(session, "grant"));
        Matches group(session);
        group.set_subcommand("grant", std::move(grant));
        Matches root(root_command());
        root.set_subcommand("session", std::move(group));
        Result<CliCommand> decoded = decode_cli_command(root);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, "the following required argument was not provided: session_id");
    }
    {
        const CommandSpec& legal = top_level("legal");
        Matches group(legal);
        // The group legal evidence is itself left without a subcommand, so the check has to work
        // below the top level too and gives the same message as for the root.
        group.set_subcommand("evidence", Matches(sub_of(legal, "evidence")));
        Matches root(root_command());
        root.set_subcommand("legal", std::move(group));
        Result<CliCommand> decoded = decode_cli_command(root);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, "a subcommand is required but one was not provided");
    }
}

// EXPECT_DEATH runs its statement in a child process, so the stop does not end the test program
// and both checks see the same status object. The text is matched as a pattern against the child's
// standard error.
TEST(DecodeCliCommandDeathTest, ReadingAnArgumentAsAnotherTypeStopsTheProgram) {
    Matches status(sub_of(top_level("daemon"), "status"));
    status.set("json", {"true"});
    // The value exists but is declared as a flag, so asking for text is a programming error and
    // ends the program instead of returning an error.
    EXPECT_DEATH((void)status.take("json", ValueType::Text), "Mismatch between definition and access of `json`");
    // A misspelt id gets the same treatment as a wrong type, even though the type asked for is the
    // right one for json.
    EXPECT_DEATH((void)status.take("jsn", ValueType::Flag), "Mismatch between definition and access of `jsn`");
}

}  // namespace
}  // namespace tavrin::cli
