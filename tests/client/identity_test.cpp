/*
 * Exercises IdentityStore on real files in scratch directories: creating an identity on first use,
 * loading it again, refusing damaged or irregular files, and saving over an existing file. The
 * checks compare the exact text on disk as well as the decoded fields, so a change of layout,
 * member order or timestamp format fails here. Each test has its own directory, and a store is
 * just pointed at a path inside it.
 */
#include "client/identity.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/scratch.hpp"

namespace tavrin::client {
namespace {

using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;

TEST(IdentityStore, FirstUseCreatesAPrivateFreshFileThatLaterLoadsLeaveAlone) {
    ScratchDir dir;
    // Neither parent directory exists yet, so the first load has to create both.
    const IdentityStore store(dir / "nested/ref/client.json");
    auto created = store.load_or_create();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(testkit::mode_of(store.path()) & 0777, 0600u);
    const std::string text = read_text(store.path());
    // The exact text pins two details: an identity without a client id has no such member at all,
    // and the file ends at the brace without a newline.
    EXPECT_EQ(text, "{\n  \"schema_version\": 1,\n  \"client_instance_id\": \"" + created->client_instance_id +
                        "\",\n  \"protocol_version\": \"tavrin.execution.v1\"\n}");
    EXPECT_TRUE(created->client_instance_id.starts_with("reference-client-"));
    EXPECT_EQ(created->client_instance_id.size(), std::string("reference-client-").size() + 36);
    EXPECT_FALSE(created->client_id);
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.path().parent_path()), {}), 1);

    // The second load must read the stored id back instead of generating a new one, and must not
    // touch the file.
    auto again = store.load_or_create();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *created);
    EXPECT_EQ(read_text(store.path()), text);
}

TEST(IdentityStore, ReadsTolerantlyAndReportsDamage) {
    struct Case {
        const char* name;
        std::string text;
        // Matched as a substring, so position details after the quoted part may vary.
        std::string error;  // empty: loads
        std::optional<std::string> client_id{};
    };
    // Another schema number or protocol name does not stop a load. When both schema and protocol
    // are missing, the schema is the one reported. The array form assigns by position: schema,
    // instance id, client id, protocol, last connection.
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"no instance id", R"({"schema_version":1,"protocol_version":"p"})", "missing field `client_instance_id`"},
        {"no schema nor protocol", R"({"client_instance_id":"x"})", "missing field `schema_version`"},
        {"duplicate member",
         R"({"schema_version":1,"schema_version":1,"client_instance_id":"x","protocol_version":"p"})",
         "duplicate field `schema_version`"},
        {"other schema and protocol", R"({"schema_version":7,"client_instance_id":"x","protocol_version":"other.v9"})",
         ""},
        {"null id and extra member",
         R"({"schema_version":1,"client_instance_id":"x","client_id":null,"protocol_version":"p","extra":3})", ""},
        {"array form", R"([1,"x","cli_1","p","2026-01-02T03:04:05+01:00"])", "", "cli_1"},
        {"trailing text", R"({"schema_version":1,"client_instance_id":"x","protocol_version":"p"} x)",
         "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_text(dir / "client.json", c.text);
        auto loaded = IdentityStore(dir / "client.json").load_or_create();
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->client_instance_id, "x");
            EXPECT_EQ(loaded->client_id, c.client_id);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_THAT(loaded.error(), ::testing::HasSubstr(c.error));
        }
        // Checked for the cases that load as well as for those that fail: even a file with extra
        // members or in array form keeps its text.
        EXPECT_EQ(read_text(dir / "client.json"), c.text) << "a damaged or foreign file is never rewritten";
    }
}

TEST(IdentityStore, WhatIsNoRegularFileIsRefusedNamingIt) {
    ScratchDir dir;
    const std::filesystem::path fifo = dir / "fifo.json", folder = dir / "folder.json",
                                dangling = dir / "dangling.json";
    // Opening a FIFO for reading normally blocks until a writer appears, so a store that simply
    // opened this path could hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    // The link itself exists but its target does not. This must be reported as an error and not be
    // taken for a first use.
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {fifo, "identity file " + fifo.string() + " is not a regular file"},
        {folder, "identity file " + folder.string() + " is not a regular file"},
        {dangling, "identity file " + dangling.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto loaded = IdentityStore(c.path).load_or_create();
        ASSERT_FALSE(loaded) << c.path;
        // A prefix match, which leaves room for more text after the message of the operating
        // system.
        EXPECT_THAT(loaded.error(), ::testing::StartsWith(c.error));
    }
    // Creating through the dangling link would have made the target appear.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(IdentityStore, ArrayFormConvertsTheOffsetToUtc) {
    // Null in the third place means no client id. 03:04:05 at +01:00 is 02:04:05 in UTC.
    auto decoded = ClientIdentity::decode(R"([1,"x",null,"p","2026-01-02T03:04:05+01:00"])");
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE(decoded->last_connected_at);
    EXPECT_EQ(platform::format_rfc3339(*decoded->last_connected_at), "2026-01-02T02:04:05Z");
}

TEST(IdentityStore, SaveReplacesThroughATemporaryAndWritesTheShortestFraction) {
    ScratchDir dir;
    const IdentityStore store(dir / "made/client.json");
    // The quotes inside the client id must be escaped when written and come back unchanged in the
    // comparison below.
    ClientIdentity identity{1, "inst", std::string("cli_\"q\""), "tavrin.execution.v1", std::nullopt};
    // The fraction grows in groups of three digits and is left out when zero: 500,000,000 ns gives
    // .500, and 1,000 ns needs six digits, .000001.
    const struct {
        std::uint32_t nanos;
        const char* text;
    } fractions[] = {
        {500'000'000, "2026-12-17T10:00:00.500Z"}, {0, "2026-12-17T10:00:00Z"}, {1'000, "2026-12-17T10:00:00.000001Z"}};
    for (const auto& f : fractions) {
        // 36000 seconds after midnight is 10:00:00.
        identity.last_connected_at =
            platform::Timestamp{platform::days_from_civil(2026, 12, 17) * 86400 + 36000, f.nanos};
        // The first round creates the directory and the file; the next two replace an existing
        // file, which must keep mode 0600.
        ASSERT_TRUE(store.save(identity));
        const std::string text = read_text(store.path());
        EXPECT_THAT(text, ::testing::EndsWith(std::string("\"last_connected_at\": \"") + f.text + "\"\n}"));
        // The temporary sits beside the target with the extension exchanged, and must be gone
        // after a successful save.
        EXPECT_FALSE(std::filesystem::exists(dir / "made/client.tmp"));
        EXPECT_EQ(testkit::mode_of(store.path()) & 0777, 0600u);
        auto back = store.load_or_create();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, identity);
    }
    // Field order in the file; key order in the value form.
    const std::string text = read_text(store.path());
    EXPECT_LT(text.find("client_instance_id"), text.find("client_id\""));
    EXPECT_LT(text.find("client_id\""), text.find("protocol_version"));
    // In the value form client_id comes first, because its d sorts before the n of
    // client_instance_id.
    EXPECT_EQ(identity.to_value().begin().key(), "client_id");

    // A client id set to none disappears from the file.
    identity.client_id.reset();
    ASSERT_TRUE(store.save(identity));
    EXPECT_EQ(read_text(store.path()).find("client_id\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::client
