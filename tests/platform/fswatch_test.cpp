// The inotify layer over real directories: what each kind of change is reported as, how the
// two halves of a rename are paired, and how directories keep being followed.
#include "platform/fswatch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/scratch.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using Kind = FsNotice::Kind;
using namespace std::chrono_literals;

// Directories named "skip" or ending in ".tmp" are not to be watched.
FsWatch::DirFilter test_filter() {
    return [](const fs::path& dir) {
        const std::string name = dir.filename().native();
        return name != "skip" && !(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
    };
}

// Notices until 60 ms pass without one, paths made relative to `root` ("^" for outside it).
std::vector<std::string> drain(FsWatch& w, const fs::path& root) {
    std::vector<FsNotice> got;
    auto quiet_until = std::chrono::steady_clock::now() + 60ms;
    while (std::chrono::steady_clock::now() < quiet_until) {
        pollfd p{w.fd(), POLLIN, 0};
        ::poll(&p, 1, 5);
        const std::size_t before = got.size();
        if (p.revents & POLLIN) w.read(got);
        w.expire(got, std::chrono::steady_clock::now());
        if (got.size() != before) quiet_until = std::chrono::steady_clock::now() + 60ms;
    }
    std::vector<std::string> out;
    for (const FsNotice& n : got) {
        std::string line = n.kind == Kind::Create   ? "create"
                           : n.kind == Kind::Modify ? "modify"
                           : n.kind == Kind::Remove ? "remove"
                                                    : "overflow";
        for (const fs::path& p : n.paths) {
            const std::string s = p.native(), r = root.native() + "/";
            line += " " + (s.rfind(r, 0) == 0 ? s.substr(r.size()) : "^" + p.filename().native());
        }
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> watched(const FsWatch& w, const fs::path& root) {
    std::vector<std::string> out;
    for (const fs::path& p : w.watched_dirs()) out.push_back(p == root ? "." : p.lexically_relative(root).native());
    return out;
}

void sh(const fs::path& dir, const std::string& script) {
    const std::string cmd = "cd '" + dir.native() + "' && " + script;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

TEST(FsWatch, KindsAndRenamePairing) {
    struct Case {
        const char* name;
        const char* setup;   // run before the watch starts
        const char* action;  // run while watched
        std::vector<std::string> expected;
    } cases[] = {
        {"new file", "", "printf x > f", {"create f", "modify f"}},
        {"append", "printf x > f", "printf y >> f", {"modify f"}},
        {"attributes", "printf x > f", "chmod 600 f", {"modify f"}},
        {"remove", "printf x > f", "rm f", {"remove f"}},
        {"rename inside", "printf x > a", "mv a c", {"modify a c"}},
        {"rename across directories", "mkdir d && printf x > a", "mv a d/a", {"modify a d/a"}},
        {"moved out", "printf x > a", "mv a ../outside-a", {"remove a"}},
        {"moved in", "printf x > ../outside-b", "mv ../outside-b b", {"create b"}},
        {"directory moved out", "mkdir -p d/e && printf x > d/e/f", "mv d ../outside-d", {"remove d"}},
        {"directory moved in",
         "mkdir -p ../outside-t/e && printf x > ../outside-t/e/f && printf y > ../outside-t/g",
         "mv ../outside-t t",
         {"create t", "create t/g", "create t/e", "create t/e/f"}},
        {"unwatched directory renamed into view",
         "mkdir out.tmp && printf x > out.tmp/f",
         "mv out.tmp out",
         {"create out", "create out/f"}},
        {"symbolic link", "", "ln -s /etc l", {"create l"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScratchDir scratch;
        const fs::path root = scratch / "w";
        fs::create_directory(root);
        sh(root, std::string(c.setup).empty() ? "true" : c.setup);
        auto w = FsWatch::open(root, test_filter());
        ASSERT_TRUE(w) << w.error();
        sh(root, c.action);
        auto got = drain(*w, root);
        if (std::string(c.name) == "directory moved in") {
            // The listing order of a directory is the system's.
            std::sort(got.begin() + 1, got.end());
            auto want = c.expected;
            std::sort(want.begin() + 1, want.end());
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_FALSE(w->take_partial_failure());
    }
}

TEST(FsWatch, FollowsDirectoriesAsTheyComeAndGo) {
    testkit::ScratchDir scratch;
    const fs::path root = scratch / "w";
    fs::create_directories(root / "skip/inner");
    fs::create_directories(root / "keep");
    fs::create_directory_symlink(root / "keep", root / "link");
    auto w = FsWatch::open(root, test_filter());
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{".", "keep"}));

    // A new tree: watched before it is listed, so its file is reported however fast it came.
    sh(root, "mkdir -p new/deep && printf 1 > new/deep/f");
    auto got = drain(*w, root);
    EXPECT_NE(std::find(got.begin(), got.end(), "create new/deep/f"), got.end());
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{".", "keep", "new", "new/deep"}));

    // Renamed inside: the same watches, under the new paths.
    sh(root, "mv new renamed");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{"modify new renamed"}));
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{".", "keep", "renamed", "renamed/deep"}));
    sh(root, "printf 2 > renamed/deep/g");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{"create renamed/deep/g", "modify renamed/deep/g"}));

    // Renamed to a name not to watch: moved out. Deleted: its watches go with it.
    sh(root, "mv renamed gone.tmp");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{"remove renamed"}));
    sh(root, "rm -r keep");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{"remove keep"}));
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{"."}));
    sh(root, "printf 3 > gone.tmp/deep/h");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{}));
}

// At most `limit` watches, the directories nearest the root first, and the limit said once.
TEST(FsWatch, WatchesNoMoreDirectoriesThanTheLimitNearestFirst) {
    testkit::ScratchDir scratch;
    const fs::path root = scratch / "w";
    for (const char* d : {"a/deep/deeper", "b/deep", "c"}) fs::create_directories(root / d);
    auto w = FsWatch::open(root, test_filter(), 4);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{".", "a", "b", "c"}));
    EXPECT_EQ(w->take_limit_reached(), 4u);
    EXPECT_EQ(w->take_limit_reached(), std::nullopt);

    // A directory that goes makes room for the next one to come.
    sh(root, "rmdir c && mkdir d");
    (void)drain(*w, root);
    EXPECT_EQ(watched(*w, root), (std::vector<std::string>{".", "a", "b", "d"}));
    EXPECT_LE(FsWatch::default_limit(), FsWatch::kMaxWatches);

    // One left unwatched for want of room still moves as one: its old path is said.
    sh(root, "mv a/deep a/moved");
    EXPECT_EQ(drain(*w, root), (std::vector<std::string>{"modify a/deep a/moved"}));
}

TEST(FsWatch, RootThatCannotBeWatchedFails) {
    testkit::ScratchDir scratch;
    auto missing = FsWatch::open(scratch / "missing", test_filter());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
    testkit::write_text(scratch / "file", "x");
    EXPECT_FALSE(FsWatch::open(scratch / "file", test_filter()));
}

TEST(FsWatch, KernelQueueOverflowIsReported) {
    // Fill the instance's queue past the user's limit without reading it.
    const std::string limit = testkit::read_text("/proc/sys/fs/inotify/max_queued_events");
    if (limit.empty() || std::stoul(limit) > 20000) GTEST_SKIP() << "queue limit " << limit;
    testkit::ScratchDir scratch;
    auto w = FsWatch::open(scratch.path(), test_filter());
    ASSERT_TRUE(w);
    const unsigned long n = std::stoul(limit) + 10;
    // Alternating between two files, the kernel cannot fold consecutive modifies.
    const int a = ::open((scratch / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int b = ::open((scratch / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (unsigned long i = 0; i < n; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    ::close(a);
    ::close(b);
    fs::create_directory(scratch / "made-meanwhile");
    std::vector<FsNotice> got;
    w->read(got);
    EXPECT_NE(std::find_if(got.begin(), got.end(), [](const FsNotice& n) { return n.kind == Kind::Overflow; }),
              got.end());
    const auto dirs = w->watched_dirs();
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), scratch / "made-meanwhile"), dirs.end());
}

}  // namespace
}  // namespace tavrin::platform
