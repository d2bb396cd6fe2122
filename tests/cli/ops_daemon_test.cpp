// `doctor`, `init`, `daemon install|uninstall` and `uninstall` through the real binary, with a
// fake `systemctl` first on PATH that records its arguments.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/fs.hpp"
#include "scratch_home.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::parse_json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::read_text;
using testkit::write_text;

class OpsDaemon : public test_support::ScratchHome {
protected:
    void SetUp() override {
        ScratchHome::SetUp();
        // A user manager as far as the unit goes: daemon-reload loads the unit file as it is
        // then, start runs what was loaded (nothing when it runs already), and each start is
        // counted, so that a test sees whether the unit runs, which one, and since when.
        write_text(home() / "bin/systemctl",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> \"$SYSTEMCTL_LOG\"\n"
                   "units=\"${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user\"\n"
                   "state=\"$HOME/manager\"; mkdir -p \"$state\"\n"
                   // As systemctl does, enable links the unit before it asks the manager anything.
                   "case \" $* \" in *\" enable \"*) mkdir -p \"$units/default.target.wants\" &&\n"
                   "  ln -sf \"$units/tavrin.service\" \"$units/default.target.wants/tavrin.service\";; esac\n"
                   "if [ -n \"$SYSTEMCTL_FAIL\" ]; then case \" $* \" in *\"$SYSTEMCTL_FAIL\"*) exit 1;; esac; fi\n"
                   "run() { cp \"$state/loaded\" \"$state/running\" && echo >> \"$state/starts\"; }\n"
                   "case \" $* \" in\n"
                   "  *\" daemon-reload \"*) cp \"$units/tavrin.service\" \"$state/loaded\" 2>/dev/null ||\n"
                   "    rm -f \"$state/loaded\";;\n"
                   "  *\" is-active \"*) [ -e \"$state/running\" ] || exit 3;;\n"
                   "  *\" restart \"*) run || exit 1;;\n"
                   "  *\" start \"*|*\" enable --now \"*)\n"
                   "    [ -e \"$state/running\" ] || run || exit 1;;\n"
                   "  *\" stop \"*|*\" disable --now \"*) rm -f \"$state/running\";;\n"
                   "esac\n"
                   "exit 0\n");
        ::chmod((home() / "bin/systemctl").c_str(), 0755);
    }

    std::vector<std::string> fake_env(const std::string& fail = "") const {
        std::vector<std::string> env{"PATH=" + (home() / "bin").string() + ":/usr/bin:/bin", "HOME=" + home().string(),
                                     "SYSTEMCTL_LOG=" + (home() / "systemctl.log").string()};
        if (!fail.empty()) env.push_back("SYSTEMCTL_FAIL=" + fail);
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    test_support::RunResult run(const std::optional<fs::path>& dir, std::vector<std::string> args,
                                const std::string& fail = "") {
        if (dir) args.insert(args.begin(), {"--data-dir", dir->string()});
        return test_support::run_tavrin(args, fake_env(fail));
    }

    std::vector<std::string> systemctl_calls() const { return testkit::lines_of(home() / "systemctl.log"); }
    fs::path unit_path() const { return home() / ".config/systemd/user/tavrin.service"; }
    fs::path link_path() const { return unit_path().parent_path() / "default.target.wants/tavrin.service"; }
    /// The unit the stub manager runs, as it was loaded when it started; none when nothing runs.
    std::optional<std::string> running_unit() const {
        if (!fs::exists(home() / "manager/running")) return std::nullopt;
        return read_text(home() / "manager/running");
    }
    std::size_t starts() const { return testkit::lines_of(home() / "manager/starts").size(); }

    std::vector<std::string> extra_env_;
};

// ExecStart read back as systemd does: quoted words with C escapes, "%%" and "$$" undoubled.
std::vector<std::string> exec_words(const std::string& unit) {
    const auto at = unit.find("ExecStart=");
    const std::string line = unit.substr(at + 10, unit.find('\n', at) - at - 10);
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted && c == ' ') continue;
        if (c == '"') {
            if (quoted) words.push_back(word);
            word.clear();
            quoted = !quoted;
        } else if (c == '\\') {
            word += line[++i];
        } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
            word += c;
            ++i;
        } else {
            word += c;
        }
    }
    return words;
}

TEST_F(OpsDaemon, DoctorStartsADaemonAndReportsItLive) {
    // The fourth column of `df -k`'s second line, in KiB.
    write_text(home() / "bin/df",
               "#!/bin/sh\necho 'Filesystem 1K-blocks Used Available Use% Mounted'\n"
               "echo \"/dev/x 1 2 100 1% $2\"\n");
    ::chmod((home() / "bin/df").c_str(), 0755);
    auto r = run(std::nullopt, {"doctor", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto report = parse_json(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_EQ((*report)["schema"], "tavrin.doctor.v2");
    EXPECT_EQ((*report)["socket"], socket().string());
    EXPECT_EQ((*report)["protocol_versions"], json::array({"tavrin.execution.v1"}));
    EXPECT_EQ((*report)["daemon_running"], true);
    EXPECT_EQ((*report)["stale_socket"], false);
    const json& live = (*report)["live"];
    ASSERT_TRUE(live.is_object()) << r.out;
    EXPECT_EQ(live["status"], "ready");
    EXPECT_TRUE(live["identity"].is_object());
    EXPECT_TRUE(live["recovery"].is_object());
    EXPECT_EQ(live["socket"], socket().string());
    EXPECT_EQ((*report)["primary_lock_held"], true);
    EXPECT_TRUE((*report)["health"].is_object());
    for (const json& w : (*report)["warnings"])
        EXPECT_EQ(w.get<std::string>().find("primary.lock"), std::string::npos) << w;
    EXPECT_EQ((*report)["platform"], (json{{"arch", "x86_64"}, {"os", "linux"}}));
    auto version = parse_json(run(std::nullopt, {"version", "--json"}).out);
    EXPECT_EQ((*report)["commit"], (*version)["commit"]);
    EXPECT_EQ((*report)["permissions"]["data_dir_writable"], true);
    EXPECT_FALSE(fs::exists(data_dir() / ".tavrin-write-probe"));
    EXPECT_EQ((*report)["free_disk_bytes"], 102400);
    EXPECT_EQ((*report)["quorlen"]["detected"], false);
    EXPECT_EQ((*report)["quorlen"]["download_url"], "https://quorlen.dev/download");
    EXPECT_THAT((*report)["warnings"].back().get<std::string>(), HasSubstr("Quorlen not detected"));
    // Plain `doctor` prints the same report.
    auto plain = parse_json(run(std::nullopt, {"doctor"}).out);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["live"]["identity"], live["identity"]);
}

TEST_F(OpsDaemon, DoctorFallsBackInProcessWhenNoDaemonCanStart) {
    const fs::path d = home() / "data";
    const fs::path held = home() / "held.lock";
    extra_env_.push_back("TAVRIN_PRIMARY_LOCK=" + held.string());
    auto lock = platform::FileLock::try_lock_exclusive(held);
    ASSERT_TRUE(lock && *lock);
    write_text(d / "state_meta.json", R"({"durable_schema":4294967298})");
    ::chmod(d.c_str(), 0700);
    {  // A socket file nobody accepts on, as a dead daemon leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (d / "runtime.sock").c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // A `df` that never answers is given up on; `ps` lists two daemons and a shell wrapper.
    write_text(home() / "bin/df", "#!/bin/sh\nsleep 30\n");
    write_text(home() / "bin/ps",
               "#!/bin/sh\nprintf '/usr/bin/tavrin --data-dir /a serve --unix\\n"
               "tavrin serve --unix\\r\\nzsh -c tavrin serve --unix\\ntavrin serve --stdio\\n'\n");
    ::chmod((home() / "bin/df").c_str(), 0755);
    ::chmod((home() / "bin/ps").c_str(), 0755);
    auto r = run(d, {"doctor"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto report = parse_json(r.out);
    ASSERT_TRUE(report) << r.out;
    EXPECT_TRUE((*report)["free_disk_bytes"].is_null());
    EXPECT_EQ((*report)["unix_daemon_count"], 2);
    EXPECT_EQ((*report)["daemon_running"], false);
    EXPECT_EQ((*report)["stale_socket"], true);
    EXPECT_EQ((*report)["primary_lock_held"], true);
    EXPECT_EQ((*report)["primary_lock"], held.string());
    const json& live = (*report)["live"];
    ASSERT_TRUE(live.is_object()) << r.out;
    EXPECT_TRUE(live["daemon_identity"].is_object()) << live.dump();
    EXPECT_EQ(live["daemon"]["running"], false);
    EXPECT_EQ(live["protocol_versions"], json::array({"tavrin.execution.v1"}));
    const auto warnings = (*report)["warnings"].get<std::vector<std::string>>();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "stale socket present but daemon not accepting connections");
    EXPECT_THAT(warnings, Contains("primary.lock is held but this data dir's socket is not accepting connections"));
    EXPECT_THAT(warnings, Contains("durable schema newer than this binary (fail-closed)"));
    EXPECT_THAT(warnings,
                Contains("multiple tavrin serve --unix processes detected (2); only one primary daemon should "
                         "run — stop extras or use TAVRIN_ALLOW_SECONDARY_DAEMON only for isolated "
                         "qualification data dirs"));
    EXPECT_FALSE(fs::exists(home() / "systemctl.log"));  // not the primary data directory: no user service tried
}

TEST_F(OpsDaemon, InitPreparesTheDirectoryAndLeavesALiveDaemonAlone) {
    const fs::path d = home() / "data";
    auto as_json = run(d, {"init", "--json", "--no-start-daemon"});
    ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
    auto summary = parse_json(as_json.out);
    ASSERT_TRUE(summary) << as_json.out;
    EXPECT_EQ((*summary)["daemon_started"], false);
    EXPECT_EQ((*summary)["status"], "ready");
    EXPECT_EQ((*summary)["state_meta"]["durable_schema"], 1);
    EXPECT_EQ((*summary)["socket"], (d / "runtime.sock").string());
    EXPECT_TRUE(fs::exists(d / "integration.json"));
    EXPECT_TRUE(fs::exists(d / "durable/daemon_identity.json"));

    auto guide = run(d, {"init", "--no-start-daemon"});
    ASSERT_EQ(guide.exit_code, 0) << guide.err;
    EXPECT_EQ(guide.out, "Tavrin is ready.\n\nData directory: " + d.string() +
                             "\nSocket:         " + (d / "runtime.sock").string() +
                             "\nDaemon:         not started (run: tavrin daemon start)\n\nNext:\n"
                             "  tavrin exec --jsonl -- echo hello\n\nSDK quickstarts:\n"
                             "  Rust        cargo add tavrin-sdk   # or path dependency\n"
                             "  Python      pip install tavrin\n  TypeScript  npm install tavrin\n\n"
                             "Docs: docs/quickstart.md  docs/first-run.md\n");
    EXPECT_FALSE(fs::exists(d / "runtime.sock"));

    ASSERT_EQ(tavrin_in(d, {"daemon", "start"}).exit_code, 0);
    const std::string identity = read_text(d / "durable/daemon_identity.json");
    const auto written_at = fs::last_write_time(d / "durable/daemon_identity.json");
    auto started = run(d, {"init"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_THAT(started.out, HasSubstr("\"ready\": true"));
    EXPECT_THAT(started.out, HasSubstr("Daemon:         started\n"));
    EXPECT_EQ(read_text(d / "durable/daemon_identity.json"), identity);
    EXPECT_EQ(fs::last_write_time(d / "durable/daemon_identity.json"), written_at);
}

TEST_F(OpsDaemon, DaemonInstallWritesTheUnitAndUninstallTakesItAway) {
    const fs::path d = home() / "my data 100%";
    // An install that fails takes back what it wrote (the unit, the enable link, the directories
    // it made for them) and leaves a unit that was there before as it was.
    for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("old")}) {
        SCOPED_TRACE(before.value_or("no unit before"));
        if (before) write_text(unit_path(), *before);
        auto failed = run(d, {"daemon", "install"}, " enable ");
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_THAT(failed.err,
                    HasSubstr("systemctl --user enable --now tavrin.service failed for " + unit_path().string()));
        EXPECT_FALSE(fs::exists(d / "service.json"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(unit_path().parent_path() / "default.target.wants/tavrin.service")));
        if (before) {
            EXPECT_EQ(read_text(unit_path()), *before);
            fs::remove(unit_path());
        } else {
            EXPECT_FALSE(fs::exists(home() / ".config"));
        }
        fs::remove(home() / "systemctl.log");
    }

    auto installed = run(d, {"daemon", "install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "Installed systemd user unit " + unit_path().string() +
                                 "\nLogs: " + (d / "daemon.stdout.log").string() + " / " +
                                 (d / "daemon.stderr.log").string() + "\n");
    EXPECT_EQ(systemctl_calls(),
              (std::vector<std::string>{"--user is-active --quiet tavrin.service", "--user daemon-reload",
                                        "--user enable --now tavrin.service"}));
    const std::string unit = read_text(unit_path());
    const std::string exe = fs::canonical(TAVRIN_BIN_PATH).string();
    EXPECT_EQ(exec_words(unit), (std::vector<std::string>{exe, "--data-dir", d.string(), "serve", "--unix"}));
    EXPECT_EQ(testkit::mode_of(unit_path()), 0644u);
    auto marker = json::parse(read_text(d / "service.json"));
    EXPECT_EQ(marker["kind"], "systemd-user");
    EXPECT_EQ(marker["unit"], unit_path().string());
    EXPECT_EQ(marker["binary"], exe);
    EXPECT_EQ(marker["data_dir"], d.string());

    fs::remove(home() / "systemctl.log");
    auto removed = run(d, {"daemon", "uninstall"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "Removed systemd unit " + unit_path().string() + "\nDurable state preserved at " + d.string() + "\n");
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_FALSE(fs::exists(d / "service.json"));
    EXPECT_EQ(systemctl_calls(),
              (std::vector<std::string>{"--user disable --now tavrin.service", "--user daemon-reload",
                                        "--user disable --now tavrin.service"}));

    auto nothing = run(d, {"daemon", "uninstall"});
    ASSERT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(nothing.out, "No service installation marker found; convention cleanup done.\n");

    for (const auto& [marker_text, shown] : std::vector<std::pair<std::string, std::string>>{
             {R"({"kind":"foo"})", "Some(\"foo\")"}, {R"({})", "None"}, {R"([1])", "None"}}) {
        write_text(d / "service.json", marker_text);
        auto r = run(d, {"daemon", "uninstall"});
        EXPECT_EQ(r.exit_code, 1) << marker_text;
        EXPECT_THAT(r.err, HasSubstr("unknown service kind: " + shown));
        EXPECT_TRUE(fs::exists(d / "service.json"));
    }
    // A marker naming some other file does not get it deleted.
    write_text(home() / "precious.txt", "keep");
    write_text(d / "service.json", json{{"kind", "systemd-user"}, {"unit", (home() / "precious.txt").string()}}.dump());
    ASSERT_EQ(run(d, {"daemon", "uninstall"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(home() / "precious.txt"));
}

// A reinstall whose enable fails leaves the installation that runs as it found it: its unit
// file, its enable link and the very daemon the manager runs, whether the reinstall was for
// the same data directory or for another.
TEST_F(OpsDaemon, AFailedReinstallLeavesTheRunningInstallationAsItWas) {
    const fs::path d = home() / "data";
    for (const fs::path& target : {d, home() / "other"}) {
        SCOPED_TRACE(target.string());
        ASSERT_EQ(run(d, {"daemon", "install"}).exit_code, 0);
        const std::string unit = read_text(unit_path());
        ASSERT_EQ(running_unit(), unit);
        const std::size_t started = starts();
        const std::string marker = read_text(d / "service.json");

        auto failed = run(target, {"daemon", "install"}, " enable ");
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_THAT(failed.err,
                    HasSubstr("systemctl --user enable --now tavrin.service failed for " + unit_path().string()));
        EXPECT_EQ(read_text(unit_path()), unit);
        EXPECT_TRUE(fs::is_symlink(link_path()));
        EXPECT_EQ(running_unit(), unit);
        EXPECT_EQ(starts(), started);  // never stopped and started again
        EXPECT_EQ(read_text(d / "service.json"), marker);
        if (target != d) {
            EXPECT_FALSE(fs::exists(target / "service.json"));
        }
        ASSERT_EQ(run(d, {"daemon", "uninstall"}).exit_code, 0);
        EXPECT_FALSE(running_unit());
    }

    // One that works puts the new unit in the running one's place.
    ASSERT_EQ(run(d, {"daemon", "install"}).exit_code, 0);
    const std::size_t started = starts();
    ASSERT_EQ(run(home() / "other", {"daemon", "install"}).exit_code, 0);
    const std::string unit = read_text(unit_path());
    EXPECT_NE(unit.find((home() / "other").string()), std::string::npos);
    EXPECT_EQ(running_unit(), unit);
    EXPECT_EQ(starts(), started + 1);
}

TEST_F(OpsDaemon, ThePrimaryDirectoryTriesTheUserServiceThenSpawnsAndUninstallCleansUp) {
    auto installed = run(std::nullopt, {"daemon", "install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    fs::remove(home() / "systemctl.log");

    auto doctor = run(std::nullopt, {"doctor"}, " start ");
    ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
    EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"--user start tavrin.service"}));
    EXPECT_EQ(parse_json(doctor.out)->at("live").at("status"), "ready");
    EXPECT_EQ(parse_json(doctor.out)->at("service_installed"), true);

    auto kept = run(std::nullopt, {"uninstall"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_THAT(kept.out, HasSubstr("Removed systemd unit " + unit_path().string() + "\n"));
    EXPECT_THAT(kept.out,
                HasSubstr("\nPreserved user state at " + data_dir().string() + " (pass --delete-state to remove)\n"));
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_TRUE(fs::exists(data_dir() / "durable"));

    auto deleted = run(std::nullopt, {"uninstall", "--delete-state", "--remove-binary"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    const std::string request = "Binary removal requested: delete " + fs::canonical(TAVRIN_BIN_PATH).string() +
                                " manually after this process exits.\n";
    EXPECT_THAT(deleted.out, HasSubstr(request + "Deleted user state at " + data_dir().string() + "\n"));
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_TRUE(fs::exists(TAVRIN_BIN_PATH));

    const fs::path plain = home() / "plain";
    write_text(plain / "notes.txt", "mine");
    fs::remove(home() / "systemctl.log");
    auto refused = run(plain, {"uninstall", "--delete-state"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("refusing to delete " + plain.string() + ": not a tavrin data directory"));
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(read_text(plain / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(plain / "runtime.sock"));
    EXPECT_FALSE(fs::exists(home() / "systemctl.log"));
}

}  // namespace
}  // namespace tavrin::cli
