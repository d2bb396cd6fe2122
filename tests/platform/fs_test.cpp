/*
 * Runs the file layer against a real temporary directory: atomic and unsynced replacement, private
 * directories, reads that refuse links, descriptor ownership and file locks. Tests on the fixture
 * compare contents, mode bits and often the whole list of names, so a temporary left behind fails
 * a test just as wrong content does. Failures are provoked through real system conditions, such as
 * a plain file used as a directory or a file-size limit, and many are checked by their message.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tavrin::platform;

namespace {

// The framework builds a new fixture for each test, so every test starts in an empty directory of
// its own.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tavrin-fs-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a mutable buffer, and
        // dir_ can be taken only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights come back first, since a directory without write permission cannot be
        // emptied. The error_code overloads keep cleanup from throwing.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Uses lstat, so a symbolic link is not followed to its target. The mask drops the file type
    // and keeps the permission and special bits.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Lists one level only; a set makes the comparison independent of listing order.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir_;
};

TEST(OsErrorText, SystemMessageAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

TEST_F(FsTest, AtomicWriteCreatesAndReplacesWithRequestedMode) {
    const fs::path target = dir_ / "record.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(get(target), "first");
    // No mode was passed, so this is the default: readable and writable by the owner alone.
    EXPECT_EQ(mode_of(target), 0600u);

    // Replacing a wider file gives the new file the requested mode, not the old one.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(write_file_atomic(target, std::string(200000, 'x')));
    EXPECT_EQ(get(target), std::string(200000, 'x'));
    EXPECT_EQ(mode_of(target), 0600u);

    ASSERT_TRUE(write_file_atomic(target, "", 0640));
    EXPECT_EQ(get(target), "");
    EXPECT_EQ(mode_of(target), 0640u);

    EXPECT_EQ(names(), std::set<std::string>{"record.json"});
}

TEST_F(FsTest, AtomicWriteReplacesASymlinkInsteadOfWritingThroughIt) {
    const fs::path outside = dir_ / "outside";
    put(outside, "keep");
    fs::create_symlink(outside, dir_ / "link");
    ASSERT_TRUE(write_file_atomic(dir_ / "link", "new"));
    EXPECT_EQ(get(outside), "keep");
    // The link's own directory entry was replaced by a regular file, which is why the file it
    // pointed to kept its text.
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(get(dir_ / "link"), "new");
}

TEST_F(FsTest, AtomicWriteUnderARegularFileFailsWithSystemText) {
    put(dir_ / "plain", "old");
    auto r = write_file_atomic(dir_ / "plain" / "child.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
    EXPECT_EQ(get(dir_ / "plain"), "old");

    auto missing = write_file_atomic(dir_ / "nope" / "child.json", "data");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // Neither failure leaves a temporary, and the missing parent directory is not created on the
    // way.
    EXPECT_EQ(names(), std::set<std::string>{"plain"});
}

TEST_F(FsTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
    // A non-empty directory cannot be replaced by a file: the failure comes at the rename.
    const fs::path target = dir_ / "target";
    fs::create_directory(target);
    put(target / "inside", "kept");
    auto r = write_file_atomic(target, "data");
    ASSERT_FALSE(r);
    // Only the part that marks a system error is checked, not which error number the rename gave.
    EXPECT_NE(r.error().message.find("(os error"), std::string::npos) << r.error().message;
    EXPECT_EQ(get(target / "inside"), "kept");
    EXPECT_EQ(names(), std::set<std::string>{"target"});
}

TEST_F(FsTest, FailedWriteMidwayLeavesOldFileAndNoTemporary) {
    const fs::path target = dir_ / "state.json";
    put(target, "old content");
    // A file-size limit makes write() fail part-way; done in a child so the limit stays there.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves by _exit, so it never runs the
    // fixture's cleanup on the directory it shares with the parent. SIGXFSZ is ignored because its
    // default action would kill the child before write could return an error.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 4 bytes, so the 28-byte text can be written only in part
        // before the error.
        struct rlimit lim {
            4, 4
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = write_file_atomic(target, "new content that is too long");
        ::_exit(!r && r.error().message == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this comes before reading it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(target), "old content");
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(FsTest, UnsyncedReplacementsLeaveTheLastTextAndNothingElse) {
    // Two files of one directory, growing and shrinking, one over a temporary that a failed
    // write left behind and one over a link, which is replaced, never written through.
    put(dir_ / "a.tmp", std::string(10000, '?'));
    put(dir_ / "outside", "keep");
    fs::create_symlink(dir_ / "outside", dir_ / "b.json");
    const std::vector<std::string> texts = {"{}", std::string(70000, 'x'), "[1]", "", std::string(5000, 'y'), "z"};
    for (int round = 0; round < 20; ++round) {
        // The two files stay three texts apart. In round 0 a.json gets {} and b.json the empty
        // text; in round 1 they grow to 70000 and 5000 bytes. The short first text would expose
        // old bytes if the stale temporary were reused without being cut.
        const std::string& a = texts[round % texts.size()];
        const std::string& b = texts[(round + 3) % texts.size()];
        ASSERT_TRUE(replace_file_unsynced(dir_ / "a.json", a)) << round;
        ASSERT_TRUE(replace_file_unsynced(dir_ / "b.json", b)) << round;
        ASSERT_EQ(get(dir_ / "a.json"), a) << round;
        ASSERT_EQ(get(dir_ / "b.json"), b) << round;
    }
    EXPECT_EQ(mode_of(dir_ / "a.json"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "b.json"), 0600u);
    EXPECT_FALSE(fs::is_symlink(dir_ / "b.json"));
    EXPECT_EQ(get(dir_ / "outside"), "keep");
    // a.tmp is absent: the leftover was used up by the replacement rather than left beside it.
    EXPECT_EQ(names(), (std::set<std::string>{"a.json", "b.json", "outside"}));
}

TEST_F(FsTest, ReplacementsGiveBackTheirDescriptorsAndThreadOnceIdle) {
    // Counts entries under /proc/self, where fd lists open descriptors and task lists threads. The
    // listing holds a descriptor of its own, but it does so in every call and cancels out.
    const auto count = [](const char* what) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path("/proc/self") / what)) ++n;
        return n;
    };
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kSanitizerThreads = 1;  // started with the first thread the process makes
#else
    constexpr std::size_t kSanitizerThreads = 0;
#endif
    const std::size_t fds = count("fd");
    const std::size_t threads = count("task") + kSanitizerThreads;
    fs::create_directory(dir_ / "sub");
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(replace_file_unsynced(dir_ / "a.json", std::string(100 + i, 'a')));
        ASSERT_TRUE(replace_file_unsynced(dir_ / "sub" / "b.json", std::to_string(i)));
    }
    // Resources may be given back some time after the last call returns, so the test polls for up
    // to five seconds instead of checking at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && (count("fd") > fds || count("task") > threads))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At most, not equal: a baseline taken while something earlier was still open may be higher
    // than the final count.
    EXPECT_LE(count("fd"), fds);
    EXPECT_LE(count("task"), threads);
    // The last round has i = 29, hence 129 bytes.
    EXPECT_EQ(get(dir_ / "a.json"), std::string(129, 'a'));
}

TEST_F(FsTest, AtomicFileCommitsOnlyWhenAsked) {
    const fs::path target = dir_ / "doc.json";
    put(target, "before");
    {
        // This object goes out of scope without a commit, which must remove the temporary and
        // leave the target alone.
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("partial"));
        // The temporary lives beside the target because a rename cannot cross file systems.
        EXPECT_EQ(file->temp_path().parent_path(), dir_);
        EXPECT_EQ(file->temp_path().filename().string().rfind(".doc.json.tmp.", 0), 0u);
        EXPECT_TRUE(fs::exists(file->temp_path()));
    }
    EXPECT_EQ(get(target), "before");
    EXPECT_EQ(names(), std::set<std::string>{"doc.json"});

    auto created = AtomicFile::create(target, 0604);
    ASSERT_TRUE(created);
    AtomicFile file = std::move(*created);  // the moved-from shell must not remove the temporary
    ASSERT_TRUE(file.write("{\n"));
    // Writing through the raw descriptor lands after the text given to write, so both ways may be
    // mixed in order.
    ASSERT_TRUE(write_all(file.fd(), "}\n"));
    ASSERT_TRUE(file.commit());
    // A commit gives up the descriptor, and a second commit fails instead of renaming again.
    EXPECT_EQ(file.fd(), -1);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(get(target), "{\n}\n");
    EXPECT_EQ(mode_of(target), 0604u);
    EXPECT_EQ(names(), std::set<std::string>{"doc.json"});
}

TEST_F(FsTest, EnsurePrivateDirCreatesNestedOwnerOnlyDirs) {
    const fs::path leaf = dir_ / "a" / "b" / "c";
    // The trailing slash must not change which directory counts as the leaf.
    ASSERT_TRUE(ensure_private_dir(leaf.string() + "/"));
    for (auto p : {dir_ / "a", dir_ / "a" / "b", leaf}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    ASSERT_TRUE(ensure_private_dir(leaf));  // idempotent

    // An existing leaf open to group or others is narrowed, here from 0755 to 0700.
    fs::permissions(leaf, fs::perms(0755));
    ASSERT_TRUE(ensure_private_dir(leaf));
    EXPECT_EQ(mode_of(leaf), 0700u);

    // A narrower mode chosen by the owner is left alone.
    fs::permissions(leaf, fs::perms(0500));
    ASSERT_TRUE(ensure_private_dir(leaf));
    EXPECT_EQ(mode_of(leaf), 0500u);
}

TEST_F(FsTest, EnsurePrivateDirRefusesNonDirectoryLeaves) {
    fs::create_directory(dir_ / "real");
    fs::permissions(dir_ / "real", fs::perms(0755));
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    put(dir_ / "file", "x");

    // A trailing slash would normally make the system follow the link, so link/ must be refused
    // like link, and the message names it without the slash. Below a plain file the system's own
    // error comes through.
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir_ / "link", "refusing symbolic link: " + (dir_ / "link").string()},
        {dir_ / "link/", "refusing symbolic link: " + (dir_ / "link").string()},
        {dir_ / "file", "not a directory: " + (dir_ / "file").string()},
        {dir_ / "file" / "sub", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto r = ensure_private_dir(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(mode_of(dir_ / "real"), 0755u);  // the link's target was not touched
}

TEST_F(FsTest, ReadFileVariants) {
    put(dir_ / "f", "hello");
    fs::create_symlink(dir_ / "f", dir_ / "link");

    EXPECT_EQ(read_file(dir_ / "f").value_or(""), "hello");
    auto via_link = read_file(dir_ / "link");
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error().message, os_error_text(ELOOP));

    // Two layers: the outer result tells of an error, the inner optional of absence. A missing
    // file is a success with no content, while a link is still an error.
    auto missing = read_file_if_exists(dir_ / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto present = read_file_if_exists(dir_ / "f");
    ASSERT_TRUE(present);
    EXPECT_EQ(present->value_or(""), "hello");
    EXPECT_FALSE(read_file_if_exists(dir_ / "link"));

    // The limit is inclusive: five bytes pass a limit of 5, and a limit of 4 fails rather than
    // returning a shortened text.
    EXPECT_EQ(read_file_limited(dir_ / "f", 5).value_or(""), "hello");
    auto too_big = read_file_limited(dir_ / "f", 4);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "file exceeds 4 bytes");
}

TEST_F(FsTest, OpenNofollowAddsCloexecAndRefusesLinks) {
    auto fd = open_nofollow(dir_ / "new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    // The call returns a plain number, so the caller must take ownership to have it closed.
    UniqueFd owned(*fd);
    // The flag was not among those passed in, so the helper added it.
    EXPECT_TRUE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC);
    fs::create_symlink(dir_ / "new", dir_ / "link");
    EXPECT_FALSE(open_nofollow(dir_ / "link", O_RDONLY));
}

TEST(UniqueFdTest, ClosesOnDestructionAndReset) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        // The moved-from object must hold nothing, or both destructors would close the same
        // number.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
    }
    // fcntl fails on a closed descriptor, which shows that the scope's end closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd c(raw);
    EXPECT_EQ(c.release(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released, still open
    ::close(raw);
}

TEST(DescriptorHelpers, NonBlockingReadsAndEventfdWakeups) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ASSERT_TRUE(set_nonblocking(read_end.get()));
    char byte = 0;
    // The write end is still open, so an empty pipe means waiting, not end of file; without the
    // non-blocking flag this read would hang.
    EXPECT_EQ(::read(read_end.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE((::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC) != 0) << "other flags are kept";
    EXPECT_FALSE(set_nonblocking(-1));

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(wake);
    // An eventfd is a counter: two signals add up, and one read takes the whole sum and sets it
    // back to zero.
    signal_eventfd(wake.get());
    signal_eventfd(wake.get());
    pollfd p{wake.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    drain_eventfd(wake.get());
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "both wakeups taken by one drain";
    drain_eventfd(wake.get());  // at zero: returns at once
}

TEST_F(FsTest, FileLockExcludesSecondOpenUntilReleased) {
    const fs::path lock_path = dir_ / "daemon.lock";
    auto first = FileLock::try_lock_exclusive(lock_path);
    ASSERT_TRUE(first);
    // Again two layers: an error is a failed result, while a lock held elsewhere is a success with
    // an empty optional.
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(mode_of(lock_path), 0600u);

    // The same process opens the file again and is refused, so the lock belongs to the open file,
    // not to the process.
    auto second = FileLock::try_lock_exclusive(lock_path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());

    // A blocking waiter gets the lock once the holder lets go.
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        auto lock = FileLock::lock_exclusive(lock_path);
        acquired = lock.has_value();
    });
    // Gives the waiter time to block. A slow thread start cannot fail the next check, and the join
    // below proves the hand-over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    first->reset();
    waiter.join();
    EXPECT_TRUE(acquired);

    // The waiter's lock was local to its function and was released before join returned, so the
    // file is free again.
    auto again = FileLock::try_lock_exclusive(lock_path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST_F(FsTest, FileLockRefusesSymlinkAndMissingDirectory) {
    put(dir_ / "real.lock", "");
    fs::create_symlink(dir_ / "real.lock", dir_ / "link.lock");
    auto linked = FileLock::try_lock_exclusive(dir_ / "link.lock");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, os_error_text(ELOOP));
    // The lock file may be created, but its directory must already exist.
    auto missing = FileLock::lock_exclusive(dir_ / "nope" / "x.lock");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
}

}  // namespace
