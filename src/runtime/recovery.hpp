// Start-up recovery's scan: what each stored session can still offer after a restart.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/checkpoint.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/error.hpp"

namespace tavrin::runtime {

class RuntimeStore;

/// One stored session with its verdict applied and what its journal tells. Start-up reads a
/// journal from its end only as far as the events after the record's cursor and a few before
/// them: nothing of it is kept in memory, and replay reads it where it lies.
struct RecoveredSession {
    protocol::DurableSessionRecord record;
    /// The journal's last events while they are the first events of starts (acceptance,
    /// `process_starting`, the audit event of the start's session check), oldest first.
    std::vector<protocol::TavrinEvent> trailing_starts;
    /// The runs' terminal events (`execution_completed`, `execution_timed_out`) among the lines
    /// read, by execution.
    std::map<std::string, protocol::TavrinEvent> ends;
    std::uint64_t last_sequence = 0;  // the highest sequence in the journal
    /// For a record with a token meter: bytes of worker terminal output journaled after the
    /// record's event cursor.
    std::uint64_t lagging_output_bytes = 0;
    /// For a record whose token meter is empty: the input and output bytes of the lines read,
    /// and where they begin; the lines before are counted when the meter is first asked for.
    std::uint64_t journal_input_bytes = 0;
    std::uint64_t journal_output_bytes = 0;
    std::uint64_t unread_before = 0;
    std::uint64_t oldest_read = 0;
    bool record_owed = false;  // the verdict is not on disk yet: the session's worker is taken up next
};

struct RecoveryScan {
    protocol::RecoverySummary summary;
    std::vector<RecoveredSession> sessions;  // in the store's listing order
    std::vector<protocol::DurableExecutionRecord> executions;
};

/// The verdict of one stored session (the verdict table of start-up recovery). Checks the
/// recorded process against the live process table. The session's cursor is the higher of the
/// record's and `journal_last`, the highest sequence its journal holds: the record is not
/// rewritten for every event and may lag.
protocol::SessionRecoveryInfo recovery_verdict(const protocol::DurableSessionRecord& record,
                                               std::uint64_t journal_last = 0);

/// Lists the quarantine, the executions and the sessions; decides every session's verdict,
/// saves the verdicts of open sessions (a failed save is ignored), reads of each session's
/// journal what the rebuild needs (from its end, as far back as needed), and counts the
/// quarantine again at the end. Touches only the store.
durable::DurableResult<RecoveryScan> run_recovery_scan(const RuntimeStore& store, const std::string& daemon_id);

struct SessionRecord;

/// Makes the token meter's estimate that start-up left to the journal (JournalEstimate), once;
/// true when the meter changed. Run with the session's lock held, before the meter is read,
/// written or reported on. A journal that cannot be read leaves the part start-up read.
bool settle_journal_estimate(SessionRecord& session, const RuntimeStore& store);

}  // namespace tavrin::runtime
