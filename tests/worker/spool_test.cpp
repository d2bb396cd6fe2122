/*
 * Exercises a spool of JSON lines, holding event and output records, against real files in a
 * temporary directory. Small builders make records with a chosen sequence number; the tests append
 * them through the spool or write raw bytes to its path, then read back those past a given
 * sequence. File mode, symbolic links, a last line cut short and the check for a completed session
 * are covered too.
 */
#include "worker/spool.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "worker_test_support.hpp"

namespace tavrin::worker {
namespace {

namespace fs = std::filesystem;
using protocol::ServerMessage;
using testing::TempDir;

ServerMessage event(std::uint64_t seq, std::string type = "process.input") {
    protocol::ExecutionEvent e;
    e.sequence = seq;
    e.session_id = "sess_x";
    e.timestamp = platform::Timestamp{1700000000, 0};
    e.type = std::move(type);
    e.payload = {{"byte_length", 1}};
    return ServerMessage(protocol::WorkerEventMessage{e});
}

ServerMessage output(std::uint64_t seq) {
    protocol::WorkerOutput o;
    // Built through event() so that both kinds of record share the same session, timestamp and
    // payload.
    o.event = std::get<protocol::WorkerEventMessage>(event(seq, "process.output")).event;
    o.data = "aGk=";
    o.byte_length = std::uint64_t{2};
    return ServerMessage(o);
}

// Keeps order and duplicates, so comparing the result checks the order of the records as well as
// which ones came back.
std::vector<std::uint64_t> sequences(const std::vector<ServerMessage>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(record_sequence(r).value());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const fs::path& p) {
    // Zeroed first, so a failed stat yields mode 0 and the comparison with 0600 fails. The mask
    // below drops the file type bits.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WorkerSpool, AppendsEventAndOutputRecordsAndReadsAfterASequence) {
    TempDir dir;
    // Nothing here makes the workers directory; open has to create it.
    const auto path = dir.path() / "workers" / "sess_x.spool.jsonl";
    auto spool = Spool::open(path);
    ASSERT_TRUE(spool) << spool.error().text();
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(spool->append(event(1)));
    // Appending a hello message succeeds but writes nothing, so five appends leave three lines.
    ASSERT_TRUE(spool->append(ServerMessage(protocol::WorkerHelloErr{"expected hello"})));
    ASSERT_TRUE(spool->append(ServerMessage(protocol::WorkerHelloOk{})));
    ASSERT_TRUE(spool->append(event(2)));
    ASSERT_TRUE(spool->append(output(3)));

    const std::string text = slurp(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "hello messages are never spooled";
    EXPECT_EQ(text.find("extension_schema"), std::string::npos);
    EXPECT_EQ(text.substr(0, 31), "{\"op\":\"event\",\"event\":{\"schema\"");

    // The bound is exclusive: after 2 only record 3 is left, and after 3 nothing.
    EXPECT_EQ(sequences(spool->read_after(0).value()), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(sequences(spool->read_after(2).value()), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(spool->read_after(3).value().empty());
    auto all = spool->read_after(0).value();
    EXPECT_EQ(all[2], output(3));
}

TEST(WorkerSpool, PermissionsAreResetOnOpenAndEveryAppend) {
    TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    // The file exists before open and is set to 0644, so the 0600 seen later comes from a reset
    // and not from creation.
    std::ofstream(path) << "";
    ::chmod(path.c_str(), 0644);
    auto spool = Spool::open(path);
    ASSERT_TRUE(spool);
    EXPECT_EQ(mode_of(path), 0600u);
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(spool->append(event(1)));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WorkerSpool, SymbolicLinksAndMissingFiles) {
    TempDir dir;
    const auto target = dir.path() / "target.jsonl";
    const auto link = dir.path() / "link.jsonl";
    EXPECT_TRUE(Spool::open(target).value().read_after(0).value().empty());
    fs::remove(target);
    fs::create_symlink(target, link);
    // The link dangles at this point, and open still refuses it: the link itself is what counts,
    // not whether its target exists.
    auto opened = Spool::open(link);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "spool file must not be a symbolic link");

    // A handle made before the link appeared: a dangling link reads as empty, a link to a file
    // is refused.
    fs::remove(link);
    // With nothing at the path, open creates a regular file, which has to be removed before the
    // link can take its name.
    auto spool = Spool::open(link).value();
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_TRUE(spool.read_after(0).value().empty());
    // Creating the target turns the dangling link into a live one; even an empty target is
    // refused.
    std::ofstream(target) << "";
    auto through = spool.read_after(0);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message, "read spool");
}

TEST(WorkerSpool, ReadingRules) {
    TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    auto spool = Spool::open(path).value();  // the handle holds only the path
    const std::string line1 = protocol::server_message_text(event(1)).value();
    const std::string line2 = protocol::server_message_text(output(2)).value();
    struct Case {
        std::string content;
        std::vector<std::uint64_t> sequences;
        std::string error;
    };
    // A bad line that ends in a line feed fails the whole read, even with a good record after it,
    // while an unfinished last line is dropped and the earlier records are kept. Blank lines and
    // hello messages are skipped.
    const Case cases[] = {
        {line1 + "\r\n\n  \t\n" + line2 + "\n", {1, 2}, ""},
        {line1 + "\n" + line2, {1, 2}, ""},                      // the last line needs no line feed
        {line1 + "\n" + line2.substr(0, 20), {1}, ""},           // a record still being written
        {line1 + "\n" + line2.substr(0, 20) + "\xc3", {1}, ""},  // ... cut inside a character
        {line1 + " x\n" + line2 + "\n", {}, "parse spool record: " + line1 + " x"},
        {"{\"op\":\"hello_err\",\"reason\":\"r\"}\n" + line1 + "\n", {1}, ""},
        {line1 + "\n\xff\n", {}, "stream did not contain valid UTF-8"},
    };
    // The inner braces close the stream, so the content has reached the file before the same
    // handle reads it.
    for (const auto& c : cases) {
        { std::ofstream(path, std::ios::trunc | std::ios::binary) << c.content; }
        // Read from the start, and from the end back: the same records or the same error.
        for (auto records : {spool.read_after(0), spool.read_newest_after(0)}) {
            if (c.error.empty()) {
                ASSERT_TRUE(records) << c.content << records.error().text();
                EXPECT_EQ(sequences(*records), c.sequences) << c.content;
            } else {
                ASSERT_FALSE(records) << c.content;
                EXPECT_EQ(records.error().message, c.error);
            }
        }
    }
}

// Two workers' records interleaved over several of the reader's chunks: read from the end back
// to a sequence, one worker's newest records are those a read from the start finds after it.
TEST(WorkerSpool, NewestRecordsReadFromTheEndAreThoseAfterASequence) {
    TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    auto spool = Spool::open(path).value();
    const auto of = [](const ServerMessage& m, const std::string& generation) {
        std::string line = protocol::server_message_text(m).value();
        // Takes off the object's closing brace so that generation can be added as its last key;
        // this relies on the text having no line feed at its end.
        line.pop_back();
        return line + ",\"generation\":\"" + generation + "\"}\n";
    };
    std::string text;
    // Both generations use sequences 1 to 3000, so only the generation filter can tell their
    // records apart.
    for (std::uint64_t n = 1; n <= 3000; ++n) {
        text += of(n % 7 == 0 ? event(n) : output(n), "g1");
        text += of(output(n), "g2");
    }
    text += of(output(3001), "g1").substr(0, 30);  // cut short by a kill
    { std::ofstream(path, std::ios::trunc | std::ios::binary) << text; }
    // Guards the premise of the test: with less text than this, the read from the end might not
    // cross several chunks.
    ASSERT_GT(text.size(), 3u * 256 * 1024);
    for (std::uint64_t after : {0u, 1u, 2990u, 2999u, 3000u, 5000u}) {
        auto newest = spool.read_newest_after(after, "g1");
        auto whole = spool.read_after(after, "g1");
        ASSERT_TRUE(newest && whole);
        EXPECT_EQ(sequences(*newest), sequences(*whole)) << after;
        // After 2990 leaves 10 records and after 2999 leaves 1. The unfinished record 3001 is not
        // counted, and the condition keeps the unsigned subtraction from wrapping at 5000.
        EXPECT_EQ(newest->size(), after >= 3000 ? 0u : 3000 - after) << after;
    }
}

TEST(WorkerSpool, OpenCutsAnUnterminatedTailSoTheNextRecordStandsAlone) {
    TempDir dir;
    const auto path = dir.path() / "s.jsonl";
    const std::string line1 = protocol::server_message_text(event(1)).value();
    { std::ofstream(path, std::ios::binary) << line1 << "\n" << line1.substr(0, 25); }
    // Open trims the file back to its last line feed. Otherwise the next append would join the
    // 25-character fragment and form one malformed line, which fails every later read.
    auto spool = Spool::open(path);
    ASSERT_TRUE(spool);
    EXPECT_EQ(slurp(path), line1 + "\n");
    ASSERT_TRUE(spool->append(event(2)));
    EXPECT_EQ(sequences(spool->read_after(0).value()), (std::vector<std::uint64_t>{1, 2}));
}

TEST(WorkerSpool, TerminalWhenACompletionEventIsSpooled) {
    // An output record that carries the completion type, to show that the type alone is not
    // enough: the record must be an event message.
    auto completed_output = output(3);
    std::get<protocol::WorkerOutput>(completed_output).event.type = "session.completed";
    EXPECT_TRUE(spool_is_terminal({event(1), event(2, "session.completed")}));
    // The type must match in full; a longer name with the same beginning does not count.
    EXPECT_FALSE(spool_is_terminal({event(1, "session.completed.not")}));
    EXPECT_FALSE(spool_is_terminal({completed_output}));
    EXPECT_FALSE(spool_is_terminal({}));
}

}  // namespace
}  // namespace tavrin::worker
