// The one place where request text becomes meaning: the inference interface, the production
// backend (the built-in model, or a verified local helper program when one is configured), its
// readiness report and its errors.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intent/types.hpp"
#include "platform/expected.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::intent {

/// What the caller knows about the place a request is meant for. The built-in model ignores
/// it; a helper receives it with the request.
struct InferenceContext {
    std::optional<std::string> platform;
    std::vector<std::string> available_harnesses;
    std::optional<std::string> workspace;
    std::optional<std::string> locale;

    static constexpr std::string_view json_name = "InferenceContext";
    template <class = void>
    static const auto& json_fields() {
        using T = InferenceContext;
        static const auto f = json::fields(json::field("platform", &T::platform).null_when_none(),
                                           json::field("available_harnesses", &T::available_harnesses),
                                           json::field("workspace", &T::workspace).null_when_none(),
                                           json::field("locale", &T::locale).null_when_none());
        return f;
    }
};

/// The request text with its surroundings, for `infer_request`.
struct InferenceRequest {
    std::string text;
    InferenceContext context;
};

enum class ReadinessState : std::uint8_t {
    Ready,
    Loading,
    ModelMissing,
    ModelCorrupted,
    RuntimeUnavailable,
    UnsupportedPlatform,
    FallbackOnly,
};
constexpr std::array<json::EnumName<ReadinessState>, 7> json_enum_names(ReadinessState) {
    using E = ReadinessState;
    return {{{"ready", E::Ready},
             {"loading", E::Loading},
             {"model_missing", E::ModelMissing},
             {"model_corrupted", E::ModelCorrupted},
             {"runtime_unavailable", E::RuntimeUnavailable},
             {"unsupported_platform", E::UnsupportedPlatform},
             {"fallback_only", E::FallbackOnly}}};
}

struct InferenceReadiness {
    std::string backend;
    std::string runtime_version;
    std::optional<std::string> model_version;
    ReadinessState state = ReadinessState::Ready;
    bool available = false;
    bool runtime_available = false;
    bool managed_checksum_verified = false;
    std::string message;

    static constexpr std::string_view json_name = "InferenceReadiness";
    template <class = void>
    static const auto& json_fields() {
        using T = InferenceReadiness;
        static const auto f = json::fields(
            json::field("backend", &T::backend), json::field("runtime_version", &T::runtime_version),
            json::field("model_version", &T::model_version).null_when_none(), json::field("state", &T::state),
            json::field("available", &T::available), json::field("runtime_available", &T::runtime_available),
            json::field("managed_checksum_verified", &T::managed_checksum_verified),
            json::field("message", &T::message));
        return f;
    }
};

struct UnavailableModelError {
    enum class Kind : std::uint8_t { Runtime, Model, UnsupportedPlatform, Protocol, DevBackend, Validation };
    Kind kind = Kind::Runtime;
    std::string text;

    bool operator==(const UnavailableModelError&) const = default;
    std::string message() const;
    std::string diagnostic() const;
};

template <class T>
using InferenceResult = Expected<T, UnavailableModelError>;

// ---- The helper's one-line exchange ------------------------------------------------------------

enum class HelperOperation : std::uint8_t { ExtractActionIntent, SummarizeMonitorFacts, Ping };
constexpr std::array<json::EnumName<HelperOperation>, 3> json_enum_names(HelperOperation) {
    using E = HelperOperation;
    return {{{"extract_action_intent", E::ExtractActionIntent},
             {"summarize_monitor_facts", E::SummarizeMonitorFacts},
             {"ping", E::Ping}}};
}

/// One compact line; `text` and `facts` are left out when absent.
struct HelperRequest {
    std::uint32_t protocol_version = 1;
    HelperOperation operation = HelperOperation::ExtractActionIntent;
    std::optional<std::string> text;
    InferenceContext context;
    std::optional<nlohmann::json> facts;

    static constexpr std::string_view json_name = "HelperRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = HelperRequest;
        static const auto f = json::fields(json::field("protocol_version", &T::protocol_version),
                                           json::field("operation", &T::operation), json::field("text", &T::text),
                                           json::field("context", &T::context), json::field("facts", &T::facts));
        return f;
    }
};

struct HelperResponse {
    std::uint32_t protocol_version = 0;
    bool ok = false;
    std::optional<ActionIntent> intent;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::optional<std::string> readiness;  // read, not used

    static constexpr std::string_view json_name = "HelperResponse";
    template <class = void>
    static const auto& json_fields() {
        using T = HelperResponse;
        static const auto f =
            json::fields(json::field("protocol_version", &T::protocol_version), json::field("ok", &T::ok),
                         json::field("intent", &T::intent), json::field("summary", &T::summary),
                         json::field("error", &T::error), json::field("readiness", &T::readiness));
        return f;
    }
};

/// The helper program, found once per process: TAVRIN_INFERENCE_HELPER when it names an
/// absolute executable file whose checksum file (its path with the extension "sha256") holds
/// its SHA-256, or when TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED is "1" or "true"; else
/// `tavrin-inference` beside the running executable; else none. Prints nothing, never fails.
std::optional<std::filesystem::path> resolve_inference_helper();

/// "exit status: 3", "signal: 9 (SIGKILL)": how a helper's end is reported.
std::string describe_exit_status(int wait_status);

// ---- Backends ----------------------------------------------------------------------------------

class IntentInferenceBackend {
public:
    virtual ~IntentInferenceBackend() = default;

    /// Whether this is a developer's stand-in backend; no caller uses it.
    virtual bool is_development_backend() const = 0;
    virtual InferenceResult<ActionIntent> infer(std::string_view text, const InferenceContext& context) const = 0;
    /// Exactly what infer(request.text, request.context) returns.
    virtual InferenceResult<ActionIntent> infer_request(const InferenceRequest& request) const = 0;
    virtual InferenceResult<std::string> summarize_monitor_facts(const nlohmann::json& facts) const = 0;
    /// Whether understanding can run, judged by the managed model files under `data_dir`.
    virtual InferenceReadiness readiness(const std::filesystem::path& data_dir) const = 0;
};

/// The built-in model, or the helper program for every call when a helper path is set.
class EmbeddedBackend final : public IntentInferenceBackend {
public:
    explicit EmbeddedBackend(std::optional<std::filesystem::path> helper_path);

    const std::optional<std::filesystem::path>& helper_path() const { return helper_path_; }
    std::string_view model_id() const { return model_id_; }

    bool is_development_backend() const override { return false; }
    InferenceResult<ActionIntent> infer(std::string_view text, const InferenceContext& context) const override;
    InferenceResult<ActionIntent> infer_request(const InferenceRequest& request) const override;
    InferenceResult<std::string> summarize_monitor_facts(const nlohmann::json& facts) const override;
    InferenceReadiness readiness(const std::filesystem::path& data_dir) const override;

    /// One exchange with a fresh helper process: the request line in, one reply line out
    /// within 8 s, then the helper must exit successfully within 2 s. Exchanges on one backend
    /// are serialised; the calling thread blocks throughout. No helper outlives the call.
    InferenceResult<HelperResponse> call_helper(const HelperRequest& request) const;

private:
    /// A mutex that stays refused once an exchange has left it by an exception.
    struct HelperLock {
        std::mutex mutex;
        bool poisoned = false;
    };

    std::optional<std::filesystem::path> helper_path_;
    std::string model_id_;
    mutable HelperLock helper_lock_;
};

/// The backend `ask` and `model` use: the override when that path exists, else the resolved
/// helper (or none). Never fails.
InferenceResult<std::unique_ptr<IntentInferenceBackend>> create_production_backend(
    const std::optional<std::filesystem::path>& helper_override);

}  // namespace tavrin::intent
