// The worker's own bookkeeping of its execution: event numbering, the run-status machine, the
// daemon's requests in the form the loop carries out, and resource samples of the child.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "protocol/legacy.hpp"
#include "protocol/worker_identity.hpp"
#include "protocol/worker_wire.hpp"
#include "worker/error.hpp"

namespace tavrin::worker {

/// Owned by the main loop alone.
struct WorkerState {
    protocol::WorkerIdentity identity;
    std::uint64_t last_sequence = 0;  // the sequence of the latest event numbered
    std::uint64_t attach_count = 0;
    protocol::SessionStatus status = protocol::SessionStatus::Starting;
};

/// Numbers and stamps the next event: sequence last_sequence + 1, the worker's session, now.
protocol::ExecutionEvent next_event(WorkerState& state, std::string type, nlohmann::json payload);

/// Moves the status along an allowed edge; a refused move leaves it unchanged.
Expected<void, protocol::TransitionError> transition(WorkerState& state, protocol::SessionStatus to);

inline constexpr std::size_t kMaxInputBytes = 1048576;

struct ControlInput {
    std::string bytes;
};
struct ControlCloseInput {};
struct ControlResize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};
struct ControlCancel {};
using WorkerControl = std::variant<ControlInput, ControlCloseInput, ControlResize, ControlCancel>;

/// A request of the attached daemon as a control: a hello is refused ("unexpected hello after
/// attach"), input must be canonical base64 when so encoded ("invalid base64 input") and at
/// most 1 MiB ("input exceeds 1 MiB"), sizes must lie in 1..1000.
WorkerResult<WorkerControl> decode_control(protocol::ClientRequest request);

/// Counts a process's children, twice a second in every worker. Where the kernel keeps a list
/// of children per thread, those few files are read. Else the parent of every process on the
/// host is kept between samples: reading each process's stat file on every sample costs one
/// open, read and close per process on the host, and with hundreds of sessions that alone
/// keeps several CPUs busy. A process's parent only changes when that parent ends (it is then
/// reparented), and pids are handed out cyclically, so a listing of /proc is enough to find
/// what to read again: processes not seen before and those whose recorded parent is gone.
class ParentTable {
public:
    /// With `scan_proc`, always through the parents of every process (as without the lists).
    explicit ParentTable(bool scan_proc = false) : scan_proc_(scan_proc) {}
    /// The number of processes on the host whose parent is `parent`, from a fresh listing.
    std::uint64_t count_children(pid_t parent);

private:
    bool scan_proc_;
    std::unordered_map<pid_t, pid_t> parent_of_;
};

/// A fresh sample of the child: zeros for memory, CPU and children when it is not found.
/// With a table, children are counted through it; without, from a full read of /proc.
protocol::ResourceUsage observe(std::uint32_t child_pid, std::chrono::steady_clock::time_point started,
                                ParentTable* table = nullptr);

}  // namespace tavrin::worker
