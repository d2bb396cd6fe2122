/*
 * Puts one gate in front of the durable store: when the runtime is read-only, writes report
 * success without acting and reads that might quarantine report nothing stored, while journal
 * range reads still run. Events become newline-ended text, go to the journal writer, and the
 * outcome is then passed to the journal index, which range reads use to find their place. A batch
 * takes either the single blocking call or the steps submit, wait, index, with the text buffer
 * handed back to the thread once nobody reads it. Grants are served from a shared list that stays
 * in use only while the directory's stamp matches.
 */
#include "runtime/store_access.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <mutex>

#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/journal_index.hpp"
#include "runtime/durable/journal_writer.hpp"

namespace tavrin::runtime {

using durable::DurableResult;

namespace {

// A larger batch buffer is let go after use rather than kept by its thread.
constexpr std::size_t kKeptBufferBytes = 4 << 20;

}  // namespace

namespace {

// What a directory's status says about its entries: any file created, renamed in or out, or
// removed changes its change and modification times.
struct DirStamp {
    // The default value stands for a directory that is absent, so two absent stamps compare equal
    // and an empty grant list can be cached as well.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};

    // Device and inode are compared besides the times, so a directory replaced by another one at
    // the same path does not pass for the old one.
    bool operator==(const DirStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// A missing directory is an answer and yields the absent stamp. Another failure yields none, and
// the caller then neither uses the cached list nor marks a new one valid.
std::optional<DirStamp> stamp_of(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return DirStamp{};
        return std::nullopt;
    }
    return DirStamp{true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

// The seconds are widened before the multiplication, so the product is computed in 64 bits
// whatever the width of time_t.
std::int64_t nanos_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// File times come from a clock that advances in ticks of a few milliseconds: a change made
// later within the tick that stamped the directory would carry the same times. A stamp is
// trusted only once it is older than any tick, measured from before the listing began.
bool settled(const DirStamp& stamp, const timespec& listing_began) {
    // In nanoseconds, that is 100 ms. A directory changed at 10.00 s and listed from 10.05 s is
    // not settled; listed from 10.25 s it is. A time ahead of the clock gives a negative
    // difference and counts as unsettled.
    constexpr std::int64_t kTickBound = 100'000'000;
    // An absent directory has no times that could repeat: its creation flips exists, which already
    // makes the stamps differ.
    if (!stamp.exists) return true;
    const std::int64_t began = nanos_of(listing_began);
    return began - nanos_of(stamp.mtime) > kTickBound && began - nanos_of(stamp.ctime) > kTickBound;
}

}  // namespace

// The mutex guards the other fields, and stamp and grants may be relied on only while valid is
// true. The list is immutable and shared, so a caller can go on reading the one it got after the
// cache has moved to a newer one.
struct RuntimeStore::GrantCache {
    std::mutex mu;
    bool valid = false;
    DirStamp stamp;
    std::shared_ptr<const std::vector<protocol::SessionGrant>> grants;
};

// The members initialize in declaration order, store_ first. The journal and the index must be
// built from store_, because the parameter has been moved from by then.
RuntimeStore::RuntimeStore(durable::DurableStore store, bool read_only)
    : store_(std::move(store)),
      read_only_(read_only),
      journal_(std::make_shared<durable::JournalWriter>(store_)),
      index_(std::make_shared<durable::JournalIndex>(store_, !read_only)),
      grant_cache_(std::make_shared<GrantCache>()) {}

DurableResult<void> RuntimeStore::save_session(const protocol::DurableSessionRecord& record) const {
    if (read_only_) return {};
    return store_.save_session(record);
}

DurableResult<void> RuntimeStore::save_execution(const protocol::DurableExecutionRecord& record) const {
    if (read_only_) return {};
    return store_.save_execution(record);
}

DurableResult<void> RuntimeStore::save_execution_unsynced(const protocol::DurableExecutionRecord& record) const {
    if (read_only_) return {};
    return store_.save_execution_unsynced(record);
}

// The cache is dropped after the write, not before it: dropped earlier, it could be filled again
// by a concurrent stored_grants that still read the old files. The write itself runs outside the
// cache's mutex.
DurableResult<void> RuntimeStore::save_grant(const protocol::SessionGrant& grant) const {
    if (read_only_) return {};
    auto saved = store_.save_grant(grant);
    // Dropped whether or not the save went through: a failed one may have changed the file.
    std::lock_guard lk(grant_cache_->mu);
    grant_cache_->valid = false;
    return saved;
}

DurableResult<void> RuntimeStore::append_event(std::string_view session_id, const protocol::TavrinEvent& event) const {
    if (read_only_) return {};
    // The span views the caller's event in place, so a single event takes the batch path without
    // being copied.
    return append_events(session_id, std::span<const protocol::TavrinEvent>(&event, 1));
}

DurableResult<void> RuntimeStore::append_events(std::string_view session_id,
                                                std::span<const protocol::TavrinEvent> events) const {
    if (read_only_ || events.empty()) return {};
    // Built in a buffer the thread keeps: a fresh one for every batch would cost page faults
    // on hundreds of KiB each time.
    thread_local std::string lines;
    // Each entry is the position just past a line's newline, counted from the start of the batch:
    // texts of 120 and 80 bytes give 121 and 202. Like the text buffer it outlives the call, so
    // both are cleared before use.
    thread_local std::vector<std::size_t> line_ends;
    lines.clear();
    line_ends.clear();
    for (const auto& event : events) {
        protocol::append_event_text(lines, event);
        lines += '\n';
        line_ends.push_back(lines.size());
    }
    // Filled in by the append. The line ends are relative to the batch, so the index needs this
    // value beside them to place the lines in the journal.
    std::uint64_t offset = 0;
    auto appended = journal_->append(session_id, lines, &offset);
    // The index hears of a failure too, since it must not go on as if the journal had taken these
    // lines.
    if (appended)
        index_->appended(session_id, offset, events, line_ends);
    else
        index_->append_failed(session_id);
    // clear() would keep the capacity; swapping with a temporary is what frees it. A 6 MiB buffer
    // is released here, one of 300 KiB stays for the next batch.
    if (lines.capacity() > kKeptBufferBytes) std::string().swap(lines);
    return appended;
}

namespace {

// The line buffer a thread last let go of, taken up by its next batch: a fresh one for every
// batch would cost page faults on hundreds of KiB each time.
thread_local std::string spare_lines;

}  // namespace

// Text already in append.lines stays in front of the new lines and is submitted with them, so use
// a fresh JournalAppend for each batch.
void RuntimeStore::submit_events(std::string_view session_id, std::span<const protocol::TavrinEvent> events,
                                 JournalAppend& append) const {
    // Returning here leaves journaled false, by which index_events later knows that there is
    // nothing to index.
    if (read_only_ || events.empty()) return;
    // The spare still holds the text of the batch it came from, because recycle_lines swaps it in
    // uncleared. Clearing after the swap drops that text and keeps the capacity.
    if (append.lines.empty()) {
        append.lines.swap(spare_lines);
        append.lines.clear();
    }
    for (const auto& event : events) {
        protocol::append_event_text(append.lines, event);
        append.lines += '\n';
        append.line_ends.push_back(append.lines.size());
    }
    append.pending = journal_->submit(session_id, append.lines);
    append.journaled = true;
}

DurableResult<void> RuntimeStore::wait_events(JournalAppend& append) const { return journal_->wait(append.pending); }

// The thread keeps the larger of its spare and this buffer, up to 4 MiB: with a spare of 64 KiB
// and lines of 300 KiB, the 300 KiB are kept and the 64 KiB freed by the last swap. The spare
// belongs to the calling thread, whichever thread submitted. The line ends are left alone, so
// index_events still works afterwards.
void RuntimeStore::recycle_lines(JournalAppend& append) const {
    // The journal and the log are done with the lines: the buffer goes to this thread's next batch.
    if (append.lines.capacity() <= kKeptBufferBytes && append.lines.capacity() > spare_lines.capacity())
        append.lines.swap(spare_lines);
    std::string().swap(append.lines);
}

// Takes the outcome of the wait rather than waiting itself. The events must be the ones submitted
// with this append, in the same order, since its line ends are matched with them.
void RuntimeStore::index_events(std::string_view session_id, const JournalAppend& append,
                                const durable::JournalWriter::Pending::Outcome& outcome,
                                std::span<const protocol::TavrinEvent> events) const {
    if (!append.journaled) return;
    if (outcome.error)
        index_->append_failed(session_id);
    else
        index_->appended(session_id, outcome.offset, events, append.line_ends);
}

void RuntimeStore::close_journal(std::string_view session_id) const { journal_->close(session_id); }

void RuntimeStore::close_idle_journals() const { journal_->close_idle(); }

DurableResult<void> RuntimeStore::save_checkpoint(const protocol::TavrinCheckpoint& checkpoint) const {
    if (read_only_) return {};
    return store_.save_checkpoint(checkpoint);
}

DurableResult<void> RuntimeStore::save_idempotency_with_hash(std::string_view scope, std::string_view key,
                                                             std::string_view request_hash,
                                                             const nlohmann::json& result) const {
    if (read_only_) return {};
    return store_.save_idempotency_with_hash(scope, key, request_hash, result);
}

DurableResult<void> RuntimeStore::save_daemon_identity(const protocol::DaemonIdentity& identity) const {
    if (read_only_) return {};
    return store_.save_daemon_identity(identity);
}

// A read-only runtime gets an empty list and no error; a caller that must tell this from an empty
// store has to ask read_only().
DurableResult<std::vector<protocol::DurableSessionRecord>> RuntimeStore::list_sessions() const {
    if (read_only_) return std::vector<protocol::DurableSessionRecord>{};
    return store_.list_sessions();
}

DurableResult<std::vector<protocol::DurableExecutionRecord>> RuntimeStore::list_executions() const {
    if (read_only_) return std::vector<protocol::DurableExecutionRecord>{};
    return store_.list_executions();
}

// Copies the shared list, so the caller may change its own; stored_grants avoids the copy.
DurableResult<std::vector<protocol::SessionGrant>> RuntimeStore::list_grants() const {
    auto grants = stored_grants();
    if (!grants) return unexpected(std::move(grants).error());
    return **grants;
}

DurableResult<std::shared_ptr<const std::vector<protocol::SessionGrant>>> RuntimeStore::stored_grants() const {
    if (read_only_) return std::make_shared<const std::vector<protocol::SessionGrant>>();
    // The clock is read first, then the stamp, and the files are listed last. A change made during
    // the listing then leaves a stamp that no longer matches, and the next call lists again; a
    // stamp taken afterwards would hide it.
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME, &began);
    const std::optional<DirStamp> stamp = stamp_of(store_.root() / "grants");
    std::lock_guard lk(grant_cache_->mu);
    GrantCache& cache = *grant_cache_;
    if (stamp && cache.valid && cache.stamp == *stamp) return cache.grants;
    // Marked invalid before listing, so that a failed listing returns its error and leaves no old
    // list in use. The mutex stays held meanwhile, and concurrent callers wait.
    cache.valid = false;
    auto listed = store_.list_grants();
    if (!listed) return unexpected(std::move(listed).error());
    cache.grants = std::make_shared<const std::vector<protocol::SessionGrant>>(std::move(listed).value());
    if (stamp) {
        cache.stamp = *stamp;
        // An unsettled list is still returned, only not reused: with a grant written at 20.00 s, a
        // call at 20.03 s lists and so does the next, until one begins more than 100 ms after the
        // write.
        cache.valid = settled(*stamp, began);
    }
    return cache.grants;
}

DurableResult<std::vector<protocol::TavrinEvent>> RuntimeStore::load_events(std::string_view session_id,
                                                                            std::uint64_t after) const {
    if (read_only_) return std::vector<protocol::TavrinEvent>{};
    return store_.load_events(session_id, after);
}

DurableResult<bool> RuntimeStore::visit_journal_backward(
    std::string_view session_id, const std::function<bool(protocol::TavrinEvent&&)>& visit) const {
    // The visitor is not called at all in this case.
    if (read_only_) return true;
    return store_.visit_journal_backward(session_id, visit);
}

// The visitor never asks to stop, so the requested range is read to its end. On an error the
// events gathered so far are dropped.
DurableResult<std::vector<protocol::TavrinEvent>> RuntimeStore::read_journal(std::string_view session_id,
                                                                             std::uint64_t after,
                                                                             std::uint64_t before) const {
    std::vector<protocol::TavrinEvent> events;
    auto visited = visit_journal(session_id, after, before, [&events](protocol::TavrinEvent&& event) {
        events.push_back(std::move(event));
        return true;
    });
    if (!visited) return unexpected(std::move(visited).error());
    return events;
}

// Not gated on read_only_: this read goes through the index in either mode.
DurableResult<void> RuntimeStore::visit_journal(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                                const std::function<bool(protocol::TavrinEvent&&)>& visit) const {
    return index_->visit(session_id, after, before, visit);
}

DurableResult<void> RuntimeStore::visit_journal_entries(
    std::string_view session_id, std::uint64_t after, std::uint64_t before,
    const std::function<bool(durable::JournalEntry&)>& visit) const {
    return index_->visit_entries(session_id, after, before, visit);
}

DurableResult<durable::CheckpointLoad> RuntimeStore::load_checkpoint_for_client(
    std::string_view checkpoint_id, std::optional<std::string_view> client_id) const {
    if (read_only_) return durable::CheckpointLoad{};
    return store_.load_checkpoint_for_client(checkpoint_id, client_id);
}

DurableResult<std::vector<std::filesystem::path>> RuntimeStore::list_quarantine() const {
    if (read_only_) return std::vector<std::filesystem::path>{};
    return store_.list_quarantine();
}

}  // namespace tavrin::runtime
