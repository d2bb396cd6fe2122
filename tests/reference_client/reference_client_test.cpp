// The reference client driven as a program, against the real `tavrin` or a scripted stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "cli/scratch_home.hpp"
#include "support/scratch.hpp"

namespace tavrin::reference_client {
namespace {

using cli::test_support::parse_json;
using cli::test_support::RunResult;
using cli::test_support::slurp_file;
using ::testing::HasSubstr;

// Runs the client in the scratch HOME. rc() passes the arguments as they are, for command line and
// discovery tests, while rc_in() adds the daemon's data directory and a named reference directory.
// Different names give independent client identities that share one daemon.
class ReferenceClient : public cli::test_support::ScratchHome {
protected:
    RunResult rc(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
        auto env = this->env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return cli::test_support::run_program(TAVRIN_REFERENCE_CLIENT_PATH, args, env);
    }
    /// `--data-dir D --reference-dir <home>/<ref>` then `args`.
    RunResult rc_in(const std::string& ref, std::vector<std::string> args) {
        // The options are placed before the subcommand, where the program accepts them.
        args.insert(args.begin(), {"--data-dir", data_dir().string(), "--reference-dir", (home() / ref).string()});
        return rc(args);
    }

    /// A stand-in main program answering from its environment.
    std::filesystem::path fake_tavrin() {
        // The patterns are tried in order on all arguments joined by blanks. A "doctor" or
        // "endpoint" call fails unless its variable is set and not empty, and otherwise prints the
        // variable unchanged, so a test can supply any answer. "daemon start" ends with
        // FAKE_START_STATUS, or 0 if that is unset.
        const auto path = home() / "fake-tavrin";
        std::ofstream(path)
            << "#!/bin/sh\n"
               "case \"$*\" in\n"
               "  *doctor*) [ -n \"$FAKE_DOCTOR\" ] && { printf '%s' \"$FAKE_DOCTOR\"; exit 0; }\n"
               "            echo 'Error: doctor is not available in this build' >&2; exit 1;;\n"
               "  *endpoint*) [ -n \"$FAKE_ENDPOINT\" ] && { printf '%s' \"$FAKE_ENDPOINT\"; exit 0; }; exit 1;;\n"
               "  *'daemon start'*) exit ${FAKE_START_STATUS:-0};;\n"
               "esac\n"
               "exit 1\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(ReferenceClient, CommandLine) {
    auto help = rc({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text :
         {"Reference AI harness client for Tavrin (no model, no harness selection)",
          "Full disconnect/reconnect adoption proof", "M4 multi-client isolation proof (owner / reader / controller)",
          "Cross-transport semantic parity summary (M5)", "Discover Tavrin and print endpoint",
          "Discover, ensure daemon, register/resume", "Alias for demo without disconnect proof extras",
          "Reconnect using persisted identity and list recovery", "Inspect persisted identity and live readiness"})
        EXPECT_THAT(help.out, HasSubstr(text));
    // The subcommands are listed in a fixed order and not alphabetically by accident of the check:
    // "demo" has to appear before "inspect".
    EXPECT_LT(help.out.find("demo "), help.out.find("inspect "));

    // Status 2 stands for a command line that can't be understood: no subcommand, a directory
    // option after the subcommand, or an unknown subcommand.
    EXPECT_EQ(rc({}).exit_code, 2);
    EXPECT_EQ(rc({"doctor", "--data-dir", data_dir().string()}).exit_code, 2);
    EXPECT_EQ(rc({"nope"}).exit_code, 2);
    // An unsupported transport is a failure of the command itself and gives status 1. The names
    // are case-sensitive, so "UNIX" is refused although "unix" exists.
    for (const char* transport : {"udp", "UNIX"}) {
        auto r = rc({"demo", "--transport", transport});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("error: unsupported --transport ") + transport + "; use unix|stdio|mcp|http\n");
    }
}

// Searches the program's demangled symbol names for namespaces that belong to the runtime, which
// the client may reach only over the wire.
TEST_F(ReferenceClient, LinksNothingOfTheRuntime) {
    const std::string command = std::string("nm -C ") + TAVRIN_REFERENCE_CLIENT_PATH;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char buffer[65536];
    // Reads until the end of the output, so that nm can finish and pclose() returns its real exit
    // status.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) symbols.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    // Guards the checks below: with an empty symbol table, as in a stripped program, they would
    // pass without proving anything.
    EXPECT_THAT(symbols, HasSubstr("tavrin::client::"));
    for (const char* area : {"tavrin::runtime::", "tavrin::server::", "tavrin::security::", "tavrin::worker::"})
        EXPECT_EQ(symbols.find(area), std::string::npos) << area;
}

// First a main program that doesn't exist, named by option and then by environment with the same
// message. After that, a table of descriptor files in the scratch HOME.
TEST_F(ReferenceClient, DiscoveryThroughTheIntegrationDescriptor) {
    auto missing = rc({"--tavrin-bin", "/nonexistent/tavrin", "doctor"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "error: Tavrin binary not found: /nonexistent/tavrin\n");
    EXPECT_EQ(rc({"doctor"}, {"TAVRIN_BIN=/nonexistent/tavrin"}).err,
              "error: Tavrin binary not found: /nonexistent/tavrin\n");

    const auto descriptor = home() / ".tavrin/integration.json";
    std::filesystem::create_directories(descriptor.parent_path());
    // An existing path that is no socket, for the "directory" case.
    std::filesystem::create_directories(home() / "adir");
    // The raw string stops just after the opening quote of the path; the ordinary string that
    // follows closes this quote and the three braces. The path is inserted without escaping, so it
    // must not contain quotes or backslashes.
    auto with_socket = [](const std::string& path) {
        return R"({"protocol_versions":["tavrin.execution.v1"],"transports":{"unix_socket":{"path":")" + path + "\"}}}";
    };
    const std::string h = home().string();
    // `printed` is the complete expected text, on standard output if `status` is 0 and on standard
    // error otherwise. The last case shows that "~/" is replaced by the home directory and that a
    // socket which doesn't exist is merely "not running", whereas an existing path of another kind
    // is an error.
    const struct {
        const char* name;
        std::string content;
        bool as_symlink;
        int status;
        std::string printed;
    } cases[] = {
        {"symlink", with_socket("~/s"), true, 1,
         "error: untrusted socket path: refusing symlink integration.json " + descriptor.string() + "\n"},
        {"protocol", R"({"protocol_versions":["tavrin.execution.v2","x"]})", false, 1,
         "error: protocol incompatible: wanted tavrin.execution.v1, got [\"tavrin.execution.v2\", \"x\"]\n"},
        {"no transports", R"({"protocol_versions":["tavrin.execution.v1"]})", false, 1,
         "error: stale or missing endpoint: integration.json missing unix socket\n"},
        {"directory", with_socket(h + "/adir"), false, 1,
         "error: untrusted socket path: path " + h + "/adir is not a unix socket\n"},
        {"home prefix", with_socket("~/s"), false, 0, "source=integration.json socket=" + h + "/s running=false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the symbolic link itself and not its target, so the case after "symlink" starts
        // with a regular file of its own.
        std::filesystem::remove(descriptor);
        if (c.as_symlink) {
            tavrin::testkit::write_text(home() / "real.json", c.content);
            std::filesystem::create_symlink(home() / "real.json", descriptor);
        } else {
            tavrin::testkit::write_text(descriptor, c.content);
        }
        // /bin/false answers neither "doctor" nor "endpoint", which leaves the descriptor as the
        // only source.
        auto r = rc({"--tavrin-bin", "/bin/false", "doctor"});
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(c.status == 0 ? r.out : r.err, c.printed);
    }
}

// Here the home has no descriptor, and the answers come from the script's environment.
TEST_F(ReferenceClient, DiscoveryThroughAStandInMainProgram) {
    const auto fake = fake_tavrin().string();
    // Nothing ever listens at this path, so a client that tries it finds no daemon.
    const std::string dead = (home() / "dead.sock").string();
    const std::string endpoint = "FAKE_ENDPOINT={\"unix_socket\":\"" + dead + "\"}";

    // A doctor that lacks the client's protocol is passed over.
    auto passed = rc({"--tavrin-bin", fake, "doctor"},
                     {"FAKE_DOCTOR={\"socket\":\"/elsewhere\",\"protocol_versions\":[\"v0\"]}", endpoint});
    // The socket "/elsewhere" from the unsuitable doctor answer must not appear; the address comes
    // from "endpoint".
    EXPECT_EQ(passed.out, "source=endpoint socket=" + dead + " running=false\n");

    auto doctor =
        rc({"--tavrin-bin", fake, "doctor", "--json"}, {"FAKE_DOCTOR={\"socket\":\"" + dead +
                                                        "\",\"protocol_versions\":[\"tavrin.execution.v1\"],\"ready\":{"
                                                        "\"ready\":true,\"runtime_version\":\"9.9.9\"}}"});
    // No daemon listens at the path, yet "daemon_running" is true, since a doctor answer with the
    // right protocol is taken at its word, version included.
    EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
    EXPECT_EQ(
        doctor.out,
        "{\n  \"unix_socket\": \"" + dead +
            "\",\n  \"runtime_version\": \"9.9.9\",\n  \"protocol_versions\": [\n    \"tavrin.execution.v1\"\n  ],\n"
            "  \"daemon_running\": true,\n  \"source\": \"doctor\"\n}\n");

    auto start = rc({"--tavrin-bin", fake, "--reference-dir", (home() / "r").string(), "connect"},
                    {endpoint, "FAKE_START_STATUS=3"});
    // No daemon answers at the endpoint, so connect has to run "daemon start". The script ends
    // that with 3, and the message has to quote this status.
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "error: tavrin daemon start failed with exit status: 3\n");
}

// One identity in "r" is followed through registration, resumption, the loss of its daemon and the
// remaining commands. The id of the first connect is the reference for all later steps, so the
// order of the steps matters.
TEST_F(ReferenceClient, ConnectRegistersThenResumesAcrossADaemonKill) {
    auto first = rc_in("r", {"connect", "--json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out.back(), '\n');
    auto v = parse_json(first.out);
    ASSERT_TRUE(v);
    const std::string id = (*v)["client_id"];
    EXPECT_TRUE(id.starts_with("cli_"));
    EXPECT_EQ((*v)["registration"], "Registered");
    EXPECT_TRUE((*v)["runtime_version"].is_string());
    const auto& endpoint = (*v)["endpoint"];
    EXPECT_EQ(endpoint["daemon_running"], true);
    EXPECT_EQ(endpoint["unix_socket"], socket().string());
    EXPECT_EQ(endpoint["protocol_versions"], nlohmann::json::array({"tavrin.execution.v1"}));
    // Two sources are accepted for the first connect, which may have had to start the daemon.
    // Further down, with a daemon known to be answering, only "doctor" is.
    EXPECT_TRUE(endpoint["source"] == "endpoint" || endpoint["source"] == "doctor");
    // Sorted keys, two-space indentation.
    EXPECT_TRUE(first.out.starts_with("{\n  \"client_id\": "));
    EXPECT_LT(first.out.find("\"endpoint\""), first.out.find("\"registration\""));

    const auto file = home() / "r/client.json";
    // The file holds the client's identity, so only its owner may read or write it.
    EXPECT_EQ(tavrin::testkit::mode_of(file) & 0777, 0600u);
    const std::string text = slurp_file(file);
    // regex_match has to cover the whole text, so the order of the members and the missing newline
    // at the end are fixed too. This order is the file's own and differs from the sorted output
    // above. The 36 characters are a UUID with its hyphens.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex("\\{\n  \"schema_version\": 1,\n  \"client_instance_id\": \"reference-client-[-0-9a-f]{36}\",\n"
                   "  \"client_id\": \"" +
                   id +
                   "\",\n  \"protocol_version\": \"tavrin.execution.v1\",\n"
                   "  \"last_connected_at\": \"[-0-9T:.]+Z\"\n\\}")))
        << text;
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(home() / "r/client.tmp"));

    EXPECT_EQ(rc_in("r", {"connect"}).out, "connected registration=Resumed client_id=" + id + "\n");
    // `run` uses the same stored identity, so it resumes as well and doesn't register a second
    // client.
    auto run = rc_in("r", {"run", "--json"});
    auto rv = parse_json(run.out);
    ASSERT_TRUE(rv) << run.err;
    EXPECT_EQ((*rv)["registration"], "Resumed");
    EXPECT_EQ((*rv)["client_id"], id);

    // A killed daemon is started again and the identity resumes under the same id.
    pid_t pid = 0;
    std::ifstream(data_dir() / "runtime.pid") >> pid;
    // If the file can't be read, pid is 0, and kill() with 0 would hit the test's own process
    // group; 1 is the init process. Neither may get past this line.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waits until the process is gone, so the next connect meets a missing daemon and not one that
    // is about to end.
    ASSERT_TRUE(cli::test_support::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
    auto after = rc_in("r", {"connect"});
    EXPECT_EQ(after.out, "connected registration=Resumed client_id=" + id + "\n") << after.err;

    // reconnect: needs a persisted id; prints readiness with sorted keys.
    auto fresh = rc_in("r2", {"reconnect"});
    // "r2" has never been connected. The daemon is running, so the refusal is due to the missing
    // id alone.
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_EQ(fresh.err, "error: no persisted client_id; run connect/demo first\n");
    auto fresh_identity = parse_json(slurp_file(home() / "r2/client.json"));
    ASSERT_TRUE(fresh_identity);
    // The refused command has still stored an identity, with three members compared with the five
    // after a registration.
    EXPECT_EQ(fresh_identity->size(), 3u);
    auto reconnect = rc_in("r", {"reconnect", "--json"});
    auto rj = parse_json(reconnect.out);
    ASSERT_TRUE(rj) << reconnect.err;
    EXPECT_EQ((*rj)["registration"], "Resumed");
    EXPECT_EQ((*rj)["client_id"], id);
    // The outer "ready" is the daemon's readiness report, and the inner one is the flag within it.
    EXPECT_EQ((*rj)["ready"]["ready"], true);
    EXPECT_TRUE(reconnect.out.starts_with("{\n  \"client_id\": "));
    EXPECT_LT(reconnect.out.find("\"ready\": {"), reconnect.out.find("\"registration\""));

    // inspect writes nothing and shows the persisted id.
    auto i1 = rc_in("r3", {"inspect"});
    auto i2 = rc_in("r3", {"inspect"});
    EXPECT_TRUE(std::regex_match(i1.out, std::regex("instance=reference-client-[-0-9a-f]{36} client_id=None\n")))
        << i1.out;
    // Each inspection without a stored identity makes up a new instance name and forgets it, so
    // two runs differ. The directory check below confirms that neither was saved.
    EXPECT_NE(i1.out, i2.out);
    EXPECT_FALSE(std::filesystem::exists(home() / "r3"));
    // With a stored identity the id is printed inside "Some(ClientId(...))", and without one as
    // "None", as above.
    EXPECT_THAT(rc_in("r", {"inspect"}).out, HasSubstr(" client_id=Some(ClientId(\"" + id + "\"))\n"));
    auto ij = rc_in("r", {"inspect", "--json"});
    auto ijv = parse_json(ij.out);
    ASSERT_TRUE(ijv) << ij.err;
    EXPECT_TRUE(ij.out.starts_with("{\n  \"endpoint\": {\n    \"daemon_running\": true,"));
    EXPECT_EQ((*ijv)["identity"]["client_id"], id);
    // With a daemon answering, discovery goes through doctor.
    EXPECT_EQ((*ijv)["endpoint"]["source"], "doctor");
    EXPECT_EQ((*ijv)["endpoint"]["unix_socket"], socket().string());
}

// Inspection looks and starts nothing: on a data directory where no daemon runs it reports no
// endpoint, and none runs afterwards.
TEST_F(ReferenceClient, InspectStartsNoDaemon) {
    // Both output forms are tried because each could reach for the daemon in its own way. The
    // checks after the run are the same for both.
    for (const bool json_form : {true, false}) {
        std::vector<std::string> args = {"inspect"};
        if (json_form) args.push_back("--json");
        const auto r = rc_in("r", args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Only the JSON form has an endpoint member that can be tested for null; for the text
        // form, what counts is that nothing was started.
        if (json_form) {
            const auto v = parse_json(r.out);
            ASSERT_TRUE(v) << r.out;
            EXPECT_TRUE((*v)["endpoint"].is_null()) << r.out;
        }
        // A started daemon would leave its socket and its pid file. The status query below also
        // covers a daemon that is running without them.
        EXPECT_FALSE(std::filesystem::exists(socket()));
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "runtime.pid"));
        EXPECT_FALSE(status(data_dir()));
    }
    // The reference directory wasn't created either, so no identity was written on the way.
    EXPECT_FALSE(std::filesystem::exists(home() / "r"));
}

// Each damaged content must end the command with an error that names the file, and must not be
// replaced by a new identity.
TEST_F(ReferenceClient, ADamagedIdentityFileIsReportedAndLeftAlone) {
    const std::string file = (home() / "bad/client.json").string();
    const struct {
        const char* content;
        std::string error;
    } cases[] = {
        {"", "error: identity file " + file + ": EOF while parsing a value at line 1 column 0\n"},
        {"{\"schema_version\": 1,\n",
         "error: identity file " + file + ": EOF while parsing a value at line 2 column 0\n"},
        {R"({"schema_version":1,"protocol_version":"tavrin.execution.v1"})", "client_instance_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        tavrin::testkit::write_text(file, c.content);
        auto r = rc_in("bad", {"connect"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr(c.error));
        EXPECT_THAT(r.err, HasSubstr(file));
        // Byte for byte the same as before, so the user can still repair the file or recover data
        // from it.
        EXPECT_EQ(slurp_file(file), c.content);
    }
}

// A FIFO stands where the identity file belongs. Opening one for reading normally blocks until a
// writer appears, so the client has to look at the file type before it waits for content.
TEST_F(ReferenceClient, AnIdentityFileThatIsNoRegularFileIsRefusedAtOnce) {
    namespace fs = std::filesystem;
    const fs::path file = home() / "fifo/client.json";
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Should the client wait on the FIFO, a writer comes by after a while and lets it read an
    // end of file, so that the test fails on its answer instead of hanging.
    std::atomic<bool> done{false};
    // Polls every 50 milliseconds, so it ends soon after `done` is set, and it touches the FIFO
    // only once five seconds have passed. A client that refuses at once is therefore never helped
    // by it.
    std::thread writer([&] {
        const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() < late) continue;
            // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody reads it, so
            // this thread can't hang. If the client is waiting, the open succeeds, and the
            // immediate close gives it an end of file. This is repeated, since the second command
            // might wait too.
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    // inspect reads the same file without writing it, and has to refuse it with the same message
    // as connect.
    for (const char* command : {"connect", "inspect"}) {
        auto r = rc_in("fifo", {command});
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.err, "error: identity file " + file.string() + " is not a regular file\n") << command;
    }
    // Set before the join, since the thread leaves its loop only when it sees this flag.
    done = true;
    writer.join();
    // The client neither removed the FIFO nor put a regular file in its place.
    EXPECT_TRUE(fs::is_fifo(file));
}

}  // namespace
}  // namespace tavrin::reference_client
