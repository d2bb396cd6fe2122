/*
 * Drives a workspace store over scratch directories, from the first walk of a tree through
 * recorded changes, checkpoints, restarts, damaged files, git readings and live watching. A root
 * passed to ensure yields an id that the later calls take, and changes then reach the store by
 * reconcile, by apply_change, or by a queue that a tick empties. Events are numbered from 1 per
 * workspace, and many tests compare those numbers with the file table and with the files under
 * durable/workspaces. Tests that reopen a store over the same data directory check what was really
 * written. The git tests put a script in place of git to control its output and its timing.
 */
#include "workspace/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/digest.hpp"
#include "support/scratch.hpp"
#include "workspace/files.hpp"
#include "workspace/identity.hpp"
#include "workspace/paths.hpp"

namespace tavrin::workspace {
namespace {

namespace fs = std::filesystem;
using testkit::write_text;
using K = WorkspaceEventKind;

// Sets access and modification time alike, so the timestamps written to files.json are known
// exactly. It returns void because ASSERT_EQ needs that, which also lets the fixture's constructor
// use it.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<K> kinds_of(const std::vector<WorkspaceEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// A small tree: two top-level files in byte order B < a, nested directories, ignored names.
struct Fixture {
    testkit::ScratchDir scratch;
    fs::path data = scratch / "data";
    fs::path root = scratch / "w";

    Fixture() {
        write_text(root / "B.txt", "B");
        write_text(root / "a.txt", "");
        // The two sizes sit on either side of the hashing limit: 262144 bytes is still hashed, and
        // one byte more is recorded without a hash.
        write_text(root / "dir/x", std::string(262144, 'x'));
        write_text(root / "dir2/y", std::string(262145, 'y'));
        write_text(root / "node_modules/m.js", "m");
        write_text(root / "notes.swp", "s");
        write_text(root / "notes~", "s");
        // An ignored name applies to a plain file too, not just to a directory.
        write_text(root / "sub/dist", "a file named like a build directory");
        write_text(root / "app.log", "l");
        write_text(root / ".gitignore", "*.log\n");
        // The fractions differ in how many digits they need: 120000000 ns prints as .120, 120000
        // as .000120, 120 as .000000120, and zero prints no fraction at all.
        set_mtime(root / "B.txt", 1700000000, 120000000);
        set_mtime(root / "a.txt", 1700000000, 120000);
        set_mtime(root / "dir/x", 1700000000, 120);
        set_mtime(root / "dir2/y", 1700000000, 0);
    }
};

TEST(WorkspaceStore, EnsureWalksTheTreeAndWritesFiveFiles) {
    Fixture f;
    auto store = WorkspaceStore::open(f.data, false);
    ASSERT_TRUE(store);
    auto id = (*store)->ensure(f.root);
    ASSERT_TRUE(id) << id.error().message();
    // A root spelled with dot-dot must lead to the same workspace, or one tree would get two ids
    // and two histories.
    EXPECT_EQ((*store)->ensure(f.root / "dir" / "..").value(), *id);
    // The first walk fills the table without recording events, so numbering has not begun.
    EXPECT_EQ((*store)->sequence(*id).value(), 0u);

    const fs::path dir = f.data / "durable/workspaces" / *id;
    EXPECT_EQ(testkit::mode_of(f.data / "durable/workspaces") & 0777, 0700u);
    EXPECT_EQ(testkit::mode_of(dir) & 0777, 0700u);
    for (const char* name : {"meta.json", "files.json", "git.json", "checkpoints.json", "events.jsonl"})
        EXPECT_EQ(testkit::mode_of(dir / name) & 0777, 0600u) << name;

    const std::string files = testkit::read_text(dir / "files.json");
    // The keys carry their quotes and opening brace, so a search finds a row and not the same text
    // inside another path.
    const std::string b = "\"B.txt\": {", a = "\"a.txt\": {", x = "\"dir/x\": {", y = "\"dir2/y\": {";
    ASSERT_NE(files.find(b), std::string::npos) << files;
    EXPECT_LT(files.find(b), files.find(a));
    // Byte order of the whole path: the slash in dir/x (0x2F) sorts before the 2 in dir2/y (0x32).
    EXPECT_LT(files.find(x), files.find(y));
    for (const char* absent : {"node_modules", "swp", "notes~", "dist", "app.log", "Thumbs"})
        EXPECT_EQ(files.find(absent), std::string::npos) << absent;
    EXPECT_NE(files.find(".120Z"), std::string::npos);
    EXPECT_NE(files.find(".000120Z"), std::string::npos);
    EXPECT_NE(files.find(".000000120Z"), std::string::npos);
    EXPECT_NE(files.find("\"modified_at\": \"2023-11-14T22:13:20Z\""), std::string::npos);
    // The file ends at its closing brace, with no newline after it.
    EXPECT_EQ(files.back(), '}');

    auto facts = (*store)->state(*id, {});
    ASSERT_TRUE(facts);
    std::map<std::string, FileState> rows;
    for (const auto& r : facts->files) rows[r.path] = r;
    EXPECT_EQ(rows["B.txt"].hash, platform::sha256_hex("B"));
    EXPECT_TRUE(rows["dir/x"].hash);
    // An empty file has no hash, just like one over the size limit, so a missing hash does not
    // mean the file is large.
    EXPECT_FALSE(rows["a.txt"].hash);
    EXPECT_FALSE(rows["dir2/y"].hash);
    // The file that supplies ignore rules is itself recorded like any other.
    EXPECT_EQ(rows.count(".gitignore"), 1u);
}

TEST(WorkspaceStore, ReconcileReportsChangesMadeWhileNobodyWatched) {
    Fixture f;
    std::string id;
    {
        // The inner scope closes this store before the tree changes, so the next one has just the
        // saved table to compare with the disk.
        auto store = WorkspaceStore::open(f.data, false);
        id = (*store)->ensure(f.root).value();
        EXPECT_EQ((*store)->reconcile(id).value(), 0u);  // nothing changed: nothing recorded
    }
    write_text(f.root / "new.txt", "n");
    write_text(f.root / "B.txt", "BB");
    fs::remove(f.root / "a.txt");

    auto store = WorkspaceStore::open(f.data, false);
    // Taken before reconcile, so the checkpoint holds the table as it was at sequence 0 and the
    // later diff has the three changes to find.
    auto cp = (*store)->checkpoint(id);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->sequence, 0u);
    EXPECT_EQ((*store)->reconcile(id).value(), 3u);
    auto events = (*store)->events_since(id, 0).value();
    // Deletions are reported first: by path alone B.txt would come before a.txt.
    EXPECT_EQ(kinds_of(events), (std::vector<K>{K::FilesystemDeleted, K::FilesystemModified, K::FilesystemCreated}));
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
    EXPECT_EQ(events[0].resource, "a.txt");

    // The start of a diff may be given as a checkpoint id, as here, or as a sequence number, as
    // further down.
    auto diff = (*store)->diff_since(id, cp->checkpoint_id, {}).value();
    EXPECT_EQ(diff.files.created, std::vector<std::string>{"new.txt"});
    EXPECT_EQ(diff.files.modified, std::vector<std::string>{"B.txt"});
    EXPECT_EQ(diff.files.deleted, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(diff.to_sequence, 3u);
    std::string upper = cp->checkpoint_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Checkpoint ids are compared with case, so the same id in capitals is unknown, and the
    // message repeats it as it was given.
    EXPECT_EQ((*store)->diff_since(id, upper, {}).error().message(), "unknown checkpoint " + upper);

    // The tombstone survives a restart; a later diff from the current sequence is empty.
    auto again = WorkspaceStore::open(f.data, false);
    // state leaves deleted rows out, while files.json keeps them marked as not existing. The
    // earlier store is still open here, so reconcile itself must have written the row.
    auto facts = (*again)->state(id, {}).value();
    EXPECT_TRUE(std::none_of(facts.files.begin(), facts.files.end(), [](auto& r) { return r.path == "a.txt"; }));
    EXPECT_NE(testkit::read_text(f.data / "durable/workspaces" / id / "files.json").find("\"exists\": false"),
              std::string::npos);
    auto empty = (*again)->diff_since(id, std::uint64_t{3}, {}).value();
    EXPECT_TRUE(empty.files.created.empty() && empty.files.deleted.empty());
    EXPECT_EQ(empty.from_sequence, 3u);
}

TEST(WorkspaceStore, ApplyFollowsTheFileTable) {
    Fixture f;
    auto store = WorkspaceStore::open(f.data, false).value();
    const std::string id = store->ensure(f.root).value();
    using C = FsChange::Kind;
    // The steps share one store and run in order, so a later step sees the rows that earlier ones
    // left.
    struct Step {
        FsChange change;
        std::optional<K> kind;  // none: no event
    } steps[] = {
        {{C::Modified, f.root / "B.txt"}, std::nullopt},           // same size and hash
        {{C::Modified, f.root / "a.txt"}, K::FilesystemModified},  // unhashed: every time
        {{C::Created, f.root / "gone"}, std::nullopt},
        {{C::Created, f.root / "dir"}, std::nullopt},
        {{C::Created, f.root / "x.swp"}, std::nullopt},
        {{C::Deleted, f.root / "never-seen"}, K::FilesystemDeleted},
        {{C::Deleted, f.root / "node_modules/m.js"}, std::nullopt},
        {{C::Renamed, f.root / "B.txt", f.root / "C.txt"}, K::FilesystemRenamed},
        {{C::Created, f.root / "../outside"}, std::nullopt},
        {{C::Created, f.root / "fifo"}, std::nullopt},  // never opened for reading, never waited on
    };
    fs::rename(f.root / "B.txt", f.root / "C.txt");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so a
    // store that tried to hash it would hang the test.
    ASSERT_EQ(::mkfifo((f.root / "fifo").c_str(), 0600), 0);
    for (const Step& s : steps) {
        auto applied = store->apply_change(id, s.change);
        ASSERT_TRUE(applied);
        // The outer result says whether the call worked and the inner optional whether it recorded
        // an event. An ignored name, a directory or a path outside the root is therefore success
        // with nothing inside, not an error.
        EXPECT_EQ(applied->has_value(), s.kind.has_value()) << s.change.path;
    }
    ASSERT_TRUE(store->persist(id));
    auto events = store->events_since(id, 0).value();
    // Three of the ten steps leave an event. The deletion of a path that never had a row is one of
    // them, since its absence from the table does not prove it never existed.
    EXPECT_EQ(kinds_of(events), (std::vector<K>{K::FilesystemModified, K::FilesystemDeleted, K::FilesystemRenamed}));
    EXPECT_EQ(events[2].from_path, "B.txt");
    EXPECT_EQ(events[2].to_path, "C.txt");
    auto facts = store->state(id, {}).value();
    std::set<std::string> paths;
    for (const auto& r : facts.files) paths.insert(r.path);
    // A rename moves the row: the old path leaves the live table as the new one enters it.
    EXPECT_EQ(paths.count("B.txt"), 0u);
    EXPECT_EQ(paths.count("C.txt"), 1u);
    EXPECT_EQ(testkit::lines_of(f.data / "durable/workspaces" / id / "events.jsonl").size(), 3u);
}

TEST(WorkspaceStore, ReconcileDoesNotReportFilesBeyondTheWalkAsDeleted) {
    Fixture f;
    auto store = WorkspaceStore::open(f.data, false).value();
    const std::string id = store->ensure(f.root).value();
    // A file seventeen directories down is out of the walk's reach but still there.
    fs::path deep = f.root;
    // Seventeen levels is one step past where the walk turns back, so this file can get a row
    // through apply_change but not through a walk.
    for (int i = 0; i < 17; ++i) deep /= "d";
    write_text(deep / "deep.txt", "d");
    ASSERT_TRUE(store->apply_change(id, FsChange{FsChange::Kind::Created, deep / "deep.txt"}).value());
    // A row that the walk did not meet is not proof of deletion. Without a further look at the
    // disk, this reconcile would report deep.txt as gone.
    EXPECT_EQ(store->reconcile(id).value(), 0u);
}

// The table holds as many live rows as one walk records. Past that a change is an event and no
// row, a creation as for any path without a row; a reconcile reports nothing for files it has
// no room for, so it stays idempotent.
TEST(WorkspaceStore, TheFileTableHoldsNoMoreRowsThanTheWalk) {
    testkit::ScratchDir scratch;
    const fs::path root = scratch / "w";
    // Five files more than the table can hold, so the first walk has to leave some out.
    for (std::size_t i = 0; i < kMapFileLimit + 5; ++i) write_text(root / ("f" + std::to_string(i)), "x");
    auto store = WorkspaceStore::open(scratch / "data", false).value();
    const std::string id = store->ensure(root).value();
    // Counts live rows only, since state does not return deleted ones.
    auto live = [&] { return store->state(id, {}).value().files.size(); };
    ASSERT_EQ(live(), kMapFileLimit);
    std::set<std::string> recorded;
    const auto walked = store->state(id, {}).value();
    for (const auto& r : walked.files) recorded.insert(r.path);
    std::string unrecorded;
    // Which five were left out depends on the order of the walk, so one is searched for instead of
    // assumed. The loop ends because at least one name has no row.
    for (std::size_t i = 0; unrecorded.empty(); ++i)
        if (!recorded.count("f" + std::to_string(i))) unrecorded = "f" + std::to_string(i);

    using C = FsChange::Kind;
    write_text(root / "new", "n");
    write_text(root / unrecorded, "changed");
    // Neither the new file nor the changed one has a row or room for one. If reconcile reported
    // them, it would do so again on each call, as nothing could be stored to compare with next
    // time.
    EXPECT_EQ(store->reconcile(id).value(), 0u);
    ASSERT_TRUE(store->apply_change(id, {C::Created, root / "new"}).value());
    // The change is reported as modified but recorded as a creation, because the path has no row.
    // The list of kinds below has Created in second place for this reason.
    ASSERT_TRUE(store->apply_change(id, {C::Modified, root / unrecorded}).value());
    EXPECT_EQ(live(), kMapFileLimit);

    // A deletion makes room for the next file.
    fs::remove(root / *recorded.begin());
    ASSERT_TRUE(store->apply_change(id, {C::Deleted, root / *recorded.begin()}).value());
    // The same file was announced before while the table was full and got no row. Now the deletion
    // has left one free place, so it is recorded as created again and this time keeps its row.
    ASSERT_TRUE(store->apply_change(id, {C::Modified, root / "new"}).value());
    EXPECT_EQ(live(), kMapFileLimit);
    EXPECT_EQ(kinds_of(store->events_since(id, 0).value()),
              (std::vector<K>{K::FilesystemCreated, K::FilesystemCreated, K::FilesystemDeleted, K::FilesystemCreated}));
    ASSERT_TRUE(store->persist(id));
    EXPECT_EQ(store->reconcile(id).value(), 0u);

    // What a load finds is what the store held.
    const std::string before = json::to_compact(store->state(id, {}).value());
    ASSERT_TRUE(store->write_snapshots());
    // The first store is closed before the second opens, so the second can take its state from
    // disk alone.
    store.reset();
    auto again = WorkspaceStore::open(scratch / "data", false).value();
    EXPECT_EQ(json::to_compact(again->state(id, {}).value()), before);
    EXPECT_EQ(again->reconcile(id).value(), 0u);
}

// The daemon's data directory is never walked or recorded, wherever it lies: inside the root,
// or around it.
TEST(WorkspaceStore, TheDataDirectoryIsLeftOutWhereverItLies) {
    testkit::ScratchDir scratch;
    const fs::path root = scratch / "w";
    write_text(root / "src/a.c", "a");
    write_text(root / "state/durable/x.json", "x");
    // The data directory lies inside the root it serves. If it were walked, the store's own writes
    // would show up as changes to the workspace.
    auto store = WorkspaceStore::open(root / "state", false).value();
    const std::string id = store->ensure(root).value();
    std::vector<std::string> paths;
    const auto facts = store->state(id, {}).value();
    for (const auto& r : facts.files) paths.push_back(r.path);
    EXPECT_EQ(paths, std::vector<std::string>{"src/a.c"});
    using C = FsChange::Kind;
    // Covers a file that exists, one that does not, the directory itself, and a rename with both
    // ends inside. None of them may use up a sequence number.
    for (const FsChange& c :
         {FsChange{C::Created, root / "state/durable/x.json"}, FsChange{C::Deleted, root / "state/durable/gone.json"},
          FsChange{C::Deleted, root / "state"}, FsChange{C::Renamed, root / "state/a", root / "state/b"}})
        EXPECT_FALSE(store->apply_change(id, c).value()) << c.path;
    write_text(root / "state/out.txt", "o");
    fs::rename(root / "state/out.txt", root / "out.txt");
    // A rename that leaves the data directory does count, because its destination is an ordinary
    // path. It gets number 1, which also shows that the four changes above took none.
    EXPECT_EQ(store->apply_change(id, {C::Renamed, root / "state/out.txt", root / "out.txt"}).value(), 1u);
    // The file already has its row from the rename, so the walk finds nothing new.
    EXPECT_EQ(store->reconcile(id).value(), 0u);

    // A workspace inside the data directory records nothing.
    const std::string inner = store->ensure(root / "state").value();
    EXPECT_TRUE(store->state(inner, {}).value().files.empty());
    EXPECT_FALSE(store->apply_change(inner, {C::Created, root / "state/durable/x.json"}).value());
}

TEST(WorkspaceStore, SessionEventsAndIsolation) {
    Fixture f;
    auto store = WorkspaceStore::open(f.data, false).value();
    const std::string id = store->ensure(f.root).value();
    EXPECT_EQ(store->observe_session(id, K::SessionAttached, "s1", std::nullopt).value(), 1u);
    EXPECT_EQ(store->observe_process(id, K::ProcessStarted, "s1", 42, "h").value(), 2u);
    // The log is read without a call to persist first: session and process events are on disk by
    // the time the observing call returns.
    const auto lines = testkit::lines_of(f.data / "durable/workspaces" / id / "events.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    // An absent harness leaves its key out of the line altogether, not written as null.
    EXPECT_EQ(lines[0].find("harness"), std::string::npos);
    EXPECT_NE(lines[1].find("\"pid\":42"), std::string::npos);
    EXPECT_EQ(store->observe_session("ws_0000000000000000", K::SessionAttached, "s", std::nullopt).error().message(),
              "unknown workspace ws_0000000000000000");

    fs::create_directory_symlink(f.root, f.scratch / "link");
    // One matching root in the list is enough. The path that does not exist is passed over, and
    // the link counts because it resolves to the workspace's root.
    EXPECT_TRUE(store->authorize(id, {"/nonexistent", (f.scratch / "link").string()}));
    // The root must match exactly; a directory inside it gives no access to the workspace around
    // it.
    EXPECT_EQ(store->authorize(id, {(f.root / "dir").string()}).error().kind, StoreError::Kind::Isolation);
    EXPECT_EQ(store->authorize(id, {}).error().message(), "workspace isolation: client is not bound to this workspace");
}

// The sequences of the events after `after`, in the order the store gives them.
std::vector<std::uint64_t> sequences_since(WorkspaceStore& store, const std::string& id, std::uint64_t after) {
    std::vector<std::uint64_t> out;
    const auto events = store.events_since(id, after);
    if (events)
        for (const auto& e : *events) out.push_back(e.sequence);
    return out;
}

// A log read back in another order than its numbers (written by hand, or by an older store)
// is answered in file order, every event after the sequence asked for, as one in order is.
TEST(WorkspaceStore, EventsSinceOfALogInAnyOrder) {
    Fixture f;
    std::string id;
    {
        auto store = WorkspaceStore::open(f.data, false).value();
        id = store->ensure(f.root).value();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->observe_session(id, K::SessionAttached, "s", std::nullopt));
        EXPECT_EQ(sequences_since(*store, id, 2), (std::vector<std::uint64_t>{3, 4, 5}));
        EXPECT_TRUE(store->events_since(id, 5).value().empty());
    }
    const fs::path log = f.data / "durable/workspaces" / id / "events.jsonl";
    auto lines = testkit::lines_of(log);
    ASSERT_EQ(lines.size(), 5u);
    // The file now runs 1, 4, 3, 2, 5. A search that took the numbers as sorted could stop at the
    // wrong place and lose the 3 or let the 2 through.
    std::swap(lines[1], lines[3]);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_text(log, text);
    auto store = WorkspaceStore::open(f.data, false).value();
    EXPECT_EQ(sequences_since(*store, id, 2), (std::vector<std::uint64_t>{4, 3, 5}));
    ASSERT_TRUE(store->observe_session(id, K::SessionAttached, "s", std::nullopt));
    // The new event is numbered 6, after the highest number read, and 3 stays out although it
    // stands after 4 in the file.
    EXPECT_EQ(sequences_since(*store, id, 4), (std::vector<std::uint64_t>{5, 6}));
}

TEST(WorkspaceStore, UnreadableWorkspaceMovesToQuarantineAndTheRootOpensFresh) {
    Fixture f;
    std::string id;
    {
        auto store = WorkspaceStore::open(f.data, false).value();
        id = store->ensure(f.root).value();
        ASSERT_TRUE(store->observe_session(id, K::SessionAttached, "s1", std::nullopt));
    }
    // A file that cannot be read at all.
    const fs::path dir = f.data / "durable/workspaces" / id;
    fs::remove(dir / "meta.json");
    // A directory in place of meta.json makes the read itself fail, whatever user runs the test.
    // Removing permissions would not stop root.
    fs::create_directory(dir / "meta.json");

    // Opening moves nothing: a store opened before its owner holds the data directory must
    // not take a directory from under a live daemon.
    auto store = WorkspaceStore::open(f.data, false).value();
    EXPECT_TRUE(store->known_ids().empty());
    EXPECT_TRUE(fs::exists(dir));
    // The id is the same as before although meta.json could not be read, so the fresh workspace
    // needs the very directory that the old one occupies. That is why the old one has to move
    // first.
    EXPECT_EQ(store->ensure(f.root).value(), id);  // sets the old directory aside first
    EXPECT_EQ(store->sequence(id).value(), 0u);
    EXPECT_EQ(store->events_since(id, 0).value().size(), 0u);
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(f.data / "durable/quarantine")) moved.push_back(e.path());
    ASSERT_EQ(moved.size(), 2u);
    // The directory's name is a prefix of its reason file's name, so sorting puts the directory
    // first and the reason second.
    std::sort(moved.begin(), moved.end());
    EXPECT_TRUE(fs::is_directory(moved[0]));
    EXPECT_EQ(moved[1].filename().string(), moved[0].filename().string() + ".reason.txt");
    EXPECT_NE(testkit::read_text(moved[1]).find("io: "), std::string::npos);
    // The old events are kept in quarantine while the workspace starts again with an empty log and
    // sequence 0.
    EXPECT_NE(testkit::read_text(moved[0] / "events.jsonl").find("session.attached"), std::string::npos);
    EXPECT_EQ(testkit::read_text(dir / "events.jsonl"), "");
}

// What did not read is copied aside with its reason before the files are written again
// without it, and the rest of the record goes on; a workspace whose meta.json did not read
// takes its root when that is opened again.
TEST(WorkspaceStore, DamageIsSetAsideAndTheRestGoesOn) {
    Fixture f;
    std::string id;
    {
        auto store = WorkspaceStore::open(f.data, false).value();
        id = store->ensure(f.root).value();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->observe_session(id, K::SessionAttached, "s", std::nullopt));
    }
    const fs::path dir = f.data / "durable/workspaces" / id;
    auto lines = testkit::lines_of(dir / "events.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    write_text(dir / "events.jsonl", lines[0] + "\n{\"garbage\": tru\n" + lines[1] + "\n" + lines[2] + "\n");
    write_text(dir / "meta.json", "garbage");
    const fs::path quarantine = f.data / "durable/quarantine";
    {
        auto store = WorkspaceStore::open(f.data, false).value();
        EXPECT_TRUE(store->known_ids().empty());
        // With meta.json unreadable the root is unknown, so this call leaves the workspace where
        // it is. The copy is made later, when ensure supplies the root.
        store->set_aside_unreadable();
        EXPECT_FALSE(fs::exists(quarantine)) << "set aside before its root is known";
        EXPECT_EQ(store->ensure(f.root).value(), id);
        EXPECT_EQ(store->events_since(id, 0).value().size(), 3u);
        // Numbering goes on from the three events that were read, so the damaged line neither
        // takes a number nor restarts the count.
        EXPECT_EQ(store->observe_session(id, K::SessionAttached, "s", std::nullopt).value(), 4u);
        EXPECT_EQ(store->state(id, {}).value().canonical_root, canonical_path(f.root)->string());
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(quarantine)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 2u);
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(testkit::read_text(aside[0] / "meta.json"), "garbage");
    EXPECT_NE(testkit::read_text(aside[0] / "events.jsonl").find("garbage"), std::string::npos);
    // One reason file covers both damaged files, and for the log it gives the line as well.
    const std::string why = testkit::read_text(aside[1]);
    EXPECT_NE(why.find("meta.json: json: "), std::string::npos) << why;
    EXPECT_NE(why.find("events.jsonl: line 2: json: "), std::string::npos) << why;
    // Three events that were read plus the one just added; the damaged line now exists only in the
    // quarantined copy.
    EXPECT_EQ(testkit::lines_of(dir / "events.jsonl").size(), 4u);
    EXPECT_EQ(testkit::read_text(dir / "events.jsonl").find("garbage"), std::string::npos);
    auto again = WorkspaceStore::open(f.data, false).value();
    EXPECT_EQ(again->sequence(id).value(), 4u);
}

TEST(WorkspaceStore, ReadOnlyStoreWritesNothing) {
    Fixture f;
    auto store = WorkspaceStore::open(f.data, true).value();
    const std::string id = store->ensure(f.root).value();
    // A read-only store still takes events and keeps them in memory; what it leaves out is the
    // writing, down to creating its directories.
    ASSERT_TRUE(store->observe_session(id, K::SessionAttached, "s", std::nullopt));
    EXPECT_FALSE(fs::exists(f.data / "durable"));
}

TEST(WorkspaceStore, GitStateAndRefreshThrottle) {
    Fixture f;
    auto run = [&](const std::string& cmd) {
        ASSERT_EQ(std::system(("cd '" + f.root.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    // The branch name and the identity are given on the command line, so the result does not
    // depend on the git configuration of the machine.
    run("git init -q -b main && git -c user.email=t@t -c user.name=t add B.txt && git -c user.email=t@t -c user.name=t "
        "commit -qm one");
    auto store = WorkspaceStore::open(f.data, false).value();
    const std::string id = store->ensure(f.root).value();
    auto facts = store->state(id, {}).value();
    EXPECT_EQ(facts.git.branch, "main");
    ASSERT_TRUE(facts.git.head);
    EXPECT_EQ(facts.git.head->size(), 40u);
    // B.txt alone is committed, so the fixture's other files are untracked and make the tree
    // dirty.
    EXPECT_TRUE(facts.git.dirty);
    EXPECT_TRUE(std::is_sorted(facts.git.changed_paths.begin(), facts.git.changed_paths.end()));
    EXPECT_EQ(facts.git.last_sequence, 0u);

    // The flag skips the wait between readings but not the comparison, so an unchanged tree
    // records nothing even when forced.
    EXPECT_FALSE(store->refresh_git(id, true).value());  // same reading: no event
    write_text(f.root / "untracked.txt", "u");
    // The tree has changed by now, yet an unforced call this soon answers from the last reading.
    // The forced call that follows sees the new file.
    EXPECT_FALSE(store->refresh_git(id, false).value());  // within 400 ms of the last read
    auto seq = store->refresh_git(id, true).value();
    ASSERT_TRUE(seq);
    // The git state remembers the number of the event that last changed it; it was 0 while there
    // was only the first reading.
    EXPECT_EQ(store->state(id, {}).value().git.last_sequence, *seq);
    EXPECT_EQ(store->events_since(id, 0).value().back().kind, K::GitChanged);
}

}  // namespace
}  // namespace tavrin::workspace

namespace tavrin::workspace {
namespace {

// A stand-in for git on PATH that records how it was run and can hang.
struct FakeGit : ::testing::Test {
    testkit::ScratchDir scratch;
    fs::path bin = scratch / "bin";
    fs::path root = scratch / "w";
    // Saved as the fixture is built, before SetUp changes PATH, so that TearDown can put it back
    // for the tests that follow in this process.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(root / ".git" / "refs" / "heads");
        const std::string d = scratch.path().string();
        // A config query is answered with two NUL-terminated names and exits early, so it does not
        // overwrite the recorded arguments of the status call. When the file slow exists, the
        // script writes its process id and then uses exec, so the sleep keeps that id and a kill
        // reaches it directly.
        write_text(bin / "git",
                   "#!/bin/sh\n"
                   "case \"$*\" in *' config '*) printf 'filter.lfs.clean\\000filter.lfs.smudge\\000'; exit 0;; esac\n"
                   "printf '%s\\n' \"$@\" > " +
                       d + "/args; env | grep '^GIT_' > " + d +
                       "/env\n"
                       "if [ -e " +
                       d + "/slow ]; then echo $$ > " + d +
                       "/pid; exec sleep 30; fi\n"
                       "printf ' M a.txt\\n'\n");
        ::chmod((bin / "git").c_str(), 0755);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("GIT_DIR", "/elsewhere", 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("GIT_DIR");
    }
};

TEST_F(FakeGit, StatusRunsWithRepositoryProgramsOffAndNoInheritedGitVariables) {
    // HEAD names a branch, so the commit has to be read from the file of that branch, without its
    // newline.
    write_text(root / ".git/HEAD", "ref: refs/heads/main\n");
    write_text(root / ".git/refs/heads/main", "0123456789abcdef0123456789abcdef01234567\n");
    auto git = read_git_state(root);
    ASSERT_TRUE(git);
    EXPECT_EQ(git->head, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(git->branch, "main");
    EXPECT_EQ(git->changed_paths, std::vector<std::string>{"a.txt"});
    // The script lists just a clean and a smudge filter for lfs, yet process and required are
    // switched off as well. A process filter is also a program that status could start, and a
    // required filter that has been emptied would make git fail.
    EXPECT_EQ(testkit::lines_of(scratch / "args"), (std::vector<std::string>{"--no-optional-locks",
                                                                             "-c",
                                                                             "core.fsmonitor=false",
                                                                             "-c",
                                                                             "core.hooksPath=/dev/null",
                                                                             "-c",
                                                                             "core.quotePath=false",
                                                                             "-c",
                                                                             "filter.lfs.clean=",
                                                                             "-c",
                                                                             "filter.lfs.smudge=",
                                                                             "-c",
                                                                             "filter.lfs.process=",
                                                                             "-c",
                                                                             "filter.lfs.required=false",
                                                                             "-C",
                                                                             root.string(),
                                                                             "status",
                                                                             "--porcelain",
                                                                             "-uall",
                                                                             "--ignore-submodules=dirty"}));
    // SetUp exported GIT_DIR as /elsewhere. If the child inherited it, git would report on another
    // repository than the one named by -C.
    EXPECT_EQ(testkit::read_text(scratch / "env"), "GIT_TERMINAL_PROMPT=0\n");

    // A ref that leads out of the git directory is not read; HEAD stays as written.
    write_text(scratch / "outside", "secret\n");
    // Counted from the .git directory, this path leads to the file just written, so following it
    // would return that file's contents as the head.
    write_text(root / ".git/HEAD", "ref: ../../outside\n");
    EXPECT_EQ(read_git_state(root)->head, "ref: ../../outside");
    // The same with an absolute path: joining one to a directory with fs::path drops the
    // directory, so a check for dot-dot alone would not stop it.
    write_text(root / ".git/HEAD", "ref: " + (scratch / "outside").string() + "\n");
    EXPECT_EQ(read_git_state(root)->head, "ref: " + (scratch / "outside").string());
}

TEST_F(FakeGit, AHangingGitIsKilledAndItsReadingIgnored) {
    write_text(root / ".git/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
    testkit::ScratchDir data;
    auto store = WorkspaceStore::open(data.path(), false).value();
    const std::string id = store->ensure(root).value();
    EXPECT_EQ(store->state(id, {}).value().git.changed_paths, std::vector<std::string>{"a.txt"});

    // Created after ensure, so the first reading succeeds and there is a good state to keep when
    // the next one hangs.
    write_text(scratch / "slow", "");
    store->git_time_limit = std::chrono::milliseconds(300);
    // Running out of time is not an error: the call succeeds with no sequence number, just as when
    // nothing changed.
    EXPECT_FALSE(store->refresh_git(id, true).value());
    EXPECT_FALSE(store->reconcile(id).value());
    // The earlier reading must stay. Taking the empty output of a killed git as an answer would
    // show a dirty tree as unchanged.
    const GitState kept = store->state(id, {}).value().git;
    EXPECT_EQ(kept.changed_paths, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(kept.dirty);
    const pid_t pid = std::stoi(testkit::read_text(scratch / "pid"));
    // Signal 0 only tests whether the process exists, and a killed child that was not waited for
    // still does. The call therefore fails only once the child has been reaped too.
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging git was killed and reaped";
}

TEST_F(FakeGit, ASlowRefreshLeavesTheStoreFree) {
    write_text(root / ".git/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
    testkit::ScratchDir data;
    auto store = WorkspaceStore::open(data.path(), false).value();
    const std::string id = store->ensure(root).value();
    write_text(scratch / "slow", "");
    store->git_time_limit = std::chrono::milliseconds(1500);
    std::thread slow([&] { (void)store->refresh_git(id, true); });
    // Gives the other thread time to reach the hanging git. If the refresh started after the calls
    // below, they would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(store->ingest_fs(id, FsChange{FsChange::Kind::Created, root / "x", {}}));
    EXPECT_TRUE(store->sequence(id));
    // The refresh still has about 1300 ms to run when the clock starts, so calls that waited for
    // it would overshoot 800 ms by a clear margin.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
    // The checks above use EXPECT, so a failure still reaches this join; destroying a thread that
    // was not joined ends the program.
    slow.join();
}

}  // namespace
}  // namespace tavrin::workspace

namespace tavrin::workspace {
namespace {

TEST(PendingChanges, MergeTable) {
    using P = PendingFs::Kind;
    // As a result, none means that the two changes cancel out, as when a file is created and
    // deleted before anything was written.
    const std::optional<P> none;
    struct Row {
        std::optional<P> pending;
        std::optional<P> on_created, on_modified, on_deleted;
    } rows[] = {
        {none, P::Created, P::Modified, P::Deleted},        {P::Created, P::Created, P::Created, none},
        {P::Modified, P::Created, P::Modified, P::Deleted}, {P::Deleted, P::Modified, P::Modified, P::Deleted},
        {P::Renamed, P::Created, P::Modified, P::Deleted},
    };
    // Deleted followed by created becomes modified, since the table still has the file's row. A
    // pending rename gives the same results as nothing pending.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pending ? static_cast<int>(*r.pending) : -1);
        EXPECT_EQ(merge_pending(r.pending, P::Created), r.on_created);
        EXPECT_EQ(merge_pending(r.pending, P::Modified), r.on_modified);
        EXPECT_EQ(merge_pending(r.pending, P::Deleted), r.on_deleted);
    }
}

// Queued changes wait out their quiet period, fold per path, and a tick writes them once.
TEST(PendingChanges, IngestFoldsAndTheTickAppliesAfterTheQuietPeriod) {
    testkit::ScratchDir scratch;
    const fs::path root = scratch / "w";
    write_text(root / "a", "a");
    write_text(root / "same", "s");
    auto store = WorkspaceStore::open(scratch / "data", false).value();
    const std::string id = store->ensure(root).value();
    using C = FsChange::Kind;
    // The destination is used only for a rename; for other kinds it stays an empty path.
    auto ingest = [&](C kind, const std::string& path, const std::string& to = "") {
        ASSERT_TRUE(store->ingest_fs(id, FsChange{kind, root / path, to.empty() ? fs::path() : root / to}));
    };
    // Created then deleted: nothing. Deleted then created with new content: one modification.
    write_text(root / "brief", "b");
    ingest(C::Created, "brief");
    fs::remove(root / "brief");
    ingest(C::Deleted, "brief");
    // The file is never touched on disk. The pair folds into a modification, and when that is
    // applied, size and hash match the row, so no event comes of it.
    ingest(C::Deleted, "same");
    ingest(C::Created, "same");
    write_text(root / "new", "n");
    // One creation and four modifications fold into a single creation, which is why new appears
    // once in the result.
    for (int i = 0; i < 5; ++i) ingest(i == 0 ? C::Created : C::Modified, "new");
    // A rename drops what was pending at its source and replaces what was at its destination.
    ingest(C::Modified, "a");
    fs::rename(root / "a", root / "c");
    ingest(C::Created, "c");
    // This drops the modification queued for a and the creation queued for c, leaving one rename
    // for the pair.
    ingest(C::Renamed, "a", "c");

    // This tick runs right after the last change, so it must succeed and leave the queue as it is.
    ASSERT_TRUE(store->tick_coalesce());
    EXPECT_EQ(store->sequence(id).value(), 0u) << "nothing is applied before 80 ms of quiet";
    std::this_thread::sleep_for(kQuietPeriod + std::chrono::milliseconds(20));
    ASSERT_TRUE(store->tick_coalesce());
    auto events = store->events_since(id, 0).value();
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(std::string(json::enum_name(e.kind)) + " " + e.resource.value_or(""));
    // The rename comes first although new was queued before it, so events do not follow the order
    // of arrival.
    EXPECT_EQ(got, (std::vector<std::string>{"filesystem.renamed c", "filesystem.created new"}));
    EXPECT_EQ(events[0].from_path, "a");
    // The tick has written the log itself; there is no call to persist before this.
    EXPECT_EQ(testkit::lines_of(scratch / "data/durable/workspaces" / id / "events.jsonl").size(), 2u);

    EXPECT_FALSE(store->ingest_fs("ws_0000000000000000", FsChange{C::Created, root / "x", {}}));
}

// Linux lists one entry per live thread in this directory, so the count includes threads that the
// test did not start itself.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Watcher, StartsOnAWatchableRootAndEndsWithItsGuard) {
    testkit::ScratchDir scratch;
    auto store = WorkspaceStore::open(scratch / "data", false).value();
    auto unknown = store->start_watch("ws_0000000000000000");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown workspace ws_0000000000000000");

    fs::create_directories(scratch / "gone");
    const std::string gone = store->ensure(scratch / "gone").value();
    // The root is removed after ensure has accepted it, so the failure has to come from
    // start_watch.
    fs::remove(scratch / "gone");
    auto failed = store->start_watch(gone);
    ASSERT_FALSE(failed);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(failed.error().message().rfind("io: No such file or directory", 0), 0u) << failed.error().message();

    fs::create_directories(scratch / "w");
    const std::string id = store->ensure(scratch / "w").value();
    // A sanitizer runtime starts a thread of its own with the process's first thread: one
    // started and joined here leaves only the watcher to count.
    std::thread([] {}).join();
    const std::size_t before = thread_count();
    {
        // The guard owns the watch: leaving this block destroys it, and the thread it stands for
        // must end.
        auto guard = store->start_watch(id);
        ASSERT_TRUE(guard);
        EXPECT_EQ(thread_count(), before + 1);
        write_text(scratch / "w/f", "x");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The event arrives from the watcher's thread after the quiet period, so the test polls
        // with a generous limit. It never calls tick_coalesce, so the watch has to apply queued
        // changes by itself.
        while (store->sequence(id).value() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto events = store->events_since(id, 0).value();
        // Creating the file and writing to it are separate notices from the system, but they fold
        // into one creation.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, K::FilesystemCreated);
        EXPECT_EQ(events[0].resource, "f");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The thread may take a moment to disappear from the count after the guard is gone, so this
    // waits up to two seconds before judging.
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(thread_count(), before) << "the watcher ended with its guard";
}

}  // namespace
}  // namespace tavrin::workspace
