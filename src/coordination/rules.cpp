// Draining a workspace's events and the warning rules: write collisions, stale file state,
// overlapping writes, raising and refreshing, ending commands, expiry; status and
// acknowledgement.
#include <algorithm>

#include "coordination/engine_state.hpp"
#include "platform/ids.hpp"

namespace tavrin::coordination {

using protocol::WorkspaceEvent;
using protocol::WorkspaceEventKind;

namespace {

// The config windows are in seconds while nanos_between yields nanoseconds, so each window is
// multiplied by this before the two are compared.
constexpr std::int64_t kNanos = 1'000'000'000LL;

// Subtracts the smaller from the larger because these are unsigned: 3 - 5 would wrap to a huge
// number, whereas this gives 2 for either order of arguments.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// std::unique removes only neighbouring duplicates, so the sort has to come first. The sorted
// result also lets two lists be compared as sets with a plain ==.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Gives "a,b" for {"a", "b"} and an empty string for an empty list. The order of the input
// matters, so raise_warning sorts before joining.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += v[i];
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// An event lacking either the session or the harness leaves the previous actor in place, which
// file_write may then use to attribute a write that names nobody.
void set_last_actor(WsCoord& ws, const WorkspaceEvent& e) {
    if (e.session_id && e.harness) ws.last_actor = LastActor{*e.session_id, *e.harness, e.timestamp};
}

// Raises at most one collision per write: the list is walked from the newest writer back, and the
// first other writer inside both windows wins. The write being checked is already in the list,
// since file_write appends it first, and is passed over as its own session and harness.
void write_collision(WsCoord& ws, const CoordConfig& cfg, const FileActor& a, Timestamp now) {
    const auto& list = ws.path_writers[a.path];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const FileActor& e = *it;
        if (e.session_id == a.session_id && e.harness == a.harness) continue;
        // An earlier entry may carry a later timestamp; its negative age is clamped to 0, so it
        // counts as simultaneous rather than falling out of the window.
        const std::int64_t age = std::max<std::int64_t>(0, nanos_between(a.timestamp, e.timestamp));
        // Both limits must hold. With a 60 second window and a sequence window of 20, a write 10
        // seconds old but 25 events away is skipped.
        if (age > cfg.collision_window_s * kNanos || distance(e.sequence, a.sequence) > cfg.collision_sequence_window)
            continue;
        // The expiry counts from the time of the write, not from the time of the drain, so a drain
        // that runs late can raise a warning that the expiry pass right after it already closes.
        raise_warning(ws, WarningType::FileWriteCollision, WarningSeverity::High, {e.session_id, a.session_id},
                      {e.harness, a.harness}, {a.path}, {}, std::nullopt, {e.sequence, a.sequence},
                      plus_seconds(a.timestamp, cfg.collision_window_s), now);
        return;
    }
}

// Warns when a session writes a path that another session wrote after the point this session has
// been told about. Sessions with no known state, or that never synced, are left out, because there
// is no point to measure from.
void stale_file_state(WsCoord& ws, const CoordConfig& cfg, const FileActor& a, Timestamp now) {
    auto known = ws.known_states.find(a.session_id);
    if (known == ws.known_states.end() || !known->second.last_sync_at) return;
    const std::uint64_t k = known->second.known_through_sequence;
    const auto& list = ws.path_writers[a.path];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const FileActor& e = *it;
        if (e.session_id == a.session_id) continue;
        // Known through 10 and now writing at 15, a session is stale on another's write at 12, as
        // 10 < 12 < 15. A write at 10 or earlier is already known to it.
        if (!(k < e.sequence && e.sequence < a.sequence)) continue;
        const std::uint64_t modifying = e.sequence;
        CoordinationWarning w =
            raise_warning(ws, WarningType::StaleFileState, WarningSeverity::Medium, {e.session_id, a.session_id},
                          {e.harness, a.harness}, {a.path}, {}, std::nullopt, {k, e.sequence, a.sequence},
                          plus_seconds(a.timestamp, cfg.collision_window_s), now);
        // raise_warning returns a copy, so the three sequence members have to be set on the stored
        // warning, found again by its id. On a refreshed warning they move to the latest write.
        for (CoordinationWarning& stored : ws.warnings) {
            if (stored.warning_id != w.warning_id) continue;
            stored.known_through_sequence = k;
            stored.modifying_sequence = modifying;
            stored.acting_sequence = a.sequence;
            break;
        }
        return;
    }
}

// Compares the whole path sets of the writing session and each other session, not just the path
// written now. If one holds {x, y} and the other {y, z}, the warning names y, even when the
// current write was to x.
void recent_overlap(WsCoord& ws, const CoordConfig& cfg, const FileActor& a, Timestamp now) {
    const std::vector<std::string> mine = ws.session_paths[a.session_id];
    // Copied: raising a warning does not touch session_paths, but the loop stays simple.
    const auto others = ws.session_paths;
    for (const auto& [other, paths] : others) {
        if (other == a.session_id) continue;
        std::vector<std::string> shared;
        for (const std::string& p : paths)
            if (contains(mine, p)) shared.push_back(p);
        if (shared.empty()) continue;
        // session_paths holds no harness, so it is taken from the other session's newest entry in
        // recent_writes. That queue is capped, and once the entry has been pushed out the name
        // stays "unknown".
        std::string harness = "unknown";
        for (auto it = ws.recent_writes.rbegin(); it != ws.recent_writes.rend(); ++it) {
            if (it->session_id == other) {
                harness = it->harness;
                break;
            }
        }
        // An active collision between the same two sessions on any of the shared paths already
        // covers this conflict at higher severity, so no overlap is added. This works because
        // file_write runs write_collision before recent_overlap.
        const bool collision_held =
            std::any_of(ws.warnings.begin(), ws.warnings.end(), [&, &peer = other](const CoordinationWarning& w) {
                if (w.status != WarningStatus::Active || w.type != WarningType::FileWriteCollision) return false;
                if (!contains(w.sessions, a.session_id) || !contains(w.sessions, peer)) return false;
                return std::any_of(w.affected_paths.begin(), w.affected_paths.end(),
                                   [&](const std::string& p) { return contains(shared, p); });
            });
        if (collision_held) continue;
        raise_warning(ws, WarningType::RecentFileOverlap, WarningSeverity::Medium, {other, a.session_id},
                      {harness, a.harness}, shared, {}, std::nullopt, {a.sequence},
                      plus_seconds(a.timestamp, cfg.history_window_s), now);
    }
}

// Attributes the write to a session, records it in the three histories, then runs the rules over
// them. The caller must have checked that the event has a resource, as it is dereferenced here
// without a test.
void file_write(WsCoord& ws, const CoordConfig& cfg, const WorkspaceEvent& e, Timestamp now) {
    std::string session, harness;
    if (e.session_id && e.harness) {
        session = *e.session_id;
        harness = *e.harness;
    } else if (ws.last_actor) {
        // A write naming no session is credited to the last actor only if it came at or after that
        // actor's event and within the actor window, both ends included. Otherwise it is dropped
        // and no rule sees it.
        const std::int64_t age = nanos_between(e.timestamp, ws.last_actor->timestamp);
        if (age < 0 || age > cfg.actor_window_s * kNanos) return;
        session = ws.last_actor->session_id;
        harness = ws.last_actor->harness;
    } else {
        return;
    }
    const FileActor a{*e.resource, session, harness, e.sequence, e.timestamp};

    ws.recent_writes.push_back(a);
    while (ws.recent_writes.size() > cfg.max_recent_writes) ws.recent_writes.pop_front();

    auto& list = ws.path_writers[a.path];
    list.push_back(a);
    // An old entry survives if it is recent by time or near by sequence; it goes only when both
    // fail. The entry just added has age 0 and distance 0, so it stays.
    std::erase_if(list, [&](const FileActor& old) {
        const std::int64_t age = nanos_between(a.timestamp, old.timestamp);
        const bool recent = age >= 0 && age <= cfg.history_window_s * kNanos;
        const std::uint64_t behind = a.sequence > old.sequence ? a.sequence - old.sequence : 0;
        return !(recent || behind <= cfg.history_sequence_window);
    });

    auto& paths = ws.session_paths[session];
    if (!contains(paths, a.path)) paths.push_back(a.path);

    // The rules read path_writers and session_paths, so they must follow the updates above.
    write_collision(ws, cfg, a, now);
    stale_file_state(ws, cfg, a, now);
    recent_overlap(ws, cfg, a, now);
}

}  // namespace

// Applies one event to the workspace state. The sequence advances for every kind, including those
// that change nothing else, so the next drain starts after it. Events at or below the mark must be
// filtered out by the caller, as drain does.
void apply_event(WsCoord& ws, const CoordConfig& cfg, const WorkspaceEvent& e, Timestamp now) {
    ws.last_event_seq = std::max(ws.last_event_seq, e.sequence);
    switch (e.kind) {
        case WorkspaceEventKind::SessionAttached:
        case WorkspaceEventKind::ProcessStarted:
        case WorkspaceEventKind::HarnessAttached:
        case WorkspaceEventKind::HarnessActivity:
            set_last_actor(ws, e);
            break;
        case WorkspaceEventKind::ProcessExited: {
            set_last_actor(ws, e);
            if (!e.session_id) break;
            // The matching fingerprints are collected first because end_commands may erase entries
            // of active_commands, which would invalidate the iterator of a loop still running over
            // that map.
            std::vector<std::string> fingerprints;
            for (const auto& [fp, list] : ws.active_commands)
                if (std::any_of(list.begin(), list.end(),
                                [&](const ActiveCommand& c) { return exit_ends(c, *e.session_id, e.pid); }))
                    fingerprints.push_back(fp);
            // No exit code is passed on from the event, so the outcome gains an exited_sequence
            // while its exit_code is left empty.
            for (const std::string& fp : fingerprints)
                end_commands(ws, fp, *e.session_id, e.pid, e.sequence, std::nullopt, now);
            break;
        }
        case WorkspaceEventKind::FilesystemCreated:
        case WorkspaceEventKind::FilesystemModified:
            if (e.resource) file_write(ws, cfg, e, now);
            break;
        case WorkspaceEventKind::FilesystemDeleted:
        case WorkspaceEventKind::FilesystemRenamed:
        case WorkspaceEventKind::SessionCompleted:
        case WorkspaceEventKind::GitChanged:
            break;
    }
}

// Refreshes the matching active warning if there is one, otherwise stores a new one; either way
// the caller gets a copy. Acknowledged, resolved and expired warnings never match, so a conflict
// that recurs after them gets a new id.
CoordinationWarning raise_warning(WsCoord& ws, WarningType type, WarningSeverity severity,
                                  std::vector<std::string> sessions, std::vector<std::string> harnesses,
                                  std::vector<std::string> affected_paths, std::vector<std::uint32_t> process_ids,
                                  std::optional<std::string> command_fingerprint,
                                  std::vector<std::uint64_t> evidence_sequences, std::optional<Timestamp> expires_at,
                                  Timestamp now) {
    sort_unique(sessions);
    // Sorted apart from the sessions, so the two lists do not pair up by index: two sessions on
    // one harness give two sessions and a single harness.
    sort_unique(harnesses);
    sort_unique(affected_paths);
    const std::string key = command_fingerprint ? *command_fingerprint : join(affected_paths);
    for (CoordinationWarning& w : ws.warnings) {
        if (w.status != WarningStatus::Active || w.type != type) continue;
        if (w.sessions != sessions) continue;
        if (w.command_fingerprint != command_fingerprint) continue;
        // One path in common is enough: a stored warning on {"b"} takes in a new one on {"a",
        // "b"}. The stored path list is not widened by this.
        if (!affected_paths.empty()) {
            const bool overlaps = w.affected_paths == affected_paths ||
                                  std::any_of(w.affected_paths.begin(), w.affected_paths.end(),
                                              [&](const std::string& p) { return contains(affected_paths, p); });
            if (!overlaps) continue;
        }
        if (w.command_fingerprint) {
            if (*w.command_fingerprint != key) continue;
        } else {
            const bool keyed = join(w.affected_paths) == key ||
                               std::any_of(w.affected_paths.begin(), w.affected_paths.end(),
                                           [&](const std::string& p) { return key.find(p) != std::string::npos; });
            if (!keyed) continue;
        }
        // A refresh adds only sequences and pids the warning lacks, so evidence [4, 7] met by [7,
        // 9] becomes [4, 7, 9].
        for (std::uint64_t s : evidence_sequences)
            if (std::find(w.evidence_sequences.begin(), w.evidence_sequences.end(), s) == w.evidence_sequences.end())
                w.evidence_sequences.push_back(s);
        w.updated_at = now;
        for (std::uint32_t pid : process_ids)
            if (std::find(w.process_ids.begin(), w.process_ids.end(), pid) == w.process_ids.end())
                w.process_ids.push_back(pid);
        return w;
    }
    CoordinationWarning w;
    std::string uuid = platform::uuid_v4();
    std::erase(uuid, '-');
    w.warning_id = "cw_" + uuid;
    w.workspace_id = ws.workspace_id;
    w.type = type;
    w.severity = severity;
    w.sessions = std::move(sessions);
    w.harnesses = std::move(harnesses);
    w.affected_paths = std::move(affected_paths);
    w.process_ids = std::move(process_ids);
    w.command_fingerprint = std::move(command_fingerprint);
    w.evidence_sequences = std::move(evidence_sequences);
    w.created_at = now;
    w.status = WarningStatus::Active;
    w.expires_at = expires_at;
    ws.warnings.push_back(w);
    return w;
}

bool exit_ends(const ActiveCommand& command, const std::string& session_id, std::optional<std::uint32_t> pid) {
    // A session runs several processes at once (a server beside its test run): a known pid
    // ends only its own command.
    if (pid) return command.pid == pid;
    return command.session_id == session_id;
}

// Moves the ended commands out of the active list, stamps their outcomes, and closes the duplicate
// warning once fewer than two runs remain. The fingerprint is still read after the map entry is
// erased, so it must not be a reference to that entry's own key.
void end_commands(WsCoord& ws, const std::string& fingerprint, const std::string& session_id,
                  std::optional<std::uint32_t> pid, std::uint64_t sequence, std::optional<std::int32_t> exit_code,
                  Timestamp now) {
    auto it = ws.active_commands.find(fingerprint);
    if (it == ws.active_commands.end()) return;
    std::vector<ActiveCommand> removed, kept;
    for (ActiveCommand& c : it->second) (exit_ends(c, session_id, pid) ? removed : kept).push_back(std::move(c));
    it->second = std::move(kept);
    // Taken before the erase, after which the iterator and its list are gone.
    const std::size_t left = it->second.size();
    if (left == 0) ws.active_commands.erase(it);
    for (const ActiveCommand& c : removed) {
        // Walks from the newest outcome to the oldest; the decrement inside the condition lets the
        // unsigned index reach 0 without wrapping. For a command with no pid, the session's latest
        // run of that fingerprint is the one stamped.
        for (std::size_t i = ws.outcomes.size(); i-- > 0;) {
            const CommandOutcome& o = ws.outcomes.records()[i];
            if (o.fingerprint != fingerprint || o.session_id != c.session_id) continue;
            // Of two runs of one command in one session, the one this process ran.
            if (c.pid && o.pid != c.pid) continue;
            CommandOutcome& ended = ws.outcomes.change(i);
            ended.exited_sequence = sequence;
            ended.exit_code = exit_code;
            break;
        }
    }
    if (left >= 2) return;
    for (CoordinationWarning& w : ws.warnings) {
        if (w.status == WarningStatus::Active && w.type == WarningType::DuplicateProcess &&
            w.command_fingerprint == fingerprint) {
            w.status = WarningStatus::Expired;
            w.updated_at = now;
        }
    }
}

// Closes active warnings whose time has come, the exact expiry moment included. A duplicate
// process warning also closes as soon as its fingerprint has fewer than two active commands,
// whatever its expiry, so callers that remove commands run this afterwards.
void expire_warnings(WsCoord& ws, Timestamp now) {
    for (CoordinationWarning& w : ws.warnings) {
        if (w.status != WarningStatus::Active) continue;
        if (w.expires_at && now >= *w.expires_at) {
            w.status = WarningStatus::Expired;
            w.updated_at = now;
        }
        if (w.type != WarningType::DuplicateProcess) continue;
        bool duplicated = false;
        if (w.command_fingerprint) {
            auto it = ws.active_commands.find(*w.command_fingerprint);
            duplicated = it != ws.active_commands.end() && it->second.size() >= 2;
        }
        if (!duplicated) {
            w.status = WarningStatus::Expired;
            w.updated_at = now;
        }
    }
}

// The counters describe what changed since the previous call, so they are reset only after the
// writer has used them. They are tied to one cache: pass the same one each time, or they would
// describe a different earlier list.
std::string OutcomeLog::text(PrettyListCache<CommandOutcome>& cache) {
    std::string out = write_pretty_list_cached(records_, cache, dropped_, same_from_front_);
    dropped_ = 0;
    same_from_front_ = records_.size();
    return out;
}

// ---- Engine operations ---------------------------------------------------------------------

CoordResult<void> CoordinationEngine::drain_workspace(CoordStore& store, const std::string& workspace_id) {
    return drain(store, workspace_id, true);
}

// Reads the new events without holding the lock, then applies them under it, so a slow store does
// not block other operations. A failed read returns before any state is touched. With save false
// the changes stay in memory only.
CoordResult<void> CoordinationEngine::drain(CoordStore& store, const std::string& workspace_id, bool save) {
    std::uint64_t after = 0;
    {
        std::lock_guard lk(inner_->mu);
        if (const WsCoord* ws = inner_->find(workspace_id)) after = ws->last_event_seq;
    }
    auto events = store.events_since(workspace_id, after);
    if (!events) return unexpected(CoordError::of(std::move(events).error()));
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    // Must be set before events are applied, because raise_warning copies it into each new
    // warning.
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
    const Timestamp now = inner_->now();
    for (const WorkspaceEvent& e : *events) {
        // A drain that overlapped this one may already have applied it.
        if (e.sequence <= ws.last_event_seq) continue;
        apply_event(ws, inner_->config, e, now);
    }
    expire_warnings(ws, inner_->now());
    if (!save) return {};
    return inner_->save(workspace_id, ws);
}

// Catches up on events, drops commands that are no longer live, and reports the active warnings. A
// failed drain is ignored and the state already held is used, but a failed save or sequence read
// is returned.
CoordResult<CoordinationStatus> CoordinationEngine::status(CoordStore& store, const std::string& workspace_id,
                                                           const protocol::WorkspaceLiveFacts& facts) {
    (void)drain_workspace(store, workspace_id);
    std::vector<std::uint32_t> live_pids;
    for (const protocol::ProcessFact& p : facts.processes)
        if (p.pid) live_pids.push_back(*p.pid);
    std::vector<std::string> live_sessions;
    for (const protocol::SessionFact& s : facts.sessions) live_sessions.push_back(s.session_id);
    {
        std::lock_guard lk(inner_->mu);
        WsCoord& ws = inner_->ensure(workspace_id);
        for (auto it = ws.active_commands.begin(); it != ws.active_commands.end();) {
            std::erase_if(it->second, [&](const ActiveCommand& c) {
                // A command with a pid lives as long as that pid is among the live processes; one
                // without is judged by its session. If pids 10 and 11 share a fingerprint and only
                // 10 is live, one command remains and the expiry below closes their duplicate
                // warning.
                if (c.pid) return std::find(live_pids.begin(), live_pids.end(), *c.pid) == live_pids.end();
                return !contains(live_sessions, c.session_id);
            });
            // Both branches yield the next valid position: erase returns it, since the erased
            // iterator can no longer be advanced.
            it = it->second.empty() ? ws.active_commands.erase(it) : std::next(it);
        }
        expire_warnings(ws, inner_->now());
        if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    }
    // Asked for with the lock released. The state may change meanwhile, so the workspace is looked
    // up again and expiry is run once more before the warnings are collected.
    auto sequence = store.sequence(workspace_id);
    if (!sequence) return unexpected(CoordError::of(std::move(sequence).error()));
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    expire_warnings(ws, inner_->now());
    if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    CoordinationStatus result;
    result.workspace_id = workspace_id;
    result.sequence = *sequence;
    for (const CoordinationWarning& w : ws.warnings)
        if (w.status == WarningStatus::Active) result.warnings.push_back(w);
    return result;
}

CoordResult<CoordinationWarning> CoordinationEngine::acknowledge(const std::string& workspace_id,
                                                                 const std::string& warning_id) {
    std::lock_guard lk(inner_->mu);
    WsCoord* ws = inner_->find(workspace_id);
    CoordinationWarning* found = nullptr;
    if (ws) {
        for (CoordinationWarning& w : ws->warnings) {
            if (w.warning_id == warning_id) {
                found = &w;
                break;
            }
        }
    }
    if (!found) return unexpected(CoordError::with(CoordError::Kind::UnknownWarning, warning_id));
    // From here raise_warning no longer refreshes this warning, expire_warnings passes it over and
    // status leaves it out, as all three consider only active ones.
    found->status = WarningStatus::Acknowledged;
    found->updated_at = inner_->now();
    CoordinationWarning copy = *found;
    if (auto saved = inner_->save(workspace_id, *ws); !saved) return unexpected(std::move(saved).error());
    return copy;
}

}  // namespace tavrin::coordination
