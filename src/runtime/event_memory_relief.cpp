// Letting events leave memory once the sessions' logs keep more than their budget.
#include <algorithm>
#include <set>
#include <tuple>

#include "runtime/state.hpp"

namespace tavrin::runtime {

void relieve_event_memory(RuntimeState& st) {
    EventMemory& memory = st.event_memory;
    if (memory.kept() <= memory.low_water()) return;

    std::set<std::string> live;
    {
        auto runtimes = st.session_runtimes.lock();
        for (const auto& [id, entry] : *runtimes)
            if (entry.is_live()) live.insert(id);
    }
    struct Candidate {
        std::shared_ptr<SessionSlot> slot;
        bool live = false;
        bool journaled = false;
        std::uint64_t last_taken = 0;
    };
    std::vector<Candidate> candidates;
    std::size_t memory_only = 0;
    for (auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        if (slot->record.log.kept().empty()) continue;
        const bool journaled = journal_backed(slot->record, st.store);
        if (!journaled) ++memory_only;
        candidates.push_back(
            {slot, live.count(slot->record.session_id()) != 0, journaled, slot->record.log.last_taken()});
    }
    // Sessions with no live run first; of those, the ones whose journal has their events (they
    // lose nothing); then the least recently written.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::make_tuple(a.live, !a.journaled, a.last_taken) <
               std::make_tuple(b.live, !b.journaled, b.last_taken);
    });
    // Shares are even between the sessions that would lose what they let go, and fit under the
    // low water together, so that relief is not run again for every event once they are full.
    const std::size_t share = memory.low_water() / std::max<std::size_t>(memory_only, 1);
    for (const Candidate& c : candidates) {
        const std::size_t kept = memory.kept();
        if (kept <= memory.low_water()) break;
        std::lock_guard lk(c.slot->mu);
        (void)c.slot->record.log.let_go_oldest(kept - memory.low_water(), c.journaled ? 0 : share);
    }
}

}  // namespace tavrin::runtime
