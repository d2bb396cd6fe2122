// The daemon identity: a daemon id that survives restarts and a generation new at each start.
#include <unistd.h>

#include "platform/ids.hpp"
#include "platform/process.hpp"
#include "protocol/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

RuntimeResult<protocol::DaemonIdentity> InProcessRuntime::bootstrap_identity(
    const std::optional<std::filesystem::path>& socket_path) {
    RuntimeState& st = *state_;
    // An unreadable stored identity ends the call and is left in place, so its daemon id is
    // not lost by a failed start.
    auto stored = st.store.load_daemon_identity();
    if (!stored) return unexpected(RuntimeError::from_durable(stored.error()));

    protocol::DaemonIdentity id;
    id.daemon_id = stored->has_value() ? (*stored)->daemon_id : platform::new_id("daemon_");
    id.pid = static_cast<std::uint32_t>(::getpid());
    if (auto start = platform::process_start_time_secs(::getpid()); start && *start >= 0)
        id.process_start_time = static_cast<std::uint64_t>(*start);
    id.socket_path = socket_path ? *socket_path : st.data_dir / "runtime.sock";
    id.data_dir = st.data_dir;
    id.runtime_version = st.runtime_version;
    id.protocol_versions = {std::string(protocol::kProtocolVersion)};
    id.started_at = platform::now_utc();
    id.generation = platform::uuid_v4();

    if (auto saved = st.store.save_daemon_identity(id); !saved)
        return unexpected(RuntimeError::from_durable(saved.error()));
    *st.identity.lock() = id;
    return id;
}

}  // namespace tavrin::runtime
