// The discovery descriptor, the doctor report and the metrics hooks.
#include "platform/build_info.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kOs = platform::kBuildOs;
constexpr std::string_view kArchitecture = platform::kBuildArch;

// An absent value becomes JSON null, so the member stays present for readers of the output.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Gathers the fixed facts and the current HTTP endpoint, replaces integration.json in the data
// directory and returns its path. A failure at any step leaves through the error result, and the
// path check comes before the file is touched.
RuntimeResult<fs::path> InProcessRuntime::write_integration_descriptor() const {
    const RuntimeState& st = *state_;
    if (auto made = platform::ensure_private_dir(st.data_dir); !made)
        return unexpected(RuntimeError::io(made.error().message));
    const std::string socket = (st.data_dir / "runtime.sock").native();
    // Paths are raw bytes on Unix while JSON strings must be UTF-8. A client has to connect to
    // exactly this path, so an unrepresentable one is refused here, whereas doctor_report() shows
    // it lossily.
    if (!platform::is_valid_utf8(socket))
        return unexpected(RuntimeError::json("path contains invalid UTF-8 characters"));
    const auto endpoint = endpoint_info(std::nullopt);

    Json d = Json::object();
    d["capabilities"] = {"pty",    "persistent_sessions", "structured_events", "interrupt",
                         "resize", "checkpoints",         "multi_client",      "recovery"};
    // nlohmann::json turns a brace list into an object only when every element is a pair that
    // starts with a string; other lists, such as the capability names above, become arrays. One
    // element here that is not such a pair would turn the whole value into an array.
    d["discovery"] = {{"doctor_command", {"tavrin", "doctor", "--json"}},
                      {"endpoint_command", {"tavrin", "endpoint", "--json"}}};
    // The braces matter: they make a one-element array rather than a plain string.
    d["protocol_versions"] = {std::string(protocol::kProtocolVersion)};
    d["runtime"] = "tavrin";
    d["schema_version"] = 1;
    d["transports"] = {{"http", {{"url", optional_text(endpoint.http)}}},
                       {"mcp", {{"args", {"serve", "--mcp"}}, {"command", "tavrin"}}},
                       {"stdio_jsonrpc", {{"args", {"serve", "--stdio"}}, {"command", "tavrin"}}},
                       {"unix_socket", {{"path", socket}}}};

    const fs::path path = st.data_dir / "integration.json";
    if (auto written = platform::write_file_atomic(path, json::to_pretty(d), 0644); !written)
        return unexpected(RuntimeError::io(written.error().message));
    return path;
}

// The caller supplies the daemon's state; the rest is read from this runtime. There is no error
// result, so parts that are unavailable appear as null and the report can still be produced.
Json InProcessRuntime::doctor_report(bool daemon_running, std::optional<std::uint32_t> daemon_pid) const {
    const RuntimeState& st = *state_;
    const auto endpoint = endpoint_info(std::nullopt);
    const auto id = identity();
    const auto summary = recovery_summary();

    // Stays null both when there is no identity and when the identity cannot be converted to JSON.
    Json identity_value = nullptr;
    if (id) {
        if (auto v = json::try_to_value(*id)) identity_value = std::move(*v);
    }
    Json report = Json::object();
    report["architecture"] = {{"ai_harness_owns_reasoning", true},
                              {"harness_selection_in_runtime_core", false},
                              {"tavrin_owns_execution", true}};
    report["capabilities"] = {{"attach", true},       {"checkpoints", true},         {"interrupt", true},
                              {"multi_client", true}, {"persistent_sessions", true}, {"pty", true},
                              {"resize", true},       {"structured_events", true}};
    report["daemon"] = {{"identity", identity_value},
                        {"pid", daemon_pid ? Json(*daemon_pid) : Json(nullptr)},
                        {"running", daemon_running}};
    report["endpoints"] = {{"http", optional_text(endpoint.http)},
                           {"mcp", true},
                           {"stdio", true},
                           {"unix_socket", platform::from_utf8_lossy((st.data_dir / "runtime.sock").native())}};
    report["platform"] = {{"architecture", kArchitecture}, {"os", kOs}, {"process_groups", true}};
    report["protocol_versions"] = {std::string(protocol::kProtocolVersion)};
    // Null stands for a missing summary as well as for one that fails to convert.
    report["recovery"] = summary ? json::try_to_value(*summary).value_or(Json(nullptr)) : Json(nullptr);
    report["runtime_version"] = st.runtime_version;
    report["status"] = is_ready() ? "ready" : "starting";
    return report;
}

// Recounts everything from zero into a local value and publishes it in one call, so no half-filled
// snapshot is set. The locks are taken one after another and never held together, which avoids any
// lock order between them; the price is that the counts may stem from slightly different moments.
void InProcessRuntime::refresh_metrics_gauges() {
    RuntimeState& st = *state_;
    RuntimeCounts c;
    c.session_count = st.sessions.lock()->size();
    {
        auto executions = st.executions.lock();
        c.execution_count = executions->size();
        using S = protocol::ExecutionState;
        for (const auto& [id, e] : *executions) {
            switch (e.state()) {
                case S::Running:
                case S::Detached:
                    ++c.running_executions;
                    break;
                case S::WaitingForInput:
                case S::ApprovalPending:
                    ++c.waiting_executions;
                    break;
                case S::Interrupted:
                    ++c.interrupted_executions;
                    break;
                case S::Completed:
                    ++c.completed_executions;
                    break;
                // Every end other than Completed or Interrupted lands here, so a timeout or a
                // cancellation also raises the failed count.
                case S::Terminated:
                case S::TimedOut:
                case S::Failed:
                case S::Canceled:
                case S::Orphaned:
                    ++c.failed_executions;
                    break;
                // Queue depth covers executions that were accepted but are not running yet,
                // including those whose session or process is still being set up.
                case S::Accepted:
                case S::SessionPreparing:
                case S::Starting:
                    ++c.queue_depth;
                    break;
                // These two states count only in execution_count, so the per-state counts need not
                // add up to it: one Running, one ApprovalPending and one Exiting execution give a
                // total of 3 with 1 running and 1 waiting.
                case S::Exiting:
                case S::ResumeRequired:
                    break;
            }
        }
    }
    {
        auto runtimes = st.session_runtimes.lock();
        for (const auto& [id, r] : *runtimes)
            if (r.has_terminal()) ++c.pty_count;
    }
    c.checkpoint_count = st.checkpoints.lock()->size();
    st.metrics->set_runtime_snapshot(c);
}

// Returns the best sample available without waiting for the sampler: a fresh one, else the latest
// one, else one made from the runtime counts alone.
MetricsSample InProcessRuntime::sample_metrics_once() {
    RuntimeState& st = *state_;
    // Must come first, because the last fallback below reads these counts back through
    // runtime_snapshot().
    refresh_metrics_gauges();
    // A slow sample must never stall a maintenance tick: take the sampler only if it is free.
    if (auto sampler = st.system->try_lock(); sampler && (*sampler)->has_value()) return st.metrics->tick(***sampler);
    // Reached when the sampler is busy or holds no value. The earlier sample is returned as it is,
    // without merging in the counts just refreshed.
    if (auto latest = st.metrics->latest_sample()) return *latest;
    // No sample exists yet, so only the time and the six counts below are filled in; the other
    // members keep their defaults.
    MetricsSample zero;
    zero.observed_at = platform::now_utc();
    const RuntimeCounts c = st.metrics->runtime_snapshot();
    zero.session_count = c.session_count;
    zero.execution_count = c.execution_count;
    zero.pty_count = c.pty_count;
    zero.running_executions = c.running_executions;
    zero.waiting_executions = c.waiting_executions;
    zero.queue_depth = c.queue_depth;
    return zero;
}

}  // namespace tavrin::runtime
