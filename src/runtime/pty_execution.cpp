// The pseudo-terminal branch of execution start: brings up a session worker and follows it.
#include "protocol/execution.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

RuntimeResult<protocol::ExecutionHandle> InProcessRuntime::run_pty_execution(
    const protocol::ExecuteRequest&, const std::string&, const std::string&, const std::string&,
    const std::filesystem::path&, const std::map<std::string, std::string>&, const platform::Timestamp&) {
    return unexpected(RuntimeError::pty_unavailable("pseudo-terminal executions are not available in this build"));
}

}  // namespace tavrin::runtime
