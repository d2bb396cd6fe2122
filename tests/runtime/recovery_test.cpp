// Start-up recovery over stored records, and the process identity checks its verdicts rest on.
#include "runtime/recovery.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/tokens.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

namespace fs = std::filesystem;
using protocol::RecoveryStatus;
using protocol::ResumeMode;

// Unchanged, this describes a live process; the tests copy it and alter single fields to get the
// mismatches they need. Both platform readings are dereferenced unchecked, so they must succeed
// for the calling process.
protocol::ProcessIdentity own_identity() {
    protocol::ProcessIdentity id;
    id.pid = static_cast<std::uint32_t>(::getpid());
    id.executable = *platform::process_executable(::getpid());
    id.start_time = static_cast<std::uint64_t>(*platform::process_start_time_secs(::getpid()));
    return id;
}

// A pid that has just been reaped.
std::uint32_t dead_pid() {
    // The child leaves through _exit, which skips the exit handlers and stdio buffers it inherited
    // from the test program. The parent has to reap it before returning, or the pid would still
    // belong to a zombie.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

// Changes a live identity one way at a time to pin which check decides: first whether the process
// lives at all, then the start time if one was recorded, and the executable only when none was.
TEST(ProcessIdentityCheck, ClassifiesRecordedIdentitiesAgainstTheLiveProcess) {
    using K = ProcessIdentityClass::Kind;
    auto with = [](auto change) {
        auto id = own_identity();
        change(id);
        return classify_process_identity(id);
    };
    EXPECT_EQ(with([](auto&) {}).kind, K::Alive);
    EXPECT_EQ(with([](auto& id) { id.pid = dead_pid(); }).kind, K::NotRunning);
    EXPECT_EQ(with([](auto& id) { id.pid = 1; }).kind, K::NotRunning);
    // The recorded start is now 1000 seconds before the real one. Pid and executable still match,
    // which leaves the start time as the sole reason for PidReused.
    const auto reused = with([](auto& id) { *id.start_time -= 1000; });
    EXPECT_EQ(reused.kind, K::PidReused);
    EXPECT_EQ(reused.mismatch_text(), "process start time mismatch");
    // The same pid and start time are the same process, whatever it runs now (it may have
    // exec'd another program); only without a start time does the executable decide.
    EXPECT_EQ(with([](auto& id) { id.executable = "/usr/bin/definitely-not-this"; }).kind, K::Alive);
    const auto other = with([](auto& id) {
        id.executable = "/usr/bin/definitely-not-this";
        id.start_time.reset();
    });
    EXPECT_EQ(other.kind, K::ExecutableMismatch);
    EXPECT_EQ(other.mismatch_text(), "executable path mismatch");
    // The executable "unknown" says nothing about the process, so with no start time either there
    // is nothing to contradict the live pid.
    EXPECT_EQ(with([](auto& id) {
                  id.executable = "unknown";
                  id.start_time.reset();
              }).kind,
              K::Alive);
    EXPECT_EQ(with([](auto& id) { id.executable = "/elsewhere/bin/" + id.executable.filename().string(); }).kind,
              K::Alive);

    // A zombie is no live process, though signal 0 still reaches it.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    siginfo_t info{};
    // WEXITED waits until the child has ended and WNOWAIT leaves it unreaped, so it is certain to
    // be a zombie in the next check. A plain waitpid would free the pid and repeat the dead_pid
    // case.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    // The start time is dropped because it belongs to the test process; left in, it could bring a
    // mismatch verdict and hide whether the zombie is recognised.
    EXPECT_EQ(with([&](auto& id) {
                  id.pid = static_cast<std::uint32_t>(ended);
                  id.start_time.reset();
              }).kind,
              K::NotRunning);
    ::waitpid(ended, nullptr, 0);

    // Paths are compared by component: doubled and trailing slashes and a single dot do not count,
    // but the leading slash does.
    EXPECT_TRUE(same_path_components("/usr/local/bin//tool/", "/usr/local/bin/tool"));
    EXPECT_TRUE(same_path_components("/usr/./bin/tool", "/usr/bin/tool"));
    EXPECT_FALSE(same_path_components("usr/bin/tool", "/usr/bin/tool"));
}

// Between fork and execl the child still runs this test program, so a reading taken too early
// would record the wrong executable. Called without ExecKnown, build_process_identity has to keep
// looking until it sees another one; the name "sleep" below shows that it did.
TEST(ProcessIdentityCheck, BuildingWaitsForAnotherExecutableElseFallsBack) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto id = build_process_identity(static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(child), "x");
    EXPECT_EQ(id.executable.filename(), "sleep");
    EXPECT_TRUE(id.start_time.has_value());
    EXPECT_EQ(id.process_group_id, static_cast<std::uint32_t>(child));
    EXPECT_TRUE(verify_process_identity(id));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const auto gone = build_process_identity(dead_pid(), std::nullopt, "fallback");
    EXPECT_EQ(gone.executable, "fallback");
    EXPECT_FALSE(gone.start_time.has_value());
}

// A caller that knows the exec has happened gets the first reading, even when it names this
// very program (an agent may well run the daemon's own binary), and the fallback at once for a
// process that has already ended.
TEST(ProcessIdentityCheck, AKnownExecTakesTheFirstReading) {
    const pid_t same_program = ::fork();
    if (same_program == 0) {
        ::pause();
        ::_exit(0);
    }
    // Done says that the exec is over. Without it, an executable equal to the caller's own would
    // look like a child that has not exec'd yet, and the call would wait for a change that does
    // not come.
    const auto id =
        build_process_identity(static_cast<std::uint32_t>(same_program), std::nullopt, "fallback", ExecKnown::Done);
    EXPECT_EQ(id.executable, fs::path(*platform::process_executable(::getpid())));
    ::kill(same_program, SIGKILL);
    ::waitpid(same_program, nullptr, 0);

    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
    const auto zombie =
        build_process_identity(static_cast<std::uint32_t>(ended), std::nullopt, "fallback", ExecKnown::Done);
    EXPECT_EQ(zombie.executable, "fallback");
    ::waitpid(ended, nullptr, 0);
}

// Plants session records as an earlier daemon would have left them and looks up what recovery made
// of them. Tests write to the store first and call restart() afterwards, since the records are
// read at the next start.
class Recovery : public RuntimeTest {
protected:
    protocol::DurableSessionRecord stored(const std::string& id, protocol::SessionState state, std::uint64_t cursor,
                                          std::optional<protocol::ProcessIdentity> process) {
        protocol::DurableSessionRecord r;
        r.session_id = id;
        r.client_id = "cli_gone";
        r.lane_id = "lane_stored";
        r.workspace = workspace;
        r.terminal_size = {100, 30};
        r.session_state = state;
        r.last_event_cursor = cursor;
        r.process_identity = std::move(process);
        r.created_at = platform::now_utc();
        r.updated_at = r.created_at;
        r.grant_revision = 3;
        EXPECT_TRUE(rt->store().raw().save_session(r).has_value());
        return r;
    }
    // Returns a reference into the summary, which must outlive it. A missing id throws, so a
    // session that recovery skipped fails the test by name.
    const protocol::SessionRecoveryInfo& verdict_of(const protocol::RecoverySummary& s, const std::string& id) {
        for (const auto& i : s.sessions)
            if (i.session_id == id) return i;
        throw std::runtime_error("no verdict for " + id);
    }
};

TEST_F(Recovery, VerdictTableWithCountsAndSavedVerdicts) {
    using protocol::SessionState;
    struct Row {
        const char* id;
        SessionState state;
        std::uint64_t cursor;
        std::optional<protocol::ProcessIdentity> process;
        RecoveryStatus status;
        ResumeMode mode;
        std::string message;
    };
    auto reused = own_identity();
    *reused.start_time -= 1000;
    // Only an identity without a start time is told apart by its executable.
    auto moved = own_identity();
    moved.executable = "/opt/other-program";
    moved.start_time.reset();
    auto dead = own_identity();
    dead.pid = dead_pid();
    // A closed session is settled by its state. Without a process the cursor decides: 2 gives
    // replay, 0 leaves only a restart. For a dead process it decides as well: 3 gives
    // ProcessExited, 0 gives ProcessMissing. A mismatch passes its text on in parentheses.
    const std::vector<Row> rows = {
        {"sess_closed", SessionState::Closed, 5, std::nullopt, RecoveryStatus::EventReplayOnly,
         ResumeMode::EventReplayOnly, "session already closed; event replay only"},
        {"sess_replay", SessionState::Ready, 2, std::nullopt, RecoveryStatus::EventReplayOnly,
         ResumeMode::EventReplayOnly, "no process identity; event history available"},
        {"sess_restart", SessionState::Ready, 0, std::nullopt, RecoveryStatus::RestartRequired,
         ResumeMode::RestartRequired, "no process identity and no events"},
        {"sess_alive", SessionState::Running, 1, own_identity(), RecoveryStatus::ProcessAlivePtyUnavailable,
         ResumeMode::ProcessReattach,
         "process still alive but PTY master was lost with the previous daemon; native attach is not available"},
        {"sess_exited", SessionState::Running, 3, dead, RecoveryStatus::ProcessExited, ResumeMode::EventReplayOnly,
         "process exited; event replay available"},
        {"sess_missing", SessionState::Running, 0, dead, RecoveryStatus::ProcessMissing, ResumeMode::NotResumable,
         "process missing and no events"},
        {"sess_reused", SessionState::Running, 1, reused, RecoveryStatus::ProcessIdentityReused,
         ResumeMode::NotResumable, "PID reused; refusing ownership (process start time mismatch)"},
        {"sess_moved", SessionState::Running, 1, moved, RecoveryStatus::ProcessIdentityReused, ResumeMode::NotResumable,
         "executable mismatch; refusing ownership (executable path mismatch)"},
    };
    for (const auto& row : rows) stored(row.id, row.state, row.cursor, row.process);
    const fs::path closed_file = data / "durable" / "sessions" / "sess_closed.json";
    const std::string closed_text = read_text(closed_file);

    auto summary = restart()->recovery_summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->daemon_id, rt->identity()->daemon_id);
    EXPECT_EQ(summary->scanned, rows.size());
    EXPECT_EQ(summary->recovered, 0u);
    // Of the eight scanned rows 0 are recovered, 3 limited and 4 unrecoverable. That makes 7, so
    // one row is in none of these three counts.
    EXPECT_EQ(summary->limited, 3u);
    EXPECT_EQ(summary->unrecoverable, 4u);
    for (const auto& row : rows) {
        const auto& v = verdict_of(*summary, row.id);
        EXPECT_EQ(v.recovery_status, row.status) << row.id;
        EXPECT_EQ(v.resume_mode, row.mode) << row.id;
        EXPECT_EQ(v.message, row.message) << row.id;
        EXPECT_EQ(rt->session_recovery_info(row.id)->recovery_status, row.status) << row.id;
    }
    // A closed session gets a verdict, but its record is not rewritten for it.
    EXPECT_EQ(read_text(closed_file), closed_text);
    // The star takes the load's result; the arrow below goes through a second layer to the record.
    // The verdict was saved and not just reported.
    const auto exited = *rt->store().raw().load_session("sess_exited");
    EXPECT_EQ(exited->recovery_status, RecoveryStatus::ProcessExited);
    EXPECT_EQ(exited->resume_mode, ResumeMode::EventReplayOnly);

    // The rebuilt session: stored facts, its lane, and a placeholder for its vanished owner.
    auto view = rt->get_session_unchecked("sess_replay");
    EXPECT_EQ(view->state, protocol::SessionState::Ready);
    EXPECT_EQ(view->recovery_status, RecoveryStatus::EventReplayOnly);
    EXPECT_EQ(rt->state().clients.lock()->at("cli_gone").name, "recovered");
    EXPECT_EQ(rt->state().lanes.lock()->at("lane_stored").session_ids.size(), 1u);
    EXPECT_EQ(rt->session_permissions("cli_gone", "sess_replay")->grant_revision, 3u);
}

// Text that does not parse is moved out of the sessions directory and counted as quarantined. It
// is in neither the scan count nor the verdicts, and the start itself still succeeds.
TEST_F(Recovery, DamagedFilesAreQuarantinedAndCounted) {
    write_text(data / "durable" / "sessions" / "sess_broken.json", "{ this is not json");
    auto summary = restart()->recovery_summary();
    EXPECT_EQ(summary->scanned, 0u);
    EXPECT_GE(summary->quarantined, 1u);
    EXPECT_FALSE(fs::exists(data / "durable" / "sessions" / "sess_broken.json"));
    EXPECT_TRUE(summary->sessions.empty());
}

TEST_F(Recovery, EventsAndExecutionsAreRebuilt) {
    const std::string owner = register_client(*rt, "owner");
    const std::string id = make_session(*rt, owner, workspace);
    // These 800 bytes come back as the estimated output after the restart. This is the session's
    // second event, after the one from making it.
    rt->emit_stream(id, std::nullopt, protocol::EventKind::Stdout, std::string(800, 'o'));

    protocol::DurableExecutionRecord running;
    running.execution_id = "exec_running";
    running.session_id = id;
    running.state = protocol::ExecutionState::Running;
    running.program = "sleep";
    ASSERT_TRUE(rt->store().raw().save_execution(running).has_value());
    auto done = running;
    done.execution_id = "exec_done";
    // No session has this id, so recovery finds no owner or lane to take over.
    done.session_id = "sess_vanished";
    done.state = protocol::ExecutionState::Completed;
    ASSERT_TRUE(rt->store().raw().save_execution(done).has_value());
    auto guests = running;
    guests.execution_id = "exec_guest";
    guests.state = protocol::ExecutionState::Failed;
    guests.exit_status = protocol::ExitStatusRecord{};
    guests.exit_status->code = 3;
    guests.client_id = "cli_guest";
    ASSERT_TRUE(rt->store().raw().save_execution(guests).has_value());

    restart();
    // The pipe run left running has no process any more: it ends orphaned, with its terminal
    // event after the stored ones.
    auto view = rt->get_session_unchecked(id);
    // Two events were stored before the restart; the completion that recovery adds for the
    // orphaned run takes sequence 3.
    EXPECT_EQ(view->event_cursor, 3u);
    EXPECT_EQ(view->token_meter.estimated_output_bytes, 800u);
    auto replayed = rt->replay_events(id, 0);
    ASSERT_EQ(replayed->size(), 3u);
    EXPECT_EQ(replayed->back().kind, protocol::EventKind::ExecutionCompleted);
    EXPECT_EQ(replayed->back().execution_id, "exec_running");
    EXPECT_EQ(replayed->back().payload.value("status", ""), "orphaned");

    // Held to the end of the test, so the references into the map stay good. The calls into the
    // runtime come before it, as they may need the same lock.
    auto executions = rt->state().executions.lock();
    const auto& orphan = executions->at("exec_running");
    EXPECT_EQ(orphan.state(), protocol::ExecutionState::Orphaned);
    EXPECT_FALSE(orphan.detach);
    EXPECT_EQ(orphan.handle.event_cursor, 3u);
    EXPECT_EQ(orphan.client_id, owner);
    const auto& finished = executions->at("exec_done");
    EXPECT_EQ(finished.state(), protocol::ExecutionState::Completed);
    EXPECT_FALSE(finished.detach);
    // With its session gone there is nothing to inherit from, so fixed placeholder ids are used
    // for client and lane.
    EXPECT_EQ(finished.client_id, "recovered");
    EXPECT_EQ(finished.handle.lane_id, "lane_recovered");
    // The starting client and the exit come back from the record; an older record without a
    // starting client (above) names the session's owner.
    const auto& guest_run = executions->at("exec_guest");
    EXPECT_EQ(guest_run.client_id, "cli_guest");
    ASSERT_TRUE(guest_run.exit_status.has_value());
    EXPECT_EQ(guest_run.exit_status->code, 3);
    EXPECT_FALSE(orphan.exit_status.has_value());
    // Its file says so too; the final ones keep theirs.
    EXPECT_NE(read_text(data / "durable" / "executions" / "exec_running.json").find("\"orphaned\""), std::string::npos);
}

// A journal's events as tests write them: kinds that carry output and input, with escapes and
// multi-byte text, a start or a completion now and then (none after `quiet_after`).
protocol::TavrinEvent journal_event(const std::string& session, std::uint64_t sequence,
                                    std::uint64_t quiet_after = UINT64_MAX) {
    protocol::TavrinEvent e;
    e.event_id = "evt_" + std::to_string(sequence);
    e.sequence = sequence;
    // The second value grows by 1,000,000 per event and wraps after 1000 events, so it peaks at
    // 999,000,000. Times jump back at a wrap, and only the sequence gives the order.
    e.timestamp = platform::Timestamp{1735787045, static_cast<std::uint32_t>(sequence % 1000) * 1000000};
    e.client_id = "cli_gone";
    e.correlation_id = "corr_\"stored\"";
    e.session_id = session;
    e.execution_id = "exec_1";
    e.lane_id = "lane_stored";
    const std::string text = std::to_string(sequence) + " \"quoted\" back\\slash\ttab\nline é漢字😀 \x01";
    // The remainder by 7 picks the kind, and past quiet_after a remainder of 3 becomes 4, which
    // falls to plain output. With quiet_after 14003, event 14003 has remainder 3 and is still a
    // start, while 14010 has it too and becomes Stdout.
    switch (sequence % 7 == 3 && sequence > quiet_after ? 4 : sequence % 7) {
        case 0:
            e.kind = protocol::EventKind::TerminalOutput;
            e.payload = protocol::worker_output_payload(sequence % 300, text, false, sequence);
            break;
        case 1:
            e.kind = protocol::EventKind::InputWritten;
            e.payload = protocol::input_written_payload(sequence % 50);
            break;
        case 2:
            e.kind = protocol::EventKind::Stderr;
            e.payload = protocol::stream_chunk_payload("stderr", text);
            break;
        case 3:
            // These events come 7 apart and so alternate between odd and even: 3 is a start, 10 a
            // completion, 17 a start again.
            e.kind = sequence % 2 ? protocol::EventKind::ProcessStarted : protocol::EventKind::ExecutionCompleted;
            e.payload = {{"pid", 1}};
            break;
        default:
            e.kind = protocol::EventKind::Stdout;
            e.payload = protocol::stream_chunk_payload("stdout", text);
    }
    return e;
}

// Writes journals of several shapes, restarts, and compares meter, state, cursor, replay and
// quarantine with figures worked out here from one loading of the whole journal. Most shapes aim
// at the border between the newest 10,000 events and the older part, which are read at different
// times.
TEST_F(Recovery, AMissingMeterIsEstimatedFromTheWholeJournalAsALoadingReadsIt) {
    using protocol::EventKind;
    const std::string id = "sess_journal";
    auto lines_of_journal = [&](std::uint64_t count, std::uint64_t quiet_after = UINT64_MAX) {
        std::vector<std::string> lines;
        for (std::uint64_t s = 1; s <= count; ++s)
            lines.push_back(protocol::journal_line(journal_event(id, s, quiet_after)));
        return lines;
    };
    // Spoils four lines from index at, so at + 3 must be valid. The first two go to the quarantine
    // with two files each, which makes 4 files per call. The blank line just loses its event, and
    // the CRLF line is still read.
    auto damage = [](std::vector<std::string>& lines, std::size_t at) {
        lines[at] = lines[at].substr(0, 50) + "\n";            // torn
        lines[at + 1] = "\xc3\x28" + lines[at + 1];            // not UTF-8
        lines[at + 2] = "   \n";                               // blank
        lines[at + 3].insert(lines[at + 3].size() - 1, "\r");  // CRLF
    };
    struct Shape {
        std::string what;
        std::vector<std::string> lines;
        std::uint64_t cursor;
        std::size_t set_aside;  // files in the quarantine after the start: two per damaged line
        bool metered = false;   // the record has a token meter
    };
    std::vector<Shape> shapes;
    {
        // The last start after the cursor is older than the newest 10,000 events.
        auto lines = lines_of_journal(25000, 14003);
        // Three calls with 4 files each give the 12 expected below. The first two hit the older
        // part, which ends at event 15000, and the third the newest 10,000.
        damage(lines, 40);
        damage(lines, 12000);
        damage(lines, 24000);
        // The cursor is 9000 and the last start is event 14003, so the right state is found only
        // by reading events before the newest 10,000.
        shapes.push_back({"in order, damaged in both parts", lines, 9000, 12});
    }
    {
        // The last line before the newest 10,000 and the first of them, swapped.
        auto lines = lines_of_journal(15000);
        // Line i holds sequence i + 1, and 15000 - 10000 = 5000. Index 4999 is thus the last older
        // event, sequence 5000, and index 5000 the first newer one, sequence 5001.
        std::swap(lines[4999], lines[5000]);
        shapes.push_back({"out of order where the parts meet", lines, 100, 0});
        lines = lines_of_journal(15000);
        // Sequence 5000 now stands on both sides of the border and 5001 is missing.
        lines[5000] = lines[4999];
        shapes.push_back({"a sequence twice where the parts meet", lines, 100, 0});
        lines = lines_of_journal(15000);
        std::swap(lines[2000], lines[2001]);
        damage(lines, 3000);
        shapes.push_back({"out of order in the older part", lines, 100, 4});
    }
    {
        auto lines = lines_of_journal(300);
        damage(lines, 100);
        shapes.push_back({"shorter than the memory keeps", lines, 10, 4});
        // A record with a meter: the events after its cursor are read back past the window.
        lines = lines_of_journal(12000);
        // 12000 - 10000 leaves 2000 events before the window. With the cursor at 1200, events 1201
        // to 2000 are both new to the record and outside the window, and the damage from 1801 on
        // falls among them.
        damage(lines, 1800);
        shapes.push_back({"a meter, and events after the cursor beyond the window", lines, 1200, 4, true});
    }

    const fs::path quarantine = data / "durable" / "quarantine";
    // Names lose what stands before their first underscore, so two quarantines of the same damage
    // compare equal when only that prefix differs. The multiset keeps entries that come out
    // identical.
    auto quarantined = [&] {
        std::multiset<std::string> out;
        for (const auto& entry : fs::directory_iterator(quarantine)) {
            const std::string name = entry.path().filename().string();
            out.insert(name.substr(name.find('_')) + "=" + read_text(entry.path()));
        }
        return out;
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // All shapes share one session id, so what the last round left must go: the quarantine is
        // emptied, the record saved anew and the journal truncated. The directory is made again
        // because iterating over a missing one throws.
        fs::remove_all(quarantine);
        fs::create_directories(quarantine);
        auto record = stored(id, protocol::SessionState::Ready, shape.cursor, std::nullopt);
        if (shape.metered) {
            record.token_meter.estimated_output_bytes = 5;
            record.token_meter.source = protocol::TokenSource::Estimated;
            ASSERT_TRUE(rt->store().raw().save_session(record));
        }
        {
            // Binary mode keeps the CRLF and the broken bytes as they are. The block closes the
            // stream, and so flushes it, before the restart reads the file.
            std::ofstream out(data / "durable" / "events" / (id + ".jsonl"), std::ios::binary | std::ios::trunc);
            for (const auto& line : shape.lines) out << line;
        }
        restart();
        {
            // Start-up keeps none of the journal in memory.
            auto slot = rt->state().find_session(id);
            ASSERT_TRUE(slot);
            std::lock_guard lock(slot->mu);
            EXPECT_TRUE(slot->record.log.kept().empty());
        }
        // The meter is estimated when it is first asked for, reading the part of the journal
        // start-up did not.
        const auto view = rt->get_session(record.client_id, id);
        ASSERT_TRUE(view);
        // Taken before the replay and before the quarantine is emptied, so it holds just what
        // start-up and the meter's estimate set aside.
        const auto set_aside = quarantined();
        const auto replayed = rt->replay_events(id, 0);
        ASSERT_TRUE(replayed);

        // What reading the whole journal tells.
        fs::remove_all(quarantine);
        fs::create_directories(quarantine);
        // Loading from 0 sets the damaged lines aside again, into the emptied quarantine. The
        // snapshot must equal this, so reading in two parts may not quarantine a line twice.
        const auto events = *rt->store().raw().load_events(id, 0);
        std::uint64_t input = 0, output = 0, lagging = 0;
        protocol::SessionState state = protocol::SessionState::Ready;
        for (const auto& e : events) {
            const std::uint64_t n = protocol::payload_byte_count(e.payload);
            if (e.kind == EventKind::Stdout || e.kind == EventKind::Stderr || e.kind == EventKind::TerminalOutput)
                output += n;
            if (e.kind == EventKind::InputWritten) input += n;
            // Input and output are summed over the whole journal; from here on only events past
            // the saved cursor count.
            if (e.sequence <= shape.cursor) continue;
            // A saved meter gains only terminal output that carries a worker sequence; late
            // stdout, stderr and input are not added.
            if (e.kind == EventKind::TerminalOutput && e.payload.contains("worker_sequence")) lagging += n;
            if (e.kind == EventKind::ProcessStarted) state = protocol::SessionState::Running;
            if (e.kind == EventKind::ExecutionCompleted) state = protocol::SessionState::Ready;
        }
        if (shape.metered) {
            EXPECT_EQ(view->token_meter.estimated_output_bytes, 5 + lagging);
            EXPECT_EQ(view->token_meter.estimated_input_bytes, 0u);
        } else {
            EXPECT_EQ(view->token_meter.estimated_output_bytes, output);
            EXPECT_EQ(view->token_meter.estimated_input_bytes, input);
        }
        EXPECT_EQ(view->state, state);
        // Guards the shape itself: no completion follows its last start, so Ready here would mean
        // the journal no longer tests what it was built for.
        if (shape.what.starts_with("in order")) {
            EXPECT_EQ(state, protocol::SessionState::Running);
        }
        EXPECT_EQ(view->event_cursor, events.back().sequence);
        EXPECT_EQ(*replayed, events);
        EXPECT_EQ(set_aside, quarantined());
        // Equality alone would also hold for two empty quarantines, so the number is checked too.
        EXPECT_EQ(set_aside.size(), shape.set_aside);
    }
}

// create() is used without bootstrap_identity, so recovery has no daemon id to name. It still
// succeeds, and the kept summary carries the same placeholder.
TEST(RecoveryWithoutIdentity, NamesTheDaemonUnknown) {
    ScratchDir dir;
    auto rt = *InProcessRuntime::create(dir.path());
    auto summary = rt->run_startup_recovery();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->daemon_id, "unknown");
    EXPECT_EQ(summary->scanned, 0u);
    EXPECT_EQ(rt->recovery_summary()->daemon_id, "unknown");
}

}  // namespace
}  // namespace tavrin::runtime::testing
