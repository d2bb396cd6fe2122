/*
 * Drives the workspace store through scratch directories: records are turned into text, read back,
 * and written to and loaded from disk, with the bytes on disk compared to what the text functions
 * give. The persistence tests share a pattern: a `Written` record is changed in memory,
 * `persist_workspace` writes it, and inode numbers taken before and after tell a file replaced
 * whole from one appended to. Several tests then damage the files between two writes, or between a
 * write and a load, to pin down what is recovered and what is an error. The order within a test
 * matters, because each write builds on what the record and the disk held after the one before.
 * Workspace ids and the parsing of git's output are checked at the end without the store.
 */
#include "workspace/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "platform/digest.hpp"
#include "support/scratch.hpp"
#include "workspace/identity.hpp"

namespace tavrin::workspace {
namespace {

namespace fs = std::filesystem;

// Second 1700000000 is 2023-11-14T22:13:20Z, the time spelled out in the expected texts; a test
// varies the nanoseconds alone.
platform::Timestamp at(std::uint32_t nanos) { return platform::Timestamp{1700000000, nanos}; }

// The fraction grows in groups of three digits, 0, 3, 6 or 9, and stops at the last group that is
// not zero: 120500000 ns prints as .120500, not as .1205 or .120500000.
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
        // The closing quote is part of the text searched for, so a fraction with surplus digits
        // does not match as a longer string would.
        EXPECT_NE(files_text({{"a", row}}).find(std::string("\"modified_at\": \"") + c.want + "\""), std::string::npos)
            << c.want;
    }
}

// The event log has one line for each event, so no events is no text at all, while the other files
// hold one JSON value and need an empty object or array. An absent repository identity is written
// as null here, whereas event lines drop the key.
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

// The git event sets the four leading fields alone and must show no other key. The session event
// leaves its sixth and seventh fields empty, and they must not appear between resource and
// session_id.
TEST(WorkspaceFiles, EventLinesCarryOptionalKeysOnlyWhenPresent) {
    WorkspaceEvent git{"ws_1", 3, at(0), WorkspaceEventKind::GitChanged};
    WorkspaceEvent session{"ws_1", 4, at(0), WorkspaceEventKind::SessionAttached, "s1", {}, {}, "s1"};
    session.pid = 7;
    EXPECT_EQ(
        events_text({git, session}),
        "{\"workspace_id\":\"ws_1\",\"sequence\":3,\"timestamp\":\"2023-11-14T22:13:20Z\",\"kind\":\"git.changed\"}\n"
        "{\"workspace_id\":\"ws_1\",\"sequence\":4,\"timestamp\":\"2023-11-14T22:13:20Z\",\"kind\":\"session."
        "attached\","
        "\"resource\":\"s1\",\"session_id\":\"s1\",\"pid\":7}\n");
}

TEST(WorkspaceFiles, EventReaderTable) {
    // Differs from what the store writes in three ways the reader accepts: a space in place of the
    // T, an offset other than Z, and an optional key that is null.
    const std::string line =
        R"({"workspace_id":"w","sequence":1,"timestamp":"2023-11-14 22:13:20+01:00","kind":"filesystem.created","harness":null})";
    // An empty `error` means the text must read and give `events` events; otherwise the kind must
    // match and `events` is not looked at. Bytes that are not UTF-8 count as Io, while
    // well-encoded text that is no event counts as Json. Blank lines are skipped, also those
    // holding just spaces or tabs.
    struct Case {
        std::string text;
        std::optional<StoreError::Kind> error;
        std::size_t events;
    } cases[] = {
        {"", std::nullopt, 0},
        {"\n  \n\t\n", std::nullopt, 0},
        {line + "\r\n" + line, std::nullopt, 2},                        // CR LF, and a last line without LF
        {line + "\n" + line.substr(0, 30), StoreError::Kind::Json, 0},  // a torn last line
        {std::string("\xff\n"), StoreError::Kind::Io, 0},
        {R"({"workspace_id":"w","sequence":1,"timestamp":"2023-11-14T22:13:20Z","kind":"file.created"})",
         StoreError::Kind::Json, 0},
        {R"({"workspace_id":"w","sequence":-1,"timestamp":"2023-11-14T22:13:20Z","kind":"git.changed"})",
         StoreError::Kind::Json, 0},
        {line + " x", StoreError::Kind::Json, 0},
        {"[1]", StoreError::Kind::Json, 0},
    };
    for (const Case& c : cases) {
        auto got = read_event_lines(c.text);
        if (c.error) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().kind, *c.error) << c.text << " " << got.error().message();
        } else {
            // The text after << is evaluated when the assertion fails and not before, so `error()`
            // is not called on a result that holds a value.
            ASSERT_TRUE(got) << c.text << " " << got.error().message();
            EXPECT_EQ(got->size(), c.events);
        }
    }
    auto read = read_event_lines(line);
    ASSERT_TRUE(read);
    // 22:13:20 at +01:00 is 21:13:20 UTC, that is 1700000000 - 3600 = 1699996400.
    EXPECT_EQ((*read)[0].timestamp, (platform::Timestamp{1699996400, 0}));  // converted to UTC
    EXPECT_FALSE((*read)[0].harness);
    // JSON of the wrong shape must name the type that was expected, so that the message says what
    // the line should have been.
    auto wrong = read_event_lines("5");
    EXPECT_NE(wrong.error().message().find("struct WorkspaceEvent"), std::string::npos) << wrong.error().message();
    // Index 5 is the row with the kind "file.created"; a row put in before it would make this
    // check look at another error. The message must mention a kind that is accepted.
    auto unknown = read_event_lines(cases[5].text);
    EXPECT_NE(unknown.error().message().find("git.changed"), std::string::npos) << unknown.error().message();
}

// The snapshot says 1 and the log says 5, as after a crash between an append and the next write of
// meta.json. Taking the lower number would hand out sequences 2 to 5 a second time.
TEST(WorkspaceFiles, LoadTakesTheHigherSequence) {
    testkit::ScratchDir dir;
    const fs::path ws = dir / "ws";
    fs::create_directories(ws);
    // The unknown key `extra` must be ignored, and the missing repository_identity must read as
    // none.
    testkit::write_text(ws / "meta.json", R"({"workspace_id":"ws_a","canonical_root":"/w","sequence":1,
        "created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","extra":1})");
    testkit::write_text(
        ws / "events.jsonl",
        R"({"workspace_id":"ws_a","sequence":5,"timestamp":"2023-11-14T22:13:20Z","kind":"git.changed"})"
        "\n");
    // changed_paths is left out and must come back as an empty list, although `dirty` is required,
    // as the next test shows.
    testkit::write_text(ws / "git.json", R"({"dirty":true,"last_sequence":5})");
    auto loaded = load_workspace(ws);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->meta.sequence, 5u);
    EXPECT_TRUE(loaded->git.dirty);
    EXPECT_TRUE(loaded->git.changed_paths.empty());
    EXPECT_FALSE(loaded->meta.repository_identity);

    // The directory is called "ws", which is no workspace id, so nothing can stand in for the lost
    // meta.json and the load fails.
    fs::remove(ws / "meta.json");
    EXPECT_EQ(load_workspace(ws).error().kind, StoreError::Kind::Io);
}

// Content that does not read is left out and noted, and the load goes on; numbering goes on
// after the highest sequence anything read shows. Only a meta.json outside a directory named by
// a workspace id, or a file that cannot be read at all, still fails the load.
TEST(WorkspaceFiles, LoadSetsAsideWhatDoesNotReadAndNumbersPastAllItShows) {
    testkit::ScratchDir dir;
    // The name has the form of an id on purpose: it is what the load falls back on when meta.json
    // does not read.
    const fs::path ws = dir / "ws_0123456789abcdef";
    fs::create_directories(ws);
    const std::string event =
        R"({"workspace_id":"ws_0123456789abcdef","sequence":5,"timestamp":"2023-11-14T22:13:20Z","kind":"git.changed"})";
    testkit::write_text(ws / "meta.json", R"({"workspace_id":"ws_0123456789abcdef","canonical_root":"/w","sequence":1,
        "created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z"})");
    testkit::write_text(ws / "events.jsonl", event + "\n");
    testkit::write_text(ws / "git.json", R"({"dirty":true,"last_sequence":5})");

    // `file` is overwritten with `text`, and `names` is a fragment the noted reason must contain,
    // or null where the text reads well and just raises the sequence. The torn event line still
    // counts with its 12, although it gives no event, so that number is not used again; a
    // checkpoint at 9 and a row at 7 raise the result from 5 in the same way.
    struct Case {
        const char* file;
        std::string text;
        const char* names;
        std::uint64_t sequence;
    } cases[] = {
        {"git.json", R"({"last_sequence":5})", "dirty", 5},
        {"git.json", R"({"dirty":true,"changed_paths":null,"last_sequence":5})", "json: ", 5},
        {"git.json", "", "json: ", 5},
        {"checkpoints.json", "{}", "json: ", 5},
        {"files.json", R"({"a":[]})", "struct FileState", 5},
        {"meta.json", "[]", "struct WorkspaceMeta", 5},
        {"meta.json", R"({"workspace_id":"a","workspace_id":"b"})", "duplicate", 5},
        {"events.jsonl", event + "\n" + R"({"workspace_id":"ws_0123456789abcdef","sequence":12,"timest)" + "\n",
         "line 2: json: ", 12},
        {"events.jsonl", event + "\n\xff\xfe\n", "line 2: stream did not contain valid UTF-8", 5},
        {"checkpoints.json",
         R"([{"checkpoint_id":"wscp_1","workspace_id":"ws_0123456789abcdef","sequence":9,"timestamp":"2023-11-14T22:13:20Z"}])",
         nullptr, 9},
        {"files.json",
         R"({"a":{"path":"a","exists":true,"size":1,"modified_at":"2023-11-14T22:13:20Z","last_sequence":7}})", nullptr,
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.text);
        testkit::ScratchDir one;
        // The copy keeps the directory's name, since the meta.json cases expect the id to come
        // from it.
        const fs::path copy = one / ws.filename();
        fs::copy(ws, copy, fs::copy_options::recursive);
        testkit::write_text(copy / c.file, c.text);
        auto got = load_workspace(copy);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->meta.sequence, c.sequence);
        if (c.names == nullptr) {
            EXPECT_TRUE(got->damage.empty());
            continue;
        }
        // One bad file gives one note; the files next to it must not be reported along with it.
        ASSERT_EQ(got->damage.size(), 1u);
        EXPECT_EQ(got->damage[0].file, c.file);
        EXPECT_NE(got->damage[0].reason.find(c.names), std::string::npos) << got->damage[0].reason;
        // Without its meta the workspace waits for its root; its id is its directory's name, and
        // its table, with no files.json here, is unknown too.
        const bool meta = std::string(c.file) == "meta.json";
        EXPECT_EQ(got->table_unknown, meta || std::string(c.file) == "files.json");
        EXPECT_EQ(got->meta.canonical_root.empty(), meta);
        EXPECT_EQ(got->meta.workspace_id, "ws_0123456789abcdef");
    }

    // Outside a directory named by an id a meta.json that does not read fails the load, and
    // so does one that cannot be read at all.
    testkit::ScratchDir other;
    fs::copy(ws, other / "plain", fs::copy_options::recursive);
    testkit::write_text(other / "plain/meta.json", "[]");
    EXPECT_EQ(load_workspace(other / "plain").error().kind, StoreError::Kind::Json);
    fs::remove(ws / "meta.json");
    // A directory in the file's place makes the read itself fail. That is an error even under a
    // name that is an id, unlike content that does not parse or, below, a file that is absent.
    fs::create_directory(ws / "meta.json");
    EXPECT_EQ(load_workspace(ws).error().kind, StoreError::Kind::Io);
    fs::remove(ws / "meta.json");
    auto unrooted = load_workspace(ws);
    ASSERT_TRUE(unrooted);
    EXPECT_EQ(unrooted->damage.at(0).reason, "missing");
}

// A record as the store keeps it, written to a scratch directory.
struct Written {
    testkit::ScratchDir scratch;
    OpenWorkspace record;

    // Nothing but the directory exists until the first `persist_workspace`. Its name is not an id,
    // so loads of this record need a meta.json that reads.
    Written() {
        record.dir = scratch / "ws";
        fs::create_directories(record.dir);
        record.meta = WorkspaceMeta{"ws_0123456789abcdef", "/w", std::nullopt, 0, at(0), at(0)};
    }
    // Keeps the record consistent the way the store does: each event takes the next sequence, and
    // its time carries that number as nanoseconds, so event 3 is at 22:13:20.000000003Z. The meta
    // follows the last event in both, which lets a test compare a loaded meta with this one.
    void add_events(int n) {
        for (int i = 0; i < n; ++i) {
            const std::uint64_t seq = ++record.meta.sequence;
            record.meta.updated_at = at(static_cast<std::uint32_t>(seq));
            record.events.push_back(WorkspaceEvent{record.meta.workspace_id,
                                                   seq,
                                                   at(static_cast<std::uint32_t>(seq)),
                                                   WorkspaceEventKind::ProcessStarted,
                                                   "s1",
                                                   {},
                                                   {},
                                                   "s1"});
        }
    }
    fs::path file(const char* name) const { return record.dir / name; }
    std::string log() const { return testkit::read_text(file("events.jsonl")); }
};

constexpr const char* kSixFiles[] = {"events.jsonl", "files.json",       "files.jsonl",
                                     "git.json",     "checkpoints.json", "meta.json"};

// The inode of each file: a file written whole through its temporary sibling gets a new one, a
// file appended to, emptied or left alone keeps its own.
std::map<std::string, ino_t> inodes(const Written& w) {
    std::map<std::string, ino_t> out;
    for (const char* name : kSixFiles) {
        struct stat st {};
        // A missing file gets 0, so one that appears or vanishes between two calls counts as
        // replaced too.
        out[name] = ::stat(w.file(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    return out;
}

// Both maps must come from `inodes`, which fills in the same six names each time; `at` throws on a
// name the second map lacks.
std::set<std::string> replaced(const std::map<std::string, ino_t>& before, const std::map<std::string, ino_t>& after) {
    std::set<std::string> out;
    for (const auto& [name, ino] : before)
        if (after.at(name) != ino) out.insert(name);
    return out;
}

// `seq` becomes the row's last_sequence. A row of a deleted file has size 0.
FileState row(const std::string& path, std::uint64_t seq, bool exists = true) {
    return FileState{path, exists, exists ? 1u : 0u, at(0), std::nullopt, seq};
}

TEST(WorkspacePersist, AppendsEventsAndRowsAndWritesTheSnapshotWhenDue) {
    Written w;
    // This first write has to create the files that are appended to as well. Were one missing
    // here, its inode would go from 0 to a real number below and it would count as replaced.
    ASSERT_TRUE(persist_workspace(w.record));
    EXPECT_EQ(w.log(), "");
    EXPECT_EQ(testkit::read_text(w.file("files.jsonl")), "");
    auto before = inodes(w);

    // Events and rows are appended; the snapshot (files.json, meta.json) stays as it was.
    w.add_events(3);
    w.record.files["a"] = row("a", 1);
    w.record.files["b"] = row("b", 2);
    // `a` is named twice but gets one line, at the place of its last mention, hence `b` before `a`
    // in the file.
    w.record.changed_rows = {"a", "b", "a"};
    ASSERT_TRUE(persist_workspace(w.record));
    EXPECT_EQ(w.log(), events_text(w.record.events));
    EXPECT_EQ(testkit::read_text(w.file("files.jsonl")),
              row_line("b", &w.record.files["b"]) + "\n" + row_line("a", &w.record.files["a"]) + "\n");
    EXPECT_EQ(testkit::read_text(w.file("files.json")), "{}");
    auto after = inodes(w);
    EXPECT_TRUE(replaced(before, after).empty());

    // A row that went is a removal line; nothing changed, nothing written.
    w.record.files.erase("b");
    // The path is named as changed but has no row any more, and that combination is what produces
    // the removal line.
    w.record.changed_rows = {"b"};
    ASSERT_TRUE(persist_workspace(w.record));
    EXPECT_EQ(testkit::lines_of(w.file("files.jsonl")).back(), R"({"removed":"b"})");
    const std::string rows = testkit::read_text(w.file("files.jsonl"));
    // Holds because the write before cleared `changed_rows`; left in place, `b` would get a second
    // removal line.
    ASSERT_TRUE(persist_workspace(w.record));
    EXPECT_EQ(testkit::read_text(w.file("files.jsonl")), rows);
    EXPECT_TRUE(replaced(before, inodes(w)).empty());

    // A load is the snapshot with the rows over it, and the log's sequence.
    auto loaded = load_workspace(w.record.dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->files, w.record.files);
    // meta.json still holds sequence 0 and the first update time, so both values must have been
    // taken from the last event.
    EXPECT_EQ(loaded->meta, w.record.meta);
    EXPECT_EQ(loaded->events, w.record.events);
    // A line cut short, or one that is no row, ends what is taken; the load still succeeds.
    for (const char* tail : {R"({"path":"c","exi)", "not a row\n{\"removed\":\"a\"}\n"}) {
        testkit::write_text(w.file("files.jsonl"), rows + tail);
        auto damaged = load_workspace(w.record.dir);
        ASSERT_TRUE(damaged) << damaged.error().message();
        // The second tail has a valid removal of `a` after its bad line. With `a` still in the
        // table, reading has stopped at the bad line and not merely skipped it.
        EXPECT_EQ(damaged->files, w.record.files) << tail;
    }
    testkit::write_text(w.file("files.jsonl"), rows);

    // A checkpoint's write (snapshot_due) brings the snapshot up to date and empties files.jsonl.
    w.add_events(2);
    w.record.checkpoints.push_back(WorkspaceCheckpoint{"wscp_1", w.record.meta.workspace_id, 5, at(0)});
    w.record.snapshot_due = true;
    // Taken again just before the write, so the comparison covers this write alone.
    before = inodes(w);
    ASSERT_TRUE(persist_workspace(w.record));
    EXPECT_EQ(testkit::read_text(w.file("checkpoints.json")), checkpoints_text(w.record.checkpoints));
    EXPECT_EQ(testkit::read_text(w.file("files.json")), files_text(w.record.files));
    EXPECT_EQ(testkit::read_text(w.file("meta.json")), meta_text(w.record.meta));
    EXPECT_EQ(testkit::read_text(w.file("files.jsonl")), "");
    // files.jsonl is emptied in place and events.jsonl is appended to, so both keep their inodes;
    // git.json has not changed.
    EXPECT_EQ(replaced(before, inodes(w)), (std::set<std::string>{"checkpoints.json", "files.json", "meta.json"}));

    // Once what was appended since reaches a quarter of the snapshot (64 KiB at least), the
    // snapshot is written again.
    for (int i = 0; i < 2000; ++i) w.record.files["big/" + std::to_string(i)] = row("big/" + std::to_string(i), 5);
    w.record.snapshot_due = true;
    ASSERT_TRUE(persist_workspace(w.record));
    const std::size_t threshold =
        std::max<std::size_t>(kSnapshotFloor, testkit::read_text(w.file("files.json")).size() / kSnapshotShare);
    std::size_t appended = 0;  // to events.jsonl and files.jsonl since the snapshot
    // Each round adds one event and one row and sums by how much the two files grew. An empty
    // files.jsonl after a write shows that the snapshot was written again, and the loop ends.
    for (int i = 0;; ++i) {
        // Ends the test if the snapshot never falls due.
        ASSERT_LT(i, 10000);
        const std::size_t log = w.log().size();
        const std::size_t rows = testkit::read_text(w.file("files.jsonl")).size();
        w.add_events(1);
        const std::string path = "big/" + std::to_string(i);
        w.record.files[path].last_sequence = w.record.meta.sequence;
        w.record.changed_rows = {path};
        ASSERT_TRUE(persist_workspace(w.record));
        if (i > 0 && testkit::read_text(w.file("files.jsonl")).empty()) break;
        appended += w.log().size() - log + testkit::read_text(w.file("files.jsonl")).size() - rows;
    }
    // The round that set off the snapshot left the loop before it was counted, so the sum is still
    // below the threshold. Adding 512 bytes, room for that one round, must reach it; together the
    // two checks pin the write to the right round.
    EXPECT_LT(appended, threshold);
    EXPECT_GE(appended + 512, threshold);
    EXPECT_EQ(testkit::read_text(w.file("files.json")), files_text(w.record.files));
    EXPECT_EQ(testkit::read_text(w.file("files.jsonl")), "");
}

TEST(WorkspacePersist, RowsOfDeletedFilesAreKeptOnlyAfterTheOldestCheckpoint) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> checkpoints;
        std::size_t keep;
        std::set<std::string> left;
    } cases[] = {
        {"no checkpoint", {}, 10, {"live"}},
        {"after the oldest checkpoint", {4, 2}, 10, {"live", "gone3", "gone4"}},
        {"at most `keep`, the newest", {0}, 2, {"live", "gone3", "gone4"}},
    };
    // With checkpoints at 4 and 2 the oldest is 2, whatever their order in the list: gone1 and
    // gone2 go, gone3 and gone4 stay. With one at 0 all four qualify, and `keep` of 2 leaves the
    // newest two. The row of the existing file is not subject to either rule.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenWorkspace w;
        w.files["live"] = row("live", 1);
        for (std::uint64_t seq : {1, 2, 3, 4}) {
            const std::string path = "gone" + std::to_string(seq);
            w.files[path] = row(path, seq, false);
        }
        for (std::uint64_t seq : c.checkpoints) w.checkpoints.push_back(WorkspaceCheckpoint{"wscp", "ws", seq, at(0)});
        drop_deleted_rows(w, c.keep);
        std::set<std::string> left;
        for (const auto& [path, r] : w.files) left.insert(path);
        EXPECT_EQ(left, c.left);
    }
}

// Beyond what memory keeps, the oldest events are read from events.jsonl, and the file is kept
// exact through loads and whole writes.
TEST(WorkspacePersist, OldEventsLeaveMemoryAndAreReadBackFromTheLog) {
    Written w;
    // The write leaves the newest kEventsInMemory events in memory, and the other kEventsInMemory
    // + 100 become the archive, which exists in the log file alone.
    w.add_events(static_cast<int>(2 * kEventsInMemory + 100));
    ASSERT_TRUE(persist_workspace(w.record));
    const std::vector<WorkspaceEvent> all = *read_event_lines(w.log());
    EXPECT_EQ(w.record.events.size(), kEventsInMemory);
    EXPECT_EQ(w.record.archive.count, all.size() - kEventsInMemory);

    // Joins the archived events to those in memory, as a caller wanting the full history must. The
    // final filter applies to both parts, so `after` may also lie beyond the archive.
    auto archived_after = [](const OpenWorkspace& r, std::uint64_t after) {
        std::vector<WorkspaceEvent> out;
        EXPECT_TRUE(read_archived_events(r, after, [&](WorkspaceEvent&& e) { out.push_back(std::move(e)); }));
        out.insert(out.end(), r.events.begin(), r.events.end());
        std::erase_if(out, [&](const WorkspaceEvent& e) { return e.sequence <= after; });
        return out;
    };
    // Sequences start at 1, so the event after `after` is at index `after` of `all`. The last two
    // values lie at the seam and the end: one archived event plus all of memory, and the very last
    // event alone.
    for (std::uint64_t after : {0ul, 1ul, 1023ul, 1024ul, 5000ul, all.size() - kEventsInMemory - 1ul, all.size() - 1ul})
        EXPECT_EQ(archived_after(w.record, after), std::vector<WorkspaceEvent>(all.begin() + after, all.end()))
            << after;

    auto loaded = load_workspace(w.record.dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_LE(loaded->events.size(), 2 * kEventsInMemory);
    EXPECT_EQ(archived_after(*loaded, 0), all);
    EXPECT_EQ(loaded->meta.sequence, all.size());

    // A log changed behind the store's back is written whole again, the archived lines with it.
    testkit::write_text(w.file("events.jsonl"), w.log().substr(0, w.log().size() - 10));
    w.add_events(1);
    ASSERT_TRUE(persist_workspace(w.record));
    const std::vector<WorkspaceEvent> now = *read_event_lines(w.log());
    ASSERT_EQ(now.size(), all.size() + 1);
    EXPECT_EQ(std::vector<WorkspaceEvent>(now.begin(), now.end() - 1), all);

    // An archived part that no longer reads back is an error, not a shorter answer.
    testkit::write_text(w.file("events.jsonl"), "");
    ASSERT_GT(w.record.archive.count, 0u);
    EXPECT_FALSE(read_archived_events(w.record, 0, [](WorkspaceEvent&&) {}));
}

TEST(WorkspacePersist, AFileChangedBehindTheStoreIsWrittenWhole) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"cut short",
         [](const fs::path& p) {
             auto t = testkit::read_text(p);
             testkit::write_text(p, t.substr(0, t.size() / 2));
         }},
        {"a line added",
         [](const fs::path& p) {
             auto t = testkit::read_text(p);
             // In a file without a line feed, `find` gives npos and npos + 1 wraps to 0, so
             // nothing is added and the same bytes are written again.
             testkit::write_text(p, t + t.substr(0, t.find('\n') + 1));
         }},
        {"emptied", [](const fs::path& p) { testkit::write_text(p, ""); }},
        {"removed", [](const fs::path& p) { fs::remove(p); }},
        {"edited in place, same size, later",
         [](const fs::path& p) {
             auto t = testkit::read_text(p);
             t[0] = t[0] == '{' ? '[' : '{';
             testkit::write_text(p, t);
             // The size does not change, so the time has to give the edit away. Setting it
             // outright to one second past the epoch makes it differ however coarse the file
             // system's clock is.
             timespec times[2] = {{1, 0}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With 0 nothing in the record has changed and the write must still notice the disk; with
        // 1 there is an event to append, which must not land behind the altered content.
        for (int more : {0, 1}) {
            Written w;
            w.add_events(3);
            ASSERT_TRUE(persist_workspace(w.record));
            for (const char* name : kSixFiles) c.change(w.file(name));
            w.add_events(more);
            ASSERT_TRUE(persist_workspace(w.record));
            EXPECT_EQ(w.log(), events_text(w.record.events));
            EXPECT_EQ(testkit::read_text(w.file("meta.json")), meta_text(w.record.meta));
            EXPECT_EQ(testkit::read_text(w.file("files.json")), files_text(w.record.files));
            EXPECT_EQ(testkit::read_text(w.file("git.json")), git_text(w.record.git));
            EXPECT_EQ(testkit::read_text(w.file("checkpoints.json")), checkpoints_text(w.record.checkpoints));
        }
    }
}

TEST(WorkspacePersist, ALoadDropsAnUnfinishedLastLineAndTheNextWriteMendsTheLog) {
    Written w;
    w.add_events(4);
    ASSERT_TRUE(persist_workspace(w.record));
    const std::string whole = w.log();
    // Its length is the offset at which the fourth line starts, used to cut the log inside that
    // line.
    const std::string three = events_text({w.record.events.begin(), w.record.events.begin() + 3});

    // What counts is whether the last line is a complete record: cut 30 bytes in it is dropped,
    // leaving 3 events, but lacking just its line feed it is kept, giving 4.
    struct Case {
        const char* what;
        std::string log;
        std::size_t events;
    } cases[] = {
        {"an append cut in its line", whole.substr(0, three.size() + 30), 3},
        {"an append cut in a multi-byte character", three + "{\"workspace_id\":\"\xc3", 3},
        {"an append cut before its line feed", whole.substr(0, whole.size() - 1), 4},
        {"the first line cut", whole.substr(0, 20), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::write_text(w.file("events.jsonl"), c.log);
        auto loaded = load_workspace(w.record.dir);
        ASSERT_TRUE(loaded) << loaded.error().message();
        ASSERT_EQ(loaded->events.size(), c.events);
        // Writes the loaded record, not `w.record`, so the log is mended to what the load took. In
        // the third case this puts the missing line feed back.
        ASSERT_TRUE(persist_workspace(*loaded));
        EXPECT_EQ(w.log(), events_text(loaded->events));
    }

    // A damaged line that is not the last is left out and noted; the rest is the history.
    testkit::write_text(w.file("events.jsonl"), whole.substr(0, 20) + "\n" + whole);
    auto damaged = load_workspace(w.record.dir);
    ASSERT_TRUE(damaged) << damaged.error().message();
    EXPECT_EQ(damaged->events.size(), 4u);
    ASSERT_EQ(damaged->damage.size(), 1u);
    EXPECT_EQ(damaged->damage[0].file, "events.jsonl");
    // `rfind` with position 0 tests for a prefix; the line number in the reason counts from 1.
    EXPECT_EQ(damaged->damage[0].reason.rfind("line 1: json: ", 0), 0u) << damaged->damage[0].reason;

    // Files read back as they were written are left alone by the first write after the load.
    testkit::write_text(w.file("events.jsonl"), whole);
    auto loaded = load_workspace(w.record.dir);
    ASSERT_TRUE(loaded);
    const auto before = inodes(w);
    // The load must leave in the record what a write needs to recognise the files as unchanged.
    // Without it this write would replace them and their inodes would differ.
    ASSERT_TRUE(persist_workspace(*loaded));
    EXPECT_TRUE(replaced(before, inodes(w)).empty());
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
    // The id is "ws_" and the first 16 hex digits of the hash of the resolved path, which is why
    // the link gives the same one. The comparison needs the scratch path itself to be free of
    // links.
    EXPECT_EQ(a->id, "ws_" + platform::sha256_hex((dir / "w").string()).substr(0, 16));
    EXPECT_TRUE(is_workspace_id(a->id));
    EXPECT_EQ(workspace_id_for(dir / "file").error().message(),
              "workspace root is not a directory: " + (dir / "file").string());
    EXPECT_EQ(workspace_id_for(dir / "nope").error().message(),
              "workspace root does not exist: " + (dir / "nope").string());
    // Upper-case digits, too few, a path, one digit too many and nothing at all: the form is
    // exact, since an id also names a directory in the store.
    for (const char* bad : {"ws_0123456789ABCDEF", "ws_0123", "../x", "ws_0123456789abcdefa", ""})
        EXPECT_FALSE(is_workspace_id(bad)) << bad;
}

TEST(GitReading, PorcelainTable) {
    // Each line is two status characters, a space and a path; a rename gives its new path. The
    // result is sorted and free of duplicates, so b, a, b becomes a, b. Quotes are removed when
    // they enclose the whole path, but stay on the target of a rename, and lines too short to hold
    // a path are skipped.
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
    // The length is given because the string has NUL bytes in it and would otherwise end at the
    // first: 17 + 18 + 19 = 54. The name is what lies between the first and the last dot, so a
    // driver's name may contain dots itself, and each is listed once in order of appearance.
    EXPECT_EQ(filter_driver_names(std::string("filter.lfs.clean\0filter.lfs.smudge\0filter.a.b.process\0", 54)),
              (std::vector<std::string>{"lfs", "a.b"}));
}

}  // namespace
}  // namespace tavrin::workspace
