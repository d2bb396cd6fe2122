#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "support/scratch.hpp"
#include "workspace/files.hpp"
#include "workspace/identity.hpp"

namespace tavrin::workspace {
namespace {

namespace fs = std::filesystem;

platform::Timestamp at(std::uint32_t nanos) { return platform::Timestamp{1700000000, nanos}; }

TEST(WorkspaceFiles, TimestampsUseTheFewestFractionDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* want;
    } cases[] = {
        {0, "2023-11-14T22:13:20Z"},
        {120000000, "2023-11-14T22:13:20.120Z"},
        {120000, "2023-11-14T22:13:20.000120Z"},
        {120, "2023-11-14T22:13:20.000000120Z"},
        {120500000, "2023-11-14T22:13:20.120500Z"},
    };
    for (const Case& c : cases) {
        FileState row{"a", true, 1, at(c.nanos), std::nullopt, 0};
        EXPECT_NE(files_text({{"a", row}}).find(std::string("\"modified_at\": \"") + c.want + "\""), std::string::npos)
            << c.want;
    }
}

TEST(WorkspaceFiles, EmptyRecordForms) {
    EXPECT_EQ(files_text({}), "{}");
    EXPECT_EQ(checkpoints_text({}), "[]");
    EXPECT_EQ(events_text({}), "");
    EXPECT_EQ(git_text(GitState{}), "{\n  \"dirty\": false,\n  \"changed_paths\": [],\n  \"last_sequence\": 0\n}");
    WorkspaceMeta meta{"ws_0123456789abcdef", "/w", std::nullopt, 0, at(0), at(0)};
    EXPECT_EQ(meta_text(meta),
              "{\n  \"workspace_id\": \"ws_0123456789abcdef\",\n  \"canonical_root\": \"/w\",\n"
              "  \"repository_identity\": null,\n  \"sequence\": 0,\n  \"created_at\": \"2023-11-14T22:13:20Z\",\n"
              "  \"updated_at\": \"2023-11-14T22:13:20Z\"\n}");
}

TEST(WorkspaceFiles, EventLinesCarryOptionalKeysOnlyWhenPresent) {
    WorkspaceEvent git{"ws_1", 3, at(0), WorkspaceEventKind::GitChanged};
    WorkspaceEvent session{"ws_1", 4, at(0), WorkspaceEventKind::SessionAttached, "s1", {}, {}, "s1"};
    session.pid = 7;
    EXPECT_EQ(events_text({git, session}),
              "{\"workspace_id\":\"ws_1\",\"sequence\":3,\"timestamp\":\"2023-11-14T22:13:20Z\",\"kind\":\"git.changed\"}\n"
              "{\"workspace_id\":\"ws_1\",\"sequence\":4,\"timestamp\":\"2023-11-14T22:13:20Z\",\"kind\":\"session.attached\","
              "\"resource\":\"s1\",\"session_id\":\"s1\",\"pid\":7}\n");
}

TEST(WorkspaceFiles, EventReaderTable) {
    const std::string line = R"({"workspace_id":"w","sequence":1,"timestamp":"2023-11-14 22:13:20+01:00","kind":"filesystem.created","harness":null})";
    struct Case {
        std::string text;
        std::optional<StoreError::Kind> error;
        std::size_t events;
    } cases[] = {
        {"", std::nullopt, 0},
        {"\n  \n\t\n", std::nullopt, 0},
        {line + "\r\n" + line, std::nullopt, 2},        // CR LF, and a last line without LF
        {line + "\n" + line.substr(0, 30), StoreError::Kind::Json, 0},  // a torn last line
        {std::string("\xff\n"), StoreError::Kind::Io, 0},
        {R"({"workspace_id":"w","sequence":1,"timestamp":"2023-11-14T22:13:20Z","kind":"file.created"})", StoreError::Kind::Json, 0},
        {R"({"workspace_id":"w","sequence":-1,"timestamp":"2023-11-14T22:13:20Z","kind":"git.changed"})", StoreError::Kind::Json, 0},
        {line + " x", StoreError::Kind::Json, 0},
        {"[1]", StoreError::Kind::Json, 0},
    };
    for (const Case& c : cases) {
        auto got = read_event_lines(c.text);
        if (c.error) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().kind, *c.error) << c.text << " " << got.error().message();
        } else {
            ASSERT_TRUE(got) << c.text << " " << got.error().message();
            EXPECT_EQ(got->size(), c.events);
        }
    }
    auto read = read_event_lines(line);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].timestamp, (platform::Timestamp{1699996400, 0}));  // converted to UTC
    EXPECT_FALSE((*read)[0].harness);
    auto wrong = read_event_lines("5");
    EXPECT_NE(wrong.error().message().find("struct WorkspaceEvent"), std::string::npos) << wrong.error().message();
    auto unknown = read_event_lines(cases[5].text);
    EXPECT_NE(unknown.error().message().find("git.changed"), std::string::npos) << unknown.error().message();
}

TEST(WorkspaceFiles, LoadTakesTheHigherSequenceAndRefusesBadRecords) {
    testkit::ScratchDir dir;
    const fs::path ws = dir / "ws";
    fs::create_directories(ws);
    testkit::write_text(ws / "meta.json", R"({"workspace_id":"ws_a","canonical_root":"/w","sequence":1,
        "created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","extra":1})");
    testkit::write_text(ws / "events.jsonl",
                        R"({"workspace_id":"ws_a","sequence":5,"timestamp":"2023-11-14T22:13:20Z","kind":"git.changed"})"
                        "\n");
    testkit::write_text(ws / "git.json", R"({"dirty":true,"last_sequence":5})");
    auto loaded = load_workspace(ws);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->meta.sequence, 5u);
    EXPECT_TRUE(loaded->git.dirty);
    EXPECT_TRUE(loaded->git.changed_paths.empty());
    EXPECT_FALSE(loaded->meta.repository_identity);

    struct Case {
        const char* file;
        const char* text;
        StoreError::Kind kind;
        const char* names;
    } cases[] = {
        {"git.json", R"({"last_sequence":5})", StoreError::Kind::Json, "dirty"},
        {"git.json", R"({"dirty":true,"changed_paths":null,"last_sequence":5})", StoreError::Kind::Json, ""},
        {"git.json", "", StoreError::Kind::Json, ""},
        {"checkpoints.json", "{}", StoreError::Kind::Json, ""},
        {"files.json", R"({"a":[]})", StoreError::Kind::Json, "struct FileState"},
        {"meta.json", "[]", StoreError::Kind::Json, "struct WorkspaceMeta"},
        {"meta.json", R"({"workspace_id":"a","workspace_id":"b"})", StoreError::Kind::Json, "duplicate"},
    };
    for (const Case& c : cases) {
        testkit::ScratchDir one;
        fs::copy(ws, one.path(), fs::copy_options::recursive);
        testkit::write_text(one / c.file, c.text);
        auto got = load_workspace(one.path());
        ASSERT_FALSE(got) << c.file << " " << c.text;
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_NE(got.error().message().find(c.names), std::string::npos) << got.error().message();
    }
    fs::remove(ws / "meta.json");
    EXPECT_EQ(load_workspace(ws).error().kind, StoreError::Kind::Io);
}

TEST(WorkspaceIdentity, IdIsStableAndFollowsLinks) {
    testkit::ScratchDir dir;
    fs::create_directories(dir / "w");
    fs::create_directory_symlink(dir / "w", dir / "link");
    testkit::write_text(dir / "file", "x");
    auto a = workspace_id_for(dir / "w");
    auto b = workspace_id_for(dir / "link");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->id, "ws_" + platform::sha256_hex((dir / "w").string()).substr(0, 16));
    EXPECT_TRUE(is_workspace_id(a->id));
    EXPECT_EQ(workspace_id_for(dir / "file").error().message(),
              "workspace root is not a directory: " + (dir / "file").string());
    EXPECT_EQ(workspace_id_for(dir / "nope").error().message(),
              "workspace root does not exist: " + (dir / "nope").string());
    for (const char* bad : {"ws_0123456789ABCDEF", "ws_0123", "../x", "ws_0123456789abcdefa", ""})
        EXPECT_FALSE(is_workspace_id(bad)) << bad;
}

TEST(GitReading, PorcelainTable) {
    struct Case {
        const char* output;
        std::vector<std::string> want;
    } cases[] = {
        {" M src/a.c\n?? sub/new.txt\nR  old.txt -> new.txt\n", {"new.txt", "src/a.c", "sub/new.txt"}},
        {"?? \"with space.txt\"\r\n", {"with space.txt"}},
        {"R  a -> \"b c\"\n", {"\"b c\""}},
        {"M\n??\n?? \n", {}},
        {" M b\n M a\n M b", {"a", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_porcelain(c.output), c.want) << c.output;
    EXPECT_EQ(filter_driver_names(std::string("filter.lfs.clean\0filter.lfs.smudge\0filter.a.b.process\0", 54)),
              (std::vector<std::string>{"lfs", "a.b"}));
}

}  // namespace
}  // namespace tavrin::workspace
