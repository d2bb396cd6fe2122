/*
 * Runs real programs on pseudo-terminals and checks the process handle and its reader:
 * environment, session and group, gathering of output, resizing, signals, exit codes and start
 * errors. The usual course is to start a program, take its reader, read what it prints and then
 * wait for its exit code. Where something has to work while a wait is blocked, the wait runs in a
 * thread of its own. Tests that act on a running program first read a word it prints, so that they
 * know how far it has got.
 */
#include "worker/pty.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "worker_test_support.hpp"

namespace tavrin::worker {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// PATH is the only variable, so any other one from the test's own environment, such as HOME, would
// show up in the child's output as inherited.
const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

// A failed spawn is recorded here and returned as null, so callers assert on the pointer before
// using it.
std::shared_ptr<PtyProcess> start(const std::vector<std::string>& args, const std::string& program = "/bin/sh",
                                  std::uint16_t rows = 24, std::uint16_t cols = 80,
                                  const std::map<std::string, std::string>& env = kEnv) {
    auto p = PtyProcess::spawn(program, args, "/", env, rows, cols);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
}

// Everything the child writes until the terminal hangs up.
std::string read_all(PtyReader& reader) {
    std::string out;
    // The deadline turns a child that never ends into a mismatch of the text read so far, where
    // the test would otherwise hang.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto c = reader.read_wait(100);
        if (!c || c->status == PtyReader::Status::End) break;
        out += c->bytes;
    }
    return out;
}

TEST(PtyProcess, RunsTheProgramOnATerminalWithExactlyTheGivenEnvironment) {
    auto p = start({"-c", "test -t 0 && test -t 1 && echo tty; env; exit 3"}, "sh");
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(p->take_reader()) << "the reader is handed out once";
    const std::string out = read_all(*reader);
    // The terminal turns the program's line feed into a carriage return and a line feed.
    EXPECT_NE(out.find("tty\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH=/usr/bin:/bin"), std::string::npos) << out;
    EXPECT_EQ(out.find("HOME="), std::string::npos) << "nothing is inherited: " << out;
    auto code = p->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3u);
}

TEST(PtyProcess, ChildLeadsItsOwnSessionAndProcessGroup) {
    // Fields 5 and 6 of /proc/<pid>/stat: process group and session.
    auto p = start({"-c", "cut -d' ' -f5,6 /proc/$$/stat"});
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    const std::string out = read_all(*reader);
    const std::string pid = std::to_string(*p->pid());
    // `$$` is the shell's own pid, not that of the `cut` it runs. With pid 4711 the line is "4711
    // 4711", which makes the shell the leader of both.
    EXPECT_EQ(out, pid + " " + pid + "\r\n");
    ASSERT_TRUE(p->wait());
}

// The line discipline hands out at most 4 KiB per read; output already waiting is gathered
// into one chunk up to the limit, and every byte arrives once, in order, with the end last.
TEST(PtyProcess, ReadAvailableGathersWaitingOutputUpToTheLimit) {
    // With output processing off the terminal passes the bytes on unchanged. The pause keeps END
    // out of the waiting bytes, so the reader also has to go through a moment with nothing to
    // read.
    auto p = start({"-c", "stty -opost; head -c 30000 /dev/zero | tr '\\0' x; sleep 0.5; printf END"});
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    std::this_thread::sleep_for(300ms);  // the 30000 bytes wait in the terminal
    std::string out;
    std::size_t largest = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto c = reader->read_wait(100, 8192);
        ASSERT_TRUE(c);
        if (c->status == PtyReader::Status::End) break;
        EXPECT_LE(c->bytes.size(), 8192u);
        largest = std::max(largest, c->bytes.size());
        out += c->bytes;
    }
    // A chunk above 4096 bytes cannot come from one read of the terminal, so this shows that
    // several were gathered.
    EXPECT_GT(largest, 4096u);
    std::string expected(30000, 'x');
    expected += "END";
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(p->wait());
}

TEST(PtyProcess, RowsAndColumnsReachTheTerminalAndResizeWorksWhileAWaitBlocks) {
    auto p = start({"-c", "stty size; read x; stty size"}, "/bin/sh", 40, 120);
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    // `waited` is declared after `p` and its destructor joins the thread, so the reference to `p`
    // stays valid on every way out.
    auto waited = std::async(std::launch::async, [&] { return p->wait(); });
    std::string out;
    // The first size has to be seen before the resize, which might otherwise overtake the first
    // `stty`. The line feed sent later lets the second one run.
    while (out.find("40 120") == std::string::npos) {
        auto c = reader->read_wait(5000);
        ASSERT_TRUE(c && c->status == PtyReader::Status::Data) << out;
        out += c->bytes;
    }
    ASSERT_TRUE(p->resize(50, 100));  // does not wait behind the blocked wait
    ASSERT_TRUE(p->write_all("\n"));
    out += read_all(*reader);
    EXPECT_NE(out.find("50 100"), std::string::npos) << out;
    auto code = waited.get();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u);
}

TEST(PtyProcess, KillSendsAHangUpOnlyAndWaitReportsASignalAsOne) {
    // An ignored signal stays ignored in the programs a shell starts, so the hang-up ends neither
    // the shell nor its `sleep`. "ready" shows that the trap is set.
    auto p = start({"-c", "trap '' HUP; echo ready; sleep 30"});
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    std::string out;
    while (out.find("ready") == std::string::npos) {
        auto c = reader->read_wait(5000);
        ASSERT_TRUE(c && c->status == PtyReader::Status::Data);
        out += c->bytes;
    }
    auto waited = std::async(std::launch::async, [&] { return p->wait(); });
    ASSERT_TRUE(p->kill());  // returns at once although a wait is blocked
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "a child ignoring SIGHUP keeps running";
    ::kill(static_cast<pid_t>(*p->pid()), SIGKILL);
    auto code = waited.get();
    ASSERT_TRUE(code);
    // A program ended by a signal has no exit code; `wait` gives 1 for it, the same number as for
    // a program that exits with 1.
    EXPECT_EQ(*code, 1u);
    // Once the child is reaped its pid may go to another process, so nothing may be sent to it any
    // more.
    auto again = p->kill();
    ASSERT_FALSE(again) << "a reaped child cannot be signalled";
    EXPECT_EQ(again.error().message, "kill PTY child");
}

TEST(PtyProcess, StartFailuresNameTheirCause) {
    TempDir dir;
    const auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    auto not_dir = PtyProcess::spawn("/bin/sh", {}, file, kEnv, 24, 80);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().text(), "working directory does not exist or is not a directory");

    auto missing = PtyProcess::spawn("no-such-program-here", {}, "/", kEnv, 24, 80);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to start no-such-program-here in PTY");
    // The message names the program as it was asked for; the single cause carries the system's
    // reason, where error 2 is ENOENT.
    ASSERT_EQ(missing.error().causes.size(), 1u);
    EXPECT_NE(missing.error().causes[0].find("os error 2"), std::string::npos);

    // The program is looked up along the given PATH, not the worker's own.
    auto unreachable = PtyProcess::spawn("sh", {}, "/", {{"PATH", dir.path().string()}}, 24, 80);
    EXPECT_FALSE(unreachable);
}

TEST(PtyProcess, HangUpAndBrokenPipeAreNotIgnoredByTheChildEvenWhenTheWorkerIgnoresThem) {
    struct sigaction ign {
    }, old_hup{}, old_pipe{};
    // Ignored signals stay ignored across exec, unlike handled ones, which go back to their
    // default. The test ignores both only around the start and restores them at once, so that the
    // test process itself is not changed.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, &old_hup);
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    auto p = start({"-c", "echo ready; sleep 30"});
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(p);
    auto reader = p->take_reader();
    std::string out;
    while (out.find("ready") == std::string::npos) {
        auto c = reader->read_wait(5000);
        ASSERT_TRUE(c && c->status == PtyReader::Status::Data);
        out += c->bytes;
    }
    // Were the hang-up still ignored, the wait would last the full 30 seconds and give 0.
    ASSERT_TRUE(p->kill());
    auto code = p->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1u);
}

}  // namespace
}  // namespace tavrin::worker
