// The end of a host: its pipe runs end with it, as terminate ends a run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pipe_child.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

using namespace std::chrono_literals;

// Beyond the grace: a killed program's follower reaps it and journals and records its end.
constexpr std::chrono::milliseconds kEndRecordedWithin{3000};

}  // namespace

void InProcessRuntime::shut_down() {
    RuntimeState& st = *state_;
    if (!st.store.read_only()) {
        st.ending.store(true);
        const auto deadline = std::chrono::steady_clock::now() + kDefaultStopGrace + kEndRecordedWithin;
        std::set<std::string> stopped;
        // Again until none is left: a start that was past its check when the end began records
        // its run a moment later.
        for (;;) {
            std::vector<std::pair<std::string, std::shared_ptr<PipeChild>>> left;
            {
                auto executions = st.executions.lock();
                for (const auto& [id, e] : *executions)
                    if (e.child && !e.child->finished()) left.emplace_back(id, e.child);
            }
            if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
            for (const auto& [id, child] : left) {
                if (!stopped.insert(id).second) continue;
                (void)stop_execution(id, {SIGTERM, kDefaultStopGrace, true}, protocol::ExecutionState::Terminated);
            }
            for (const auto& [id, child] : left) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                (void)child->wait_finished_until(std::min(deadline, std::chrono::steady_clock::now() + 50ms));
            }
        }
    }
    write_owed_records();
}

}  // namespace tavrin::runtime
