// Stopping a program as a supervisor stops a service: a first signal it can handle (SIGTERM to
// stop it, SIGHUP for a hang-up), then SIGKILL once a grace has passed if anything of its
// process group still runs. Terminate, a closing session, a caller gone, time-outs and expired
// grants all stop programs this way.
//
// A signal only reaches what is still the program that was started: a pipe child through its
// handle until it is reaped, any other process after its recorded identity is checked (pinned
// by a pidfd across the check where the kernel allows), a group only while that process is in
// it or, once the process is gone, while no other process has made a group of that number.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/execution.hpp"
#include "protocol/process_identity.hpp"

namespace tavrin::runtime {

class PipeChild;

/// How long a stopped program may take to end before it is killed, where nobody says.
inline constexpr std::chrono::milliseconds kDefaultStopGrace{2000};

/// The program to signal.
struct StopTarget {
    /// Checked before it, or a group through it, is signalled; none signals the groups unchecked.
    std::optional<protocol::ProcessIdentity> process;
    std::vector<std::uint32_t> groups;
    /// A pipe child: signalled through its handle, which refuses once the child is reaped.
    std::shared_ptr<PipeChild> child;
    /// The process itself as well, and not only when no group could be reached.
    bool root_too = false;
};

/// What a signal reached.
struct Delivery {
    std::string_view targeted = protocol::targeted::kNone;
    bool delivered = false;
    std::string failure;  // why a signal that was aimed could not be sent
};

/// Sends `sig` to the target now.
Delivery deliver_signal(const StopTarget& target, int sig);

/// The SIGKILL that follows a first signal once its grace has passed. One thread, started by
/// the first stop that waits and ended once none waits, looks every 50 ms whether a stopped
/// program has ended (and forgets it) and kills what is due. Nobody who asks for a stop waits.
class ProcessStops {
public:
    ProcessStops() = default;
    /// Waits, at most kDefaultStopGrace, for the stops still waiting to end or come due, then
    /// kills what remains: no program that was asked to stop outlives its runtime's end.
    ~ProcessStops();
    ProcessStops(const ProcessStops&) = delete;
    ProcessStops& operator=(const ProcessStops&) = delete;

    /// Sends `first` now and, unless it is SIGKILL or `grace` is 0 (SIGKILL at once then),
    /// SIGKILL once `grace` has passed if anything of the target still runs. What the first
    /// signal reached.
    Delivery stop(const StopTarget& target, int first, std::chrono::milliseconds grace);

private:
    struct Waiting {
        StopTarget target;
        std::chrono::steady_clock::time_point due;
    };
    void run();

    std::mutex mu_;  // a leaf
    std::condition_variable cv_;
    std::vector<Waiting> waiting_;
    std::thread thread_;
    bool running_ = false;
    bool ending_ = false;
    std::chrono::steady_clock::time_point end_by_{};
};

}  // namespace tavrin::runtime
