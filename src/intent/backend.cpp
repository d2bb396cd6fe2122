/*
 * Turns request text into a validated intent, and monitor facts into a summary, through one of two
 * routes chosen when the backend is built. Without a helper path, calls go straight to the
 * built-in model. With one, each call becomes a HelperRequest sent through call_helper, and the
 * reply must hold the field that the operation calls for. A helper failure is returned as an
 * error; it does not fall back to the built-in model.
 */
#include "intent/backend.hpp"

#include <sys/stat.h>

#include "intent/model.hpp"
#include "intent/model_assets.hpp"
#include "intent/validate.hpp"
#include "platform/version.hpp"
#include "protocol/diagnostic.hpp"

namespace tavrin::intent {

namespace {

using Kind = UnavailableModelError::Kind;

Unexpected<UnavailableModelError> fail(Kind kind, std::string text) {
    return unexpected(UnavailableModelError{kind, std::move(text)});
}

}  // namespace

std::string UnavailableModelError::message() const {
    switch (kind) {
        case Kind::Runtime:
            return "inference runtime unavailable: " + text;
        case Kind::Model:
            return "model unavailable: " + text;
        case Kind::UnsupportedPlatform:
            return "unsupported platform: " + text;
        case Kind::Protocol:
            return "helper protocol error: " + text;
        case Kind::DevBackend:
            return "developer backend unavailable: " + text;
        case Kind::Validation:
            return "intent validation failed: " + text;
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::string UnavailableModelError::diagnostic() const {
    // Indexed by the value of kind, so the names must keep the order of the enumerators: Protocol
    // is 3 and picks the fourth name. A new kind needs its name at the same place.
    constexpr std::string_view names[] = {"Runtime",  "Model",      "UnsupportedPlatform",
                                          "Protocol", "DevBackend", "Validation"};
    return protocol::diag_tuple(names[static_cast<std::size_t>(kind)], protocol::diag_str(text));
}

EmbeddedBackend::EmbeddedBackend(std::optional<std::filesystem::path> helper_path)
    : helper_path_(std::move(helper_path)), model_id_(SpecialisedIntentModel::kModelId) {}

InferenceResult<ActionIntent> EmbeddedBackend::infer(std::string_view text, const InferenceContext& context) const {
    if (!helper_path_) return SpecialisedIntentModel::extract(text);

    HelperRequest request;
    request.operation = HelperOperation::ExtractActionIntent;
    request.text = std::string(text);
    request.context = context;
    auto reply = call_helper(request);
    if (!reply) return unexpected(std::move(reply.error()));
    // An exchange can succeed and still carry no intent, for example when only a summary was
    // filled in; that counts as a protocol error.
    if (!reply->intent) return fail(Kind::Protocol, "missing intent");
    // The intent comes from another process, so it is checked here before any caller sees it.
    if (auto valid = validate_action_intent(*reply->intent); !valid)
        return fail(Kind::Validation, valid.error().message());
    return std::move(*reply->intent);
}

InferenceResult<ActionIntent> EmbeddedBackend::infer_request(const InferenceRequest& request) const {
    return infer(request.text, request.context);
}

InferenceResult<std::string> EmbeddedBackend::summarize_monitor_facts(const nlohmann::json& facts) const {
    if (!helper_path_) return SpecialisedIntentModel::summarize_facts(facts);

    HelperRequest request;
    request.operation = HelperOperation::SummarizeMonitorFacts;
    request.facts = facts;
    auto reply = call_helper(request);
    if (!reply) return unexpected(std::move(reply.error()));
    if (!reply->summary) return fail(Kind::Protocol, "missing summary");
    return std::move(*reply->summary);
}

InferenceReadiness EmbeddedBackend::readiness(const std::filesystem::path& data_dir) const {
    InferenceReadiness out;
    out.backend = "embedded";
    out.runtime_version = std::string(platform::kProgramVersion);
    out.model_version = std::string(SpecialisedIntentModel::kModelId);
    out.runtime_available = true;

    // The result has three layers: an error when the check could not be done, an empty optional
    // when there is no managed checksum, and otherwise whether it matched. Only a match sets
    // managed_checksum_verified, while an absent checksum still counts as ready. In the corrupted
    // cases available keeps its default of false.
    auto valid = ModelAssetManager(data_dir).managed_checksum_valid();
    if (!valid) {
        out.state = ReadinessState::ModelCorrupted;
        out.message = "managed asset checksum check error: " + valid.error().message();
    } else if (!valid->has_value()) {
        out.state = ReadinessState::Ready;
        out.available = true;
        out.message = "specialised embedded model ready; no managed GGUF checksum to verify";
    } else if (**valid) {
        out.state = ReadinessState::Ready;
        out.available = true;
        out.managed_checksum_verified = true;
        out.message = "Tavrin is ready to understand requests.";
    } else {
        out.state = ReadinessState::ModelCorrupted;
        out.message = "managed model asset checksum verification failed";
    }
    return out;
}

InferenceResult<std::unique_ptr<IntentInferenceBackend>> create_production_backend(
    const std::optional<std::filesystem::path>& helper_override) {
    std::optional<std::filesystem::path> helper;
    struct stat st {};
    // A path with a NUL byte cannot name a file; c_str() would cut it short.
    if (helper_override && helper_override->native().find('\0') == std::string::npos &&
        ::stat(helper_override->c_str(), &st) == 0) {
        helper = *helper_override;
    } else {
        // An override that does not exist is no error: the choice falls to the resolved helper,
        // and if there is none either, the empty path makes the backend use the built-in model.
        helper = resolve_inference_helper();
    }
    return std::unique_ptr<IntentInferenceBackend>(std::make_unique<EmbeddedBackend>(std::move(helper)));
}

}  // namespace tavrin::intent
