// The maintenance pass on a thread of its own, for the fronts that host a runtime without the
// daemon's socket server (`serve --http`, and `serve --stdio` and `serve --mcp` when no daemon
// runs): their detached executions still time out, expired grants still end what they covered
// and owed records are still written.
#pragma once
#include <chrono>
#include <memory>

namespace tavrin::runtime {
class InProcessRuntime;
}

namespace tavrin::server {

/// Runs `maintenance_pass` every `interval` (the first one interval after construction) until
/// destroyed; a pass that overruns its tick makes the missed ticks lapse. The destructor waits
/// for a pass under way, then ends the runtime's pipe runs and writes the records it still owes
/// (`InProcessRuntime::shut_down`): the host is ending with it. A read-only runtime
/// (a daemon holds its data directory) gets no thread.
class MaintenanceThread {
public:
    explicit MaintenanceThread(std::shared_ptr<runtime::InProcessRuntime> runtime,
                               std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~MaintenanceThread();
    MaintenanceThread(const MaintenanceThread&) = delete;
    MaintenanceThread& operator=(const MaintenanceThread&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin::server
