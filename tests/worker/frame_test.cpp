/*
 * Exercises newline-delimited worker frames, both with the splitter that works on a buffer alone
 * and with reads and writes on a real socket pair. A reading test keeps one pending string per
 * socket and passes it to each read, because bytes received beyond a line feed, or before a
 * deadline, wait there for the next call. A frame, a clean end of stream and a timeout all count
 * as successful reads, told apart by `kind`; an oversized or cut-off frame is an error.
 */
#include "worker/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/fs.hpp"

namespace tavrin::worker {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Each end is owned by a UniqueFd, so a test can close one end alone with `reset()`, as the write
// test does with `b`.
struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    // A failed ASSERT returns from this method only; the calling test goes on with the failure
    // recorded.
    void write(const std::string& bytes) { ASSERT_TRUE(platform::write_all(b.get(), bytes)); }
};

TEST(WorkerFrame, FrameSizeLimitIsOneMebibyteBeforeTheLineFeed) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    for (const Case c : {Case{kMaxFrameBytes, true}, Case{kMaxFrameBytes + 1, false}}) {
        // The buffer is `size` bytes of 'x' and four more, so even the accepted case has more than
        // the limit pending. What counts is the distance to the first line feed.
        std::string pending(c.size, 'x');
        pending += "\n{}\n";
        auto frame = take_buffered_frame(pending);
        if (c.accepted) {
            ASSERT_TRUE(frame) << c.size;
            ASSERT_TRUE(*frame);
            EXPECT_EQ((*frame)->size(), c.size);
            EXPECT_EQ(pending, "{}\n") << "bytes after the line feed stay for the next call";
        } else {
            ASSERT_FALSE(frame) << c.size;
            EXPECT_EQ(frame.error().message, "worker frame exceeds 1 MiB");
        }
    }
    // Without a line feed the limit fails as soon as the bytes are pending.
    std::string unterminated(kMaxFrameBytes + 1, 'x');
    auto frame = take_buffered_frame(unterminated);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "worker frame exceeds 1 MiB");
    // Exactly at the limit the next byte may still be the line feed, so the call succeeds with an
    // empty optional, which means that more has to be read.
    std::string at_limit(kMaxFrameBytes, 'x');
    auto waiting = take_buffered_frame(at_limit);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
}

TEST(WorkerFrame, FramesAreSplitAndJoinedAcrossReads) {
    Pair p;
    std::string pending;
    // One write of 8 + 9 + 1 = 18 bytes carries three frames, the last of them empty.
    p.write("{\"a\":1}\n{\"b\":2}\r\n\n");
    auto first = read_worker_frame(p.a.get(), pending);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame, "{\"a\":1}");
    // The second frame needs no further read; a carriage return stays in the frame.
    ::shutdown(p.b.get(), SHUT_WR);
    auto second = read_worker_frame(p.a.get(), pending);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frame, "{\"b\":2}\r");
    // An empty line is a frame of no bytes, so `kind`, not an empty `frame`, tells it from the end
    // of the stream.
    auto empty = read_worker_frame(p.a.get(), pending);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, FrameRead::Kind::Frame);
    EXPECT_EQ(empty->frame, "");
    auto end = read_worker_frame(p.a.get(), pending);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, FrameRead::Kind::EndOfStream);

    Pair q;
    std::string big(30000, 'y');
    std::thread writer([&] {
        for (std::size_t i = 0; i < big.size(); i += 1000) q.write(big.substr(i, 1000));
        q.write("\n");
    });
    std::string pending2;
    auto joined = read_worker_frame(q.a.get(), pending2);
    // The join comes before the assertions: an ASSERT returning past a joinable thread would
    // terminate the whole process.
    writer.join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->frame, big);
}

TEST(WorkerFrame, EndOfStreamInsideAFrameIsTruncated) {
    Pair p;
    p.write("{\"op\":");
    ::shutdown(p.b.get(), SHUT_WR);
    std::string pending;
    auto r = read_worker_frame(p.a.get(), pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "truncated worker frame");
}

TEST(WorkerFrame, AnAbandonedReadLosesNothing) {
    Pair p;
    std::string pending;
    p.write("{\"op\":\"can");
    // Ten bytes arrive before the deadline and have to stay in `pending`, where the next read
    // joins them with the rest.
    auto timed_out = read_worker_frame(p.a.get(), pending, std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->kind, FrameRead::Kind::TimedOut);
    p.write("cel\"}\n");
    auto r = read_worker_frame(p.a.get(), pending, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame, "{\"op\":\"cancel\"}");
}

TEST(WorkerFrame, WriteAppendsOneLineFeed) {
    Pair p;
    ASSERT_TRUE(write_frame(p.a.get(), "{\"op\":\"cancel\"}"));
    char buf[64];
    ssize_t n = ::read(p.b.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "{\"op\":\"cancel\"}\n");
    // Writing to a closed peer raises SIGPIPE by default, which would end the test process.
    p.b.reset();
    EXPECT_FALSE(write_frame(p.a.get(), "{}")) << "a closed peer is an error, not a signal";
}

}  // namespace
}  // namespace tavrin::worker
