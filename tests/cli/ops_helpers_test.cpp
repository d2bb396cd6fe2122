// The pieces of the operations commands that stand alone: version parts, upgrade reports,
// schema readings, restore entry checks, redaction and the file frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/ops.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli::ops {
namespace {

using nlohmann::json;

TEST(VersionParts, ReadAsTheReleaseRulesSay) {
    const struct {
        const char* text;
        std::vector<std::uint32_t> parts;
    } cases[] = {
        {"v0.2.0", {0, 2, 0}},
        {"0.1.0.1", {0, 1, 0, 1}},
        {"0.1.0-rc.1", {0, 1, 0, 1}},
        {"0.1", {0, 1}},
        {"vv1", {1}},
        {"V1.0", {0}},
        {"unknown", {}},
        {"+7.4294967296.3", {7, 3}},
        {"1..2--3", {1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_parts(c.text), c.parts) << c.text;
}

TEST(UpgradeReport, ComparesVersionAndProtocol) {
    const struct {
        const char* manifest;
        bool available;
        std::string candidate;
        bool compatible;
    } cases[] = {
        {R"({"version":"v0.2.0"})", true, "v0.2.0", true},
        {R"({"version":"0.1"})", false, "0.1", true},
        {R"({"version":"0.1.0"})", false, "0.1.0", true},
        {R"({"version":"0.1.0-rc.1","protocol":"tavrin.execution.v1"})", true, "0.1.0-rc.1", true},
        {R"({"protocol":5})", false, "unknown", false},
        {R"({"protocol":"tavrin.execution.v2"})", false, "unknown", false},
        {R"([1,2])", false, "unknown", true},
    };
    for (const auto& c : cases) {
        const json report = upgrade_report(json::parse(c.manifest), "m.json");
        const json& check = report["check"];
        EXPECT_EQ(check["available"], c.available) << c.manifest;
        EXPECT_EQ(check["candidate"], c.candidate) << c.manifest;
        EXPECT_EQ(check["protocol_compatible"], c.compatible) << c.manifest;
        EXPECT_EQ(check["manifest"], "m.json");
        EXPECT_EQ(check["note"], c.available ? "Candidate is newer. Review checksums, then replace the binary with a "
                                               "safe handoff (stop daemon → install → start)."
                                             : "No newer version in manifest.");
        EXPECT_FALSE(check.contains("message"));
    }
    const json bare = upgrade_report(std::nullopt, "");
    EXPECT_EQ(bare["check"],
              (json{{"available", false},
                    {"message", "No remote channel configured; pass --manifest <release-manifest.json>"}}));
    EXPECT_EQ(bare["current_version"], "0.1.0");
    EXPECT_EQ(bare["durable_schema"], 1);
}

TEST(StateMeta, DurableSchemaReadings) {
    const struct {
        const char* meta;
        std::optional<std::uint32_t> recorded;
    } cases[] = {
        {R"({"durable_schema":0})", 0u},
        {R"({"durable_schema":2})", 2u},
        {R"({"durable_schema":4294967296})", 0u},
        {R"({"durable_schema":4294967297})", 1u},
        {R"({"durable_schema":4294967298})", 2u},
        {R"({"durable_schema":-1})", std::nullopt},
        {R"({"durable_schema":1.5})", std::nullopt},
        {R"({"durable_schema":1.0})", std::nullopt},
        {R"({"durable_schema":"2"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([2])", std::nullopt},
    };
    for (const auto& c : cases) {
        const json meta = json::parse(c.meta);
        EXPECT_EQ(recorded_durable_schema(meta), c.recorded) << c.meta;
        EXPECT_EQ(current_durable_schema(meta), c.recorded.value_or(1)) << c.meta;
    }
}

TEST(RestoreEntries, OnlyTheBackedUpItemsOfTheirKind) {
    const struct {
        const char* name;
        bool dir;
        bool file;
        bool ok;
    } cases[] = {
        {"./", true, false, true},
        {".", true, false, true},
        {"./durable/", true, false, true},
        {"./durable/events/s.jsonl", false, true, true},
        {"durable/x", false, true, true},
        {"./benchmarks/r.json", false, true, true},
        {"./state_meta.json", false, true, true},
        {"./cli_instance_id", false, true, true},
        {"./integration.json", false, true, true},
        {"./durable", false, true, false},
        {"./state_meta.json", true, false, false},
        {"./state_meta.json/x", false, true, false},
        {"./durable/../../etc/passwd", false, true, false},
        {"./durable/..", true, false, false},
        {"/etc/passwd", false, true, false},
        {"./backups/x.tar.gz", false, true, false},
        {"./http-token", false, true, false},
        {"./durable/link", false, false, false},
        {"./", false, true, false},
        {"", false, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(restorable_entry(c.name, c.dir, c.file), c.ok) << c.name;
}

TEST(Redaction, NoKnownTokenFormSurvives) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer tvht_abc123\n", "Authorization: [REDACTED]\n"},
        {"key=sk-live1,other=2", "key=[REDACTED],other=2"},
        {"a sk- b sk-secret c", "a sk- b [REDACTED] c"},
        {"ghp_abcDEF \"AKIAXYZ\"", "[REDACTED] \"[REDACTED]\""},
        {"token:tvht_zz'x", "token:[REDACTED]'x"},
        // Inside a longer word a prefix is no token's start.
        {"disk-fault tokentvht_zz xAKIAQ flag_ghp_x sk-ok", "disk-fault tokentvht_zz xAKIAQ flag_ghp_x [REDACTED]"},
        {"end Bearer ", "end [REDACTED]"},
        {"Bearer  x", "[REDACTED] x"},
        {"nbsp sk-a\u00a0b", "nbsp [REDACTED]\u00a0b"},
        {"ideo sk-a\u3000b", "ideo [REDACTED]\u3000b"},
        {"x\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\ny", "x\n[REDACTED]\ny"},
        {"a -----BEGIN PRIVATE KEY-----\nrest of it", "a [REDACTED]"},
        {"partial\n-----END EC PRIVATE KEY-----\nafter", "[REDACTED]\nafter"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"nothing here", "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(DebugQuoted, EscapesAsADebugForm) {
    EXPECT_EQ(debug_quoted("foo"), "Some(\"foo\")");
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\x01"), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(OpsFrame, StateMetaAndCopies) {
    testkit::ScratchDir scratch;
    const fs::path d = scratch.path() / "new" / "data";
    EXPECT_EQ(read_state_meta(d), json::object());
    auto first = write_state_meta(d);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["durable_schema"], 1);
    EXPECT_EQ((*first)["tavrin_version"], "0.1.0");
    EXPECT_NE((*first)["created_at"].get<std::string>().find("+00:00"), std::string::npos);
    auto second = write_state_meta(d);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    struct stat st {};
    ASSERT_EQ(::stat((d / "state_meta.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& [text, expected] : std::vector<std::pair<std::string, json>>{
             {"", json::object()}, {"{\"a\":", json::object()}, {"[1]", json::array({1})}}) {
        testkit::write_text(d / "state_meta.json", text);
        EXPECT_EQ(read_state_meta(d), expected) << text;
    }

    const fs::path src = scratch.path() / "src";
    for (const char* name :
         {"runtime.sock", "runtime.pid", "primary.lock", "events.jsonl", "pid", "sub/x.lock", "sub/y"})
        testkit::write_text(src / name, "x");
    ASSERT_TRUE(copy_dir_recursive(src, scratch.path() / "dst"));
    std::set<std::string> copied;
    for (const auto& e : fs::recursive_directory_iterator(scratch.path() / "dst"))
        copied.insert(fs::relative(e.path(), scratch.path() / "dst").string());
    EXPECT_EQ(copied, (std::set<std::string>{"events.jsonl", "pid", "sub", "sub/y"}));
    EXPECT_FALSE(copy_dir_recursive(scratch.path() / "missing", scratch.path() / "dst2"));

    EXPECT_EQ(manifest_path_for("b/tavrin-backup-5.tar.gz"), fs::path("b/tavrin-backup-5.tar.manifest.json"));
    EXPECT_EQ(manifest_path_for("b/archive"), fs::path("b/archive.manifest.json"));
    testkit::write_text(scratch.path() / "empty", "");
    EXPECT_EQ(*sha256_file_hex(scratch.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavrin::cli::ops
