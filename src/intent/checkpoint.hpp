// The resumable record of one natural-language request as it moves through the request
// pipeline, the store that keeps one file per request under `<data dir>/checkpoints`, and the
// capability flags reported with a request. Unrelated to the runtime's execution checkpoints.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intent/types.hpp"
#include "platform/expected.hpp"
#include "platform/time.hpp"

namespace tavrin::intent {

enum class PipelinePhase : std::uint8_t {
    ActionUnderstood,
    WaitingForClarification,
    WaitingForApproval,
    WaitingForHarness,
    Running,
    WaitingForPermission,
    Verifying,
    Completed,
    Failed,
    Cancelled,
};
constexpr std::array<json::EnumName<PipelinePhase>, 10> json_enum_names(PipelinePhase) {
    using E = PipelinePhase;
    return {{{"action_understood", E::ActionUnderstood},
             {"waiting_for_clarification", E::WaitingForClarification},
             {"waiting_for_approval", E::WaitingForApproval},
             {"waiting_for_harness", E::WaitingForHarness},
             {"running", E::Running},
             {"waiting_for_permission", E::WaitingForPermission},
             {"verifying", E::Verifying},
             {"completed", E::Completed},
             {"failed", E::Failed},
             {"cancelled", E::Cancelled}}};
}

/// "WaitingForApproval": the name one pipeline message shows.
std::string_view phase_display_name(PipelinePhase phase);

/// What a harness must be able to do for a request.
struct HarnessCapability {
    bool file_read = false;
    bool file_write = false;
    bool shell = false;
    bool network = false;
    bool git = false;
    bool browser = false;
    bool structured_tool_calls = false;
    bool event_streaming = false;
    bool interrupt = false;
    bool resume = false;
    bool native_checkpoint = false;
    bool model_selection = false;
    bool subagents = false;
    bool parallel_tasks = false;
    bool approval_protocol = false;
    bool sandbox_reporting = false;

    bool operator==(const HarnessCapability&) const = default;

    static constexpr std::string_view json_name = "HarnessCapability";
    template <class = void>
    static const auto& json_fields() {
        using T = HarnessCapability;
        static const auto f = json::fields(
            json::field("file_read", &T::file_read), json::field("file_write", &T::file_write),
            json::field("shell", &T::shell), json::field("network", &T::network), json::field("git", &T::git),
            json::field("browser", &T::browser), json::field("structured_tool_calls", &T::structured_tool_calls),
            json::field("event_streaming", &T::event_streaming), json::field("interrupt", &T::interrupt),
            json::field("resume", &T::resume), json::field("native_checkpoint", &T::native_checkpoint),
            json::field("model_selection", &T::model_selection), json::field("subagents", &T::subagents),
            json::field("parallel_tasks", &T::parallel_tasks), json::field("approval_protocol", &T::approval_protocol),
            json::field("sandbox_reporting", &T::sandbox_reporting));
        return f;
    }
};

struct ContinuationCheckpoint {
    std::string request_id;
    ActionIntent intent;
    std::optional<std::string> selected_harness;
    PipelinePhase execution_phase = PipelinePhase::ActionUnderstood;
    std::vector<std::string> completed_steps;
    std::vector<std::string> pending_steps;
    std::string approval_state;
    std::optional<std::string> safe_error_category;
    std::string verification_state;
    platform::Timestamp updated_at;  // the creation time; later saves keep it

    bool operator==(const ContinuationCheckpoint&) const = default;

    /// A new request: a fresh UUID, phase action_understood, approval "pending", verification
    /// "not_started", stamped now.
    static ContinuationCheckpoint create(ActionIntent intent);

    static constexpr std::string_view json_name = "ContinuationCheckpoint";
    template <class = void>
    static const auto& json_fields() {
        using T = ContinuationCheckpoint;
        static const auto f = json::fields(
            json::field("request_id", &T::request_id), json::field("intent", &T::intent),
            json::field("selected_harness", &T::selected_harness).null_when_none(),
            json::field("execution_phase", &T::execution_phase), json::field("completed_steps", &T::completed_steps),
            json::field("pending_steps", &T::pending_steps), json::field("approval_state", &T::approval_state),
            json::field("safe_error_category", &T::safe_error_category).null_when_none(),
            json::field("verification_state", &T::verification_state), json::field("updated_at", &T::updated_at));
        return f;
    }
};

struct CheckpointError {
    enum class Kind : std::uint8_t { Io, Corrupt, NotFound };
    Kind kind = Kind::Io;
    std::string detail;  // the system's text, the parser's message, or the request id

    std::string message() const;
};

/// Whether `id` has the 36-character lower-case hyphenated UUID form that new requests get.
bool is_request_id(std::string_view id);

/// One pretty JSON file per request, `<dir>/<request id>.json`, replaced through
/// `<request id>.json.tmp` and a rename. Holds no files and no cache; only ids of the request
/// form name files, so nothing outside the directory is ever read or written.
class CheckpointStore {
public:
    explicit CheckpointStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    Expected<void, CheckpointError> save(const ContinuationCheckpoint& checkpoint) const;
    /// NotFound (carrying the id as given) for an id that is not of the request form or has
    /// no file.
    Expected<ContinuationCheckpoint, CheckpointError> load(std::string_view request_id) const;

private:
    std::filesystem::path dir_;
};

}  // namespace tavrin::intent
