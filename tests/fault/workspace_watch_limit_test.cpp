// The kernel's limit on inotify watches reached while a workspace is being watched: the daemon
// stops asking for watches, says once that the workspace is only partly watched, and goes on
// observing what it does watch.
#include <fstream>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

// Refuses, for want of room, every watch of a directory whose path holds the control text, and
// notes each such request in "<control>.log".
constexpr const char* kWatches = R"C(
#include <stdint.h>

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    static int (*real)(int, const char*, uint32_t);
    if (!real) real = (int (*)(int, const char*, uint32_t))dlsym(RTLD_NEXT, "inotify_add_watch");
    const char* control = getenv("TAVRIN_FAULT_CONTROL");
    char pattern[256] = {0};
    if (control) {
        int cfd = open(control, O_RDONLY | O_CLOEXEC);
        if (cfd >= 0) {
            ssize_t n = read(cfd, pattern, sizeof pattern - 1);
            close(cfd);
            if (n < 0) n = 0;
            pattern[n] = 0;
        }
    }
    if (pattern[0] && strstr(path, pattern)) {
        char log[4096];
        snprintf(log, sizeof log, "%s.log", control);
        int lfd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (lfd >= 0) {
            dprintf(lfd, "%s\n", path);
            close(lfd);
        }
        errno = ENOSPC;
        return -1;
    }
    return real(fd, path, mask);
}
)C";

TEST(WorkspaceWatchLimit, NoWatchIsAskedForOnceTheKernelHasNoRoomLeft) {
    Scratch scratch;
    FaultShim shim;
    auto err = shim.build(scratch.path(), "inotify_enospc", kWatches);
    ASSERT_FALSE(err) << *err;
    shim.set_faults("/full-");
    const fs::path ws = scratch.path() / "ws";
    for (int i = 0; i < 40; ++i) {
        fs::create_directories(ws / ("full-" + std::to_string(i)));
        fs::create_directories(ws / ("keep-" + std::to_string(i)));
    }
    Daemon daemon(scratch.path(), shim.env());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    Client client(daemon.socket());
    ASSERT_FALSE(client.register_client().empty());
    auto opened = result_of(client.call("workspace/open", {{"workspace", ws.string()}}));
    ASSERT_TRUE(opened);
    const std::string id = (*opened)["workspace_id"];

    // The root is watched and changes in it are still recorded.
    std::ofstream(ws / "seen.txt") << "s";
    const fs::path log = daemon.data_dir() / "durable/workspaces" / id / "events.jsonl";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (slurp(log).find("seen.txt") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(slurp(log).find("seen.txt"), std::string::npos);

    std::size_t refused = 0;
    std::ifstream requests(scratch.path() / "inotify_enospc.faults.log");
    for (std::string line; std::getline(requests, line);) ++refused;
    EXPECT_EQ(refused, 1u) << "watches asked for after the kernel refused one for want of room";
    const std::string line = "is only partly watched: No space left on device";
    const std::string text = daemon.log();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

}  // namespace
}  // namespace tavrin::fault
