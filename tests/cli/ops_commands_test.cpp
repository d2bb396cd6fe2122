// The file-only operations commands through the real binary: version and upgrade check,
// feedback template, state migration, backup and restore (hostile archives included) and the
// support bundle.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <regex>

#include "platform/archive.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "scratch_home.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::parse_json;
using ::testing::HasSubstr;
using testkit::mode_of;
using testkit::read_text;
using testkit::write_text;

using OpsCommands = test_support::ScratchHome;

// The pretty JSON documents printed one after another.
std::vector<json> documents(const std::string& text) {
    std::vector<json> out;
    std::size_t start = 0;
    for (std::size_t end = text.find("\n}\n", start); end != std::string::npos; end = text.find("\n}\n", start)) {
        if (auto v = parse_json(text.substr(start, end + 2 - start))) out.push_back(std::move(*v));
        start = end + 3;
    }
    return out;
}

// Every path below `dir` with its content ("<dir>" for directories, "-> target" for links).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = read_text(it->path());
        }
    }
    return out;
}

struct RawEntry {
    std::string name;
    unsigned type;  // AE_IFREG, AE_IFDIR, AE_IFLNK
    std::string content_or_target;
};

// A gzip tar holding exactly `entries`, as a hostile tool could write it.
void write_raw_archive(const fs::path& path, const std::vector<RawEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const RawEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content_or_target.c_str());
        archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content_or_target.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG) archive_write_data(a, e.content_or_target.data(), e.content_or_target.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

void write_manifest_for(const fs::path& archive) {
    fs::path manifest = archive;
    manifest.replace_extension("manifest.json");
    write_text(manifest, json{{"sha256", platform::sha256_hex(read_text(archive))}}.dump());
}

TEST_F(OpsCommands, VersionUpgradeAndFeedbackPrintTheirFixedForms) {
    auto version = tavrin({"version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_TRUE(std::regex_match(
        version.out,
        std::regex("tavrin 0\\.1\\.0 \\(\"[0-9a-f]{40}\"\\) protocol=\"tavrin\\.execution\\.v1\" durable_schema=1\n")))
        << version.out;
    const std::string commit = version.out.substr(version.out.find('"') + 1, 40);
    auto as_json = parse_json(tavrin({"version", "--json"}).out);
    ASSERT_TRUE(as_json);
    EXPECT_EQ(*as_json, (json{{"commit", commit},
                              {"durable_schema", 1},
                              {"name", "tavrin"},
                              {"protocol", "tavrin.execution.v1"},
                              {"target", "linux-x86_64"},
                              {"version", "0.1.0"}}));

    const std::string apply_text =
        "deferred — use install script / package manager; `tavrin upgrade apply` is not automatic in M7";
    const struct {
        const char* manifest;
        json check;
    } cases[] = {
        {R"({"version":"v0.2.0"})",
         {{"available", true},
          {"candidate", "v0.2.0"},
          {"current", "0.1.0"},
          {"protocol_compatible", true},
          {"note",
           "Candidate is newer. Review checksums, then replace the binary with a safe handoff (stop daemon → install → "
           "start)."}}},
        {R"({"version":"0.1"})",
         {{"available", false},
          {"candidate", "0.1"},
          {"current", "0.1.0"},
          {"protocol_compatible", true},
          {"note", "No newer version in manifest."}}},
        {R"({"protocol":5})",
         {{"available", false},
          {"candidate", "unknown"},
          {"current", "0.1.0"},
          {"protocol_compatible", false},
          {"note", "No newer version in manifest."}}},
    };
    for (const auto& c : cases) {
        const fs::path manifest = home() / "release.json";
        write_text(manifest, c.manifest);
        json check = c.check;
        check["manifest"] = manifest.string();
        const json expected = {
            {"apply", apply_text}, {"check", check}, {"current_version", "0.1.0"}, {"durable_schema", 1}};
        for (bool with_json : {false, true}) {
            std::vector<std::string> args{"upgrade", "check", "--manifest", manifest.string()};
            if (with_json) args.push_back("--json");
            auto r = tavrin(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, expected.dump(2) + "\n") << c.manifest;
        }
    }
    write_text(home() / "bad.json", "{");
    EXPECT_EQ(tavrin({"upgrade", "check", "--manifest", (home() / "bad.json").string()}).exit_code, 1);

    auto apply = tavrin({"upgrade", "apply", "--manifest", (home() / "release.json").string()});
    EXPECT_EQ(apply.exit_code, 1);
    EXPECT_EQ(apply.out, "");
    EXPECT_THAT(apply.err,
                HasSubstr("Error: `tavrin upgrade apply` is deferred in M7.\nStop the daemon, install the new "
                          "binary via the install script or package manager, then start again.\nUse `tavrin "
                          "upgrade check --manifest <manifest.json>` first."));

    const std::string form =
        "{\n  \"consent_to_share\": false,\n  \"failure_points\": [],\n  \"installation_success\": null,\n"
        "  \"machine\": {\n    \"arch\": \"x86_64\",\n    \"os\": \"linux\"\n  },\n  \"notes\": \"\",\n"
        "  \"perceived_benefit\": null,\n  \"schema\": \"tavrin.feedback.v1\",\n  \"sdk_language\": null,\n"
        "  \"task_type\": null,\n  \"tavrin_version\": \"0.1.0\",\n  \"time_to_first_execution_minutes\": null\n}\n";
    EXPECT_EQ(tavrin({"feedback", "template", "--json"}).out, form);
    EXPECT_EQ(tavrin({"feedback", "template"}).out,
              "# Tavrin feedback template (local only — no automatic telemetry)\n\n" + form +
                  "\nSave as feedback.json and share only with consent.\n");
}

TEST_F(OpsCommands, StateMigrationIsForwardOnlyAndKeepsForeignKeys) {
    const fs::path d = home() / "data";
    write_text(d / "state_meta.json", R"({"created_at":"2020-01-01T00:00:00+00:00","durable_schema":0,"keep":"x"})");
    write_text(d / "durable/sessions/s.json", "{}");
    auto status = tavrin_in(d, {"state", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(parse_json(status.out)->at("needs_migration"), true);

    auto migrated = tavrin_in(d, {"state", "migrate"});
    ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
    auto docs = documents(migrated.out);
    ASSERT_EQ(docs.size(), 2u) << migrated.out;
    EXPECT_EQ(docs[0]["includes"].size(), 5u);
    const std::string archive = docs[1]["backup"];
    EXPECT_EQ(docs[1]["status"], "migrated");
    EXPECT_EQ(docs[1]["plan"], (json{{"actions", {"backup durable tree", "rewrite state_meta durable_schema"}},
                                     {"dry_run", false},
                                     {"from", 0},
                                     {"to", 1}}));
    EXPECT_EQ(docs[0]["archive"], archive);
    auto meta = json::parse(read_text(d / "state_meta.json"));
    EXPECT_EQ(meta["durable_schema"], 1);
    EXPECT_EQ(meta["keep"], "x");
    EXPECT_EQ(meta["created_at"], "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(meta["last_migration_backup"], archive);
    EXPECT_EQ(mode_of(archive), 0600u);

    auto again = tavrin_in(d, {"state", "migrate"});
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_EQ(parse_json(again.out)->at("status"), "noop");

    for (const char* schema : {"2", "4294967298"}) {
        const std::string text = std::string(R"({"durable_schema":)") + schema + "}";
        write_text(d / "state_meta.json", text);
        const auto before = snapshot(d);
        auto s = tavrin_in(d, {"state", "status"});
        EXPECT_EQ(s.exit_code, 1);
        EXPECT_THAT(s.err, HasSubstr("fail-closed: durable schema 2 is newer than supported 1"));
        auto m = tavrin_in(d, {"state", "migrate"});
        EXPECT_EQ(m.exit_code, 1);
        EXPECT_THAT(m.err, HasSubstr("fail-closed: cannot migrate from newer schema 2"));
        EXPECT_EQ(m.out, "");
        EXPECT_EQ(snapshot(d), before);
    }
}

TEST_F(OpsCommands, BackupAndRestoreBringTheDurableTreeBackWhole) {
    const fs::path d = home() / "data";
    write_text(d / "durable/sessions/a.json", "original");
    write_text(d / "durable/runtime.sock", "not archived");
    write_text(d / "benchmarks/old.json", "bench");
    write_text(d / "state_meta.json", R"({"durable_schema":1})");
    auto created = tavrin_in(d, {"backup", "create"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const json manifest = *parse_json(created.out);
    const fs::path archive = manifest["archive"].get<std::string>();
    fs::path manifest_path = archive;
    manifest_path.replace_extension("manifest.json");
    EXPECT_EQ(mode_of(archive), 0600u);
    EXPECT_EQ(mode_of(manifest_path), 0600u);
    EXPECT_EQ(mode_of(d / "backups"), 0700u);
    EXPECT_EQ(manifest["sha256"], platform::sha256_hex(read_text(archive)));
    EXPECT_EQ(manifest["bytes"], fs::file_size(archive));
    EXPECT_EQ(manifest["excludes"], (json{"*.sock", "*.pid", "*.lock", "http tokens", "raw env secrets"}));
    EXPECT_EQ(json::parse(read_text(manifest_path)), manifest);

    auto inspected = tavrin({"backup", "inspect", archive.string()});
    ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
    auto report = parse_json(inspected.out);
    EXPECT_EQ((*report)["sha256_ok"], true);
    EXPECT_EQ((*report)["manifest"], manifest);

    write_text(d / "durable/sessions/a.json", "changed");
    write_text(d / "durable/sessions/added.json", "added later");
    const std::string archive_bytes = read_text(archive);
    auto refused = tavrin_in(d, {"backup", "restore", archive.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("refusing to restore over existing state at " + (d / "durable").string() +
                                       "; pass --overwrite"));

    auto restored = tavrin_in(d, {"backup", "restore", archive.string(), "--overwrite"});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    auto docs = documents(restored.out);
    ASSERT_EQ(docs.size(), 3u) << restored.out;
    EXPECT_EQ(docs[2]["event"], "backup_restore");
    EXPECT_EQ(docs[2]["overwrite"], true);
    EXPECT_EQ(read_text(d / "durable/sessions/a.json"), "original");
    // Files the archive does not hold are left as they are, inside durable/ too.
    EXPECT_EQ(read_text(d / "durable/sessions/added.json"), "added later");
    EXPECT_EQ(read_text(d / "durable/runtime.sock"), "not archived");
    EXPECT_EQ(read_text(d / "benchmarks/old.json"), "bench");
    EXPECT_EQ(read_text(archive), archive_bytes);
    // The safety backup holds the state the restore replaced, under a name of its own.
    const fs::path safety = docs[1]["archive"].get<std::string>();
    EXPECT_NE(safety, archive);
    EXPECT_TRUE(fs::exists(safety));
    int audits = 0;
    for (const auto& e : fs::directory_iterator(d / "audit")) {
        ++audits;
        EXPECT_EQ(json::parse(read_text(e.path())), docs[2]);
    }
    EXPECT_EQ(audits, 1);
    for (const auto& e : fs::directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().rfind(".restore-", 0), std::string::npos);
}

TEST_F(OpsCommands, RestoreRefusesHostileArchivesAndChangesNothing) {
    const fs::path d = home() / "data";
    write_text(d / "durable/sessions/a.json", "current");
    write_text(d / "state_meta.json", R"({"durable_schema":1})");
    // Content that does not compress, so that cutting the archive cuts the member.
    std::string payload(300000, '\0');
    std::mt19937 bytes(7);
    for (char& c : payload) c = static_cast<char>(bytes());
    const fs::path good = home() / "good.tar.gz";
    write_raw_archive(good, {{"./", AE_IFDIR, ""},
                             {"./durable/", AE_IFDIR, ""},
                             {"./durable/sessions/", AE_IFDIR, ""},
                             {"./durable/sessions/a.json", AE_IFREG, payload}});

    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;
        const char* error;
    } cases[] = {
        {"digest mismatch",
         [&](const fs::path& p) {
             fs::copy_file(good, p);
             write_manifest_for(p);
             std::string bytes = read_text(p);
             bytes[bytes.size() / 2] ^= 0x55;
             write_text(p, bytes);
         },
         "sha256 does not match its manifest"},
        {"truncated with a matching manifest",
         [&](const fs::path& p) {
             write_text(p, read_text(good).substr(0, 150000));
             write_manifest_for(p);
         },
         "restore tar extract failed"},
        {"link out of the data directory",
         [&](const fs::path& p) {
             write_raw_archive(p, {{"./durable/", AE_IFDIR, ""}, {"./durable/evil", AE_IFLNK, "/etc"}});
             write_manifest_for(p);
         },
         "unsafe archive entry ./durable/evil"},
        {"dot-dot name",
         [&](const fs::path& p) {
             write_raw_archive(p, {{"./durable/../../escape", AE_IFREG, "x"}});
         },
         "unsafe archive entry ./durable/../../escape"},
        {"absolute name",
         [&](const fs::path& p) {
             write_raw_archive(p, {{"/tmp/escape", AE_IFREG, "x"}});
         },
         "unsafe archive entry /tmp/escape"},
        {"foreign item",
         [&](const fs::path& p) {
             write_raw_archive(p, {{"./http-token", AE_IFREG, "x"}});
         },
         "unsafe archive entry ./http-token"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path archive = home() / ("hostile-" + std::to_string(n++) + ".tar.gz");
        c.make(archive);
        const auto before = snapshot(d);
        const std::string archive_bytes = read_text(archive);
        auto r = tavrin_in(d, {"backup", "restore", archive.string(), "--overwrite"});
        EXPECT_EQ(r.exit_code, 1) << c.label;
        EXPECT_THAT(r.err, HasSubstr(c.error)) << c.label;
        EXPECT_TRUE(snapshot(d) == before) << c.label;
        EXPECT_TRUE(read_text(archive) == archive_bytes) << c.label;
    }

    // An intact archive without a manifest is restored after the warning.
    auto r = tavrin_in(d, {"backup", "restore", good.string(), "--overwrite"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto docs = documents(r.out);
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(docs[0]["warning"], "manifest.json missing beside archive");
    EXPECT_TRUE(read_text(d / "durable/sessions/a.json") == payload);
    EXPECT_EQ(mode_of(d / "durable/sessions/a.json"), 0600u);
    EXPECT_EQ(read_text(d / "state_meta.json"), R"({"durable_schema":1})");
}

TEST_F(OpsCommands, RestoreRefusesBesideALiveDaemon) {
    const fs::path d = home() / "data";
    write_text(d / "state_meta.json", R"({"durable_schema":1})");
    auto created = tavrin_in(d, {"backup", "create"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string archive = parse_json(created.out)->at("archive");
    auto lock = platform::FileLock::try_lock_exclusive(d / "runtime.lock");
    ASSERT_TRUE(lock && *lock);
    const auto before = snapshot(d);
    auto r = tavrin_in(d, {"backup", "restore", archive});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing to restore while a daemon is running on " + d.string() + "; stop it first"));
    EXPECT_EQ(snapshot(d), before);
}

TEST_F(OpsCommands, SupportBundleRedactsTheLogTails) {
    const fs::path d = home() / "data";
    write_text(d / "daemon.stderr.log", std::string(70000, '.') +
                                            "\nAuthorization: Bearer tvht_abcdef\nkey=sk-secret1,next\n"
                                            "word sk- then sk-second\nghp_token1 AKIAKEY1\n"
                                            "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n"
                                            "-----END OPENSSH PRIVATE KEY-----\n");
    write_text(d / "daemon.stdout.log", "plain\n");
    auto r = tavrin_in(d, {"support", "bundle"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto result = parse_json(r.out);
    ASSERT_TRUE(result);
    const fs::path bundle = (*result)["bundle"].get<std::string>();
    EXPECT_EQ(mode_of(bundle), 0600u);
    EXPECT_EQ((*result)["bytes"], fs::file_size(bundle));
    EXPECT_EQ((*result)["sha256"], platform::sha256_hex(read_text(bundle)));

    testkit::ScratchDir out;
    platform::UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(platform::extract_tar_gz(fd.get(), out.path()));
    EXPECT_EQ(testkit::names_in(out.path()),
              (std::set<std::string>{"REDACTION.md", "daemon.stderr.log", "daemon.stdout.log", "doctor.json",
                                     "version.json"}));
    const std::string log = read_text(out.path() / "daemon.stderr.log");
    EXPECT_LT(log.size(), 65536u);
    EXPECT_THAT(log, HasSubstr("Authorization: [REDACTED]\nkey=[REDACTED],next\nword sk- then [REDACTED]\n"
                               "[REDACTED] [REDACTED]\n[REDACTED]\n"));
    for (const char* secret : {"tvht_", "secret1", "second", "token1", "KEY1", "b3Blbn"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    auto doctor = json::parse(read_text(out.path() / "doctor.json"));
    EXPECT_EQ(doctor["data_dir"], d.string());
    EXPECT_EQ(doctor["daemon_running"], false);
    auto version = json::parse(read_text(out.path() / "version.json"));
    EXPECT_EQ(version["os"], "linux");
    EXPECT_EQ(version["commit"].get<std::string>().size(), 40u);
    EXPECT_EQ(testkit::names_in(d / "support-bundles"), (std::set<std::string>{bundle.filename().string()}));
    EXPECT_EQ(mode_of(d / "support-bundles"), 0700u);
}

}  // namespace
}  // namespace tavrin::cli
