// The token file and the client-session store, in a scratch data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "http/client_sessions.hpp"
#include "http/token_file.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "support/scratch.hpp"

namespace tavrin::http {
namespace {

namespace fs = std::filesystem;
using testkit::mode_of;
using testkit::names_in;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;

// The 5-character prefix, a 36-character version 4 UUID and the newline make the 42 bytes checked
// below. The fixed 4 and the `[89ab]` class are the UUID's version and variant digits.
const std::regex kTokenForm("^tvht_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n$");

TEST(TokenFile, RotationWritesA42ByteOwnerOnlyFileAndNoTemporary) {
    ScratchDir scratch;
    // Neither directory exists yet, so rotation has to create both levels.
    const fs::path data = scratch / "data" / "nested";
    auto first = rotate_http_token(data);
    ASSERT_TRUE(first) << first.error().message;
    const std::string text = read_text(data / "http-token");
    EXPECT_EQ(text.size(), 42u);
    EXPECT_TRUE(std::regex_match(text, kTokenForm)) << text;
    // The caller gets the token without the newline that ends the file.
    EXPECT_EQ(text, *first + "\n");
    EXPECT_EQ(mode_of(data / "http-token"), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    // The comparison is exact: the lock file stays behind after a rotation, and a leftover
    // temporary would fail here.
    EXPECT_EQ(names_in(data), (std::set<std::string>{"http-token", "http-token.lock"}));
    auto second = rotate_http_token(data);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
}

TEST(TokenFile, LoadOrCreateTrimsAndRotatesABlankFile) {
    ScratchDir scratch;
    write_text(scratch / "http-token", "\n  tvht_given \n\n");
    EXPECT_EQ(load_or_create_http_token(scratch.path()).value(), "tvht_given");
    // A file of nothing but whitespace counts as holding no token, so a new one is made and
    // written in its place.
    write_text(scratch / "http-token", " \n\t");
    auto made = load_or_create_http_token(scratch.path());
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->starts_with("tvht_"));
    EXPECT_EQ(read_text(scratch / "http-token"), *made + "\n");
}

TEST(TokenFile, ASymbolicLinkIsNotFollowed) {
    ScratchDir scratch;
    write_text(scratch / "elsewhere", "tvht_secret\n");
    fs::create_symlink(scratch / "elsewhere", scratch / "http-token");
    // The link's target holds a usable token, so success here would mean it was followed. Loading
    // reports an error instead of replacing the link, and the bearer below keeps the token it
    // started with.
    EXPECT_FALSE(load_or_create_http_token(scratch.path()));
    HttpBearerToken bearer("tvht_start", scratch / "http-token", true);
    EXPECT_EQ(bearer.current(), "tvht_start");
}

TEST(BearerToken, FollowsTheFileOnlyWhenItCameFromThere) {
    ScratchDir scratch;
    const std::string initial = rotate_http_token(scratch.path()).value();
    HttpBearerToken from_file(initial, scratch / "http-token", true);
    // Has the same path as `from_file`, but the false flag makes it ignore the file, so rotations
    // never change it.
    HttpBearerToken fixed("tvht_operator", scratch / "http-token", false);
    EXPECT_EQ(from_file.current(), initial);
    // Two rotations back to back may share one mtime tick; the new inode still shows them.
    std::string latest;
    for (int i = 0; i < 5; ++i) {
        latest = rotate_http_token(scratch.path()).value();
        EXPECT_EQ(from_file.current(), latest);
    }
    EXPECT_EQ(fixed.current(), "tvht_operator");
    // A blank or missing file leaves the token in force.
    write_text(scratch / "http-token", "  \n");
    EXPECT_EQ(from_file.current(), latest);
    fs::remove(scratch / "http-token");
    EXPECT_EQ(from_file.current(), latest);
}

class ClientSessions : public ::testing::Test {
protected:
    // Each call opens another store over the same file, which lets one test play two server
    // processes or a restart. The check is an EXPECT because ASSERT works only in functions that
    // return void.
    std::shared_ptr<HttpClientSessionStore> open(const fs::path& data) {
        auto store = HttpClientSessionStore::open(data / kClientSessionsFileName, fingerprint_data_dir(data));
        EXPECT_TRUE(store);
        return *store;
    }
    ScratchDir scratch;
    fs::path file() const { return scratch / kClientSessionsFileName; }
    static fs::path file_in(const fs::path& data) { return data / kClientSessionsFileName; }
};

TEST_F(ClientSessions, IssueWritesTheNineKeysHashedAndOwnerOnly) {
    auto store = open(scratch.path());
    auto issued = store->issue("cli_1", std::nullopt);
    ASSERT_TRUE(issued);
    EXPECT_TRUE(issued->token.starts_with("tvcs_"));
    EXPECT_EQ(issued->token.size(), 41u);
    EXPECT_EQ(issued->record.http_session_id.size(), 45u);
    // One day, with the nanoseconds carried over unchanged.
    EXPECT_EQ(issued->record.expires_at.seconds - issued->record.issued_at.seconds, 86400);
    EXPECT_EQ(issued->record.expires_at.nanos, issued->record.issued_at.nanos);

    const std::string text = read_text(file());
    EXPECT_EQ(mode_of(file()), 0600u);
    // The token itself is never written, just its SHA-256, so the caller's copy is the only
    // readable one.
    EXPECT_EQ(text.find(issued->token), std::string::npos);
    EXPECT_NE(text.find(platform::sha256_hex(issued->token)), std::string::npos);
    EXPECT_NE(text.find(platform::sha256_hex(scratch.path().string())), std::string::npos);
    EXPECT_EQ(text.back(), ']');
    const std::vector<std::string> keys = {"http_session_id",    "token_hash", "client_id",
                                           "client_instance_id", "issued_at",  "expires_at",
                                           "revision",           "revoked",    "data_dir_fingerprint"};
    // Each search starts where the previous key was found, so the keys must appear in this order
    // and not merely be present.
    std::size_t at = 0;
    for (const std::string& key : keys) {
        const std::size_t found = text.find("\"" + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // A missing instance id is written as an explicit null, not left out.
    EXPECT_NE(text.find("\"client_instance_id\": null"), std::string::npos);
    EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{kClientSessionsFileName});
}

TEST_F(ClientSessions, ResolveAndRevokeInTheirOrder) {
    auto store = open(scratch.path());
    auto issued = store->issue("cli_1", std::string("inst_1"));
    ASSERT_TRUE(issued);
    auto resolved = store->resolve(issued->token);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->client_instance_id, "inst_1");

    // An empty token and an unknown one get the same answer.
    for (const std::string& other : {std::string(), std::string("tvcs_unknown")}) {
        auto refused = store->resolve(other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "client_not_registered");
        EXPECT_EQ(refused.error().message, "unknown or missing HTTP client session");
    }
    EXPECT_EQ(store->revoke("tvcs_unknown").error().message, "unknown HTTP client session");
    // Issuing gives revision 1, and each revocation adds one even if the session is already
    // revoked: 2, then 3.
    EXPECT_EQ(store->revoke(issued->token)->revision, 2u);
    EXPECT_EQ(store->revoke(issued->token)->revision, 3u);
    EXPECT_EQ(store->resolve(issued->token).error().message, "HTTP client session revoked");

    // A restart keeps the revocation.
    auto reopened = open(scratch.path());
    EXPECT_EQ(reopened->resolve(issued->token).error().message, "HTTP client session revoked");
}

TEST_F(ClientSessions, ExpiryAndForeignDataDirectoryFromPlantedRecords) {
    const std::string expired_hash = platform::sha256_hex("tvcs_expired");
    const std::string foreign_hash = platform::sha256_hex("tvcs_foreign");
    const std::string both_hash = platform::sha256_hex("tvcs_both");
    const std::string mine = fingerprint_data_dir(scratch.path());
    // The record leaves out `client_instance_id` and adds an unknown key, so loading must accept
    // both.
    auto record = [](const std::string& hash, const std::string& expires, bool revoked, const std::string& fp) {
        return "{\"http_session_id\":\"httpsess_x\",\"token_hash\":\"" + hash +
               "\",\"client_id\":\"cli_1\",\"issued_at\":\"2020-01-01T00:00:00Z\",\"expires_at\":\"" + expires +
               "\",\"revision\":1,\"revoked\":" + (revoked ? "true" : "false") + ",\"data_dir_fingerprint\":\"" + fp +
               "\",\"extra\":1}";
    };
    // Expiry times appear with `+00:00` and with `Z`, and whitespace after the closing bracket is
    // allowed. The foreign record runs to 2999, so nothing but its fingerprint can refuse it.
    write_text(file(), "[" + record(expired_hash, "2020-01-02T00:00:00+00:00", false, mine) + "," +
                           record(foreign_hash, "2999-01-01T00:00:00Z", false, std::string(64, 'a')) + "," +
                           record(both_hash, "2020-01-02T00:00:00Z", true, mine) + "]  \n");
    auto store = open(scratch.path());
    // Expired, foreign and revoked records are all loaded; they are refused when resolved, not
    // dropped on opening.
    EXPECT_EQ(store->size(), 3u);
    EXPECT_EQ(store->resolve("tvcs_expired").error().message, "HTTP client session expired");
    EXPECT_EQ(store->resolve("tvcs_expired").error().code, "client_identity_mismatch");
    EXPECT_EQ(store->resolve("tvcs_foreign").error().message, "HTTP client session from another data directory");
    // This record is also expired, so the message shows that revocation is checked before expiry.
    EXPECT_EQ(store->resolve("tvcs_both").error().message, "HTTP client session revoked");
}

TEST_F(ClientSessions, DamagedFilesGiveAnEmptyStore) {
    // In turn: no JSON at all, a record without its required keys, an object where an array
    // belongs, and text after a valid array. Opening still succeeds each time, with no sessions.
    for (const std::string& text : {std::string("not json"), std::string("[{\"token_hash\":\"x\"}]"), std::string("{}"),
                                    std::string("[] trailing")}) {
        write_text(file(), text);
        EXPECT_EQ(open(scratch.path())->size(), 0u) << text;
    }
}

TEST_F(ClientSessions, MergeKeepsTheHigherRevisionAndIssueDoesNotUndoARevocation) {
    // Both stores open before anything is issued, so the second can learn of the session only by
    // reading the file again.
    auto first = open(scratch.path());
    auto second = open(scratch.path());
    auto issued = first->issue("cli_1", std::nullopt);
    ASSERT_TRUE(issued);
    // Issued by another server process: resolves here without a restart.
    ASSERT_TRUE(second->resolve(issued->token));
    ASSERT_TRUE(second->revoke(issued->token));  // revision 2 on file
    // The first store's next issue merges the file before writing it.
    ASSERT_TRUE(first->issue("cli_2", std::nullopt));
    // The first store still held revision 1, unrevoked. Had it written that without merging, the
    // revocation would be gone from the file too, which the freshly opened store on the next line
    // checks.
    EXPECT_EQ(first->resolve(issued->token).error().message, "HTTP client session revoked");
    EXPECT_EQ(open(scratch.path())->resolve(issued->token).error().message, "HTTP client session revoked");
}

// The store reads its file again only when the file's stamp changed or was too fresh to trust
// at the last read; a revocation written by another process is seen whichever part of the
// stamp it leaves as it was.
TEST_F(ClientSessions, ARevocationFromAnotherProcessIsSeenWhateverItLeavesUnchanged) {
    struct Case {
        const char* what;
        bool rename;          // a new inode, as the atomic writer makes it
        bool same_size;       // padded to the old size
        bool keep_mtime;      // the old modification time set again
        bool fresh_at_first;  // the first read saw a modification time it could not trust
    };
    // Each of the first three rows changes one part of the stamp, so a store that failed to
    // compare that part would miss the revocation. The last changes none and relies on the store
    // reading again.
    const Case cases[] = {
        {"only the inode differs", true, true, true, false},
        {"only the size differs", false, false, true, false},
        {"only the modification time differs", false, true, false, false},
        {"nothing differs, but the stamp was too fresh to trust at the first read", false, true, true, true},
    };
    for (const Case& c : cases) {
        const fs::path data = scratch / c.what;
        fs::create_directories(data);
        auto store = open(data);
        auto issued = store->issue("cli_1", std::nullopt);
        ASSERT_TRUE(issued) << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(file_in(data).c_str(), &st), 0);
        // The first entry leaves the access time alone; the second starts from the file's own
        // modification time and is shifted below.
        timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        // Two seconds old, or ahead of the clock: a time a first read cannot trust however late
        // it runs.
        times[1].tv_sec += c.fresh_at_first ? 5 : -2;
        ASSERT_EQ(::utimensat(AT_FDCWD, file_in(data).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // Makes the store read the file under the shifted time, so that this is the stamp the
        // later resolve compares against.
        ASSERT_TRUE(store->resolve(issued->token)) << c.what;

        std::string text = read_text(file_in(data));
        const auto revoked_at = text.find("\"revoked\": false");
        const auto revision_at = text.find("\"revision\": 1,");
        ASSERT_NE(revoked_at, std::string::npos) << text;
        ASSERT_NE(revision_at, std::string::npos) << text;
        // `"revoked": false` is 16 characters and `"revoked": true` is 15, so the trailing space
        // keeps the size. This key comes after the revision in the file, so replacing it first
        // leaves `revision_at` valid even when the text shrinks.
        text.replace(revoked_at, 16, c.same_size ? "\"revoked\": true " : "\"revoked\": true");
        // The higher revision matters: a merge keeps the record with the higher one, and the store
        // has revision 1 in memory.
        text.replace(revision_at, 14, "\"revision\": 2,");
        if (c.rename) {
            write_text(data / "other.tmp", text);
            fs::rename(data / "other.tmp", file_in(data));
        } else {
            // Truncating and rewriting in place keeps the inode, unlike the rename above.
            const int fd = ::open(file_in(data).c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
        // Writing has set the modification time to now, so the shifted time is put back. Without
        // this step it differs from the one the store saw.
        if (c.keep_mtime) {
            ASSERT_EQ(::utimensat(AT_FDCWD, file_in(data).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        auto refused = store->resolve(issued->token);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().message, "HTTP client session revoked") << c.what;
    }
}

TEST_F(ClientSessions, RevokeThatCannotWriteIsAnErrorButHoldsInMemory) {
    const fs::path data = scratch / "data";
    fs::create_directories(data);
    auto store = open(data);
    auto issued = store->issue("cli_1", std::nullopt);
    ASSERT_TRUE(issued);
    // A directory in the file's place makes the rename fail, even for root.
    fs::remove(file_in(data));
    // The file was removed first because a directory cannot be created over it.
    fs::create_directory(file_in(data));
    auto revoked = store->revoke(issued->token);
    // Removed before the assertions, so the resolve below finds no file and the refusal must come
    // from memory.
    fs::remove(file_in(data));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().code, "internal_error");
    // The caller is told to try again, since the revocation has not reached the file yet.
    EXPECT_TRUE(revoked.error().retryable);
    EXPECT_EQ(store->resolve(issued->token).error().message, "HTTP client session revoked");
    // The next write puts it on file.
    ASSERT_TRUE(store->issue("cli_2", std::nullopt));
    // A new store knows just what is on file, so this shows that issuing for cli_2 also wrote the
    // earlier revocation.
    EXPECT_EQ(open(data)->resolve(issued->token).error().message, "HTTP client session revoked");
}

}  // namespace
}  // namespace tavrin::http
