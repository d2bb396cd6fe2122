// Context capsules and handoff packets: gathering what concerns a session under the engine
// lock, packing without it, storing, lookup, acknowledgement and sync preparation.
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "coordination/capsule.hpp"
#include "coordination/engine_state.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"

namespace tavrin::coordination {

namespace {

// Removes the hyphens from a UUID, so 36 characters become 32 and the prefix "cc_" gives an id of
// 35. Ids therefore carry no creation order, and code that wants the newest entry has to compare
// `created_at`.
std::string fresh_id(const char* prefix) {
    std::string uuid = platform::uuid_v4();
    std::erase(uuid, '-');
    return prefix + uuid;
}

// Used only as a part of the reuse key, where an absent limit must differ from every number: no
// limit gives "None", a limit of zero gives "Some(0)".
std::string limit_text(const std::optional<std::uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Lower-case hex, two characters for each of the 32 digest bytes, so the result is 64 characters
// long for any input, an empty one included.
std::string hex_sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half of the byte comes first: 0xAF gives "a" and then "f".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Created, modified, deleted and the new path of each rename; sorted, once each.
std::vector<std::string> changed_paths(const protocol::WorkspaceDiff& diff) {
    // A rename adds only its new path, so the old name doesn't appear unless another list of the
    // diff holds it. Sorting has to precede `unique`, which drops only neighbouring equals, and it
    // also gives the order that the binary search in create_capsule relies on.
    std::vector<std::string> out = diff.files.created;
    out.insert(out.end(), diff.files.modified.begin(), diff.files.modified.end());
    out.insert(out.end(), diff.files.deleted.begin(), diff.files.deleted.end());
    for (const auto& r : diff.files.renamed) out.push_back(r.to);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Compares plain text, not path components: "src/" matches "src/a.cpp", while "src" matches
// "srcgen/a.cpp" too. An empty prefix list matches nothing, so callers test for an empty path
// filter first and then skip the check.
bool starts_with_any(const std::string& text, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return text.compare(0, p.size(), p) == 0; });
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The directory part of a changed path as text; absent for a root.
std::optional<std::string> parent_text(const std::string& path) {
    // A path that is only a root, such as "/", has no parent and gives an absent value. A bare
    // name such as "main.cpp" gives an empty string instead, and "/a" gives "/".
    const std::filesystem::path p(path);
    if (p.has_root_path() && p.relative_path().empty()) return std::nullopt;
    std::string parent = platform::from_utf8_lossy(p.parent_path().native());
    std::replace(parent.begin(), parent.end(), '\\', '/');
    return parent;
}

// Keeps at most `max` entries; the oldest by `created_at` goes first (smallest id among equals),
// never the entry just stored.
template <class Map>
void evict_oldest(Map& map, std::uint64_t max, const std::string& keep) {
    // Each pass scans the whole map and removes one entry, so the cost is map size times the
    // number removed. That is small in normal use, as one entry is stored per call. The caller
    // must hold the engine lock.
    while (map.size() > max) {
        auto victim = map.end();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first == keep) continue;
            // The strict comparison keeps the first entry met among equal times, which is the
            // smallest id because the map is walked in ascending order.
            if (victim == map.end() || it->second.created_at < victim->second.created_at) victim = it;
        }
        // Reached when the entry to keep is the only one left, which happens with a maximum of 0.
        // Without this return the loop would erase the end iterator.
        if (victim == map.end()) return;
        map.erase(victim);
    }
}

// An unsupported tokenizer is reported by `name` alone; any other counter failure carries its own
// message and `name` is ignored.
CoordError from_token_error(const TokenError& e, const std::string& name) {
    if (e.kind() == TokenError::Kind::Unsupported)
        return CoordError::with(CoordError::Kind::UnsupportedTokenizer, name);
    return CoordError::with(CoordError::Kind::Tokenizer, e.message());
}

}  // namespace

// Works in four stages: fix the sequence window, limits and counter; copy the matching facts under
// the lock; pack them with the lock released; take the lock again to store the result. A matching
// capsule that is not yet acknowledged is returned from the second stage without packing or saving
// anything.
CoordResult<ContextCapsule> CoordinationEngine::create_capsule(CoordStore& store, const std::string& workspace_id,
                                                               const protocol::WorkspaceLiveFacts& facts,
                                                               CapsuleRequest request) {
    (void)drain_workspace(store, workspace_id);
    auto state = store.state(workspace_id, facts);
    if (!state) return unexpected(CoordError::of(std::move(state).error()));
    const AgentKnownState cursor = agent_state(workspace_id, request.target_session_id, request.target_harness);
    std::uint64_t from = 0;
    // The start of the window comes from the checkpoint if one is given, then from the request's
    // own sequence, then from what the target session already knows. With a checkpoint at 40 and a
    // requested sequence of 25, the window starts at 40.
    if (request.checkpoint_id) {
        auto base = store.diff_since(workspace_id, protocol::DiffSince{*request.checkpoint_id}, facts);
        if (!base) return unexpected(CoordError::of(std::move(base).error()));
        from = base->from_sequence;
    } else {
        from = request.from_sequence.value_or(cursor.known_through_sequence);
    }
    // Asked by number in every case, so the checkpoint route and the plain route give the same
    // kind of window from here on. Its upper end is fixed here and serves as the bound for
    // outcomes, the reuse key and the stored capsule.
    auto window = store.diff_since(workspace_id, protocol::DiffSince{from}, facts);
    if (!window) return unexpected(CoordError::of(std::move(window).error()));
    const std::uint64_t through = window->to_sequence;

    CapsuleLimits limits;
    std::string tokenizer_name;
    {
        std::lock_guard lk(inner_->mu);
        // Defaults apply only when both limits are absent. A request with max_bytes 8000 and no
        // token limit is packed under 8000 bytes and unlimited tokens, not under the default token
        // limit.
        if (!request.max_bytes && !request.max_tokens) {
            limits = {inner_->config.default_max_bytes, inner_->config.default_max_tokens};
        } else {
            limits = {request.max_bytes, request.max_tokens};
        }
        tokenizer_name = request.tokenizer.value_or(inner_->config.default_tokenizer);
    }
    auto counter = resolve_tokenizer(tokenizer_name);
    if (!counter) return unexpected(from_token_error(counter.error(), counter.error().text()));
    // The resolved counter's id, not the requested name, goes into the reuse key, the capsule and
    // its budget, so two names that resolve to the same id share a key.
    const std::string tokenizer_id(counter->get()->id());

    std::vector<Candidate> candidates;
    std::optional<std::string> target_harness;
    std::string reuse_key;
    {
        // Everything the packer needs is copied into `candidates` within this block, because `ws`
        // and anything it refers to may change once the lock is released.
        std::lock_guard lk(inner_->mu);
        WsCoord& ws = inner_->ensure(workspace_id);
        if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
        // Must run before the warnings are selected, since the selection reads their status.
        expire_warnings(ws, inner_->now());

        // The optional filter removes entries without reordering the rest, so `files` stays sorted
        // for the binary search on the handoff's paths.
        std::vector<std::string> files = changed_paths(*window);
        if (!request.paths.empty())
            std::erase_if(files, [&](const std::string& f) { return !starts_with_any(f, request.paths); });

        // The requested harness wins; otherwise the first live session with the target id supplies
        // it. If neither does, it stays absent and warnings are matched by session alone.
        target_harness = request.target_harness;
        if (!target_harness) {
            for (const SessionFact& s : facts.sessions)
                if (s.session_id == request.target_session_id) {
                    target_harness = s.harness;
                    break;
                }
        }

        std::vector<CoordinationWarning> warnings;
        for (const CoordinationWarning& w : ws.warnings) {
            if (w.status != WarningStatus::Active) continue;
            bool selected = false;
            // Explicit warning ids replace the match by session or harness rather than add to it.
            // A warning named this way must still be active and pass the path filter below.
            if (!request.warning_ids.empty()) {
                selected = contains(request.warning_ids, w.warning_id);
            } else {
                selected = contains(w.sessions, request.target_session_id) ||
                           (target_harness && contains(w.harnesses, *target_harness));
            }
            if (!selected) continue;
            // A warning that lists no affected paths passes the filter, as there is nothing to
            // compare. One that lists some needs at least one under a requested prefix.
            if (!request.paths.empty() && !w.affected_paths.empty() &&
                std::none_of(w.affected_paths.begin(), w.affected_paths.end(),
                             [&](const std::string& p) { return starts_with_any(p, request.paths); }))
                continue;
            warnings.push_back(w);
        }

        std::vector<CommandOutcome> outcomes;
        for (const CommandOutcome& o : ws.outcomes) {
            // The window excludes its start and includes its end: from 10 through 15 takes
            // commands started at 11 to 15. Sequence 10 is already known to the reader.
            if (!(from < o.started_sequence && o.started_sequence <= through)) continue;
            if (!request.paths.empty()) {
                // Here a requested path may occur anywhere in the working directory or an
                // argument, unlike the prefix test used for files. "src/" is thus found in
                // "--input=src/a.cpp".
                const bool hit = std::any_of(request.paths.begin(), request.paths.end(), [&](const std::string& p) {
                    return o.cwd.find(p) != std::string::npos ||
                           std::any_of(o.args.begin(), o.args.end(),
                                       [&](const std::string& a) { return a.find(p) != std::string::npos; });
                });
                if (!hit) continue;
            }
            outcomes.push_back(o);
        }

        // Sessions that wrote one of the kept files or ran one of the kept commands. Both lists
        // are already filtered, so a narrower path request also narrows which processes count as
        // related.
        std::set<std::string> related;
        for (const std::string& f : files)
            if (auto it = ws.path_writers.find(f); it != ws.path_writers.end())
                for (const FileActor& a : it->second) related.insert(a.session_id);
        for (const CommandOutcome& o : outcomes) related.insert(o.session_id);

        // Worked out once per file and indexed in step with `files`, so the loop over processes
        // doesn't parse the same paths again.
        std::vector<std::optional<std::string>> parents;
        parents.reserve(files.size());
        for (const std::string& f : files) parents.push_back(parent_text(f));
        std::vector<ProcessFact> processes;
        for (const ProcessFact& p : facts.processes) {
            bool relevant = false;
            // Given process ids are the sole criterion, and a process without a pid can't match
            // them. Without ids, session ties are tried first and the slower text search of the
            // working directory runs only when they fail.
            if (!request.process_ids.empty()) {
                relevant = p.pid && std::find(request.process_ids.begin(), request.process_ids.end(), *p.pid) !=
                                        request.process_ids.end();
            } else {
                relevant = p.session_id == request.target_session_id || related.count(p.session_id) > 0;
                if (!relevant && p.cwd) {
                    for (std::size_t i = 0; i < files.size() && !relevant; ++i)
                        relevant = p.cwd->find(files[i]) != std::string::npos ||
                                   (parents[i] && p.cwd->find(*parents[i]) != std::string::npos);
                }
            }
            if (relevant) processes.push_back(p);
        }

        std::vector<SessionFact> sessions;
        for (const SessionFact& s : facts.sessions)
            if (s.session_id == request.target_session_id || contains(window->sessions.attached, s.session_id))
                sessions.push_back(s);

        // A copy, so trimming it leaves the store's answer as it was. Only the changed paths are
        // filtered; the other members describe the whole workspace whatever the request asks for.
        GitState git = state->git;
        if (!request.paths.empty())
            std::erase_if(git.changed_paths, [&](const std::string& p) { return !starts_with_any(p, request.paths); });

        std::optional<std::string> handoff_ref;
        // Only the latest handoff is considered, and its id may name a packet that is no longer in
        // the map, in which case no reference is added.
        if (ws.latest_handoff) {
            if (auto it = ws.handoffs.find(*ws.latest_handoff); it != ws.handoffs.end()) {
                const HandoffPacket& h = it->second;
                // The packet counts if the target session is at either end of it or if it shares
                // at least one changed file with this window.
                const bool related_packet =
                    h.destination_session_id == request.target_session_id ||
                    h.source_session_id == request.target_session_id ||
                    std::any_of(h.changed_files.begin(), h.changed_files.end(), [&](const std::string& f) {
                        return std::binary_search(files.begin(), files.end(), f);
                    });
                if (related_packet) handoff_ref = h.handoff_id;
            }
        }

        std::string key_input;
        // The byte 0xFF cannot occur in valid UTF-8, so it marks the end of each part without
        // doubt: "1" then "23" hashes differently from "12" then "3".
        auto part = [&](const std::string& s) {
            key_input += s;
            key_input += '\xff';
        };
        part(request.target_session_id);
        part(std::to_string(from));
        part(std::to_string(through));
        std::string joined;
        // The order of the paths is part of the key: the same two paths given the other way round
        // make a different key.
        for (std::size_t i = 0; i < request.paths.size(); ++i) joined += (i ? "\n" : "") + request.paths[i];
        part(joined);
        part(limit_text(limits.max_bytes));
        part(limit_text(limits.max_tokens));
        part(tokenizer_id);
        // An absent request id counts as an empty one. A caller that wants a new capsule for an
        // otherwise equal request can send a new id, which changes the key.
        part(request.request_id.value_or(""));
        reuse_key = hex_sha256(key_input);
        // The stored fields are compared as well as the hash. An acknowledged capsule is passed
        // over, so a repeated request after acknowledgement builds a new one.
        for (const auto& [id, c] : ws.capsules) {
            if (!c.acknowledged && c.reuse_key == reuse_key && c.target_session_id == request.target_session_id &&
                c.from_sequence == from && c.through_sequence == through)
                return c;
        }

        // The variant holds std::string twice, for files and for handoff references, so the
        // alternative has to be chosen by index; the type alone would be ambiguous. The order of
        // pushing matters within a class, because the later sort is stable.
        for (auto& w : warnings)
            candidates.push_back(Candidate{CandidateItem(std::in_place_index<kWarning>, std::move(w))});
        for (auto& f : files) candidates.push_back(Candidate{CandidateItem(std::in_place_index<kFile>, std::move(f))});
        for (auto& p : processes)
            candidates.push_back(Candidate{CandidateItem(std::in_place_index<kProcess>, std::move(p))});
        for (auto& o : outcomes)
            candidates.push_back(Candidate{CandidateItem(std::in_place_index<kOutcome>, std::move(o))});
        // Added without a condition, so the candidate list has at least this entry even when
        // nothing else matched.
        candidates.push_back(Candidate{CandidateItem(std::in_place_index<kGit>, std::move(git))});
        for (auto& s : sessions)
            candidates.push_back(Candidate{CandidateItem(std::in_place_index<kSession>, std::move(s))});
        if (handoff_ref)
            candidates.push_back(Candidate{CandidateItem(std::in_place_index<kHandoffRef>, std::move(*handoff_ref))});
    }
    // Has to come before packing, which expects sorted candidates; it also sets the class and
    // order key left at zero above.
    sort_candidates(candidates);

    // Only identity, window and budget are filled in. The packer expects the content members to be
    // empty and adds to them itself.
    ContextCapsule capsule;
    capsule.capsule_id = fresh_id("cc_");
    capsule.workspace_id = workspace_id;
    capsule.target_session_id = request.target_session_id;
    capsule.target_harness = target_harness;
    capsule.from_sequence = from;
    capsule.through_sequence = through;
    capsule.tokenizer = tokenizer_id;
    capsule.token_count_exact = (*counter)->exact();
    capsule.created_at = inner_->now();
    capsule.budget.max_bytes = limits.max_bytes;
    capsule.budget.max_tokens = limits.max_tokens;
    capsule.budget.tokenizer = tokenizer_id;
    capsule.budget.limiting = "none";
    auto packed = pack_capsule(std::move(capsule), candidates, **counter, limits);
    if (!packed) {
        PackError& e = packed.error();
        // A counter failure is the only kind for which `token_error` is read. The other kind
        // carries the sizes and limits instead, and these are copied so the caller can see by how
        // much the budget was missed.
        if (e.kind == PackError::Kind::Counter) return unexpected(from_token_error(*e.token_error, tokenizer_name));
        CoordError c = CoordError::with(CoordError::Kind::BudgetTooSmall, "");
        c.actual_bytes = e.bytes;
        c.actual_tokens = e.tokens;
        c.max_bytes = e.limits.max_bytes;
        c.max_tokens = e.limits.max_tokens;
        c.tokenizer = e.tokenizer;
        return unexpected(std::move(c));
    }
    ContextCapsule result = std::move(packed).value();
    // Set after packing, so the key is not yet in the capsule while it is being measured.
    result.reuse_key = reuse_key;

    // The workspace record is looked up afresh, since the lock was free during packing and the
    // earlier reference ended with its block.
    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
    // Storing precedes eviction so that the new capsule counts towards the maximum, and its id is
    // passed along to protect it. Eviction leaves `latest_capsule` alone, so an entry there may
    // name a capsule that is gone; latest_capsule() answers that with nothing.
    ws.capsules.insert_or_assign(result.capsule_id, result);
    ws.latest_capsule[result.target_session_id] = result.capsule_id;
    evict_oldest(ws.capsules, inner_->config.max_capsules, result.capsule_id);
    if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    return result;
}

// Returns a copy made under the lock, so the caller can go on using it whatever later happens to
// the stored one.
CoordResult<ContextCapsule> CoordinationEngine::get_capsule(const std::string& workspace_id,
                                                            const std::string& capsule_id) {
    std::lock_guard lk(inner_->mu);
    if (const WsCoord* ws = inner_->find(workspace_id))
        if (auto it = ws->capsules.find(capsule_id); it != ws->capsules.end()) return it->second;
    return unexpected(CoordError::with(CoordError::Kind::UnknownCapsule, capsule_id));
}

// With a session, follows that session's recorded latest id and doesn't fall back to an older
// capsule if that one was evicted. Without a session, scans every stored capsule of the workspace
// for the greatest creation time.
std::optional<ContextCapsule> CoordinationEngine::latest_capsule(const std::string& workspace_id,
                                                                 const std::optional<std::string>& session_id) {
    std::lock_guard lk(inner_->mu);
    const WsCoord* ws = inner_->find(workspace_id);
    if (!ws) return std::nullopt;
    if (session_id) {
        auto entry = ws->latest_capsule.find(*session_id);
        if (entry == ws->latest_capsule.end()) return std::nullopt;
        auto it = ws->capsules.find(entry->second);
        if (it == ws->capsules.end()) return std::nullopt;
        return it->second;
    }
    const ContextCapsule* best = nullptr;
    for (const auto& [id, c] : ws->capsules)  // ascending ids: among equal times the greater id wins
        if (!best || c.created_at >= best->created_at) best = &c;
    if (!best) return std::nullopt;
    return *best;
}

// Checks ownership, moves the session's cursor forward and only then marks the capsule, so a
// failed sync leaves it unacknowledged and still open to reuse. The lock is not held across the
// calls to other engine methods; get_capsule takes it itself.
CoordResult<AcknowledgedCapsule> CoordinationEngine::acknowledge_capsule(CoordStore& store,
                                                                         const std::string& workspace_id,
                                                                         const std::string& capsule_id,
                                                                         const std::string& session_id) {
    auto capsule = get_capsule(workspace_id, capsule_id);
    if (!capsule) return unexpected(std::move(capsule).error());
    if (capsule->workspace_id != workspace_id)
        return unexpected(
            CoordError::with(CoordError::Kind::CapsuleOwnership,
                             "capsule workspace " + capsule->workspace_id + " does not match " + workspace_id));
    if (capsule->target_session_id != session_id)
        return unexpected(
            CoordError::with(CoordError::Kind::CapsuleOwnership,
                             "capsule session " + capsule->target_session_id + " does not match " + session_id));
    AgentKnownState known = agent_state(workspace_id, session_id, capsule->target_harness);
    // Keeps the cursor from moving back: a capsule through 40 leaves a session that knows 55
    // untouched, and its present state is returned. Equal sequences still go through the sync.
    if (capsule->through_sequence >= known.known_through_sequence) {
        auto synced = agent_sync(store, workspace_id, session_id, capsule->target_harness, capsule->through_sequence,
                                 std::nullopt, std::nullopt);
        if (!synced) return unexpected(std::move(synced).error());
        known = std::move(synced).value();
    }
    {
        // The capsule is looked up again because it may have been evicted since the copy was
        // taken. In that case nothing is marked, but the acknowledgement still succeeds.
        std::lock_guard lk(inner_->mu);
        if (WsCoord* ws = inner_->find(workspace_id)) {
            if (auto it = ws->capsules.find(capsule_id); it != ws->capsules.end()) it->second.acknowledged = true;
            if (auto saved = inner_->save(workspace_id, *ws); !saved) return unexpected(std::move(saved).error());
        }
    }
    // The copy was taken before the stored capsule was marked, so it needs the flag set
    // separately.
    ContextCapsule marked = std::move(capsule).value();
    marked.acknowledged = true;
    return AcknowledgedCapsule{std::move(marked), std::move(known)};
}

// Tells whether the session has anything to catch up on and builds a capsule only if so. The
// cursor is read before the capsule is made, so the result shows what the session knew beforehand.
CoordResult<SyncPrepareResult> CoordinationEngine::sync_prepare(CoordStore& store, const std::string& workspace_id,
                                                                const protocol::WorkspaceLiveFacts& facts,
                                                                CapsuleRequest request) {
    const AgentKnownState known = agent_state(workspace_id, request.target_session_id, request.target_harness);
    auto diff = diff_pending(store, workspace_id, request.target_session_id, facts);
    if (!diff) return unexpected(std::move(diff).error());
    auto current = store.sequence(workspace_id);
    if (!current) return unexpected(CoordError::of(std::move(current).error()));
    SyncPrepareResult result;
    // A window from 12 to 12 is empty and not pending; one from 12 to 13 is pending.
    result.pending = diff->to_sequence > diff->from_sequence;
    result.known_through_sequence = known.known_through_sequence;
    result.workspace_sequence = *current;
    if (result.pending) {
        // The request is given away here, so every earlier use of its members has to stay above
        // this line.
        auto capsule = create_capsule(store, workspace_id, facts, std::move(request));
        if (!capsule) return unexpected(std::move(capsule).error());
        result.capsule = std::move(capsule).value();
    }
    return result;
}

// Collects a window's changes together with the live sessions and processes into one stored
// packet. Unlike a capsule it has no size limit and no reuse: each successful call makes a new
// packet. The store is queried before the lock is taken, and the rest runs under it.
CoordResult<HandoffPacket> CoordinationEngine::create_handoff(CoordStore& store, const std::string& workspace_id,
                                                              const protocol::DiffSince& since,
                                                              const protocol::WorkspaceLiveFacts& facts,
                                                              const std::optional<std::string>& source_session,
                                                              const std::optional<std::string>& destination_session) {
    (void)drain_workspace(store, workspace_id);
    auto state = store.state(workspace_id, facts);
    if (!state) return unexpected(CoordError::of(std::move(state).error()));
    auto diff = store.diff_since(workspace_id, since, facts);
    if (!diff) return unexpected(CoordError::of(std::move(diff).error()));

    std::lock_guard lk(inner_->mu);
    WsCoord& ws = inner_->ensure(workspace_id);
    if (ws.workspace_id.empty()) ws.workspace_id = workspace_id;
    // One time serves both the expiry of warnings and the packet's creation time, so the two
    // agree.
    const Timestamp now = inner_->now();
    expire_warnings(ws, now);

    HandoffPacket h;
    h.from_sequence = diff->from_sequence;
    h.through_sequence = diff->to_sequence;
    h.git_state = state->git;
    h.changed_files = changed_paths(*diff);
    h.sessions_changed = diff->sessions.attached;
    h.sessions_changed.insert(h.sessions_changed.end(), diff->sessions.completed.begin(),
                              diff->sessions.completed.end());
    // A session that was both attached and completed within the window is in both lists; sorting
    // and `unique` leave it once.
    std::sort(h.sessions_changed.begin(), h.sessions_changed.end());
    h.sessions_changed.erase(std::unique(h.sessions_changed.begin(), h.sessions_changed.end()),
                             h.sessions_changed.end());
    // Looks only among the live sessions, so one that is absent or not listed there gives no
    // harness, and the packet is made all the same.
    auto harness_of = [&](const std::optional<std::string>& session) -> std::optional<std::string> {
        if (!session) return std::nullopt;
        for (const SessionFact& s : facts.sessions)
            if (s.session_id == *session) return s.harness;
        return std::nullopt;
    };
    h.source_harness = harness_of(source_session);
    h.destination_harness = harness_of(destination_session);
    const auto in_window = [&](std::uint64_t s) { return h.from_sequence < s && s <= h.through_sequence; };
    for (const CommandOutcome& o : ws.outcomes) {
        if (!in_window(o.started_sequence)) continue;
        // The lists overlap by design of the tests below: a command of kind "test" that exits with
        // 1 is in the full list, the test list and the failures. A command without an exit code is
        // not counted as a failure.
        h.command_outcomes.push_back(o);
        if (o.kind == "test") h.test_outcomes.push_back(o);
        if (o.kind == "build") h.build_outcomes.push_back(o);
        if (o.exit_code && *o.exit_code != 0) h.unresolved_failures.push_back(o);
    }
    // An active warning belongs to the packet when at least one of its evidence sequences lies in
    // the window, whichever session it concerns.
    for (const CoordinationWarning& w : ws.warnings)
        if (w.status == WarningStatus::Active &&
            std::any_of(w.evidence_sequences.begin(), w.evidence_sequences.end(), in_window))
            h.coordination_warnings.push_back(w);
    h.handoff_id = fresh_id("ho_");
    h.workspace_id = workspace_id;
    h.source_session_id = source_session;
    h.destination_session_id = destination_session;
    h.active_sessions = facts.sessions;
    h.active_processes = facts.processes;
    h.created_at = now;

    ws.handoffs.insert_or_assign(h.handoff_id, h);
    // This id is what create_capsule later reads to offer a handoff reference. The eviction that
    // follows spares the new packet, so the id stays valid after it.
    ws.latest_handoff = h.handoff_id;
    evict_oldest(ws.handoffs, inner_->config.max_handoffs, h.handoff_id);
    if (auto saved = inner_->save(workspace_id, ws); !saved) return unexpected(std::move(saved).error());
    return h;
}

// The result is a copy taken under the lock; an unknown workspace and an unknown id give the same
// error.
CoordResult<HandoffPacket> CoordinationEngine::get_handoff(const std::string& workspace_id,
                                                           const std::string& handoff_id) {
    std::lock_guard lk(inner_->mu);
    if (const WsCoord* ws = inner_->find(workspace_id))
        if (auto it = ws->handoffs.find(handoff_id); it != ws->handoffs.end()) return it->second;
    return unexpected(CoordError::with(CoordError::Kind::UnknownHandoff, handoff_id));
}

// Follows the recorded id instead of comparing times. No workspace, no handoff so far and an id
// without a stored packet all give an empty result.
std::optional<HandoffPacket> CoordinationEngine::latest_handoff(const std::string& workspace_id) {
    std::lock_guard lk(inner_->mu);
    const WsCoord* ws = inner_->find(workspace_id);
    if (!ws || !ws->latest_handoff) return std::nullopt;
    auto it = ws->handoffs.find(*ws->latest_handoff);
    if (it == ws->handoffs.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavrin::coordination
