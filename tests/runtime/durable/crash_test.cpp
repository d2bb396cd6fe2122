// Kills a writer with SIGKILL at random moments and checks that nothing it finished is lost
// and nothing it left half-done is visible as a record.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "runtime/durable/store.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;

namespace {

// Each round forks one writer and kills it once; the bound on torn lines at the end relies on
// that.
constexpr int kRounds = 50;
const std::string kSession = "sess_crash";

// The id and sequence follow from the argument, and the final check recomputes them. The text has
// 0 to 480 letters before a three-byte character: sequence 5 gives 5 * 40 = 200.
protocol::TavrinEvent crash_event(std::uint64_t sequence) {
    protocol::TavrinEvent e;
    e.event_id = "evt_" + std::to_string(sequence);
    e.sequence = sequence;
    e.timestamp = platform::now_utc();
    e.client_id = "cli_1";
    e.correlation_id = "corr_1";
    e.session_id = kSession;
    e.lane_id = "lane_1";
    e.kind = protocol::EventKind::TerminalOutput;
    // Multi-byte text of varying length, so that a cut can fall anywhere, inside a character too.
    e.payload = nlohmann::json{{"text", std::string(sequence % 13 * 40, 'x') + "\xE2\x82\xAC"}};
    return e;
}

// Depends on n alone, so the test can rebuild the whole record from the cursor it finds and
// compare. The name's length varies, too: n = 20 gives 3 * 300 = 900 letters.
protocol::DurableSessionRecord crash_session(std::uint64_t n) {
    protocol::DurableSessionRecord r;
    r.session_id = kSession;
    r.client_id = "cli_1";
    r.lane_id = "lane_1";
    r.workspace = "/w";
    r.terminal_size = {80, 24};
    r.last_event_cursor = n;
    r.display_name = std::string(n % 17 * 300, 'd');
    return r;
}

protocol::TavrinCheckpoint crash_checkpoint(std::uint64_t n) {
    protocol::TavrinCheckpoint c;
    c.checkpoint_id = "chk_crash";
    c.client_id = "cli_1";
    c.session_id = kSession;
    c.lane_id = "lane_1";
    c.last_event_cursor = n;
    c.continuation_summary = std::string(n % 11 * 500, 's');
    return c;
}

// Writes straight to the pipe without a buffer in the process, so a line that was reported is
// still readable after the kill. It must be called after the operation has returned, because the
// test takes a line as proof that the work was finished.
void report(int fd, char what, std::uint64_t n) {
    const std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
    (void)!::write(fd, line.data(), line.size());
}

// The writer: continues the journal's sequence and rewrites two records, forever.
[[noreturn]] void run_writer(const fs::path& data_dir, int report_fd) {
    auto store = DurableStore::open(data_dir);
    // _exit skips the exit handlers and buffered output copied from the test process by fork. The
    // codes 2 to 6 tell which step failed.
    if (!store) ::_exit(2);
    auto events = store->load_events(kSession, 0);
    if (!events) ::_exit(3);
    // Takes up after the last event on disk, including one that was appended but not reported
    // before the kill. Numbering from the last report instead could use a sequence twice.
    std::uint64_t next = events->empty() ? 1 : events->back().sequence + 1;
    for (;; ++next) {
        if (!store->append_event(kSession, crash_event(next))) ::_exit(4);
        report(report_fd, 'E', next);
        if (!store->save_session(crash_session(next))) ::_exit(5);
        if (!store->save_checkpoint(crash_checkpoint(next))) ::_exit(6);
        report(report_fd, 'R', next);
    }
}

// Reads what the writer reported; with `until_first` only up to its first line.
bool read_reports(int fd, std::string& buffer, bool until_first) {
    char chunk[4096];
    while (!until_first || buffer.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of the pipe is the normal finish when reading everything, but a failure when the
        // first line is still awaited.
        if (n <= 0) return !until_first;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

TEST(DurableCrash, KilledWriterLosesNothingItFinished) {
    ScratchDir dir;
    const fs::path data = dir.path();
    auto opened = DurableStore::open(data);
    ASSERT_TRUE(opened);
    const DurableStore& store = *opened;

    // A fixed seed repeats the same delays in each run, though where the kill lands still depends
    // on scheduling.
    std::mt19937 rng(20250102);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    std::uint64_t finished_events = 0;
    std::uint64_t finished_records = 0;

    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            run_writer(data, fds[1]);
        }
        ::close(fds[1]);
        std::string reports;
        // The result is asserted only after the child has been killed and reaped, so a failed
        // round does not leave a writer running.
        const bool started = read_reports(fds[0], reports, true);
        if (started) ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // This read ends because no write end is left open: the parent closed its copy and the
        // child's went with the child.
        ASSERT_TRUE(read_reports(fds[0], reports, false));
        ::close(fds[0]);
        ASSERT_TRUE(started) << "round " << round << ": the writer reported nothing";
        // A writer that stopped by itself shows up here, with its exit code in the status.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;

        std::istringstream lines(reports);
        char what = 0;
        std::uint64_t n = 0;
        while (lines >> what >> n) (what == 'E' ? finished_events : finished_records) = n;

        // Records: whole or absent, and never older than what was reported done.
        auto session = store.load_session(kSession);
        ASSERT_TRUE(session) << "round " << round << ": " << session.error().message();
        // The counters live outside the loop, so progress from earlier rounds still binds later
        // ones.
        if (finished_records > 0) {
            ASSERT_TRUE(session->has_value());
            // Greater is allowed: the kill can fall between a finished save and its report.
            EXPECT_GE((*session)->last_event_cursor, finished_records);
            EXPECT_EQ(**session, crash_session((*session)->last_event_cursor));
        }
        auto checkpoint = store.load_checkpoint_for_client("chk_crash", "cli_1");
        ASSERT_TRUE(checkpoint) << "round " << round << ": " << checkpoint.error().message();
        if (finished_records > 0) {
            ASSERT_EQ(checkpoint->status, CheckpointLoad::Status::Loaded);
            EXPECT_GE(checkpoint->checkpoint->last_event_cursor, finished_records);
        }
    }

    // Every event the writer finished is there exactly once, in one unbroken sequence.
    auto events = store.load_events(kSession, 0);
    ASSERT_TRUE(events) << events.error().message();
    ASSERT_GE(events->size(), finished_events);
    for (std::size_t i = 0; i < events->size(); ++i) {
        ASSERT_EQ((*events)[i].sequence, i + 1);
        EXPECT_EQ((*events)[i].event_id, "evt_" + std::to_string(i + 1));
    }
    // Reads the raw journal beside load_events, so that a repeated line is counted even if loading
    // would not show it.
    std::map<std::uint64_t, int> copies;
    std::istringstream journal(get(store.events_path(kSession)));
    std::size_t torn = 0;
    for (std::string line; std::getline(journal, line);) {
        auto parsed = protocol::read_event_text(line);
        if (parsed) {
            ++copies[parsed->sequence];
        } else {
            ++torn;
        }
    }
    for (const auto& [sequence, count] : copies) EXPECT_EQ(count, 1) << "sequence " << sequence;
    // One kill can cut at most the one line being appended, which gives no more than one torn line
    // a round.
    EXPECT_LE(torn, static_cast<std::size_t>(kRounds));
    for (const auto& name : names_in(store.root() / "sessions")) {
        // A temporary file left by a kill may stay, but it must not carry the name of a record.
        EXPECT_TRUE(name == kSession + ".json" || name.find(".tmp-") != std::string::npos) << name;
    }
}

}  // namespace
