/*
 * Checks how a worker is named, recorded and recognised again: the session id rule, the paths
 * under a data directory, the identity file's writing and loading, and the match of a record
 * against a live process. The path functions create private directories as they go, so their tests
 * look at modes, at links and at what exists afterwards. The file and match tests start from one
 * sample record that describes the test process itself, which gives them a process known to be
 * running.
 */
#include "worker/identity.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "worker_test_support.hpp"

namespace tavrin::worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a link would show its own mode. The mask keeps the setuid, setgid and sticky
// bits, so a stray one fails a comparison with 0700 too.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Gives an empty string when the file cannot be opened, so callers compare the exact content or
// check for emptiness first.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Pid, start time and executable are those of the running test; the child pid and process group
// stay unset, which the file shows as null.
protocol::WorkerIdentity sample_identity() {
    protocol::WorkerIdentity id;
    id.session_id = "sess_abc";
    id.generation = "0123456789abcdef";
    id.worker_pid = static_cast<std::uint32_t>(::getpid());
    id.socket_path = "/tmp/w/0123456789ab.s";
    // 1700000000 seconds are 2023-11-14T22:13:20Z and 5000000 nanoseconds are 5 ms, hence the
    // ".005Z" expected in the written file.
    id.created_at = platform::Timestamp{1700000000, 5000000};
    id.worker_start_time = capture_start_time(id.worker_pid);
    id.worker_executable = capture_executable(id.worker_pid).value_or("unknown");
    return id;
}

TEST(WorkerIdentityPaths, SessionIdRule) {
    // Five characters of prefix and 74 more make 79, the longest id accepted; one more is refused.
    const std::string max_len = "sess_" + std::string(74, 'a');
    struct Case {
        std::string id;
        bool valid;
    };
    // Both prefixes need at least one character after them, taken from ASCII letters, digits, '-'
    // and '_'. The prefix is case-sensitive, and the two bytes \xc3\xa9 are a letter in UTF-8 but
    // not in ASCII.
    const Case cases[] = {
        {max_len, true},          {max_len + "a", false},
        {"sess_", false},         {"ses_", false},
        {"ses_x", true},          {"sess_A-9_z", true},
        {"sess_a.b", false},      {"sess_a/b", false},
        {"sess_a\\b", false},     {"sess_a b", false},
        {"sess_\xc3\xa9", false}, {"session", false},
        {"SESS_a", false},        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.valid) << c.id;
}

TEST(WorkerIdentityPaths, SocketNameTakesTheFirstTwelveHexDigits) {
    // Characters that are no hex digits are skipped and the case is kept: eight digits before the
    // dash and four after it make twelve. Eight in all are enough, seven are not.
    EXPECT_EQ(socket_name("0123abcd-EF45-4678-9abc-def012345678"), "0123abcdEF45");
    EXPECT_EQ(socket_name("zz0123abcd"), "0123abcd");
    EXPECT_EQ(socket_name("0123abc"), std::nullopt);

    TempDir dir;
    auto short_gen = socket_path(dir.path() / "data", "0123abc");
    ASSERT_FALSE(short_gen);
    EXPECT_EQ(short_gen.error().message, "worker generation is too short for a socket name");
    EXPECT_FALSE(fs::exists(dir.path() / "data")) << "nothing is created for a refused generation";
    auto ok = socket_path(dir.path() / "data", "0123abcd");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, dir.path() / "data" / "w" / "0123abcd.s");
}

TEST(WorkerIdentityPaths, DirectoriesAreMadePrivateOnEveryUseAndLinksRefused) {
    TempDir dir;
    const auto data = dir.path() / "data";
    auto id = identity_path(data, "sess_x");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, data / "workers" / "sess_x.identity.json");
    EXPECT_EQ(mode_of(data / "workers"), 0700u);
    ::chmod((data / "workers").c_str(), 0755);
    // Asking for another path in the same directory has to bring the 0755 set just before back to
    // 0700.
    auto spool = spool_path(data, "sess_x");
    ASSERT_TRUE(spool);
    EXPECT_EQ(*spool, data / "workers" / "sess_x.spool.jsonl");
    EXPECT_EQ(mode_of(data / "workers"), 0700u);

    const auto linked_data = dir.path() / "linked";
    // The link leads to a data directory that was accepted a moment ago, so only the link itself
    // can be the reason for the refusal.
    fs::create_directory_symlink(data, linked_data);
    auto refused = workers_dir(linked_data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "data directory must not be a symbolic link");

    const auto other = dir.path() / "other";
    fs::create_directories(other / "target");
    // Both links lead to an existing directory, so following them would find nothing wrong; the
    // check has to look at the link itself.
    fs::create_directory_symlink(other / "target", other / "workers");
    fs::create_directory_symlink(other / "target", other / "w");
    EXPECT_EQ(workers_dir(other).error().message, "workers directory must not be a symbolic link");
    EXPECT_EQ(worker_socket_dir(other).error().message, "worker socket directory must not be a symbolic link");
}

TEST(WorkerIdentityPaths, SocketMustLieDirectlyInTheSocketDirectory) {
    TempDir dir;
    const auto data = dir.path() / "data";
    ASSERT_TRUE(worker_socket_dir(data));
    // None of these socket files exists. The check is on where the path leads, so "w/../w" and
    // doubled slashes come to the same directory.
    EXPECT_TRUE(path_under_socket_dir(data, data / "w" / "0123456789ab.s"));
    EXPECT_TRUE(path_under_socket_dir(data, data / "w" / ".." / "w" / "a.s"));
    EXPECT_TRUE(path_under_socket_dir(data, data.string() + "//w//a.s"));
    struct Case {
        fs::path socket;
        std::string message;
    };
    fs::create_directories(data / "w" / "sub");
    fs::create_symlink(dir.path() / "elsewhere", data / "w" / "link.s");
    // A deeper directory is refused like a foreign one. The root counts as having no parent,
    // although std::filesystem's parent_path() returns the root for it. The link dangles, so a
    // check that followed it would find no file.
    const Case cases[] = {
        {data / "w" / "sub" / "a.s", "worker socket is outside the worker socket directory"},
        {"a.s", "worker socket is outside the worker socket directory"},
        {dir.path() / "a.s", "worker socket is outside the worker socket directory"},
        {"", "worker socket has no parent"},
        {"/", "worker socket has no parent"},
        {data / "w" / "link.s", "refusing to use a symbolic-link worker socket"},
    };
    for (const auto& c : cases) {
        auto r = path_under_socket_dir(data, c.socket);
        ASSERT_FALSE(r) << c.socket;
        EXPECT_EQ(r.error().message, c.message) << c.socket;
    }
}

TEST(WorkerIdentityFile, WritesOneCompactLinePrivateAndReadsItBack) {
    TempDir dir;
    auto path = identity_path(dir.path(), "sess_abc").value();
    // An older file with mode 0644 is in place, so the 0600 found afterwards shows that its mode
    // is not carried over.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    auto id = sample_identity();
    ASSERT_TRUE(write_identity_file(path, id));
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string text = slurp(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line ending in one line feed";
    // No space at all may occur, so the path of the test program, which is part of the record,
    // must not contain one either.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find("\"child_pid\":null,\"process_group_id\":null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"created_at\":\"2023-11-14T22:13:20.005Z\""), std::string::npos) << text;
    auto loaded = load_identity(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, id);
}

TEST(WorkerIdentityFile, RefusesSymbolicLinks) {
    TempDir dir;
    auto path = identity_path(dir.path(), "sess_abc").value();
    const auto target = dir.path() / "target";
    // The target's known content is compared at the end, to show that neither refused write went
    // through a link.
    std::ofstream(target) << "keep";
    fs::create_symlink(target, path);
    auto w = write_identity_file(path, sample_identity());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "refusing to replace a symbolic-link identity file");
    auto l = load_identity(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, "identity file must not be a symbolic link");
    // The first link has to go, or the write would be refused for it again and never get as far as
    // the temp file.
    fs::remove(path);
    fs::create_symlink(target, path.string() + ".tmp");
    w = write_identity_file(path, sample_identity());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "refusing to write through a symbolic-link temp file");
    EXPECT_EQ(slurp(target), "keep");
}

TEST(WorkerIdentityFile, LoadChecksFormSchemaAndSessionId) {
    TempDir dir;
    const auto path = dir.path() / "id.json";
    const std::string good = protocol::worker_identity_text(sample_identity()).value();
    // Replaces the first occurrence only, so replacing "{" adds a member at the very front. If
    // `from` does not occur, `replace` throws, and the unchanged text is never tested by mistake.
    auto with = [&](std::string from, std::string to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string message;  // empty: loads
    };
    // An unknown member is tolerated, while a missing or a repeated one fails the parse. The
    // schema and the session id are judged after that, each with its own message.
    const Case cases[] = {
        {with("{", "{\"extra\":[1],"), ""},
        {with("\"socket_path\"", "\"other\""), "parse worker identity"},
        {with("{", "{\"schema\":\"x\","), "parse worker identity"},
        {with("tavrin.session_worker.v1", "tavrin.session_worker.v2"),
         "unsupported worker identity schema tavrin.session_worker.v2"},
        {with("sess_abc", "sess_a.b"), "worker identity has an invalid session id"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is loaded.
        std::ofstream(path, std::ios::trunc) << c.text;
        auto r = load_identity(path);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.message) << c.text;
        }
    }
    auto missing = load_identity(dir.path() / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "read worker identity");
}

TEST(WorkerIdentityFile, LiveWorkerMatch) {
    auto self = sample_identity();
    EXPECT_TRUE(identity_matches_live_worker(self));

    // With no start time and an "unknown" executable there is nothing to compare but the pid, and
    // a live process is enough.
    auto unknown = self;
    unknown.worker_start_time.reset();
    unknown.worker_executable = "unknown";
    EXPECT_TRUE(identity_matches_live_worker(unknown));

    auto moved = self;
    moved.worker_executable = fs::path("/elsewhere") / self.worker_executable.filename();
    EXPECT_TRUE(identity_matches_live_worker(moved)) << "only the file name is compared";

    auto other_exe = self;
    other_exe.worker_executable = "/usr/bin/not-this-program";
    EXPECT_FALSE(identity_matches_live_worker(other_exe));

    // The start time tells a worker from a later process that was given the same pid, so a
    // difference of one is enough to refuse.
    auto other_start = self;
    ASSERT_TRUE(other_start.worker_start_time);
    *other_start.worker_start_time -= 1;
    EXPECT_FALSE(identity_matches_live_worker(other_start));

    // Taken as a pid_t, 0xFFFFFFFF is -1, and to kill() both 0 and -1 mean many processes, not
    // one. Pid 1 is running but is never a worker. Starting from `unknown` leaves the pid as the
    // only reason to refuse.
    for (std::uint32_t pid : {0u, 1u, 0xFFFFFFFFu}) {
        auto bad = unknown;
        bad.worker_pid = pid;
        EXPECT_FALSE(identity_matches_live_worker(bad)) << pid;
    }
    // The child is reaped before the check; until then it would be a zombie that still holds its
    // pid.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto gone = unknown;
    gone.worker_pid = static_cast<std::uint32_t>(child);
    EXPECT_FALSE(identity_matches_live_worker(gone));
}

}  // namespace
}  // namespace tavrin::worker
