/*
 * Runs a durable store against real directories and pins down what it leaves on disk: exact bytes,
 * permission bits, file names and error texts. The fixture opens a store in a scratch directory; a
 * test then either saves through the store and reads the raw file back, or plants a damaged file
 * and calls the store to see how it reacts. Steps within a test build on the files left by earlier
 * steps, so their order matters. Loading a single record reports damage to the caller, while
 * listing grants moves damaged files into quarantine and carries on. Results are asserted before
 * they are dereferenced, and loads wrap an optional inside the result, hence the double
 * dereference.
 */
#include "runtime/durable/store.hpp"

#include <sys/stat.h>

#include "runtime/durable/record_file.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;
using tavrin::platform::Timestamp;

namespace {

// The fraction is zero, which is why the expected JSON below shows times that end in whole
// seconds.
constexpr Timestamp kT0{1735787045, 0};  // 2025-01-02T03:04:05Z

class StoreTest : public ::testing::Test {
protected:
    // A failed open stops here with a fatal assertion, and GoogleTest then skips the test body, so
    // store() does not dereference an empty optional.
    void SetUp() override {
        auto opened = DurableStore::open(dir_.path() / "data");
        ASSERT_TRUE(opened) << opened.error().message();
        store_.emplace(std::move(opened).value());
    }
    const DurableStore& store() const { return *store_; }
    // This is the "durable" directory inside the path given to open, not that path itself;
    // reopening therefore needs root().parent_path().
    fs::path root() const { return store_->root(); }
    std::set<std::string> quarantined() const { return names_in(root() / "quarantine"); }

    // Declared before store_ so that it is built first and destroyed last, which keeps the
    // directory object alive for as long as the store.
    ScratchDir dir_;
    std::optional<DurableStore> store_;
};

// ----------------------------------------------------------------------------------------
// Layout, file names, errors

TEST(DurableLayout, OpenCreatesOwnerOnlyTreeAndReopens) {
    ScratchDir dir;
    // Neither "fresh" nor "data" exists yet, so open has to create the missing parents as well as
    // its own tree.
    const fs::path data = dir.path() / "fresh" / "data";
    auto store = DurableStore::open(data);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->root(), data / "durable");
    EXPECT_EQ(names_in(data / "durable"), (std::set<std::string>{"checkpoints", "clients", "events", "executions",
                                                                 "grants", "idempotency", "quarantine", "sessions"}));
    EXPECT_EQ(mode_of(data / "durable"), 0700u);
    for (const auto& name : names_in(data / "durable")) EXPECT_EQ(mode_of(data / "durable" / name), 0700u) << name;

    ::chmod((data / "durable").c_str(), 0755);
    // Opening an existing tree also resets permissions: the root was just widened to 0755 and must
    // come back as 0700.
    ASSERT_TRUE(DurableStore::open(data));
    EXPECT_EQ(mode_of(data / "durable"), 0700u);
}

TEST(DurableLayout, RegularFileInPlaceOfADirectoryFailsOpenAndStopsThere) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "durable");
    put(dir.path() / "durable" / "events", "not a directory");
    auto store = DurableStore::open(dir.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, DurableError::Kind::Io);
    // The two directories beside the file show that creation runs in sequence and stops at the
    // first failure: sessions and executions were made before events was reached, and grants,
    // clients and the rest were not. Nothing is rolled back.
    EXPECT_EQ(names_in(dir.path() / "durable"), (std::set<std::string>{"events", "executions", "sessions"}));
}

// Replacement works per character, not per byte, and "letters" means ASCII letters: the seven
// bytes of "x" and two three-byte characters give "x__", and an accented letter gives "_". Turning
// "/" and "." into "_" means an id cannot add a directory level or climb out with "..". An empty
// id stays empty, and different ids can share a stem, as "a.b" and "a/b" do.
TEST(DurableLayout, FileStemKeepsOnlyLettersDigitsAndHyphen) {
    const std::pair<std::string, std::string> cases[] = {
        {"sess_0a-B9", "sess_0a-B9"},
        {"a.b", "a_b"},
        {"a/b", "a_b"},
        {"a b", "a_b"},
        {"..", "__"},
        {"\xC3\xA9", "_"},                     // one two-byte character
        {"x\xE6\x97\xA5\xE6\x9C\xAC", "x__"},  // two three-byte characters
        {"\xF0\x9F\x98\x80!", "__"},           // a four-byte character and "!"
        {"", ""},
    };
    for (const auto& [id, stem] : cases) EXPECT_EQ(durable_file_stem(id), stem) << id;
}

TEST_F(StoreTest, PathBuildersUseTheStem) {
    EXPECT_EQ(store().session_path("sess.1"), root() / "sessions" / "sess_1.json");
    EXPECT_EQ(store().execution_path("exec/1"), root() / "executions" / "exec_1.json");
    EXPECT_EQ(store().grant_path("grant_1"), root() / "grants" / "grant_1.json");
    EXPECT_EQ(store().events_path("s 1"), root() / "events" / "s_1.jsonl");
    EXPECT_EQ(store().checkpoint_path("chk.1"), root() / "checkpoints" / "chk_1.json");
    // Scope and key are stemmed and then joined by "_", a character that can also occur inside
    // either part, so the name alone does not identify the pair.
    EXPECT_EQ(store().idempotency_path("grant_cli-1", "k.1"), root() / "idempotency" / "grant_cli-1_k_1.json");
    EXPECT_EQ(store().daemon_identity_path(), root() / "daemon_identity.json");
}

TEST(DurableErrorText, Messages) {
    EXPECT_EQ(DurableError::unsupported_version(2).message(), "unsupported durable schema version 2 (max supported 1)");
    EXPECT_EQ(DurableError::corrupt("/d/sessions/a.json", "empty file").message(),
              "corrupt durable record at /d/sessions/a.json: empty file");
    // An errno error carries the system's text plus the number, while a json error below is its
    // text with no prefix.
    EXPECT_EQ(DurableError::io_errno(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(DurableError::json("path contains invalid UTF-8 characters").message(),
              "path contains invalid UTF-8 characters");
}

// ----------------------------------------------------------------------------------------
// The atomic record write

TEST_F(StoreTest, AtomicWriteLeavesExactBytesModeAndNoTemporary) {
    // "nested" does not exist, so the write must create the parent directory too, and with
    // owner-only access.
    const fs::path target = root() / "clients" / "nested" / "r.json";
    // With the umask cleared, the modes checked below come from the writer alone; a usual umask
    // could hide a file created too open. The umask belongs to the whole process, so it is
    // restored before the first assertion that could leave the test early.
    const mode_t old_umask = ::umask(0);
    // An ordered_json keeps insertion order, so "b" before "a" in the output proves that the
    // writer does not sort members. The empty array must stay on one line as "[]".
    const nlohmann::ordered_json record{{"b", 1}, {"a", {1, 2}}, {"e", nlohmann::json::array()}};
    auto written = write_record_atomic_with(target, [&](tavrin::json::Writer& w) { w.value(record); });
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(get(target), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": []\n}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"r.json"});

    // The second write goes over an existing file and must replace it whole, with no remains of
    // the longer first record.
    ASSERT_TRUE(write_record_atomic(target, nlohmann::json{{"v", 2}}));
    EXPECT_EQ(get(target), "{\n  \"v\": 2\n}\n");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"r.json"});
}

TEST_F(StoreTest, FailedRenameKeepsTheOldTargetAndLeavesTheTemporary) {
    // A non-empty directory cannot be replaced by a file.
    const fs::path target = root() / "clients" / "busy.json";
    fs::create_directories(target / "inner");
    // The temporary file is written in full before the rename fails, so the error comes from the
    // last step and the target is still as it was.
    auto written = write_record_atomic(target, nlohmann::json{{"v", 1}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, DurableError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(target / "inner"));
    auto names = names_in(root() / "clients");
    ASSERT_EQ(names.size(), 2u);
    // The set is sorted and "busy.json" comes before "busy.tmp-", so the second name is the
    // temporary.
    const std::string temp = *std::next(names.begin());
    EXPECT_EQ(temp.rfind("busy.tmp-", 0), 0u) << temp;
    // The name is the target's stem, ".tmp-" and 32 lowercase hex digits: 9 + 32 = 41 characters.
    // Position 9 in the next check is where the digits begin.
    EXPECT_EQ(temp.size(), std::string("busy.tmp-").size() + 32);
    EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

TEST_F(StoreTest, RecordThatCannotBeRenderedWritesNothing) {
    protocol::DaemonIdentity id;
    id.daemon_id = "daemon_1";
    // The byte FF cannot occur in UTF-8, so this path has no JSON string form, though it is a
    // valid file name on Linux.
    id.socket_path = fs::path(std::string("/tmp/\xFF.sock"));
    auto saved = store().save_daemon_identity(id);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, DurableError::Kind::Json);
    EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(store().daemon_identity_path()));
    // The identity file lies directly in the root and temporaries are made beside their target, so
    // this is where a leftover would show.
    for (const auto& n : names_in(root())) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(StoreTest, RecordReadsRefuseBlankNonUtf8AndLinkedFiles) {
    const fs::path p = root() / "clients" / "x.json";
    // A file holding nothing but whitespace counts as empty, and is reported as corrupt rather
    // than as a JSON syntax error.
    put(p, " \n\t\r\n");
    auto blank = read_json_record_file(p);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "corrupt durable record at " + p.string() + ": empty file");

    // Bad encoding is an Io error, not Corrupt, and its message does not name the path. Callers
    // that tell the two kinds apart depend on this.
    put(p, "{\"a\": \"\xFF\"}");
    auto bad = read_json_record_file(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, DurableError::Kind::Io);
    EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");

    // The object takes columns 1 to 8 and the space column 9, so the stray "x" is at column 10. A
    // valid value followed by more text is refused, not cut short.
    put(p, "{\"a\": 1} x");
    auto trailing = read_json_record_file(p);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(),
              "corrupt durable record at " + p.string() + ": trailing characters at line 1 column 10");

    put(root() / "clients" / "real.json", "{}");
    // The link is relative and resolves to a readable "{}" in the same directory, so the link
    // itself is the one reason left for the read to fail.
    fs::create_symlink("real.json", root() / "clients" / "link.json");
    auto linked = read_json_record_file(root() / "clients" / "link.json");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, DurableError::Kind::Io);
}

// ----------------------------------------------------------------------------------------
// Quarantine

TEST_F(StoreTest, QuarantineFileMovesItBesideItsReason) {
    const fs::path damaged = root() / "sessions" / "sess_1.json";
    put(damaged, "{");
    // The file is moved, not copied: the original path is gone afterwards, and the bytes arrive
    // unchanged even though they are not valid JSON.
    ASSERT_TRUE(store().quarantine_file(damaged, "the reason"));
    EXPECT_FALSE(fs::exists(damaged));
    auto names = quarantined();
    ASSERT_EQ(names.size(), 2u);
    const std::string data =
        *std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("_sess_1.json"); });
    // The digits before the first "_" tie the pair together: the reason file has the same prefix
    // and stem with ".reason.txt" in place of ".json".
    const std::string millis = data.substr(0, data.find('_'));
    EXPECT_FALSE(millis.empty());
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(get(root() / "quarantine" / data), "{");
    EXPECT_EQ(get(root() / "quarantine" / (millis + "_sess_1.reason.txt")), "the reason");

    auto listed = store().list_quarantine();
    ASSERT_TRUE(listed);
    // The listing counts reason files as entries too, so one quarantined file gives two.
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(StoreTest, QuarantineOfAMissingPathDoesNothing) {
    // A path that is already gone is a success, and no reason file is left without its data.
    ASSERT_TRUE(store().quarantine_file(root() / "sessions" / "gone.json", "r"));
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(StoreTest, QuarantineNeverOverwritesAnEarlierFileOfTheSameName) {
    for (int i = 0; i < 3; ++i) {
        // The files come from executions, sessions and executions again under one name, and may
        // well arrive within the same millisecond, so neither the time prefix nor the source
        // directory can be relied on to keep them apart.
        const fs::path damaged = root() / (i % 2 ? "sessions" : "executions") / "same.json";
        put(damaged, std::to_string(i));
        ASSERT_TRUE(store().quarantine_file(damaged, "r" + std::to_string(i)));
    }
    std::set<std::string> contents;
    // Contents are compared instead of names, since the names depend on the clock. The six texts
    // differ, so one overwritten file would leave the set short.
    for (const auto& n : quarantined()) contents.insert(get(root() / "quarantine" / n));
    EXPECT_EQ(contents, (std::set<std::string>{"0", "1", "2", "r0", "r1", "r2"}));
}

TEST_F(StoreTest, QuarantineFailsWithoutItsDirectory) {
    // The quarantine directory is not created again on demand. The call must fail and leave the
    // damaged file where it was, so that its bytes are not lost.
    fs::remove_all(root() / "quarantine");
    const fs::path damaged = root() / "sessions" / "x.json";
    put(damaged, "{");
    auto q = store().quarantine_file(damaged, "r");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, DurableError::Kind::Io);
    EXPECT_TRUE(fs::exists(damaged));
    EXPECT_FALSE(store().quarantine_event_line("s", 0, "x", "r"));
    EXPECT_FALSE(store().list_quarantine());
}

// ----------------------------------------------------------------------------------------
// Grants

protocol::SessionGrant sample_grant() {
    protocol::SessionGrant g;
    g.grant_id = "grant_1";
    g.session_id = "sess_1";
    g.lane_id = "lane_1";
    g.issued_by = "cli_owner";
    g.granted_to = protocol::ClientPrincipal::client_id("cli_2");
    // Given in the opposite order to the one expected in the file: the record writes "discover"
    // before "read_events" however the caller listed them.
    g.permissions = {protocol::SessionPermission::ReadEvents, protocol::SessionPermission::Discover};
    g.created_at = kT0;
    g.revision = 3;
    // expires_at and revoked_at are left unset, and schema_version keeps its default, which the
    // saved bytes show as 1.
    return g;
}

TEST_F(StoreTest, GrantFileBytesLeaveOutAbsentTimes) {
    auto g = sample_grant();
    ASSERT_TRUE(store().save_grant(g));
    EXPECT_EQ(get(store().grant_path("grant_1")),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"grant_id\": \"grant_1\",\n"
              "  \"session_id\": \"sess_1\",\n"
              "  \"lane_id\": \"lane_1\",\n"
              "  \"issued_by\": \"cli_owner\",\n"
              "  \"granted_to\": {\n"
              "    \"kind\": \"client_id\",\n"
              "    \"value\": \"cli_2\"\n"
              "  },\n"
              "  \"permissions\": [\n"
              "    \"discover\",\n"
              "    \"read_events\"\n"
              "  ],\n"
              "  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
              "  \"revision\": 3\n"
              "}\n");
    EXPECT_EQ(mode_of(store().grant_path("grant_1")), 0600u);

    // An absent time has no member at all in the first file, not a null. With both set, 60 seconds
    // later prints as 03:05:05 and 30 seconds later as 03:04:35, placed just before the revision.
    g.expires_at = Timestamp{kT0.seconds + 60, 0};
    g.revoked_at = Timestamp{kT0.seconds + 30, 0};
    ASSERT_TRUE(store().save_grant(g));
    const std::string text = get(store().grant_path("grant_1"));
    EXPECT_NE(text.find("  \"expires_at\": \"2025-01-02T03:05:05Z\",\n"
                        "  \"revoked_at\": \"2025-01-02T03:04:35Z\",\n"
                        "  \"revision\": 3\n}\n"),
              std::string::npos)
        << text;
    auto loaded = store().load_grant("grant_1");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, g);
}

TEST_F(StoreTest, GrantVersionsAboveOneAreRefusedOnSaveAndLoadAndQuarantinedByTheListing) {
    auto g = sample_grant();
    g.schema_version = 2;
    // The version is checked before anything is written, so the grants directory stays empty.
    auto saved = store().save_grant(g);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "unsupported durable schema version 2 (max supported 1)");
    EXPECT_TRUE(names_in(root() / "grants").empty());

    g.schema_version = 1;
    ASSERT_TRUE(store().save_grant(g));
    std::string text = get(store().grant_path("grant_1"));
    // save_grant refuses other versions, so the number is edited in the file itself. The replaced
    // text is 19 characters: 16 for the quoted name, then the colon, the space and the digit.
    text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 3");
    put(store().grant_path("grant_1"), text);

    // A direct load hands the version error to the caller, with the version found and the highest
    // one supported.
    auto loaded = store().load_grant("grant_1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DurableError::Kind::UnsupportedVersion);
    EXPECT_EQ(loaded.error().found, 3u);
    EXPECT_EQ(loaded.error().supported, 1u);

    // One unusable grant must not fail the listing: it is left out of the result, and its file
    // ends up in quarantine with the reason beside it.
    auto listed = store().list_grants();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto names = quarantined();
    ASSERT_EQ(names.size(), 2u);
    for (const auto& n : names) {
        if (n.ends_with(".reason.txt")) {
            EXPECT_EQ(get(root() / "quarantine" / n), "unsupported grant schema 3");
        }
    }
}

TEST_F(StoreTest, GrantListingSkipsOtherFilesQuarantinesBlankOnesAndToleratesAMissingDirectory) {
    ASSERT_TRUE(store().save_grant(sample_grant()));
    // Four files that must not be returned: an unfinished temporary, a name with no stem, and
    // another extension are passed over and stay in place even though their contents are broken,
    // while blank.json counts as a grant file and is quarantined.
    put(root() / "grants" / "grant_2.tmp-0123", "{");
    put(root() / "grants" / ".json", "{");
    put(root() / "grants" / "notes.txt", "{");
    put(root() / "grants" / "blank.json", "  \n");

    auto listed = store().list_grants();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].grant_id, "grant_1");
    EXPECT_EQ(names_in(root() / "grants"),
              (std::set<std::string>{".json", "grant_1.json", "grant_2.tmp-0123", "notes.txt"}));
    for (const auto& n : quarantined()) {
        if (n.ends_with(".reason.txt")) {
            EXPECT_EQ(get(root() / "quarantine" / n),
                      "corrupt durable record at " + (root() / "grants" / "blank.json").string() + ": empty file");
        }
    }

    // Loading an absent grant succeeds with an empty optional; the dereference opens the result,
    // and the check is on the optional inside.
    EXPECT_FALSE(*store().load_grant("never"));
    // A missing grants directory reads as no grants, unlike a missing quarantine directory, which
    // makes list_quarantine fail.
    fs::remove_all(root() / "grants");
    auto empty = store().list_grants();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// ----------------------------------------------------------------------------------------
// Idempotency records

TEST_F(StoreTest, IdempotencyRecordBytesAndReplay) {
    // The file name uses the stem "k_1", but the record keeps the key as given, "k.1", so a later
    // check can compare the real key. Members come out sorted, inside the result as well.
    ASSERT_TRUE(store().save_idempotency_with_hash("grant_cli-1", "k.1", "h1", nlohmann::json{{"z", 1}, {"a", "x"}}));
    const fs::path p = root() / "idempotency" / "grant_cli-1_k_1.json";
    EXPECT_EQ(get(p),
              "{\n"
              "  \"key\": \"k.1\",\n"
              "  \"request_hash\": \"h1\",\n"
              "  \"result\": {\n"
              "    \"a\": \"x\",\n"
              "    \"z\": 1\n"
              "  },\n"
              "  \"scope\": \"grant_cli-1\"\n"
              "}\n");
    EXPECT_EQ(mode_of(p), 0600u);

    using K = IdempotencyCheck::Kind;
    // An empty hash in the request does not act as a wildcard: against the stored "h1" it
    // conflicts just as "h2" does.
    const std::pair<std::string, K> cases[] = {{"h1", K::Stored}, {"h2", K::Conflict}, {"", K::Conflict}};
    for (const auto& [hash, kind] : cases) {
        // Mind the argument order: the check takes key then scope, while the save takes scope then
        // key. Both are strings, so the compiler does not catch a swap.
        auto check = store().check_idempotency("k.1", "grant_cli-1", hash);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->kind, kind) << hash;
        if (kind == K::Stored) {
            EXPECT_EQ(check->result, (nlohmann::json{{"a", "x"}, {"z", 1}}));
        }
    }
    auto none = store().check_idempotency("other", "grant_cli-1", "h1");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, K::None);
}

TEST_F(StoreTest, IdempotencyHashesThatNeverConflict) {
    using K = IdempotencyCheck::Kind;
    // Saved without a hash, the record matches whatever hash is asked for. Its null result still
    // counts as Stored, so callers must look at the kind and not at whether the result is null.
    ASSERT_TRUE(store().save_idempotency_with_hash("s", "k", std::nullopt, nullptr));
    auto stored_null = store().check_idempotency("k", "s", "anything");
    ASSERT_TRUE(stored_null);
    EXPECT_EQ(stored_null->kind, K::Stored);
    EXPECT_TRUE(stored_null->result.is_null());
    EXPECT_NE(get(store().idempotency_path("s", "k")).find("\"request_hash\": null"), std::string::npos);

    const fs::path p = store().idempotency_path("s", "k");
    // An empty, non-string or absent stored hash cannot conflict, so "other" still gets the stored
    // result. A record without a "result" member, or one that is not an object, is treated as no
    // record at all.
    const std::pair<std::string, K> files[] = {
        {R"({"key":"k","scope":"s","request_hash":"","result":1})", K::Stored},
        {R"({"key":"k","scope":"s","request_hash":7,"result":1})", K::Stored},
        {R"({"key":"k","scope":"s","result":1})", K::Stored},
        {R"({"key":"k","scope":"s"})", K::None},
        {R"([1,2])", K::None},
    };
    for (const auto& [text, kind] : files) {
        put(p, text);
        auto check = store().check_idempotency("k", "s", "other");
        ASSERT_TRUE(check) << text;
        EXPECT_EQ(check->kind, kind) << text;
    }

    // A blank file is an error where the malformed shapes above were None, so the caller learns
    // that the stored outcome is unreadable.
    put(p, "   ");
    auto blank = store().check_idempotency("k", "s", "h");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, DurableError::Kind::Corrupt);
    EXPECT_EQ(blank.error().text, "empty file");
    EXPECT_TRUE(fs::exists(p));  // never quarantined
}

TEST_F(StoreTest, IdempotencyRecordOfACollidingScopeAndKeyIsNotAMatch) {
    // scope "a_b" with key "c" and scope "a" with key "b_c" share one file name.
    ASSERT_EQ(store().idempotency_path("a_b", "c"), store().idempotency_path("a", "b_c"));
    ASSERT_TRUE(store().save_idempotency_with_hash("a_b", "c", "h", nlohmann::json{{"owner", "first"}}));
    // Both hashes must give None. Stored would hand one scope the result of another, and Conflict
    // would refuse a request that was not made before, so the scope and key in the record have to
    // be compared before the hash.
    for (const auto& hash : {"h", "other"}) {
        auto check = store().check_idempotency("b_c", "a", hash);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->kind, IdempotencyCheck::Kind::None) << hash;
    }
    auto own = store().check_idempotency("c", "a_b", "h");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kind, IdempotencyCheck::Kind::Stored);
}

// ----------------------------------------------------------------------------------------
// Daemon identity

protocol::DaemonIdentity sample_identity() {
    protocol::DaemonIdentity id;
    id.daemon_id = "daemon_1";
    id.pid = 42;
    id.socket_path = "/d/runtime.sock";
    id.data_dir = "/d";
    id.runtime_version = "0.1.0";
    id.protocol_versions = {"tavrin.execution.v1"};
    // process_start_time and generation stay unset, so the first save shows how a file without
    // them looks.
    id.started_at = kT0;
    return id;
}

TEST_F(StoreTest, DaemonIdentityBytesLeaveOutAbsentStartTimeAndEmptyGeneration) {
    // With no file yet, the load succeeds and holds nothing.
    EXPECT_FALSE(*store().load_daemon_identity());
    auto id = sample_identity();
    ASSERT_TRUE(store().save_daemon_identity(id));
    EXPECT_EQ(get(store().daemon_identity_path()),
              "{\n"
              "  \"daemon_id\": \"daemon_1\",\n"
              "  \"pid\": 42,\n"
              "  \"socket_path\": \"/d/runtime.sock\",\n"
              "  \"data_dir\": \"/d\",\n"
              "  \"runtime_version\": \"0.1.0\",\n"
              "  \"protocol_versions\": [\n"
              "    \"tavrin.execution.v1\"\n"
              "  ],\n"
              "  \"started_at\": \"2025-01-02T03:04:05Z\"\n"
              "}\n");
    EXPECT_EQ(mode_of(store().daemon_identity_path()), 0600u);

    id.process_start_time = 1700000000;
    id.generation = "gen_1";
    // An empty version list is still written, as "[]", whereas an empty generation is left out.
    id.protocol_versions.clear();
    ASSERT_TRUE(store().save_daemon_identity(id));
    const std::string text = get(store().daemon_identity_path());
    EXPECT_NE(text.find("  \"pid\": 42,\n  \"process_start_time\": 1700000000,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"protocol_versions\": [],\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("  \"generation\": \"gen_1\"\n}\n")) << text;
    auto loaded = store().load_daemon_identity();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(**loaded, id);
}

TEST_F(StoreTest, DaemonIdentityReadingRules) {
    const fs::path p = store().daemon_identity_path();
    // A null start time reads as absent, a missing generation reads as an empty string, and the
    // unknown member "extra" is ignored.
    put(p, R"({"daemon_id":"d","pid":1,"process_start_time":null,"socket_path":"/s","data_dir":"/d",)"
           R"("runtime_version":"v","protocol_versions":[],"started_at":"2025-01-02T03:04:05Z","extra":true})");
    auto loaded = store().load_daemon_identity();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE((*loaded)->process_start_time);
    EXPECT_EQ((*loaded)->generation, "");

    // The record is also accepted as an array, with values taken by position in the same order as
    // the members are written; the null in third place stands for the absent start time.
    put(p, R"(["d",1,null,"/s","/d","v",["p"],"2025-01-02T03:04:05Z","g"])");
    loaded = store().load_daemon_identity();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ((*loaded)->generation, "g");

    put(p, "\n\n  ");
    loaded = store().load_daemon_identity();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, "empty file");

    // Several required fields are missing; the error names pid, the first one missing in record
    // order. The check is on the prefix because more text may follow it.
    put(p, R"({"daemon_id":"d"})");
    loaded = store().load_daemon_identity();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DurableError::Kind::Corrupt);
    EXPECT_TRUE(loaded.error().text.starts_with("missing field `pid`")) << loaded.error().text;
    EXPECT_TRUE(fs::exists(p));  // reported, never quarantined
}

}  // namespace

namespace {

TEST_F(StoreTest, DirectoriesThatAreLinksAreRefusedNamingThePath) {
    ScratchDir outside;
    for (const char* sub : {"events", "sessions", "idempotency"}) {
        const fs::path linked = root() / sub;
        // The real directory is moved aside, and a link to a directory outside the store takes its
        // place under the same name.
        fs::rename(linked, root() / (std::string(sub) + ".real"));
        fs::create_directory_symlink(outside.path(), linked);
    }
    auto appended = store().append_event("sess_1", protocol::TavrinEvent{});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, DurableError::Kind::Io);
    // The message names the linked directory and not the journal file inside it, so the directory
    // is checked before the file.
    EXPECT_NE(appended.error().message().find("refusing symbolic link: " + (root() / "events").string()),
              std::string::npos)
        << appended.error().message();
    // Reads, listings and writes must all refuse the link; the empty outside directory afterwards
    // shows that none of them wrote through it.
    EXPECT_FALSE(store().load_events("sess_1"));
    EXPECT_FALSE(store().list_sessions());
    EXPECT_FALSE(store().save_idempotency_with_hash("s", "k", "h", nlohmann::json::object()));
    EXPECT_FALSE(store().check_idempotency("k", "s", "h"));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // Reopening refuses the linked directory too.
    auto reopened = DurableStore::open(root().parent_path());
    ASSERT_FALSE(reopened);
    EXPECT_NE(reopened.error().message().find("refusing symbolic link"), std::string::npos);

    // The store's root itself.
    ScratchDir other;
    fs::create_directories(other.path() / "data");
    fs::create_directory_symlink(outside.path(), other.path() / "data" / "durable");
    EXPECT_FALSE(DurableStore::open(other.path() / "data"));
}

}  // namespace
