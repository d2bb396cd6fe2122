// Construction, readiness and the identity accessor.
#include "runtime/runtime.hpp"

#include <unistd.h>

#include "platform/fs.hpp"
#include "protocol/client.hpp"
#include "protocol/execution.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_bin.hpp"
#include "runtime/worker_link.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

InProcessRuntime::InProcessRuntime(std::unique_ptr<RuntimeState> state) : state_(std::move(state)) {}
// The destructor body runs before the members are destroyed, so state_ still exists while the
// worker links are being stopped.
InProcessRuntime::~InProcessRuntime() { stop_worker_links(this); }

// Shared by create() and open(). It only assembles the state: no identity is set, no recovery runs
// and the ready flag is not raised, so those steps are left to the caller. A store or hub that
// fails to open ends the build with an error.
RuntimeResult<std::shared_ptr<InProcessRuntime>> InProcessRuntime::build(const fs::path& data_dir, bool read_only) {
    // Best effort: the store below reports what really cannot be created.
    (void)platform::ensure_private_dir(data_dir);
    (void)platform::ensure_private_dir(data_dir / "sessions");
    (void)platform::ensure_private_dir(data_dir / "benchmarks");

    auto store = durable::DurableStore::open(data_dir);
    if (!store)
        return unexpected(RuntimeError::other("open durable store: " + durable_error_diagnostic(store.error())));

    auto hub = WorkspaceHub::open(data_dir, read_only);
    if (!hub) return unexpected(RuntimeError::other(hub.error()));

    auto state = std::make_unique<RuntimeState>(data_dir, std::move(store).value(), read_only);
    state->workspace = std::move(hub).value();
    state->metrics = std::make_shared<MetricsRegistry>(::getpid());
    state->system->lock()->emplace(::getpid());
    state->worker_bin = resolve_worker_bin();
    return std::shared_ptr<InProcessRuntime>(new InProcessRuntime(std::move(state)));
}

// Opens for writing without probing runtime.lock, and returns a runtime not yet marked ready.
// Until an identity is set and set_ready() is called, ready_response() answers not_ready.
RuntimeResult<std::shared_ptr<InProcessRuntime>> InProcessRuntime::create(const fs::path& data_dir) {
    return build(data_dir, false);
}

RuntimeResult<std::shared_ptr<InProcessRuntime>> InProcessRuntime::open(const fs::path& data_dir) {
    // A live daemon holds runtime.lock for its whole life. The probe is released at once: this
    // runtime only needs to know whether it may write.
    bool daemon_live = false;
    (void)platform::ensure_private_dir(data_dir);
    {
        auto probe = platform::FileLock::try_lock_exclusive(data_dir / "runtime.lock");
        // Three outcomes: a probe that got the lock holds a value, so false; a probe that
        // succeeded but is empty means another holder, so true; a probe that failed also gives
        // false, and the runtime is then built writable.
        daemon_live = probe && !probe->has_value();
    }

    auto built = build(data_dir, daemon_live);
    if (!built) return built;
    std::shared_ptr<InProcessRuntime> rt = std::move(built).value();

    if (daemon_live) {
        // A read-only runtime takes over the identity the daemon stored and runs no recovery. If
        // none can be loaded, open() still succeeds, but ready_response() keeps answering
        // not_ready.
        if (auto stored = rt->store().load_daemon_identity(); stored && stored->has_value()) {
            *rt->state().identity.lock() = std::move(**stored);
        }
    } else {
        (void)rt->bootstrap_identity(std::nullopt);
        (void)rt->run_startup_recovery();
    }
    // Raised only after identity and recovery have been attempted, so a thread that sees the flag
    // set also sees their results.
    rt->set_ready();
    if (!daemon_live) (void)rt->write_integration_descriptor();
    return rt;
}

const fs::path& InProcessRuntime::data_dir() const { return state_->data_dir; }
const std::string& InProcessRuntime::runtime_version() const { return state_->runtime_version; }
bool InProcessRuntime::read_only() const { return state_->store.read_only(); }
const RuntimeStore& InProcessRuntime::store() const { return state_->store; }
MetricsRegistry& InProcessRuntime::metrics() const { return *state_->metrics; }
WorkspaceHub& InProcessRuntime::workspace() const { return *state_->workspace; }
const fs::path& InProcessRuntime::worker_bin() const { return state_->worker_bin; }

void InProcessRuntime::set_ready() { state_->ready.store(true, std::memory_order_seq_cst); }
bool InProcessRuntime::is_ready() const { return state_->ready.load(std::memory_order_seq_cst); }

// Needs both the flag and an identity, since open() can set the first without the second. The
// identity lock is held while the response is built.
RuntimeResult<protocol::RuntimeReadyResponse> InProcessRuntime::ready_response() const {
    if (!is_ready()) return unexpected(RuntimeError::not_ready());
    auto identity = state_->identity.lock();
    if (!identity->has_value()) return unexpected(RuntimeError::not_ready());
    return (*identity)->ready_response();
}

std::optional<protocol::DaemonIdentity> InProcessRuntime::identity() const { return *state_->identity.lock(); }

// Returns the handle by value, made while the lock is held, so the caller keeps no reference into
// the map. An unknown id gives nullopt.
std::optional<protocol::ExecutionHandle> InProcessRuntime::get_execution(const std::string& execution_id) const {
    auto executions = state_->executions.lock();
    auto it = executions->find(execution_id);
    if (it == executions->end()) return std::nullopt;
    return it->second.handle;
}

}  // namespace tavrin::runtime
